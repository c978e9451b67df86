/*
 * Exercises resource loading against a file whose archive holds root entries plus "de" and "fr"
 * folders, and pins how the current language steers what is found. A test opens a module, loads
 * entries or an XML table through it, releases them and closes the module. The language and the
 * event subscriptions are set without naming a module, so they outlive a single test; the fixture
 * puts the language back to "en" before and after each one.
 */
#include "core/platform/resources/resource_api.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "core/platform/resources/program_file.h"
#include "testing/archives.h"
#include "testing/testkit.h"

namespace {

std::u16string Wide(const std::string& s) { return std::u16string(s.begin(), s.end()); }

// Turns a load into a comparable string. The size starts at a nonzero value so that a miss must
// actively write 0, and the "<missing>" marker keeps a miss distinct from an entry of zero length,
// which comes back as "".
std::string Load(ResourceApi::Module* m, const char* name) {
  std::uint32_t size = 1234;
  void* block = ResourceApi::LoadFile(m, name, nullptr, &size);
  if (!block) {
    EXPECT_EQ(size, 0u);
    return "<missing>";
  }
  std::string s(static_cast<const char*>(block), size);
  ResourceApi::FreeFile(block);
  return s;
}

// Global because the subscription takes a plain function pointer, which leaves no room for a
// test's own context.
int g_events = 0;
void CountEvent() { ++g_events; }

class ResourceApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // There is no "en" folder, so English reads the root entries. The "fr" table is cut off inside
    // its string element to give a language file that exists but cannot be parsed.
    testkit::MakeFileWithArchive(dir_ / "program", std::string(5000, '\x7f'),
                                 {{"locales", "en,de,fr"},
                                  {"resource.xml", "<resource><string name=\"k\">root</string></resource>"},
                                  {"ombrik_size.msg", ""},
                                  {"de/resource.xml", "<resource><string name=\"k\">deutsch</string></resource>"},
                                  {"de/ombrik_size.msg", "DE-CATALOG"},
                                  {"fr/resource.xml", "<resource><string name=\"k\">"}});
    ResourceApi::SetLanguage("en");
  }
  void TearDown() override { ResourceApi::SetLanguage("en"); }
  testkit::TempDir dir_;
};

TEST_F(ResourceApiTest, LanguageFolderFirstThenRoot) {
  ResourceApi::Module* m = ResourceApi::OpenModule(Wide((dir_ / "program").string()).c_str());
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(Load(m, "locales"), "en,de,fr");
  EXPECT_EQ(Load(m, "ombrik_size.msg"), "");  // the empty English catalogue is a file, not a miss
  EXPECT_EQ(Load(m, "nothing"), "<missing>");

  // The module stays open across the language change: the same handle now yields "DE-CATALOG"
  // where it gave an empty entry under "en", so the folder is chosen at each load and not when the
  // module is opened.
  ASSERT_TRUE(ResourceApi::SetLanguage("de"));
  EXPECT_EQ(Load(m, "ombrik_size.msg"), "DE-CATALOG");
  EXPECT_EQ(Load(m, "locales"), "en,de,fr");  // not in "de/": the root entry
  ResourceApi::Xml* xml = ResourceApi::OpenXml(m, "resource.xml");
  ASSERT_NE(xml, nullptr);
  EXPECT_EQ(std::u16string(ResourceApi::GetXmlString(xml, "k")), u"deutsch");
  EXPECT_EQ(ResourceApi::GetXmlString(xml, "other"), nullptr);
  ResourceApi::CloseXml(xml);

  // A broken language file is refused, not replaced by the root one.
  ASSERT_TRUE(ResourceApi::SetLanguage("fr"));
  EXPECT_EQ(ResourceApi::OpenXml(m, "resource.xml"), nullptr);
  ResourceApi::CloseModule(m);
}

TEST_F(ResourceApiTest, RefusesCodesThatAreNotLanguages) {
  for (const char* code : {"", "../de", "de/x", "d e", "de_", "_de", "zh_TW_x"}) {
    EXPECT_FALSE(ResourceApi::SetLanguage(code)) << code;
  }
  // A refused code leaves the language as it was. The next line shows that a code needs only the
  // right form, since the archive has no "zh_TW" folder.
  EXPECT_EQ(ResourceApi::CurrentLanguage(), "en");
  EXPECT_TRUE(ResourceApi::SetLanguage("zh_TW"));
}

TEST_F(ResourceApiTest, EventsAtSubscriptionAndOnEveryChange) {
  g_events = 0;
  ResourceApi::SubscribeLanguageEvents(&CountEvent);
  EXPECT_EQ(g_events, 1);  // the language is already set
  ResourceApi::SubscribeLanguageEvents(&CountEvent);
  EXPECT_EQ(g_events, 1);  // one subscription per routine
  ResourceApi::SetLanguage("de");
  EXPECT_EQ(g_events, 2);
  // Without this, the change on the next line would raise the count to 3, and the routine would
  // stay subscribed during later tests.
  ResourceApi::UnsubscribeLanguageEvents(&CountEvent);
  ResourceApi::SetLanguage("en");
  EXPECT_EQ(g_events, 2);
}

TEST_F(ResourceApiTest, FilesWithoutArchiveAndDamagedEntries) {
  testkit::WriteFile(dir_ / "plain", std::string(4096, 'x'));
  EXPECT_EQ(ResourceApi::OpenModule(Wide((dir_ / "plain").string()).c_str()), nullptr);
  EXPECT_EQ(ResourceApi::OpenModule(Wide((dir_ / "absent").string()).c_str()), nullptr);
  EXPECT_EQ(ResourceApi::LoadFile(nullptr, "locales", nullptr, nullptr), nullptr);

  // Flip a byte of the stored "locales" data: the CRC check refuses the entry.
  auto bytes = testkit::ReadFile(dir_ / "program");
  std::string all(bytes.begin(), bytes.end());
  std::size_t at = all.find("en,de,fr");
  ASSERT_NE(at, std::string::npos);  // zip stores tiny files uncompressed
  // The replacement has the same length, so the archive's offsets still hold and only the entry's
  // content disagrees with its checksum. Opening therefore succeeds below and the damage shows
  // only when the entry is loaded.
  testkit::WriteBytes(dir_ / "program", at, "EN", 2);
  ResourceApi::Module* m = ResourceApi::OpenModule(Wide((dir_ / "program").string()).c_str());
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(Load(m, "locales"), "<missing>");
  ResourceApi::CloseModule(m);
}

TEST_F(ResourceApiTest, NullPathOpensTheProgramFile) {
  Platform::SetProgramFilePathForTesting(Wide((dir_ / "program").string()));
  ResourceApi::Module* m = ResourceApi::OpenModule(nullptr);
  // The override is cleared before the assertion because a failing ASSERT leaves the test at once
  // and would carry the path into later tests.
  Platform::SetProgramFilePathForTesting(u"");
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(Load(m, "locales"), "en,de,fr");
  ResourceApi::CloseModule(m);
  // The test program itself carries no archive.
  EXPECT_EQ(ResourceApi::OpenModule(nullptr), nullptr);
}

}  // namespace
