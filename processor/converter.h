// Converters between the processor's UTF-16 texts and narrow (8-bit) text.
// The fast converter serves text whose characters are the first 256 code
// points (ISO 8859-1): a byte becomes the unit of the same value, a unit
// becomes its low byte (units above U+00FF lose their high byte).
#pragma once

#include <cstdint>
#include <memory>

#include "processor/utils/string.h"

namespace Processor {

class Converter {
 public:
  static std::unique_ptr<Converter> CreateFast();
  virtual ~Converter() = default;
  // Bytes the text needs.
  virtual std::int32_t NarrowLength(const String& text) = 0;
  // Bytes that `count` units need.
  virtual std::int32_t NarrowLengthOfCount(std::int32_t count) = 0;
  // Writes at most `capacity` bytes, no terminator; answers the count.
  virtual std::int32_t ToNarrow(char* buffer, std::int32_t capacity, const String& text) = 0;
  virtual std::int32_t WideToNarrow(char* buffer, std::int32_t capacity, const char16_t* units, std::int32_t count) = 0;
  // Appends the bytes to out; answers count.
  virtual std::int32_t AppendToString(String& out, const char* bytes, std::int32_t count) = 0;
  // Writes at most `capacity` units, no terminator; answers the count.
  virtual std::int32_t NarrowToWide(char16_t* buffer, std::int32_t capacity, const char* bytes, std::int32_t count) = 0;
  // Whether the converter needs the argument; no converter here does.
  virtual bool Accepts(std::int32_t /*codePage*/) { return false; }
};

class ConverterFast : public Converter {
 public:
  std::int32_t NarrowLength(const String& text) override { return text.length(); }
  std::int32_t NarrowLengthOfCount(std::int32_t count) override { return count; }
  std::int32_t ToNarrow(char* buffer, std::int32_t capacity, const String& text) override;
  std::int32_t WideToNarrow(char* buffer, std::int32_t capacity, const char16_t* units, std::int32_t count) override;
  std::int32_t AppendToString(String& out, const char* bytes, std::int32_t count) override;
  std::int32_t NarrowToWide(char16_t* buffer, std::int32_t capacity, const char* bytes, std::int32_t count) override;
};

}  // namespace Processor
