/*
 * Keeps an element tree consistent while it is copied, edited and freed, and converts attribute
 * values to and from numbers. InsertChild and RemoveChild change children and texts in step, so
 * the one extra text is preserved. Copying and deleting walk the tree with heap work lists, so
 * deep nesting costs memory rather than call stack. Numbers pass through narrow strings: getters
 * cut the UTF-16 value to bytes for the C conversion functions, and setters format digits and
 * widen them.
 */
#include "core/common/xml/xml_tag.h"

#include <cstdio>
#include <cstdlib>
#include <utility>

namespace xml_parser {

tag::tag(std::string n) : name(std::move(n)), texts(1) {}

tag::tag(const tag& other) : name(other.name), attributes(other.attributes), texts(other.texts) {
  // Copy level by level with a work list so that deep trees do not recurse.
  std::vector<std::pair<const tag*, tag*>> work{{&other, this}};
  while (!work.empty()) {
    // Taken by value, because the pop and the later emplace_back would invalidate a reference into
    // the list.
    auto [from, to] = work.back();
    work.pop_back();
    to->children.reserve(from->children.size());
    for (const tag* c : from->children) {
      tag* copy = new tag(c->name);
      copy->attributes = c->attributes;
      copy->texts = c->texts;
      copy->parent = to;
      to->children.push_back(copy);
      work.emplace_back(c, copy);
    }
  }
}

tag::~tag() {
  std::vector<tag*> pending(children.begin(), children.end());
  children.clear();
  // Each element gives up its children before it is deleted, so the nested destructor finds none
  // and goes no deeper. The parent's list is not touched: a linked child has to go through
  // RemoveChild before it is deleted.
  while (!pending.empty()) {
    tag* t = pending.back();
    pending.pop_back();
    pending.insert(pending.end(), t->children.begin(), t->children.end());
    t->children.clear();
    delete t;
  }
}

tag* tag::FindChild(const std::string& n) const {
  for (tag* c : children)
    if (c->name == n) return c;
  return nullptr;
}

std::string tag::GetAttribute(const std::string& n, const std::string& defaultValue) const {
  auto it = attributes.find(n);
  return it == attributes.end() ? defaultValue : WideToNarrow(it->second);
}

std::u16string tag::GetAttributeW(const std::string& n, const std::u16string& defaultValue) const {
  auto it = attributes.find(n);
  return it == attributes.end() ? defaultValue : it->second;
}

long tag::GetIntAttribute(const std::string& n, long defaultValue) const {
  auto it = attributes.find(n);
  if (it == attributes.end()) return defaultValue;
  // The default stands in for a missing attribute alone: "12px" gives 12, and a value out of range
  // gives the nearest limit of long.
  return std::strtol(WideToNarrow(it->second).c_str(), nullptr, 10);
}

unsigned long tag::GetAttributeUInt(const std::string& n, unsigned long defaultValue) const {
  auto it = attributes.find(n);
  if (it == attributes.end()) return defaultValue;
  return std::strtoul(WideToNarrow(it->second).c_str(), nullptr, 10);
}

std::uint64_t tag::GetAttributeUInt64(const std::string& n, std::uint64_t defaultValue) const {
  auto it = attributes.find(n);
  if (it == attributes.end()) return defaultValue;
  return WideToUInt64(it->second);
}

void tag::SetStringAttribute(const std::string& n, const std::u16string& value) { attributes[n] = value; }

void tag::SetAttribute(const std::string& n, std::int32_t value) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%d", static_cast<int>(value));
  attributes[n] = NarrowToWide(buf);
}

void tag::SetAttributeUInt64(const std::string& n, std::uint64_t value) { attributes[n] = U64ToText(value); }

void tag::InsertChild(std::size_t textPosition, tag* child) {
  if (textPosition > texts.size()) textPosition = texts.size();
  // With texts t0, t1 around child c0, position 0 gives "", child, t0, c0, t1, while position 1
  // gives t0, child, "", c0, t1.
  const std::size_t childIndex = textPosition == 0 ? 0 : textPosition - 1;
  child->parent = this;
  children.insert(children.begin() + static_cast<std::ptrdiff_t>(childIndex), child);
  texts.insert(texts.begin() + static_cast<std::ptrdiff_t>(textPosition), std::u16string());
}

bool tag::RemoveChild(tag* child) {
  std::size_t i = 0;
  while (i < children.size() && children[i] != child) ++i;
  if (i == children.size()) return false;
  std::u16string& before = texts[i];
  std::u16string& after = texts[i + 1];
  const bool afterIsLast = i + 2 == texts.size();
  // Keep a single blank where the two texts meet.
  if (!before.empty() && before.back() == u' ' &&
      ((!after.empty() && after.front() == u' ') || (after.empty() && afterIsLast)))
    before.pop_back();
  // Runs after the pop above, which may just have emptied the text: a first child between " " and
  // " b" leaves "b". Between "a " and " b" the result is "a b".
  if (i == 0 && before.empty() && !after.empty() && after.front() == u' ') after.erase(0, 1);
  before += after;
  texts.erase(texts.begin() + static_cast<std::ptrdiff_t>(i + 1));
  children.erase(children.begin() + static_cast<std::ptrdiff_t>(i));
  child->parent = nullptr;
  return true;
}

std::string WideToNarrow(const std::u16string& text) {
  std::string out(text.size(), '\0');
  for (std::size_t i = 0; i < text.size(); ++i) out[i] = static_cast<char>(text[i] & 0xFF);
  return out;
}

std::u16string NarrowToWide(const std::string& text) {
  std::u16string out(text.size(), u'\0');
  // The unsigned cast stops sign extension: byte 0xE9 becomes U+00E9, not 0xFFE9. UTF-8 is not
  // decoded.
  for (std::size_t i = 0; i < text.size(); ++i) out[i] = static_cast<unsigned char>(text[i]);
  return out;
}

std::uint64_t WideToUInt64(const std::u16string& text) {
  return std::strtoull(WideToNarrow(text).c_str(), nullptr, 10);
}

std::u16string U64ToText(std::uint64_t value) {
  // The largest value has 20 digits, which fits with the terminating zero.
  char buf[24];
  std::snprintf(buf, sizeof buf, "%llu", static_cast<unsigned long long>(value));
  return NarrowToWide(buf);
}

}  // namespace xml_parser
