// The built program: its appended archive, read by the outside ZIP tools and
// by the resource library, and what it prints before it reaches a disk.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/platform/resources/resource_api.h"
#include "testing/images.h"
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

// An empty drive table lists no disk: the engine loads, finds no rescue
// partition and the program ends with 1, saying why on standard error. A
// drive table the disk library refuses loads no disk at all.
TEST(Program, DriveTablesThatGiveNoDisk) {
  testkit::TempDir dir;
  const std::string started = "The process of increasing the size of the Ombrik partition has started. Please wait...\n";
  struct Case {
    const char* name;
    const char* table;
    std::string out, err;
  } cases[] = {
      {"empty", "", started + "Failed to find Ombrik partition.\n",
       "No USB disk holds a partition labelled \"CORVANE PX\" whose file system can be read.\n"},
      {"refused", "imag /nowhere.img\n", started + "Failed to load disks.\n",
       "line 1: unknown kind 'imag'\nFailed to initialize the snapshot manager library: Unknown status: The data is "
       "invalid.\n"},
  };
  for (const Case& c : cases) {
    for (const char* lang : {"en", "de"}) {
      SCOPED_TRACE(std::string(c.name) + " " + lang);
      testkit::WriteFile(dir / "drives.txt", c.table);
      auto r = testkit::Run({Program()}, "", {"CORVANE_DRIVES=" + (dir / "drives.txt").string(),
                                              "CORVANE_REGISTRY=" + (dir / "none.reg").string(),
                                              std::string("CORVANE_LANG=") + lang});
      EXPECT_EQ(r.out, c.out);
      EXPECT_TRUE(r.err.ends_with(c.err)) << r.err;
      EXPECT_EQ(r.exitCode, 1);
    }
  }
}

// Any argument gets the usage line and exit code 1 before anything is
// opened: strace sees no open of the drive table, its image or the registry
// file, and the image keeps its bytes.
TEST(Program, ArgumentsAreRefusedBeforeAnythingIsOpened) {
  testkit::TempDir dir;
  const std::string image = (dir / "usb.img").string();
  testkit::MakeSparseFile(image, 8 << 20);
  testkit::WriteMbrTable(image, {{2048, 8192, "c"}, {10240, 0, "7"}});
  const std::vector<std::uint8_t> before = testkit::ReadFile(image);
  testkit::WriteFile(dir / "drives.txt", "image " + image + " bus=usb\n");
  testkit::WriteFile(dir / "registry.reg", "Windows Registry Editor Version 5.00\n");
  const std::vector<std::string> env = {"CORVANE_DRIVES=" + (dir / "drives.txt").string(),
                                        "CORVANE_REGISTRY=" + (dir / "registry.reg").string()};
  const std::string strace = testkit::FindTool("strace");
  ASSERT_FALSE(strace.empty()) << "strace is missing: run scripts/setup.sh";
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--help"}, {"-h"}, {"8"}, {"sdb", "--yes"}, {""}}) {
    SCOPED_TRACE(args[0]);
    std::vector<std::string> argv = {Program()};
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = testkit::Run(argv, "", env);
    EXPECT_EQ(r.err, "ombrik_size takes no arguments; the wanted size is read from the registry.\n");
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.exitCode, 1);
    // The same run under strace (the leak checker does not work under ptrace).
    const std::string log = (dir / "opens.log").string();
    argv.insert(argv.begin(), {strace, "-f", "-qq", "-e", "trace=open,openat,creat", "-o", log});
    std::vector<std::string> tracedEnv = env;
    tracedEnv.push_back("ASAN_OPTIONS=detect_leaks=0");
    EXPECT_EQ(testkit::Run(argv, "", tracedEnv).exitCode, 1);
    const auto opens = testkit::ReadFile(log);
    const std::string opened(opens.begin(), opens.end());
    EXPECT_NE(opened.find("openat("), std::string::npos) << "strace recorded nothing";
    for (const std::string& name : {std::string("drives.txt"), std::string("usb.img"), std::string("registry.reg")})
      EXPECT_EQ(opened.find(name), std::string::npos) << name << " was opened:\n" << opened;
  }
  EXPECT_EQ(testkit::ReadFile(image), before);
}

}  // namespace
