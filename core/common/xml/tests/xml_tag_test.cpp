/*
 * Exercises the element type by itself: child and text positions, typed attribute access, removal,
 * and deep copies. The rule behind most checks is that an element has one text more than it has
 * children, with text i standing before child i. Children made with new are handed over to their
 * parent and deleted by hand only after removal.
 */
#include "core/common/xml/xml_tag.h"

#include <gtest/gtest.h>

#include <memory>

#include "xml_test_util.h"

namespace {

using xml_parser::tag;

TEST(XmlTagTest, NewElementAndInsertion) {
  tag t("a");
  EXPECT_EQ(t.texts.size(), 1u);
  EXPECT_TRUE(t.texts[0].empty());
  EXPECT_TRUE(t.children.empty());
  for (const char* n : {"x", "y", "z"}) t.AppendChild(new tag(n));
  EXPECT_EQ(t.texts.size(), 4u);
  EXPECT_EQ(t.children[2]->name, "z");
  EXPECT_EQ(t.children[2]->parent, &t);
  // Inserting at text position 1 puts the child first... after text 0.
  t.texts[1] = u"between";
  // The position counts texts: the child lands behind text 0 and brings an empty text 1, which
  // pushes "between" to index 2.
  t.InsertChild(1, new tag("w"));
  EXPECT_EQ(t.children[0]->name, "w");
  EXPECT_EQ(t.texts[1], u"");
  EXPECT_EQ(t.texts[2], u"between");
  EXPECT_EQ(t.FindChild("y"), t.children[2]);
  EXPECT_EQ(t.FindChild("Y"), nullptr);
}

TEST(XmlTagTest, AttributeAccessors) {
  tag t("a");
  t.SetStringAttribute("n", u"12abc");
  t.SetStringAttribute("letters", u"abc");
  t.SetStringAttribute("wide", u"\u0141x");
  t.SetAttribute("neg", -42);
  t.SetAttributeUInt64("big", 18446744073709551615ull);
  // The default serves a missing attribute only. A present value yields its leading digits, so
  // "12abc" is 12 and "abc" is 0, not 7.
  EXPECT_EQ(t.GetIntAttribute("missing", 7), 7);
  EXPECT_EQ(t.GetIntAttribute("n", 7), 12);
  EXPECT_EQ(t.GetIntAttribute("letters", 7), 0);
  EXPECT_EQ(t.GetIntAttribute("neg", 0), -42);
  EXPECT_EQ(t.GetAttributeUInt64("big", 0), 18446744073709551615ull);
  EXPECT_EQ(t.GetAttributeW("big"), u"18446744073709551615");
  EXPECT_EQ(t.GetAttribute("wide"), std::string("\x41x"));  // U+0141 keeps its low byte
  EXPECT_EQ(t.GetAttribute("none", "dflt"), "dflt");
}

TEST(XmlTagTest, RemoveChildJoinsTexts) {
  struct Case {
    std::u16string before, after;
    bool first;
    std::u16string joined;
  } cases[] = {
      {u"a ", u" b", false, u"a b"},
      {u"a ", u"b", false, u"a b"},
      {u"a", u" b", false, u"a b"},
      {u"", u" b", true, u"b"},
      {u"a ", u"", false, u"a"},  // the last text
  };
  for (const Case& c : cases) {
    tag t("r");
    // With a child in front, the text before the removed one is no longer the element's first,
    // where a leading blank would be dropped.
    if (!c.first) {
      t.AppendChild(new tag("lead"));
    }
    tag* child = new tag("c");
    t.AppendChild(child);
    // Texts i and i + 1 enclose the last child; removal must merge them into text i.
    const std::size_t i = t.children.size() - 1;
    t.texts[i] = c.before;
    t.texts[i + 1] = c.after;
    ASSERT_TRUE(t.RemoveChild(child));
    // RemoveChild only detaches, so the caller has to delete the child.
    delete child;
    EXPECT_EQ(t.texts[i], c.joined) << std::string(c.before.begin(), c.before.end());
    EXPECT_EQ(t.texts.size(), t.children.size() + 1);
  }
  tag t("r");
  tag stranger("s");
  EXPECT_FALSE(t.RemoveChild(&stranger));
}

TEST(XmlTagTest, DeepCopyRelinksParents) {
  tag root("r");
  root.SetStringAttribute("k", u"v");
  tag* a = new tag("a");
  root.AppendChild(a);
  a->AppendChild(new tag("b"));
  a->texts[1] = u"tail";
  tag copy(root);
  EXPECT_EQ(copy.parent, nullptr);
  EXPECT_TRUE(xmltest::SameTree(root, copy));
  EXPECT_NE(copy.children[0], a);
  // A parent pointer copied as it stands would lead back into the source tree.
  EXPECT_EQ(copy.children[0]->children[0]->parent, copy.children[0]);
}

TEST(XmlTagTest, VeryDeepTreeIsCopiedAndDeletedWithoutRecursion) {
  auto root = std::make_unique<tag>("r");
  tag* t = root.get();
  for (int i = 0; i < 200000; ++i) {
    tag* c = new tag("d");
    t->AppendChild(c);
    t = c;
  }
  // Recursion over 200000 levels could exhaust the call stack, both in this copy and when the two
  // trees are destroyed at the end.
  tag copy(*root);
  EXPECT_EQ(copy.children.size(), 1u);
}

}  // namespace
