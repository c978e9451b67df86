/*
 * Reads binary XML into an element tree and writes a tree back in the version 1 layout.
 * ReadBinaryXml expects the input just past the magic, takes two header bytes and picks the reader
 * by the first; that reader turns bytes into events, from which binary_reader grows the tree on a
 * stack of open elements. A name travels in full with the first use of its index and is looked up
 * in a table afterwards, so elements must be handled strictly in stream order. Faults are sticky:
 * once one is set, no further byte is read.
 */
#include "core/common/xml/binary_xml.h"

#include <algorithm>

#include "core/common/xml/xml_text.h"

namespace xml_parser {
namespace {

constexpr std::uint64_t kChunk = 65536;

// Names must be XML names (ASCII letters, digits, "_", ":", "-", "."), so that
// a tree read from binary XML cannot write markup of its own when it is
// written back as text.
bool IsXmlName(const std::string& name) {
  if (name.empty()) return false;
  auto start = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':'; };
  if (!start(name[0])) return false;
  for (char c : name)
    if (!start(c) && !(c >= '0' && c <= '9') && c != '-' && c != '.') return false;
  return true;
}

}  // namespace

// ---------------------------------------------------------------- tree builder

void binary_reader::StartElement(const std::string& name) {
  // The element is attached to its parent or the document at once, so a fault later in the stream
  // leaves no loose pointer; the stack only borrows it.
  tag* element = new tag(name);
  if (!stack_.empty())
    stack_.back()->AppendChild(element);
  else
    document_.SetRoot(element);
  stack_.push_back(element);
}

void binary_reader::EndElement() {
  if (!stack_.empty()) stack_.pop_back();
}

void binary_reader::Attribute(const std::string& name, const std::u16string& value) {
  if (!stack_.empty()) stack_.back()->attributes.emplace(name, value);  // the first value stays
}

void binary_reader::Text(const std::u16string& text) {
  // AppendChild adds an empty text behind the child, so the last slot is the text after the latest
  // child, or text 0 before there is one.
  if (!stack_.empty()) stack_.back()->texts.back() += text;
}

// ---------------------------------------------------------------- reader base

bool xml_reader_core::ReadDocument() {
  // The result of ReadElement can be dropped because each of its failures leaves either fault_ or
  // the input's own failure set, which Ok() reports. EndDocument is sent after a failure too.
  receiver_.BeginDocument();
  ReadElement(0);
  receiver_.EndDocument();
  return Ok();
}

bool xml_reader_core::ReadByte(std::uint8_t& value) {
  value = 0;
  if (!Ok()) return false;
  input_.Read(&value, 1);
  return Ok();
}

// Seven bits per byte, lowest group first, with the top bit set while more follow: C8 01 gives
// 0x48 + (1 << 7) = 200.
bool xml_reader_core::ReadVarint(std::uint64_t& value) {
  value = 0;
  for (int shift = 0;; shift += 7) {
    std::uint8_t b;
    if (!ReadByte(b)) return false;
    // The tenth byte has room for bit 63 alone, so a value above 1, a continuation bit included,
    // is a fault.
    if (shift == 63 && b > 1) {  // more than 64 bits
      fault_ = true;
      return false;
    }
    value |= std::uint64_t{b & 0x7Fu} << shift;
    if (!(b & 0x80)) return true;
    if (shift == 63) {
      fault_ = true;
      return false;
    }
  }
}

bool xml_reader_core::ReadBytes(std::uint64_t length, std::string& out) {
  // The length comes from the stream: read in bounded chunks so that a length
  // past the end of the data fails at the end instead of allocating it.
  out.clear();
  while (length > 0 && Ok()) {
    const std::uint64_t n = std::min(length, kChunk);
    const std::size_t old = out.size();
    // After a failed read the tail of `out` is only padding, so callers must drop it when the
    // result is false.
    out.resize(old + n);
    input_.Read(out.data() + old, static_cast<std::uint32_t>(n));
    length -= n;
  }
  return Ok();
}

bool xml_reader_core::ReadStringIndex(std::uint64_t& index) { return ReadVarint(index); }

// An unknown index is followed by its length and bytes, a known one by nothing. Looking up a new
// index therefore consumes input, and must happen exactly where the index was read.
bool xml_reader_core::ResolveString(std::uint64_t index, std::string& out) {
  auto it = strings_.find(index);
  if (it != strings_.end()) {
    out = it->second;
    return true;
  }
  std::uint64_t length;
  if (!ReadVarint(length) || !ReadBytes(length, out)) return false;
  // Checked before the name enters the table, so later uses of the index need no second check.
  if (!IsXmlName(out)) {
    fault_ = true;
    return false;
  }
  strings_.emplace(index, out);
  return true;
}

// ---------------------------------------------------------------- version 1

bool xml_reader_binary_old::ReadElement(int depth) {
  // Each level is one recursive call, so this bounds the call stack; the root is depth 0.
  if (depth >= kMaxNestingDepth) {
    fault_ = true;
    return false;
  }
  std::uint64_t index;
  std::string name;
  if (!ReadStringIndex(index) || !ResolveString(index, name)) return false;
  receiver_.StartElement(name);
  std::uint8_t attributes;
  if (!ReadByte(attributes)) return false;
  std::string bytes;
  for (unsigned i = 0; i < attributes; ++i) {
    std::string attr;
    std::uint64_t length;
    if (!ReadStringIndex(index) || !ResolveString(index, attr) || !ReadVarint(length) || !ReadBytes(length, bytes))
      return false;
    receiver_.Attribute(attr, Utf8ToUtf16(bytes));
  }
  std::uint64_t texts, length;
  if (!ReadVarint(texts) || texts == 0 || !ReadVarint(length) || !ReadBytes(length, bytes)) {
    // When Ok() still holds, the count of 0 was the cause, and it must become a fault or
    // ReadDocument would report success.
    if (Ok()) fault_ = true;  // a text count of 0 cannot be: there is always text 0
    return false;
  }
  receiver_.Text(Utf8ToUtf16(bytes));
  // Texts and children alternate: 3 texts mean text 0, child, text 1, child, text 2. A huge count
  // costs nothing, as the first failed read ends the loop.
  for (std::uint64_t i = 1; i < texts; ++i) {
    if (!ReadElement(depth + 1)) return false;
    if (!ReadVarint(length) || !ReadBytes(length, bytes)) return false;
    receiver_.Text(Utf8ToUtf16(bytes));
  }
  receiver_.EndElement();
  return true;
}

// ---------------------------------------------------------------- version 2

bool xml_reader_binary_new::ReadElement(int depth) {
  // A root reference of 0 is dropped here, so such a stream reads successfully and leaves the
  // document without a root.
  bool none = false;
  return ReadElementOrEnd(depth, none);
}

bool xml_reader_binary_new::ReadText() {
  std::uint64_t length;
  std::string bytes;
  // The low bit marks raw bytes and the rest is the byte count: 4 is two bytes of text, 5 is two
  // raw bytes.
  if (!ReadVarint(length) || !ReadBytes(length / 2, bytes)) return false;
  if (length & 1)
    receiver_.RawText(bytes);  // raw bytes are not text of the tree
  else
    receiver_.Text(Utf8ToUtf16(bytes));
  return true;
}

bool xml_reader_binary_new::ReadElementOrEnd(int depth, bool& none) {
  none = false;
  if (depth >= kMaxNestingDepth) {
    fault_ = true;
    return false;
  }
  std::uint64_t index;
  if (!ReadStringIndex(index)) return false;
  // Index 0 ends a list in this version, so names count from 1; in version 1 it is an ordinary
  // index.
  if (index == 0) {
    none = true;
    return true;
  }
  std::string name;
  if (!ResolveString(index, name)) return false;
  receiver_.StartElement(name);
  for (;;) {
    if (!ReadStringIndex(index)) return false;
    if (index == 0) break;
    std::string attr, bytes;
    std::uint64_t length;
    if (!ResolveString(index, attr) || !ReadVarint(length)) return false;
    if (length >= 2 && !ReadBytes(length / 2, bytes)) return false;
    receiver_.Attribute(attr, Utf8ToUtf16(bytes));
  }
  if (!ReadText()) return false;
  for (;;) {
    bool end = false;
    if (!ReadElementOrEnd(depth + 1, end)) return false;
    if (end) break;
    if (!ReadText()) return false;
  }
  receiver_.EndElement();
  return true;
}

// ---------------------------------------------------------------- entry points

bool ReadBinaryXml(Document& document, i_file& input) {
  std::uint8_t header[2] = {};
  input.Read(header, 2);
  if (input.Failed()) return false;
  binary_reader builder(document);
  if (header[0] == 1) return xml_reader_binary_old(input, builder).ReadDocument();
  if (header[0] == 2) return xml_reader_binary_new(input, builder).ReadDocument();
  return false;
}

namespace {

class BinaryWriter {
 public:
  explicit BinaryWriter(o_file& out) : out_(out) {}

  void Varint(std::uint64_t v) {
    std::uint8_t buf[10];
    int n = 0;
    // The body runs at least once so that 0 still gives a byte; 64 bits in groups of 7 need at
    // most the 10 bytes of `buf`.
    do {
      std::uint8_t b = v & 0x7F;
      v >>= 7;
      if (v) b |= 0x80;
      buf[n++] = b;
    } while (v);
    out_.Write(buf, static_cast<std::uint32_t>(n));
  }
  void Bytes(const std::string& s) {
    Varint(s.size());
    if (!s.empty()) out_.Write(s.data(), static_cast<std::uint32_t>(s.size()));
  }
  void Name(const std::string& name) {
    auto it = strings_.find(name);
    if (it != strings_.end()) {
      Varint(it->second);
      return;
    }
    // Taken before the insertion, so indexes run 0, 1, 2 in order of first use. Elements and
    // attributes share the table.
    const std::uint64_t index = strings_.size();
    strings_.emplace(name, index);
    Varint(index);
    Bytes(name);
  }

  void Element(const tag& root) {
    // Depth-first with an explicit stack: (element, next text index).
    std::vector<std::pair<const tag*, std::size_t>> stack;
    // Writes an element up to and including text 0, in the order the version 1 reader takes it.
    // The one-byte attribute count relies on FitsBinaryLayout having passed.
    auto open = [&](const tag& t) {
      Name(t.name);
      const std::uint8_t count = static_cast<std::uint8_t>(t.attributes.size());
      out_.Write(&count, 1);
      for (const auto& [name, value] : t.attributes) {
        Name(name);
        Bytes(Utf16ToUtf8(value));
      }
      Varint(t.children.size() + 1);
      Bytes(Utf16ToUtf8(t.texts.empty() ? std::u16string() : t.texts[0]));
      stack.emplace_back(&t, 0);
    };
    open(root);
    while (!stack.empty() && !out_.Failed()) {
      auto& [t, next] = stack.back();
      if (next < t->children.size()) {
        // `next` must advance before open(), which pushes onto the stack and may move the entry
        // these references point into.
        const tag* child = t->children[next++];
        open(*child);
        continue;
      }
      stack.pop_back();
      if (!stack.empty()) {
        // The parent's counter has already passed the finished child, so it is the index of the
        // text behind it: after child 0 it is 1. A missing text is written empty to match the
        // announced count.
        auto& [parent, done] = stack.back();
        Bytes(Utf16ToUtf8(done < parent->texts.size() ? parent->texts[done] : std::u16string()));
      }
    }
  }

 private:
  o_file& out_;
  std::unordered_map<std::string, std::uint64_t> strings_;
};

// True when every element holds at most 255 attributes.
bool FitsBinaryLayout(const tag& root) {
  std::vector<const tag*> work{&root};
  while (!work.empty()) {
    const tag* t = work.back();
    work.pop_back();
    if (t->attributes.size() > 255) return false;
    work.insert(work.end(), t->children.begin(), t->children.end());
  }
  return true;
}

}  // namespace

bool WriteBinaryXml(const Document& document, o_file& output) {
  const tag* root = document.Root();
  if (!root) return !output.Failed();
  // Refusing before the first write leaves the output empty rather than cut off in the middle.
  if (!FitsBinaryLayout(*root)) return false;
  output.Write("BXML\x01\x01", 6);
  BinaryWriter(output).Element(*root);
  output.Flush();
  return !output.Failed();
}

}  // namespace xml_parser
