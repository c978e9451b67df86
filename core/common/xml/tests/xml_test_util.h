// Helpers of the XML tests: documents in and out of memory files.
#pragma once

#include <memory>
#include <string>

#include "core/common/xml/xml_document.h"
#include "core/file/memfile/memfile.h"

namespace xmltest {

inline std::unique_ptr<Common::MemoryFile> FileWith(const std::string& bytes) {
  std::unique_ptr<Common::MemoryFile> f(Common::CreateMemoryFile());
  if (!bytes.empty()) f->Write(bytes.data(), static_cast<std::uint32_t>(bytes.size()));
  // Writing leaves the position behind the last byte, so a reader would otherwise start at the
  // end.
  f->SeekSet(0);
  return f;
}

// Takes text and binary documents alike. The position is stored on success and on failure, for
// whichever pointers are given.
inline bool Parse(const std::string& bytes, xml_parser::Document& doc, int* line = nullptr, int* column = nullptr) {
  auto f = FileWith(bytes);
  int l = 0, c = 0;
  const bool ok = xml_parser::ParseDocument(doc, *f, l, c);
  if (line) *line = l;
  if (column) *column = c;
  return ok;
}

// The result of WriteDocument is dropped; tests that expect a refusal call it themselves.
inline std::string Write(const xml_parser::Document& doc, std::uint32_t flags) {
  std::unique_ptr<Common::MemoryFile> f(Common::CreateMemoryFile());
  xml_parser::WriteDocument(doc, *f, flags);
  const auto* d = f->GetData();
  // A file without content may have no data pointer, which becomes an empty string.
  return d ? std::string(reinterpret_cast<const char*>(d), f->GetSize()) : std::string();
}

// Element trees compare by name, attributes, texts and nesting.
inline bool SameTree(const xml_parser::tag& a, const xml_parser::tag& b) {
  // Equal child counts are settled here, so the loop can index both lists.
  if (a.name != b.name || a.attributes != b.attributes || a.texts != b.texts ||
      a.children.size() != b.children.size())
    return false;
  for (std::size_t i = 0; i < a.children.size(); ++i) {
    // Parent links are checked within each tree, so a wrongly linked copy is unequal even if its
    // content matches.
    if (a.children[i]->parent != &a || b.children[i]->parent != &b) return false;
    if (!SameTree(*a.children[i], *b.children[i])) return false;
  }
  return true;
}

}  // namespace xmltest
