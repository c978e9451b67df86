#include "core/common/xml/binary_xml.h"

#include <gtest/gtest.h>

#include <string>

#include "xml_test_util.h"

namespace {

using xml_parser::Document;
using xml_parser::tag;

std::string Bin(std::initializer_list<int> bytes) {
  std::string s;
  for (int b : bytes) s.push_back(static_cast<char>(b));
  return s;
}

TEST(BinaryXmlTest, NamesAreStoredOnceAndLengthsAreVarints) {
  Document doc;
  tag* root = new tag("r");
  doc.SetRoot(root);
  for (int i = 0; i < 3; ++i) root->AppendChild(new tag("item"));
  root->texts[1] = std::u16string(200, u'x');
  const std::string out = xmltest::Write(doc, xml_parser::kWriteBinary);
  ASSERT_EQ(out.substr(0, 6), "BXML\x01\x01");
  EXPECT_EQ(out.find("item"), out.rfind("item")) << "the name is stored once";
  EXPECT_NE(out.find(Bin({0xC8, 0x01}) + std::string(200, 'x')), std::string::npos);
  Document back;
  ASSERT_TRUE(xmltest::Parse(out, back));
  EXPECT_TRUE(xmltest::SameTree(*root, *back.Root()));
}

TEST(BinaryXmlTest, AttributeLimit) {
  Document doc;
  tag* root = new tag("r");
  doc.SetRoot(root);
  for (int i = 0; i < 255; ++i) root->SetAttribute("a" + std::to_string(i), i);
  const std::string out = xmltest::Write(doc, xml_parser::kWriteBinary);
  Document back;
  ASSERT_TRUE(xmltest::Parse(out, back));
  EXPECT_EQ(back.Root()->attributes, root->attributes);
  root->SetAttribute("one_more", 1);
  std::unique_ptr<Common::MemoryFile> f(Common::CreateMemoryFile());
  EXPECT_FALSE(xml_parser::WriteDocument(doc, *f, xml_parser::kWriteBinary));
  EXPECT_EQ(f->GetSize(), 0u) << "an element the layout cannot hold is not written at all";
}

TEST(BinaryXmlTest, VersionTwo) {
  // <r k="v">hi<c/></r> with a raw text after the child; string indexes from 1.
  const std::string v2 = "BXML" + Bin({2, 1}) +
                         Bin({1, 1, 'r'}) +                  // name "r" defines index 1
                         Bin({2, 1, 'k', 2, 'v'}) +           // attribute k = "v" (L = 2)
                         Bin({0}) +                           // end of attributes
                         Bin({4, 'h', 'i'}) +                 // text "hi" (L = 4)
                         Bin({3, 1, 'c', 0, 0, 0}) +          // child c: no attributes, empty text, no children
                         Bin({5, 'x', 'y'}) +                 // raw text after the child (odd L)
                         Bin({0});                            // end of children
  Document doc;
  ASSERT_TRUE(xmltest::Parse(v2, doc));
  ASSERT_NE(doc.Root(), nullptr);
  EXPECT_EQ(doc.Root()->name, "r");
  EXPECT_EQ(doc.Root()->attributes.at("k"), u"v");
  EXPECT_EQ(doc.Root()->texts[0], u"hi");
  ASSERT_EQ(doc.Root()->children.size(), 1u);
  EXPECT_EQ(doc.Root()->texts[1], u"") << "raw text is not text of the tree";

  Document none;
  EXPECT_TRUE(xmltest::Parse("BXML" + Bin({2, 1, 0}), none));
  EXPECT_EQ(none.Root(), nullptr);
}

TEST(BinaryXmlTest, DamagedStreamsAreRefused) {
  std::string deepV1 = "BXML" + Bin({1, 1});
  for (int i = 0; i < 100000; ++i) deepV1 += i == 0 ? Bin({0, 1, 'd', 0, 2, 0}) : Bin({0, 0, 2, 0});
  const std::string cases[] = {
      "BXML" + Bin({3, 1, 0, 1, 'r', 0, 1, 0}),                       // unknown version
      "BXML" + Bin({1}),                                              // no second byte
      "BXML" + Bin({1, 1, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F, 'r'}),     // name length past the end
      "BXML" + Bin({1, 1, 0, 1, 'r', 0, 1, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F}),  // text past the end
      "BXML" + Bin({1, 1, 0, 1, 'r', 0, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F, 0}),  // 4 G children, none present
      "BXML" + Bin({1, 1, 0, 1, 'r', 0, 1, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01}),
      "BXML" + Bin({1, 1, 0x80}),                                     // truncated varint
      "BXML" + Bin({1, 1, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F, 1, 'r', 0, 1, 0}),  // huge index is only a key
      deepV1,
      "BXML" + Bin({1, 1, 0, 4, 'a', '>', '<', 'b', 0, 1, 0}),     // a name that is no XML name
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    Document doc;
    const bool ok = xmltest::Parse(cases[i], doc);
    if (i == 7) {
      EXPECT_TRUE(ok) << "a large string index needs no table of that size";
      continue;
    }
    EXPECT_FALSE(ok) << "case " << i;
  }
}

// Random damage to text and binary documents: reading must fail cleanly or
// give some tree, never crash (the sanitizers watch).
TEST(BinaryXmlTest, RandomlyDamagedDocumentsNeverCrash) {
  const std::string text =
      "<?xml version=\"1.0\"?><r a=\"1\" b='x y'><c>t &amp; u<![CDATA[x\ny]]></c><d/><e k=\"v\">w</e></r>";
  Document doc;
  ASSERT_TRUE(xmltest::Parse(text, doc));
  const std::string binary = xmltest::Write(doc, xml_parser::kWriteBinary);
  std::uint32_t seed = 777;
  auto next = [&] {
    seed = seed * 1103515245u + 12345u;
    return seed >> 8;
  };
  for (const std::string& original : {text, binary}) {
    for (int round = 0; round < 2000; ++round) {
      std::string damaged = original;
      const int flips = 1 + static_cast<int>(next() % 4);
      for (int f = 0; f < flips; ++f) {
        const std::size_t at = (original == binary ? 4 : 0) + next() % (damaged.size() - (original == binary ? 4 : 0));
        damaged[at] = static_cast<char>(next());
      }
      if (next() % 4 == 0) damaged.resize(next() % damaged.size());
      Document out;
      if (xmltest::Parse(damaged, out) && out.Root()) xmltest::Write(out, 1);
    }
  }
}

}  // namespace
