// The built program: its appended archive, read by the outside ZIP tools and
// by the resource library, and what it prints with the placeholder engine.
#include <gtest/gtest.h>

#include <string>

#include "core/platform/resources/resource_api.h"
#include "testing/testkit.h"

namespace {

std::string Program() { return OMBRIK_SIZE_PROGRAM; }

TEST(Program, ArchiveListedByZipinfoAndWellFormed) {
  std::string listing = testkit::RunOk({"zipinfo", "-1", Program()});
  EXPECT_EQ(listing, "locales\nombrik_size.msg\nresource.xml\n");
  EXPECT_EQ(testkit::RunOk({"unzip", "-p", Program(), "locales"}), "en,bg,cs,de,es,fr,ko,id,it,nl,ja,pl,pt,ru,tr,zh,zh_TW");
  EXPECT_EQ(testkit::RunOk({"unzip", "-p", Program(), "ombrik_size.msg"}), "");
  testkit::TempDir dir;
  testkit::WriteFile(dir / "resource.xml", testkit::RunOk({"unzip", "-p", Program(), "resource.xml"}));
  testkit::RunOk({"xmllint", "--noout", (dir / "resource.xml").string()});
}

TEST(Program, BrandingStringsThroughTheResourceLibrary) {
  std::string p = Program();
  ResourceApi::Module* m = ResourceApi::OpenModule(std::u16string(p.begin(), p.end()).c_str());
  ASSERT_NE(m, nullptr);
  ResourceApi::Xml* xml = ResourceApi::OpenXml(m, "resource.xml");
  ASSERT_NE(xml, nullptr);
  struct Key {
    const char* key;
    const char16_t* value;
  } keys[] = {{"ombrik_size", u"OmbrikSize"},
              {"registry_settings", u"Software\\Corvane\\Tessaly\\Settings"},
              {"product_name", u"Corvane Tessaly"},
              {"registry_smart_error_report_cnformation", u"Software\\Corvane\\Tessaly\\SmartErrorReport"}};
  for (const auto& k : keys) {
    const char16_t* v = ResourceApi::GetXmlString(xml, k.key);
    ASSERT_NE(v, nullptr) << k.key;
    EXPECT_EQ(std::u16string(v), k.value) << k.key;
  }
  ResourceApi::CloseXml(xml);
  ResourceApi::CloseModule(m);
}

TEST(Program, PlaceholderEngineCannotLoadDisks) {
  testkit::TempDir dir;
  for (const char* lang : {"en", "de"}) {
    auto r = testkit::Run({Program()}, "", {"CORVANE_REGISTRY=" + (dir / "none.reg").string(),
                                            std::string("CORVANE_LANG=") + lang});
    EXPECT_EQ(r.out,
              "The process of increasing the size of the Ombrik partition has started. Please wait...\n"
              "Failed to load disks.\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.exitCode, 1);
  }
}

}  // namespace
