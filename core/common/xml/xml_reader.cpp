// The XML text reader: a hand-written lexer over UTF-8 bytes and a content
// parser with an explicit element stack. Text keeps only what the element model
// holds; whitespace runs fold to single blanks and vanish next to tags unless
// an element asks for xml:space="preserve".
#include <cstring>
#include <string>
#include <vector>

#include "core/common/xml/xml_document.h"
#include "core/common/xml/xml_text.h"

namespace xml_parser {
namespace {

bool IsSpace(int c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool IsNameStart(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':'; }
bool IsNameChar(int c) { return IsNameStart(c) || (c >= '0' && c <= '9') || c == '-' || c == '.'; }

// Hands out the input byte by byte, with as much look-ahead as asked for, and counts the position.
// buffer_ holds bytes not yet dropped, and pos_ is the next one to hand out. Bytes must be
// consumed through Get, as Skip does, because line_ and column_ advance there.
class Lexer {
 public:
  explicit Lexer(i_file& input) : input_(input) {}

  // -1 at the end of input (or after a read error).
  int Peek() {
    if (pos_ == buffer_.size() && !Fill()) return -1;
    return static_cast<unsigned char>(buffer_[pos_]);
  }
  // Peeks `n` bytes ahead (0 = next); -1 past the end.
  int PeekAt(std::size_t n) {
    // One Fill may bring too few bytes, so this repeats until the wanted one is there. Fill may
    // also move pos_ back to 0, hence the index is worked out afterwards.
    while (buffer_.size() - pos_ <= n)
      if (!Fill()) return -1;
    return static_cast<unsigned char>(buffer_[pos_ + n]);
  }
  bool StartsWith(const char* text) {
    // The cast matters for bytes from 0x80 up, such as those of the byte-order mark, which a
    // signed char would turn negative.
    for (std::size_t i = 0; text[i]; ++i)
      if (PeekAt(i) != static_cast<unsigned char>(text[i])) return false;
    return true;
  }
  int Get() {
    const int c = Peek();
    if (c < 0) return c;
    ++pos_;
    if (c == '\n') {
      ++line_;
      column_ = 0;
    } else if (c == '\t') {
      // A tab moves to the next multiple of 8: from column 3, (3 / 8 + 1) * 8 gives 8. Other bytes
      // count one each, so a two-byte UTF-8 character advances the column by 2.
      column_ = (column_ / 8 + 1) * 8;
    } else {
      ++column_;
    }
    return c;
  }
  void Skip(std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) Get();
  }
  bool ReadError() const { return input_.Failed(); }
  int Line() const { return line_; }
  int Column() const { return column_; }

 private:
  bool Fill() {
    if (eof_) return false;
    // Drop what was consumed, then read 4 bytes the first time, 32 KiB afterwards.
    if (pos_ > 0) {
      buffer_.erase(0, pos_);
      pos_ = 0;
    }
    // Four bytes are enough to tell the "BXML" magic from text.
    const std::uint32_t want = first_ ? 4 : 32768;
    first_ = false;
    const std::size_t old = buffer_.size();
    buffer_.resize(old + want);
    std::uint32_t got = 0;
    input_.Read(buffer_.data() + old, want, got);
    buffer_.resize(old + got);
    // A short read is not yet the end; an empty or failed one is. Bytes that arrived together with
    // an error are still handed out, and eof_ stops further reads.
    if (got == 0 || input_.Failed()) {
      eof_ = true;
      return got != 0;
    }
    return true;
  }

  i_file& input_;
  std::string buffer_;
  std::size_t pos_ = 0;
  bool first_ = true;
  bool eof_ = false;
  int line_ = 1;
  int column_ = 0;
};

// Its methods return false at the first fault and leave the lexer there, which is how
// ParseDocument can report the position. Nothing is undone: elements made so far already hang in
// the document.
class TextReader {
 public:
  explicit TextReader(Lexer& lexer) : lx_(lexer) {}

  bool Read(Document& document) {
    // Prolog: whitespace, comments, processing instructions, one DOCTYPE.
    for (;;) {
      SkipSpace();
      if (lx_.StartsWith("<?")) {
        if (!SkipPast("?>")) return false;
      } else if (lx_.StartsWith("<!--")) {
        if (!SkipPast("-->")) return false;
      } else if (lx_.StartsWith("<!DOCTYPE") && IsSpace(lx_.PeekAt(9))) {
        if (!SkipDoctype()) return false;
      } else {
        break;
      }
    }
    if (lx_.Peek() != '<' || !IsNameStart(lx_.PeekAt(1))) return false;
    lx_.Get();
    std::string name;
    ReadName(name);
    tag* root = new tag(name);
    // The document takes the root before its attributes are read, so a failure further on neither
    // leaks it nor loses what was read.
    document.SetRoot(root);
    bool empty = false;
    bool preserve = false;
    if (!ReadStartTagRest(*root, empty, preserve)) return false;
    if (!empty && !ReadContent(root, preserve)) return false;
    // Epilog: only whitespace, comments and processing instructions.
    for (;;) {
      SkipSpace();
      if (lx_.Peek() < 0) break;
      if (lx_.StartsWith("<?")) {
        if (!SkipPast("?>")) return false;
      } else if (lx_.StartsWith("<!--")) {
        if (!SkipPast("-->")) return false;
      } else {
        return false;
      }
    }
    // Peek gives -1 for a read error too, so the loop above can end on one; this tells it from a
    // real end of input.
    return !lx_.ReadError();
  }

 private:
  void SkipSpace() {
    while (IsSpace(lx_.Peek())) lx_.Get();
  }

  bool SkipPast(const char* end) {
    for (;;) {
      if (lx_.Peek() < 0) return false;
      if (lx_.StartsWith(end)) {
        lx_.Skip(std::strlen(end));
        return true;
      }
      const int c = lx_.Get();
      if (c < 0x20 && !IsSpace(c)) return false;
    }
  }

  bool SkipDoctype() {
    for (;;) {
      const int c = lx_.Get();
      // An internal subset, opened by '[', is refused, so entity declarations are not read and
      // ReadReference can do with the five predefined names.
      if (c < 0 || c == '[') return false;
      if (c < 0x20 && !IsSpace(c)) return false;
      if (c == '>') return true;
    }
  }

  void ReadName(std::string& name) {
    name.clear();
    while (IsNameChar(lx_.Peek())) name.push_back(static_cast<char>(lx_.Get()));
  }

  // After "<name": attributes up to ">" or "/>".
  bool ReadStartTagRest(tag& element, bool& empty, bool& preserve) {
    for (;;) {
      SkipSpace();
      const int c = lx_.Peek();
      if (c == '/') {
        lx_.Get();
        if (lx_.Get() != '>') return false;
        empty = true;
        return true;
      }
      if (c == '>') {
        lx_.Get();
        empty = false;
        return true;
      }
      if (!IsNameStart(c)) return false;
      std::string attr;
      ReadName(attr);
      SkipSpace();
      if (lx_.Get() != '=') return false;
      SkipSpace();
      const int quote = lx_.Get();
      if (quote != '"' && quote != '\'') return false;
      std::u16string value;
      if (!ReadValue(static_cast<char>(quote), value)) return false;
      // This test and the next have to come before the emplace, which moves attr and value away.
      if (element.attributes.count(attr)) return false;  // duplicate attribute
      if (attr == "xml:space" && value == u"preserve") preserve = true;
      element.attributes.emplace(std::move(attr), std::move(value));
    }
  }

  // A quoted value with whitespace folded as in content.
  bool ReadValue(char quote, std::u16string& value) {
    // A blank is remembered here and written once more text follows, so "  a  b " becomes "a b":
    // the leading blanks meet an empty value, the two in the middle set pending once, and the last
    // one is dropped at the quote. A blank given as &#32; comes through ReadPiece and is kept.
    bool pending = false;
    for (;;) {
      const int c = lx_.Peek();
      if (c < 0 || c == '<') return false;
      if (c == quote) {
        lx_.Get();
        return true;
      }
      if (IsSpace(c)) {
        lx_.Get();
        if (!value.empty()) pending = true;
        continue;
      }
      std::u16string piece;
      if (!ReadPiece(piece, quote)) return false;
      if (pending) value.push_back(u' ');
      pending = false;
      value += piece;
    }
  }

  // A reference or a run of text bytes (not whitespace, '<', '&' or the quote).
  bool ReadPiece(std::u16string& piece, char quote) {
    if (lx_.Peek() == '&') return ReadReference(piece);
    std::string bytes;
    for (;;) {
      const int c = lx_.Peek();
      if (c < 0 || IsSpace(c) || c == '<' || c == '&' || (quote != '\0' && c == quote)) break;
      if (c < 0x20) return false;
      bytes.push_back(static_cast<char>(lx_.Get()));
    }
    // The run ended at an ASCII byte or the end of input, so it cannot have cut a valid UTF-8
    // sequence in two.
    return AppendStrictUtf8(bytes.data(), bytes.size(), piece);
  }

  bool ReadReference(std::u16string& piece) {
    lx_.Get();  // '&'
    std::string body;
    for (;;) {
      const int c = lx_.Get();
      if (c < 0) return false;
      if (c == ';') break;
      body.push_back(static_cast<char>(c));
      if (body.size() > 12) return false;
    }
    if (body == "lt") piece.push_back(u'<');
    else if (body == "gt") piece.push_back(u'>');
    else if (body == "amp") piece.push_back(u'&');
    else if (body == "apos") piece.push_back(u'\'');
    else if (body == "quot") piece.push_back(u'"');
    else if (body.size() >= 2 && body[0] == '#') {
      const bool hex = body[1] == 'x';
      const std::size_t start = hex ? 2 : 1;
      if (start >= body.size()) return false;
      std::uint64_t value = 0;
      for (std::size_t i = start; i < body.size(); ++i) {
        const char ch = body[i];
        int digit;
        if (ch >= '0' && ch <= '9') digit = ch - '0';
        else if (hex && ch >= 'a' && ch <= 'f') digit = ch - 'a' + 10;
        else if (hex && ch >= 'A' && ch <= 'F') digit = ch - 'A' + 10;
        else return false;
        value = value * (hex ? 16 : 10) + static_cast<std::uint64_t>(digit);
        // Checking after each digit keeps the product far from overflow. For "#x41" the value goes
        // 4, then 4 * 16 + 1 = 65, the letter A.
        if (value > 0x10FFFF) return false;
      }
      // References bypass the strict UTF-8 check: a C1 control or lone surrogate is accepted in
      // this form, and the text writer relies on that.
      AppendCodePoint(static_cast<char32_t>(value), piece);
    } else {
      return false;
    }
    return true;
  }

  struct Frame {
    tag* element;
    bool preserve;
  };

  // Reads the content of `element` and of everything nested in it, up to the
  // element's end tag, with an explicit stack bounded by kMaxNestingDepth.
  bool ReadContent(tag* element, bool preserve) {
    std::vector<Frame> stack{{element, preserve}};
    // Both flags describe the text being filled, texts.back() of the top element. With "a <!-- x
    // --> b" the first blank sets pending, the comment leaves it set, and b is preceded by one
    // blank: "a b". A start or end tag clears both, so blanks beside tags vanish.
    bool afterText = false;  // whitespace after text leaves a blank pending
    bool pending = false;
    while (!stack.empty()) {
      // Valid until the stack changes: a push may move the frames, so the branches that push or
      // pop go straight back to the loop.
      Frame& top = stack.back();
      const int c = lx_.Peek();
      if (c < 0) return false;
      if (IsSpace(c)) {
        if (top.preserve) {
          std::u16string run;
          while (IsSpace(lx_.Peek())) run.push_back(static_cast<char16_t>(lx_.Get()));
          top.element->texts.back() += run;
          afterText = true;
        } else {
          while (IsSpace(lx_.Peek())) lx_.Get();
          if (afterText) pending = true;
        }
        continue;
      }
      if (c == '<') {
        if (lx_.StartsWith("<!--")) {
          if (!SkipPast("-->")) return false;
          continue;
        }
        if (lx_.StartsWith("<?")) {
          if (!SkipPast("?>")) return false;
          continue;
        }
        if (lx_.StartsWith("<![CDATA[")) {
          lx_.Skip(9);
          std::string bytes;
          for (;;) {
            if (lx_.Peek() < 0) return false;
            if (lx_.StartsWith("]]>")) {
              lx_.Skip(3);
              break;
            }
            const int b = lx_.Get();
            // Dropping carriage returns turns the CRLF that the writer puts into a CDATA section
            // back into a single line feed.
            if (b != '\r') bytes.push_back(static_cast<char>(b));
          }
          std::u16string piece;
          if (!AppendStrictUtf8(bytes.data(), bytes.size(), piece)) return false;
          if (pending) top.element->texts.back().push_back(u' ');
          pending = false;
          top.element->texts.back() += piece;
          afterText = true;
          continue;
        }
        if (lx_.PeekAt(1) == '/') {
          lx_.Skip(2);
          std::string name;
          ReadName(name);
          SkipSpace();
          if (name != top.element->name || lx_.Get() != '>') return false;
          stack.pop_back();
          afterText = pending = false;
          continue;
        }
        if (!IsNameStart(lx_.PeekAt(1))) return false;
        lx_.Get();
        std::string name;
        ReadName(name);
        tag* child = new tag(name);
        // Linked before its attributes are read, so the tree owns it if they fail. AppendChild
        // also adds the empty text that later content of this parent goes into.
        top.element->AppendChild(child);
        bool empty = false;
        bool childPreserve = top.preserve;
        if (!ReadStartTagRest(*child, empty, childPreserve)) return false;
        afterText = pending = false;
        if (!empty) {
          // The root has the first frame, so at most 1000 elements are open at once. An element
          // closed by "/>" needs no frame and is not counted.
          if (static_cast<int>(stack.size()) >= kMaxNestingDepth) return false;
          stack.push_back({child, childPreserve});
        }
        continue;
      }
      std::u16string piece;
      if (!ReadPiece(piece, '\0')) return false;
      if (pending) top.element->texts.back().push_back(u' ');
      pending = false;
      top.element->texts.back() += piece;
      afterText = true;
    }
    return true;
  }

  Lexer& lx_;
};

}  // namespace

bool ParseDocument(Document& document, i_file& input, int& line, int& column) {
  document.SetRoot(nullptr);
  Lexer lexer(input);
  bool ok;
  if (lexer.StartsWith("BXML")) {
    lexer.Skip(4);
    // The binary reader continues on the bytes the lexer has not consumed.
    struct Rest : i_file {
      Rest(Lexer& l, i_file& in) : lexer(l), source(in) {}
      using i_file::Read;
      // Reading through Get moves line and column for binary input too. A shortfall at the end
      // shows in done alone; no error is set for it.
      void Read(void* buffer, std::uint32_t count, std::uint32_t& done) override {
        done = 0;
        if (Failed()) return;
        auto* p = static_cast<char*>(buffer);
        while (done < count) {
          const int c = lexer.Get();
          if (c < 0) break;
          p[done++] = static_cast<char>(c);
        }
        // Passes an error of the real input on, as the binary reader is given just this wrapper.
        if (source.Failed()) SetError(source.LastError());
      }
      Lexer& lexer;
      i_file& source;
    } rest(lexer, input);
    ok = ReadBinaryXml(document, rest);
  } else {
    if (lexer.StartsWith("\xEF\xBB\xBF")) lexer.Skip(3);
    TextReader reader(lexer);
    ok = reader.Read(document);
  }
  line = lexer.Line();
  column = lexer.Column() + 1;
  return ok && !input.Failed();
}

}  // namespace xml_parser
