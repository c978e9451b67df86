// An XML document: one root element, read from XML text (UTF-8) or binary
// XML ("BXML") and written back as either.
#pragma once

#include <cstdint>
#include <memory>

#include "core/common/xml/xml_tag.h"
#include "core/file/file.h"

namespace xml_parser {

// Deepest element nesting the readers accept; deeper input is refused.
inline constexpr int kMaxNestingDepth = 1000;

class Document {
 public:
  tag* Root() const { return root_.get(); }
  void SetRoot(tag* root) { root_.reset(root); }
  tag* ReleaseRoot() { return root_.release(); }

 private:
  std::unique_ptr<tag> root_;
};

// Replaces the document's root with what `input` holds. True on success; line
// and column (from 1) say where reading stopped. After a failure the root
// holds what was read.
bool ParseDocument(Document& document, i_file& input, int& line, int& column);

// Writing flags.
inline constexpr std::uint32_t kWriteIndent = 1;        // indent with tabs
inline constexpr std::uint32_t kWriteByteOrderMark = 2;  // UTF-8 byte-order mark first
inline constexpr std::uint32_t kWriteNoDeclaration = 4;  // no "<?xml ...?>" line
inline constexpr std::uint32_t kWriteBinary = 8;         // binary XML

// Writes the root (nothing without one) and flushes the output. Failures stay
// in the output's stored error. Refused with false and nothing written: a tree
// nested kMaxNestingDepth levels or deeper, and for binary output an element
// with more than 255 attributes, which the layout cannot hold. Otherwise the
// result tells whether the output reports no error.
bool WriteDocument(const Document& document, o_file& output, std::uint32_t flags);

// Binary XML: reads after the 4-byte magic; writes magic, version 1, the byte 1
// and the root.
bool ReadBinaryXml(Document& document, i_file& input);
bool WriteBinaryXml(const Document& document, o_file& output);

}  // namespace xml_parser
