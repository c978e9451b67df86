// Shortening texts for display: "ellipsis" cuts at a word boundary and keeps
// the beginning, "path_ellipsis" keeps the beginning and the end of a path and
// drops whole folder names between them; both mark the cut with "...". Word
// boundaries come from ICU's break iterators, path boundaries from an
// iterator over "\" and "/".
#pragma once

#include <cstdint>
#include <memory>

#include <unicode/brkiter.h>

#include "processor/message_format.h"

namespace Processor {

// Kinds of BreakIterator::Create.
inline constexpr std::int32_t kBreakLine = 0;
inline constexpr std::int32_t kBreakWord = 1;
inline constexpr std::int32_t kBreakPath = 2;

class Iterator {
 public:
  virtual ~Iterator() = default;
};

class BreakIterator : public Iterator {
 public:
  // Null for an unknown kind or when ICU cannot make its iterator.
  static std::unique_ptr<BreakIterator> Create(std::int32_t kind);
  virtual std::int32_t Previous() = 0;
  virtual std::int32_t Next() = 0;
  virtual bool IsValid() const = 0;
  // Starts over on the text at position 0.
  virtual void SetText(const String& text) = 0;
  virtual std::int32_t Current() const = 0;
};

// ICU's line or word boundaries; -1 once they are exhausted.
class ICUBreakIterator : public BreakIterator {
 public:
  explicit ICUBreakIterator(std::unique_ptr<icu::BreakIterator> iterator) : iterator_(std::move(iterator)) {}
  std::int32_t Previous() override;
  std::int32_t Next() override;
  bool IsValid() const override { return iterator_ && current_ != -1; }
  void SetText(const String& text) override;
  std::int32_t Current() const override { return current_; }

 private:
  std::unique_ptr<icu::BreakIterator> iterator_;
  String text_;  // ICU reads the text in place
  std::int32_t current_ = 0;
};

// Boundaries at each "\" or "/" and at the end of the text.
class PathBreakIterator : public BreakIterator {
 public:
  std::int32_t Previous() override { return position_; }
  std::int32_t Next() override;
  bool IsValid() const override { return !text_.isEmpty() && position_ <= text_.length(); }
  void SetText(const String& text) override;
  std::int32_t Current() const override { return position_; }

 private:
  String text_;
  std::int32_t position_ = 0;
};

inline constexpr char16_t kEllipsisMark[] = u"...";

// "{n,ellipsis,M}": at most M units, cut after the last word that fits.
class SubformatEllipsis : public SubformatBase {
 public:
  std::int32_t Format(const Variant& value, String& out, const String* fields, std::int32_t count) override;
  static String Shorten(const String& text, std::int32_t maximum);
};

// "{n,path_ellipsis,M}": the path with folder names replaced by "...".
class SubformatPathEllipsis : public SubformatBase {
 public:
  std::int32_t Format(const Variant& value, String& out, const String* fields, std::int32_t count) override;
  static String Shorten(const String& text, std::int32_t maximum);
};

}  // namespace Processor
