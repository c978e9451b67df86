/*
 * Checks the writer from two sides: trees must survive being written and read again, and certain
 * trees must give exact bytes. The round trips compare trees rather than text, because the writer
 * may choose another spelling for the same content. In the flags, 1 indents, 2 adds a byte order
 * mark and 4 leaves out the XML declaration, as the exact forms show. Further tests hand the
 * output to xmllint and cover trees that are too deep or have no root.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/common/xml/xml_document.h"
#include "testing/testkit.h"
#include "xml_test_util.h"

namespace {

using xml_parser::Document;
using xml_parser::tag;

// Documents that must survive text -> tree -> text -> tree unchanged.
const char* const kDocuments[] = {
    "<r/>",
    "<r>plain text</r>",
    "<r a=\"1\" b='two words' c=\"&quot;q&quot; &lt;&amp;&gt;\">x</r>",
    "<r>&#32;lead and trail&#32;</r>",
    "<r>many&#32;&#32;&#32;blanks &#9;tab</r>",
    "<r><![CDATA[line one\nline two]]></r>",
    "<r><![CDATA[a <b> & c\n]]]]><![CDATA[>]]></r>",
    "<r>one<a>x</a>two<b/>three<c><d>deep</d></c></r>",
    "<r xml:space=\"preserve\">  kept  \t as is  </r>",
    "<r>&#x1F600; caf\xC3\xA9 \xE2\x82\xAC</r>",
    "<r><a k=\"&#32;v&#32;\"/><a k=\"\"/></r>",
    "<r>]]&gt; after</r>",
};

// Deep(2) gives <n i="0">t<n i="1">t</n></n>, so each level carries an attribute and a text.
std::string Deep(int depth) {
  std::string s;
  for (int i = 0; i < depth; ++i) s += "<n i=\"" + std::to_string(i) + "\">t";
  for (int i = 0; i < depth; ++i) s += "</n>";
  return s;
}

// The ASSERT macros return from the enclosing function, which must therefore be void; a failure
// ends this helper and the caller goes on with its next document.
void ExpectRoundTrip(const std::string& text, std::uint32_t flags) {
  Document first;
  ASSERT_TRUE(xmltest::Parse(text, first)) << text;
  const std::string written = xmltest::Write(first, flags);
  Document second;
  ASSERT_TRUE(xmltest::Parse(written, second)) << text << "\nwritten:\n" << written;
  EXPECT_TRUE(xmltest::SameTree(*first.Root(), *second.Root())) << text << "\nwritten:\n" << written;
  // The binary form carries the same tree.
  const std::string binary = xmltest::Write(first, xml_parser::kWriteBinary);
  Document third;
  ASSERT_TRUE(xmltest::Parse(binary, third)) << text;
  EXPECT_TRUE(xmltest::SameTree(*first.Root(), *third.Root())) << text;
}

TEST(XmlWriterTest, DocumentsRoundTripThroughTextAndBinary) {
  for (const char* text : kDocuments) {
    // Indentation would become text of an element that preserves whitespace.
    const bool preserve = std::string(text).find("preserve") != std::string::npos;
    // Flags 1 and 7 contain the indent bit and are skipped for the preserving document.
    for (std::uint32_t flags : {0u, 1u, 2u, 4u, 7u})
      if (!preserve || !(flags & 1)) ExpectRoundTrip(text, flags);
  }
  ExpectRoundTrip(Deep(500), 0);
  ExpectRoundTrip(Deep(500), 1);
}

TEST(XmlWriterTest, OutputPassesXmllint) {
  testkit::TempDir tmp;
  int n = 0;
  std::vector<std::string> docs(std::begin(kDocuments), std::end(kDocuments));
  docs.push_back(Deep(300));
  for (const std::string& text : docs) {
    Document doc;
    ASSERT_TRUE(xmltest::Parse(text, doc));
    // A comment element is written too.
    tag* comment = new tag("!--");
    // XML forbids "--" inside a comment and "-" right before its end, so this text forces the
    // writer to break up both.
    comment->texts[0] = u"a--b---c\nend-";
    doc.Root()->AppendChild(comment);
    for (std::uint32_t flags : {0u, 1u, 3u}) {
      const auto file = tmp / ("doc" + std::to_string(n++) + ".xml");
      const std::string out = xmltest::Write(doc, flags);
      testkit::WriteFile(file, out);
      // By default xmllint stops at 256 nested elements, so the document with 300 levels needs
      // --huge.
      testkit::RunResult r = testkit::Run({"xmllint", "--noout", "--huge", file.string()});
      EXPECT_EQ(r.exitCode, 0) << text.substr(0, 200) << "\n" << r.err;
    }
  }
}

TEST(XmlWriterTest, ExactForms) {
  Document doc;
  tag* root = new tag("r");
  doc.SetRoot(root);
  EXPECT_EQ(xmltest::Write(doc, 4), "<r/>\r\n");
  EXPECT_EQ(xmltest::Write(doc, 5), "<r>\r\n</r>\r\n") << "the indented root always has a closing tag";
  EXPECT_EQ(xmltest::Write(doc, 0), "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\r\n<r/>\r\n");
  EXPECT_EQ(xmltest::Write(doc, 6), "\xEF\xBB\xBF<r/>\r\n");

  root->AppendChild(new tag("e"));
  root->SetStringAttribute("q", u"say \"hi\"");
  // Indenting puts the child on its own line behind a tab and writes it as <e />, while the plain
  // form below has <e/>.
  EXPECT_EQ(xmltest::Write(doc, 5), "<r q=\"say &quot;hi&quot;\">\r\n\t<e />\r\n</r>\r\n");
  EXPECT_EQ(xmltest::Write(doc, 4), "<r q=\"say &quot;hi&quot;\"><e/></r>\r\n");

  root->children[0]->texts[0] = u"a\"b>c\td";
  // Quotes and a lone ">" need no escape in text, but a bare tab would be folded as a blank on
  // reading, hence &#9;.
  EXPECT_EQ(xmltest::Write(doc, 4), "<r q=\"say &quot;hi&quot;\"><e>a\"b>c&#9;d</e></r>\r\n");
  root->children[0]->texts[0] = u"x\ny";
  // A line break moves the text into CDATA, where it is written as \r\n; the reader turns that
  // back into \n.
  EXPECT_EQ(xmltest::Write(doc, 4), "<r q=\"say &quot;hi&quot;\"><e><![CDATA[x\r\ny]]></e></r>\r\n");
  root->children[0]->texts[0] = u"]]>\n";
  // The text contains the CDATA terminator itself, so here the line break becomes a reference
  // instead.
  EXPECT_EQ(xmltest::Write(doc, 4), "<r q=\"say &quot;hi&quot;\"><e>]]&gt;&#10;</e></r>\r\n");

  tag* comment = new tag("!--");
  comment->texts[0] = u"a--b";
  // Clearing the child's text and the root's attributes leaves the comment as the only thing of
  // interest in the output.
  root->children[0]->texts[0].clear();
  root->attributes.clear();
  root->AppendChild(comment);
  // E2 80 8B is the zero width space U+200B, set between the hyphens to keep them apart.
  EXPECT_EQ(xmltest::Write(doc, 4), "<r><e/><!-- a-\xE2\x80\x8B-b --></r>\r\n");
  comment->texts[0].clear();
  EXPECT_EQ(xmltest::Write(doc, 4), "<r><e/><!--  --></r>\r\n") << "an empty comment still closes";
}

TEST(XmlWriterTest, TooDeepTreesAreNotWritten) {
  Document doc;
  tag* t = new tag("r");
  doc.SetRoot(t);
  // Starts at 1 because the root is already a level, so the tree has exactly kMaxNestingDepth
  // levels.
  for (int i = 1; i < xml_parser::kMaxNestingDepth; ++i) {
    tag* c = new tag("d");
    t->AppendChild(c);
    t = c;
  }
  const std::string ok = xmltest::Write(doc, 4);
  Document back;
  EXPECT_TRUE(xmltest::Parse(ok, back)) << "the deepest tree the reader takes is written";
  // One level more crosses the limit. The empty file below shows that the depth is checked before
  // anything goes out.
  t->AppendChild(new tag("d"));
  for (std::uint32_t flags : {0u, 1u, 8u}) {
    std::unique_ptr<Common::MemoryFile> f(Common::CreateMemoryFile());
    EXPECT_FALSE(xml_parser::WriteDocument(doc, *f, flags));
    EXPECT_EQ(f->GetSize(), 0u);
  }
}

TEST(XmlWriterTest, NothingWithoutRoot) {
  Document doc;
  // Flags 0 would normally produce a declaration, yet without a root even that is left out.
  EXPECT_EQ(xmltest::Write(doc, 0), "");
  EXPECT_EQ(xmltest::Write(doc, xml_parser::kWriteBinary), "");
}

}  // namespace
