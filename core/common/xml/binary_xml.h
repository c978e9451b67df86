// Binary XML ("BXML"): element and attribute names are stored once in a string
// table built on the fly, every length and count is a variable-length number.
// Version 1 is written; versions 1 and 2 are read.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/common/xml/xml_document.h"

namespace xml_parser {

// Receiver of reading events; the base ignores every event.
class xml_reader_interface {
 public:
  virtual ~xml_reader_interface() = default;
  virtual void BeginDocument() {}
  virtual void EndDocument() {}
  virtual void StartElement(const std::string& /*name*/) {}
  virtual void EndElement() {}
  virtual void Attribute(const std::string& /*name*/, const std::u16string& /*value*/) {}
  virtual void Text(const std::u16string& /*text*/) {}
  virtual void RawText(const std::string& /*bytes*/) {}
};

// Builds an element tree into a document.
class binary_reader : public xml_reader_interface {
 public:
  explicit binary_reader(Document& document) : document_(document) {}
  void BeginDocument() override { stack_.clear(); }
  void StartElement(const std::string& name) override;
  void EndElement() override;
  void Attribute(const std::string& name, const std::u16string& value) override;
  void Text(const std::u16string& text) override;

 private:
  Document& document_;
  std::vector<tag*> stack_;
};

// The reader base: input, receiver and the document's string table.
class xml_reader_core {
 public:
  xml_reader_core(i_file& input, xml_reader_interface& receiver) : input_(input), receiver_(receiver) {}
  virtual ~xml_reader_core() = default;
  // Reads one element with its subtree; false on a fault (input error, a
  // nesting deeper than kMaxNestingDepth, a malformed number).
  virtual bool ReadElement(int depth) = 0;
  // Reads the whole document: BeginDocument, the root, EndDocument.
  bool ReadDocument();

 protected:
  bool ReadVarint(std::uint64_t& value);
  bool ReadBytes(std::uint64_t length, std::string& out);
  // A string reference; `index` is the raw index (the caller may treat some as
  // terminators before asking for the string).
  bool ReadStringIndex(std::uint64_t& index);
  bool ResolveString(std::uint64_t index, std::string& out);
  bool ReadByte(std::uint8_t& value);
  bool Ok() const { return !input_.Failed() && !fault_; }

  i_file& input_;
  xml_reader_interface& receiver_;
  std::unordered_map<std::uint64_t, std::string> strings_;
  bool fault_ = false;
};

class xml_reader_binary_old : public xml_reader_core {
 public:
  using xml_reader_core::xml_reader_core;
  bool ReadElement(int depth) override;
};

class xml_reader_binary_new : public xml_reader_core {
 public:
  using xml_reader_core::xml_reader_core;
  bool ReadElement(int depth) override;

 private:
  // Reads an element; `none` is set when its name reference is 0.
  bool ReadElementOrEnd(int depth, bool& none);
  bool ReadText();
};

}  // namespace xml_parser
