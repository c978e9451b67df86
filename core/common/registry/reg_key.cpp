/*
 * Converts between registry text as the program holds it and the flat data a value stores: lists
 * joined and split at 0 characters, and UTF-16 units taken apart into bytes or rebuilt from them,
 * low byte first.
 */
#include "core/common/registry/reg_key.h"

namespace Common {

// An empty string in the list reads back as its end: a, "", b joins to a 0 0 b 0 0, from which
// SplitMultiString returns a alone.
std::u16string JoinMultiString(const std::vector<std::u16string>& list) {
  std::u16string out;
  for (const std::u16string& s : list) {
    out += s;
    out.push_back(u'\0');
  }
  // The empty text that ends the list: readers stop there, not at the data's end.
  out.push_back(u'\0');
  return out;
}

std::vector<std::u16string> SplitMultiString(const char16_t* units, std::size_t count) {
  std::vector<std::u16string> list;
  std::size_t i = 0;
  while (i < count && units[i] != 0) {
    std::size_t end = i;
    while (end < count && units[end] != 0) ++end;
    list.emplace_back(units + i, end - i);
    i = end + 1;
  }
  return list;
}

std::vector<std::uint8_t> TextBytes(const std::u16string& text) {
  std::vector<std::uint8_t> out(text.size() * 2);
  for (std::size_t i = 0; i < text.size(); ++i) {
    out[2 * i] = static_cast<std::uint8_t>(text[i] & 0xFF);
    out[2 * i + 1] = static_cast<std::uint8_t>(text[i] >> 8);
  }
  return out;
}

// An odd last byte is dropped: 5 bytes give 2 units.
std::u16string TextFromBytes(const std::uint8_t* bytes, std::size_t size) {
  std::u16string out(size / 2, u'\0');
  for (std::size_t i = 0; i < out.size(); ++i)
    out[i] = static_cast<char16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
  return out;
}

}  // namespace Common
