/*
 * Pins the string-table parser from both sides: one document that mixes the accepted forms, and a
 * list of inputs that must give no table at all. Results are optional maps from UTF-8 keys to
 * UTF-16 values, so a refusal is an empty optional and never a partly filled table.
 */
#include "core/platform/resources/resource_xml.h"

#include <gtest/gtest.h>

namespace {

using ResourceApi::ParseStringTable;

TEST(ResourceXml, ReadsKeysValuesAndEntities) {
  // The input also carries a byte order mark, an XML declaration, a comment and both quote styles,
  // which must all pass without leaving a trace in the table.
  auto table = ParseStringTable(
      "\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!-- branding -->\n"
      "<resource version='2'>\n"
      "  <string name=\"registry_settings\">Software\\Corvane\\Tessaly\\Settings</string>\n"
      "  <string name=\"empty\"/>\n"
      "  <string name=\"also_empty\"></string>\n"
      "  <string name='amp'>a &amp; b &lt;c&gt; &quot;&apos; &#65;&#x20AC;</string>\n"
      "  <string name=\"utf8\">Caf\xC3\xA9 \xF0\x9F\x98\x80</string>\n"
      "  <string name=\"cdata\"><![CDATA[<x> & y]]></string>\n"
      "  <string name=\"amp\">second value is ignored</string>\n"
      "</resource>\n");
  ASSERT_TRUE(table.has_value());
  EXPECT_EQ(table->at("registry_settings"), u"Software\\Corvane\\Tessaly\\Settings");
  EXPECT_EQ(table->at("empty"), u"");
  EXPECT_EQ(table->at("also_empty"), u"");
  // The key occurs twice and the first value wins. The decimal reference 65 gives "A" and the
  // hexadecimal 20AC gives the euro sign.
  EXPECT_EQ(table->at("amp"), u"a & b <c> \"' A\u20AC");
  // The four UTF-8 bytes of the last character become a surrogate pair, so the value has 7 UTF-16
  // units.
  EXPECT_EQ(table->at("utf8"), u"Caf\u00e9 \U0001F600");
  EXPECT_EQ(table->at("cdata"), u"<x> & y");
  EXPECT_EQ(table->count("missing"), 0u);
}

TEST(ResourceXml, RefusesWhatIsNotAStringTable) {
  const char* bad[] = {
      "",
      "<resource>",                                                    // not closed
      "<resource><string name=\"a\">x</resource>",                   // string not closed
      "<other/>",                                                      // wrong root
      "<resource><string>x</string></resource>",                     // no key
      "<resource><string name=\"a\">x<b/></string></resource>",      // child element
      "<resource><str name=\"a\">x</str></resource>",                // unknown element
      "<resource><string name=\"a\">&bogus;</string></resource>",    // unknown entity
      "<resource><string name=\"a\">&#0;</string></resource>",       // NUL character
      "<resource><string name=\"a\">&#xD800;</string></resource>",   // surrogate
      "<resource><string name=\"a\">\xC3</string></resource>",       // broken UTF-8
      "<!DOCTYPE r [<!ENTITY e \"x\">]><resource/>",                  // entity definitions
      "<resource/><resource/>",                                        // two roots
      "<resource><string name=\"a\" name2>x</string></resource>",    // attribute without value
  };
  // The text is streamed into the failure message because the loop would otherwise not tell which
  // input was accepted.
  for (const char* text : bad) EXPECT_FALSE(ParseStringTable(text).has_value()) << text;
  // A root without strings is a valid, empty table, so the refusals above do not come from a lack
  // of entries.
  EXPECT_TRUE(ParseStringTable("<resource/>").has_value());
}

}  // namespace
