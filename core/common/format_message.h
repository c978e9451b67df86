// A pattern filled with arguments given one after the other: "(hd{0},{1})".
// A placeholder is {number[,type[,style]]}; the types are "simple", "choice",
// "bytesize" and "currency". Each added argument replaces every placeholder
// whose number equals the count of arguments added before it.
#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "core/common/noncopyable.h"


namespace Fdisk {

class SubformatBase {
 public:
  virtual ~SubformatBase() = default;
  // Writes the argument formatted by the style into `out`. The count it
  // returns is not used by the formatter.
  virtual int Format(const std::u16string& argument, std::u16string& out, const std::u16string& style) = 0;
};

// The argument as it is.
class SubformatSimple : public SubformatBase {
 public:
  int Format(const std::u16string& argument, std::u16string& out, const std::u16string& style) override;
};

// "0#none|1#one|1<many": the text of the alternative whose limit the argument
// matches ("#" or U+2264) or, failing that, of the last limit below it. A
// number below the first limit takes the first text. U+F800 quotes.
class SubformatChoice : public SubformatBase {
 public:
  int Format(const std::u16string& argument, std::u16string& out, const std::u16string& style) override;
};

// A byte count in Bytes, KB, MB, GB or TB with the style's number of decimals
// (cut, not rounded).
class SubformatBytesize : public SubformatBase {
 public:
  int Format(const std::u16string& argument, std::u16string& out, const std::u16string& style) override;
};

// A decimal text cut after the style's number of decimals.
class SubformatCurrency : public SubformatBase {
 public:
  int Format(const std::u16string& argument, std::u16string& out, const std::u16string& style) override;
};

class FormatMessage : public Common::NonCopyable {
 public:
  explicit FormatMessage(std::u16string pattern);
  virtual ~FormatMessage() = default;

  // Registers a sub-format under a type word, replacing an older one.
  void SetSubformat(const std::u16string& type, std::unique_ptr<SubformatBase> subformat);
  // Each byte of the argument becomes the UTF-16 unit of the same value.
  void AddArgument(const std::string& argument);
  void AddArgumentW(const std::u16string& argument);
  // Fills the placeholders of the current argument number (without counting it).
  void Substitute(const std::u16string& argument);

  const std::u16string& Text() const { return text_; }
  std::uint32_t Count() const { return counter_; }

 private:
  std::u16string text_;
  std::map<std::u16string, std::unique_ptr<SubformatBase>> subformats_;
  std::uint32_t counter_ = 0;
};

}  // namespace Fdisk
