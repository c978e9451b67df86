// The engine's in-memory XML element: a name, ordered attributes, the child
// elements and the texts around them. texts always holds one more entry than
// children: text 0 comes before the first child, text i + 1 after child i.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace xml_parser {

class tag {
 public:
  explicit tag(std::string name = {});
  // Deep copy; the copy's parent is null.
  tag(const tag& other);
  tag& operator=(const tag&) = delete;
  // Deletes the whole subtree (without recursion).
  ~tag();

  // The first child whose name equals `name` byte for byte, or null.
  tag* FindChild(const std::string& name) const;

  // The value with each UTF-16 unit cut to its low byte, or the default.
  std::string GetAttribute(const std::string& name, const std::string& defaultValue = {}) const;
  std::u16string GetAttributeW(const std::string& name, const std::u16string& defaultValue = {}) const;
  // strtol / strtoul / strtoull (base 10) of the narrowed value, or the default
  // when missing; text that does not start with a number reads as 0.
  long GetIntAttribute(const std::string& name, long defaultValue) const;
  unsigned long GetAttributeUInt(const std::string& name, unsigned long defaultValue) const;
  std::uint64_t GetAttributeUInt64(const std::string& name, std::uint64_t defaultValue) const;

  void SetStringAttribute(const std::string& name, const std::u16string& value);
  void SetAttribute(const std::string& name, std::int32_t value);
  void SetAttributeUInt64(const std::string& name, std::uint64_t value);

  // Inserts `child` (taking ownership) before the text at `textPosition` and a
  // new empty text at that position; texts.size() appends it at the end.
  void InsertChild(std::size_t textPosition, tag* child);
  void AppendChild(tag* child) { InsertChild(texts.size(), child); }
  // Unlinks `child` (not deleted; the caller owns it again) and joins the
  // texts around it. False when it is not a child of this element.
  bool RemoveChild(tag* child);

  std::string name;
  std::map<std::string, std::u16string> attributes;
  std::vector<tag*> children;  // owned
  std::vector<std::u16string> texts;
  tag* parent = nullptr;
};

std::string WideToNarrow(const std::u16string& text);
std::u16string NarrowToWide(const std::string& text);
std::uint64_t WideToUInt64(const std::u16string& text);
std::u16string U64ToText(std::uint64_t value);

}  // namespace xml_parser

namespace Common {
inline xml_parser::tag* XmlElementNew(const std::string& name) { return new xml_parser::tag(name); }
inline void XmlElementDelete(xml_parser::tag* element) { delete element; }
}  // namespace Common
