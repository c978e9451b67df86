/*
 * Checks the text reader through whole documents held in memory: how blanks, references and CDATA
 * end up in the tree, which inputs are refused, and what remains after a refusal. Most cases go
 * through xmltest::Parse and then look at the root. The last test calls ParseDocument directly,
 * since it needs an input that fails while being read.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "core/common/xml/xml_document.h"
#include "core/file/file.h"
#include "xml_test_util.h"

namespace {

using xml_parser::Document;

TEST(XmlReaderTest, WhitespaceFoldingAndPreserve) {
  Document doc;
  ASSERT_TRUE(xmltest::Parse("<r>  one   two  </r>", doc));
  EXPECT_EQ(doc.Root()->texts[0], u"one two");
  ASSERT_TRUE(xmltest::Parse("<r xml:space=\"preserve\">  one   two  </r>", doc));
  EXPECT_EQ(doc.Root()->texts[0], u"  one   two  ");
  // The flag holds for the element's content and is restored after a child.
  ASSERT_TRUE(xmltest::Parse("<r> a <p xml:space='preserve'> x  y </p> b  c </r>", doc));
  // Both edge blanks of " a " are dropped, although the child right after it keeps all of its own.
  EXPECT_EQ(doc.Root()->texts[0], u"a");
  EXPECT_EQ(doc.Root()->children[0]->texts[0], u" x  y ");
  EXPECT_EQ(doc.Root()->texts[1], u"b c");
}

TEST(XmlReaderTest, ReferencesAndCdata) {
  Document doc;
  ASSERT_TRUE(xmltest::Parse(
      "<?xml version=\"1.0\"?><!DOCTYPE r SYSTEM \"x\"><!-- c --><r a=\" v  &amp; w \">"
      "&lt;&gt;&amp;&apos;&quot;&#65;&#x1F600; x <![CDATA[ <raw>\r\n ]]></r><?pi?>",
      doc));
  // Attribute values are folded like text: edge blanks go and the inner run shrinks to one.
  EXPECT_EQ(doc.Root()->attributes.at("a"), u"v & w");
  // U+1F600 lies outside the 16-bit range and becomes the pair D83D DE00. Inside CDATA the blanks
  // stay, but \r\n still turns into \n.
  EXPECT_EQ(doc.Root()->texts[0], u"<>&'\"A\xD83D\xDE00 x  <raw>\n ") << "the pending blank comes before the CDATA text";
}

TEST(XmlReaderTest, MalformedDocumentsFail) {
  const char* bad[] = {
      "",
      "   ",
      "text",
      "<r>",
      "<r></s>",
      "<r a='1' a='2'/>",
      "<r>&#1A;</r>",
      "<r>&#x110000;</r>",
      "<r>&bogus;</r>",
      "<r/><s/>",
      "<r/>tail",
      "<r>\xC0\xAF</r>",        // over-long '/'
      "<r>\xED\xA0\x80</r>",    // encoded surrogate
      "<r>\xEF\xBF\xBF</r>",    // U+FFFF
      "<r>\x01</r>",
      "<!DOCTYPE r [<!ENTITY x 'y'>]><r/>",
      "<r a=\"<\"/>",
      "<r><!-- open </r>",
      "<1r/>",
  };
  for (const char* text : bad) {
    Document doc;
    EXPECT_FALSE(xmltest::Parse(text, doc)) << text;
  }
}

TEST(XmlReaderTest, LineAndColumnOfStop) {
  Document doc;
  int line = 0, column = 0;
  EXPECT_FALSE(xmltest::Parse("<r>\n<a>\t</b>", doc, &line, &column));
  EXPECT_EQ(line, 2);
  EXPECT_GT(column, 8);  // the tab at column 3 moved the column to 8
  EXPECT_FALSE(xmltest::Parse("<r>\n\t\t\t<", doc, &line, &column));
  EXPECT_EQ(line, 2);
}

TEST(XmlReaderTest, FailureKeepsWhatWasRead) {
  Document doc;
  EXPECT_FALSE(xmltest::Parse("<r><a>x</a><b>", doc));
  ASSERT_NE(doc.Root(), nullptr);
  // An element joins the tree at its start tag, so the unclosed <b> counts beside <a>.
  EXPECT_EQ(doc.Root()->children.size(), 2u);
}

TEST(XmlReaderTest, HundredThousandNestedElementsAreRefused) {
  std::string deep;
  for (int i = 0; i < 100000; ++i) deep += "<d>";
  for (int i = 0; i < 100000; ++i) deep += "</d>";
  Document doc;
  // The input is well formed, so only the nesting limit can refuse it.
  EXPECT_FALSE(xmltest::Parse(deep, doc));
  // Within the limit the same shape reads.
  std::string ok;
  // Exactly the limit is accepted, which pins the boundary from the permitted side.
  for (int i = 0; i < xml_parser::kMaxNestingDepth; ++i) ok += "<d>";
  for (int i = 0; i < xml_parser::kMaxNestingDepth; ++i) ok += "</d>";
  EXPECT_TRUE(xmltest::Parse(ok, doc));
}

// An input whose read fails after a few bytes.
class FailingInput : public i_file {
 public:
  using i_file::Read;
  // The first call delivers at most the five bytes of `head`; the next one records an error on
  // this object. `done` is zeroed first so that the failing paths report no bytes.
  void Read(void* buffer, std::uint32_t count, std::uint32_t& done) override {
    done = 0;
    if (Failed()) return;
    if (served_) {
      RecordFileError(*this, CORVANE_HERE, Msg::Id::FileReadError);
      return;
    }
    const std::string head = "<r>ab";
    done = std::min<std::uint32_t>(count, static_cast<std::uint32_t>(head.size()));
    std::memcpy(buffer, head.data(), done);
    served_ = true;
  }

 private:
  bool served_ = false;
};

TEST(XmlReaderTest, ReadErrorOfTheInputFails) {
  FailingInput in;
  Document doc;
  int line, column;
  EXPECT_FALSE(xml_parser::ParseDocument(doc, in, line, column));
}

}  // namespace
