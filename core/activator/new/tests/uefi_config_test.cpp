// The boot menu of the UEFI loader: reading a menu file, writing one that
// xmllint accepts and that reads back the same, the names of the fallback
// loader and its menu, and whether a computer (a model held in memory whose
// EFI system partition mounts a host folder) carries one.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/activator/new/uefi_config.h"
#include "core/activator/new/wakg_activator.h"
#include "core/file/posix_dir.h"
#include "messages/core_activator_ids.h"
#include "testing/efivars.h"
#include "testing/fake_os_model.h"
#include "testing/scoped_env.h"
#include "testing/testkit.h"

namespace {

namespace fs = std::filesystem;
using LoaderActivator::UefiConfigurationFile;

// What a test expects of one entry that was read. The table fills it by position and stops early,
// so {u"a", u"x"} means key "a", text "x", no confirmation, not the default and no action. A new
// member belongs at the end, or the existing rows would shift.
struct EntryWanted {
  std::u16string key, text, confirmation;
  bool isDefault = false;
  std::string action;  // element name; empty: none
};

// One row of the read table: a text and either its refusal or the menu it must give. With ok false
// the members after it are not looked at.
struct ReadCase {
  const char* what;
  std::string xml;
  bool ok = true;
  std::u16string topic;
  // -1 is also what a Topic without a Delay attribute must give, as the rows with the topic "Attr"
  // show by leaving this member out.
  std::int32_t delay = -1;
  std::vector<EntryWanted> entries;
};

// Opens a host file through posix_dir, because the configuration reads from a ri_file and not from
// a path. The folder must exist, otherwise the result is null. The directory object is gone once
// this returns, so the caller holds only the file.
std::unique_ptr<ri_file> OpenHostFile(const fs::path& file) {
  std::unique_ptr<posix_dir> dir(posix_dir::Open(file.parent_path().string()));
  if (!dir) return nullptr;
  const std::string name = file.filename().string();
  // Each byte of the name becomes one char16_t, which is correct for ASCII names only. The names
  // used here are ASCII.
  return std::unique_ptr<ri_file>(dir->OpenI(std::u16string(name.begin(), name.end()).c_str(), true));
}

// When the file does not open, the caller gets a default Common::Error, so it is the failed
// EXPECT_NE that reports the problem, not the return value.
Common::Error ReadConfig(const fs::path& file, UefiConfigurationFile& configuration) {
  std::unique_ptr<ri_file> input = OpenHostFile(file);
  EXPECT_NE(input, nullptr);
  return input ? configuration.Init(*input) : Common::Error();
}

// Writes the menu to a new file. An earlier file of that name is removed first, so a second write
// to the same path cannot leave old bytes behind. The output object is destroyed on return, before
// its directory, so callers read the file only after it is closed. CreateO comes before Write, so
// a refused menu has already had its file created.
Common::Error WriteConfig(const fs::path& file, UefiConfigurationFile& configuration) {
  fs::remove(file);
  std::unique_ptr<posix_dir> dir(posix_dir::Open(file.parent_path().string()));
  const std::string name = file.filename().string();
  std::unique_ptr<ro_file> output(dir->CreateO(std::u16string(name.begin(), name.end()).c_str(), false, nullptr));
  EXPECT_NE(output, nullptr);
  return output ? configuration.Write(*output) : Common::Error();
}

class UefiConfigTest : public ::testing::Test {
 protected:
  // Cases that leave out the name share bootx64.xml and rely on the new text replacing the
  // previous one.
  fs::path Put(const std::string& text, const char* name = "bootx64.xml") {
    const fs::path file = dir_.path() / name;
    testkit::WriteFile(file, text);
    return file;
  }
  testkit::TempDir dir_;
};

// Reads each text into its own configuration and compares the result member by member. The rows
// fix the accepted shape: a root Config with a single child Menu, names matched by case. Inside
// Menu the reader is lenient: of Note, Entry and entry only Entry becomes an entry.
TEST_F(UefiConfigTest, ReadTable) {
  // Serves as the action in some rows and, in one, as a child that comes too late to be the
  // action. Its two attributes and its Arg child are what the check after the loop looks for.
  const std::string chain = R"(<Chainload Path="\EFI\Microsoft\Boot\bootmgfw.efi" Device="esp"><Arg>x</Arg></Chainload>)";
  const ReadCase cases[] = {
      {"topic and entries",
       R"(<Config><Menu><Topic Delay="5"><Text>Start</Text></Topic>)"
       R"(<Entry Key="1" Default="true" Text="Normal">)" + chain + R"(</Entry>)"
       R"(<Entry Key="2"><Text>Kernel</Text><Confirmation>Sure?</Confirmation><LoadKernel File="k"/></Entry>)"
       R"(</Menu></Config>)",
       true, u"Start", 5,
       {{u"1", u"Normal", u"", true, "Chainload"}, {u"2", u"Kernel", u"Sure?", false, "LoadKernel"}}},
      {"topic text as attribute", R"(<Config><Menu><Topic Text="Head" Delay="0"/></Menu></Config>)", true, u"Head", 0},
      {"a child Text with text wins over the attribute",
       R"(<Config><Menu><Topic Text="Attr"><Text>Child</Text></Topic></Menu></Config>)", true, u"Child"},
      {"an empty child Text leaves the attribute",
       R"(<Config><Menu><Topic Text="Attr"><Text></Text></Topic></Menu></Config>)", true, u"Attr"},
      {"no topic: empty, delay -1", R"(<Config><Menu><Entry Key="a" Text="x"/></Menu></Config>)", true, u"", -1,
       {{u"a", u"x"}}},
      {"the first other child decides: Menu before Chainload gives no action",
       R"(<Config><Menu><Entry Key="a"><Text>t</Text><Menu/>)" + chain + R"(</Entry></Menu></Config>)", true, u"",
       -1, {{u"a", u"t"}}},
      {"an unknown action element gives no action",
       R"(<Config><Menu><Entry Key="a"><Boot/></Entry></Menu></Config>)", true, u"", -1, {{u"a"}}},
      {"Default=\"True\" is not the default",
       R"(<Config><Menu><Entry Key="a" Default="True"/><Entry Key="b" Default="true"/></Menu></Config>)", true, u"",
       -1, {{u"a"}, {u"b", u"", u"", true}}},
      {"children other than Topic and Entry are ignored",
       R"(<Config><Menu><Note/><Entry Key="a"/><entry Key="b"/></Menu></Config>)", true, u"", -1, {{u"a"}}},
      {"a second child of Config", R"(<Config><Menu/><Menu/></Config>)", false},
      {"a second child of another name", R"(<Config><Menu/><Extra/></Config>)", false},
      {"Config without children", R"(<Config/>)", false},
      {"the child is not Menu", R"(<Config><menu/></Config>)", false},
      {"another root", R"(<config><Menu/></config>)", false},
      {"not XML", "this is no menu", false},
      {"an empty file", "", false},
      {"unclosed elements", "<Config><Menu>", false},
  };
  for (const ReadCase& c : cases) {
    SCOPED_TRACE(c.what);
    // A new object for each row, so a menu left by an earlier row cannot pass for the one just
    // read.
    UefiConfigurationFile configuration;
    const Common::Error error = ReadConfig(Put(c.xml), configuration);
    if (!c.ok) {
      EXPECT_EQ(error.GetCode(), Msg::Id::ActBadConfiguration);
      // A refused text must leave no half-built menu behind. The continue below also keeps the
      // null pointer from being dereferenced.
      EXPECT_EQ(configuration.menu, nullptr);
      continue;
    }
    ASSERT_TRUE(error.IsOk()) << std::hex << error.GetCode();
    ASSERT_NE(configuration.menu, nullptr);
    EXPECT_EQ(configuration.menu->topic, c.topic);
    EXPECT_EQ(configuration.menu->delay, c.delay);
    // The loop below indexes the menu by the expected count, so a difference in size has to stop
    // the test here.
    ASSERT_EQ(configuration.menu->entries.size(), c.entries.size());
    for (std::size_t i = 0; i < c.entries.size(); ++i) {
      const LoaderActivator::MenuEntry& got = *configuration.menu->entries[i];
      const EntryWanted& want = c.entries[i];
      EXPECT_EQ(got.key, want.key) << i;
      EXPECT_EQ(got.text, want.text) << i;
      EXPECT_EQ(got.confirmation, want.confirmation) << i;
      EXPECT_EQ(got.isDefault, want.isDefault) << i;
      // A missing action is compared as an empty element name, so a row without an action also
      // fails when the reader makes one up.
      EXPECT_EQ(got.action ? got.action->Element().name : "", want.action) << i;
    }
  }
  // An action is kept whole: its attributes and its children.
  UefiConfigurationFile configuration;
  ASSERT_TRUE(ReadConfig(Put("<Config><Menu><Entry Key=\"1\">" + chain + "</Entry></Menu></Config>"), configuration)
                  .IsOk());
  // The reference points into the element that the menu entry holds, so configuration must stay
  // alive and unchanged while it is used.
  const xml_parser::tag& action = configuration.menu->entries[0]->action->Element();
  EXPECT_EQ(action.GetAttribute("Path"), "\\EFI\\Microsoft\\Boot\\bootmgfw.efi");
  EXPECT_EQ(action.GetAttribute("Device"), "esp");
  ASSERT_EQ(action.children.size(), 1u);
  EXPECT_EQ(action.children[0]->name, "Arg");
}

// A menu read, changed and written: xmllint accepts the file, it reads back
// as the menu that was written, and writing it again gives the same bytes.
TEST_F(UefiConfigTest, WrittenMenuIsWellFormedAndReadsBack) {
  UefiConfigurationFile configuration;
  // The input is chosen so that writing has to change its form: the topic and the first text come
  // as attributes, "&amp;" and "&lt;1&gt;" must be escaped again, and Extra follows Chainload,
  // which has already been taken as the action.
  ASSERT_TRUE(ReadConfig(Put(R"(<Config><Menu><Topic Text="Old" Delay="3"/>)"
                             R"(<Entry Key="1" Text="First &amp; best" Confirmation="Go?">)"
                             R"(<Chainload Path="\EFI\a.efi"/><Extra/></Entry>)"
                             R"(<Entry Key="2"><Text>Second</Text><LoadKernel File="k &lt;1&gt;"/></Entry>)"
                             R"(</Menu></Config>)"),
                         configuration)
                  .IsOk());
  // The accented letter makes the text take the way from UTF-16 to the file's encoding and back,
  // which plain ASCII would not test.
  configuration.menu->topic = u"Recovery \u00e9";
  configuration.menu->delay = 10;
  auto added = std::make_shared<LoaderActivator::MenuEntry>();
  added->key = u"3";
  // This entry gets no action, so the menu also covers writing an entry that has none. Reading it
  // back must give a null action, not an empty one.
  added->text = u"Third";
  added->isDefault = true;
  configuration.menu->entries.push_back(added);

  const fs::path written = dir_.path() / "written.xml";
  ASSERT_TRUE(WriteConfig(written, configuration).IsOk());
  testkit::RunOk({"xmllint", "--noout", written.string()});
  const std::vector<std::uint8_t> first = testkit::ReadFile(written);
  // Writing the same object twice shows that writing does not alter the menu. WriteConfig removes
  // the first file, so the comparison is between two complete files.
  ASSERT_TRUE(WriteConfig(written, configuration).IsOk());
  EXPECT_EQ(testkit::ReadFile(written), first);

  // What xmllint itself reads from the file.
  const auto xpath = [&](const std::string& path) {
    std::string value = testkit::RunOk({"xmllint", "--xpath", path, written.string()});
    // xmllint ends its output with a newline that is not part of the value. Only one is removed.
    if (!value.empty() && value.back() == '\n') value.pop_back();
    return value;
  };
  EXPECT_EQ(xpath("string(/Config/Menu/Topic/Text)"), "Recovery \u00e9");
  EXPECT_EQ(xpath("string(/Config/Menu/Topic/@Delay)"), "10");
  // The topic was read from a Text attribute but is written as a child element, and it must not
  // appear in both places.
  EXPECT_EQ(xpath("count(/Config/Menu/Topic/@Text)"), "0");
  EXPECT_EQ(xpath("count(/Config/Menu/Entry)"), "3");
  EXPECT_EQ(xpath("string(/Config/Menu/Entry[1]/Text)"), "First & best");
  EXPECT_EQ(xpath("string(/Config/Menu/Entry[1]/Chainload/@Path)"), "\\EFI\\a.efi");
  // Only the action element is kept on reading, so the second element child of the entry is lost
  // when the menu is written.
  EXPECT_EQ(xpath("count(/Config/Menu/Entry[1]/Extra)"), "0");
  EXPECT_EQ(xpath("string(/Config/Menu/Entry[2]/LoadKernel/@File)"), "k <1>");
  EXPECT_EQ(xpath("string(/Config/Menu/Entry[3]/@Default)"), "true");
  // The attribute is written for the default entry only. Leaving it out is enough, since reading
  // takes anything but "true" as not the default.
  EXPECT_EQ(xpath("count(/Config/Menu/Entry[2]/@Default)"), "0");

  UefiConfigurationFile again;
  ASSERT_TRUE(ReadConfig(written, again).IsOk());
  EXPECT_EQ(again.menu->topic, u"Recovery \u00e9");
  EXPECT_EQ(again.menu->delay, 10);
  ASSERT_EQ(again.menu->entries.size(), 3u);
  EXPECT_EQ(again.menu->entries[0]->text, u"First & best");
  EXPECT_EQ(again.menu->entries[0]->confirmation, u"Go?");
  EXPECT_EQ(again.menu->entries[0]->action->Element().name, "Chainload");
  EXPECT_EQ(again.menu->entries[1]->action->Element().name, "LoadKernel");
  EXPECT_EQ(again.menu->entries[2]->key, u"3");
  EXPECT_TRUE(again.menu->entries[2]->isDefault);
  EXPECT_EQ(again.menu->entries[2]->action, nullptr);
}

// Writing is stricter than reading: a Menu with a topic but no entries is accepted by the read
// table, yet refused here. An entry with an empty key and a configuration without a menu are
// refused with the same code.
TEST_F(UefiConfigTest, MenusThatCannotBeWritten) {
  const fs::path written = dir_.path() / "refused.xml";
  UefiConfigurationFile empty;
  empty.menu = std::make_shared<LoaderActivator::MenuAction>();
  EXPECT_EQ(WriteConfig(written, empty).GetCode(), Msg::Id::ActBadConfiguration);

  UefiConfigurationFile keyless;
  keyless.menu = std::make_shared<LoaderActivator::MenuAction>();
  auto entry = std::make_shared<LoaderActivator::MenuEntry>();
  entry->text = u"no key";
  keyless.menu->entries.push_back(entry);
  EXPECT_EQ(WriteConfig(written, keyless).GetCode(), Msg::Id::ActBadConfiguration);

  UefiConfigurationFile none;
  EXPECT_EQ(WriteConfig(written, none).GetCode(), Msg::Id::ActBadConfiguration);
}

// The name is replaced in place. The folder part is dropped and what follows the last dot becomes
// "xml", so "a.b.efi" gives "a.b.xml". A dot with nothing after it is enough, but a name without a
// dot is an error.
TEST(UefiConfigNameTest, ConfigFileNames) {
  const struct {
    std::u16string name;
    bool ok;
    std::u16string result;
  } cases[] = {
      {u"bootx64.efi", true, u"bootx64.xml"},
      {u"bootia32.efi", true, u"bootia32.xml"},
      {u"\\EFI\\Boot\\bootx64.efi", true, u"bootx64.xml"},
      {u"a.b.efi", true, u"a.b.xml"},
      {u"loader.", true, u"loader.xml"},
      {u"noextension", false, u"noextension"},
      {u"", false, u""},
  };
  for (const auto& c : cases) {
    // A copy, because the function changes its argument and the table is const.
    std::u16string name = c.name;
    const Common::Error error = LoaderActivator::ObtainConfigFileName(name);
    EXPECT_EQ(error.IsOk(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(error.GetCode(), Msg::Id::ActTargetNotDefined);
    }
    // Checked for refused names too: on an error the name must be left as it was.
    EXPECT_EQ(name, c.result);
  }
}

// A computer with an EFI system partition (a host folder) on a GPT disk.
class UefiLoaderOnComputerTest : public ::testing::Test {
 protected:
  // Builds the model first, then the workspace on top of it, then the empty EFI/Boot folder on the
  // host. The tests keep model_ and change its fields after the workspace exists, relying on later
  // calls seeing the change.
  void SetUp() override {
    model_ = std::make_shared<testkit::FakeModel>();
    testkit::FakeDisk gpt{.number = 1, .biosNumber = 0x80, .style = zarn::kStyleGpt};
    zarn::Guid espGuid{};
    espGuid[0] = 1;
    gpt.partitions = {{.id = 11, .start = 2048, .length = 2048, .number = 1, .kind = zarn::kKindFat32,
                       .typeByte = 0xEF, .guid = espGuid, .root = dir_.path() / "esp"}};
    model_->computers = {testkit::FakeComputer{.id = 1, .firmwareType = 2, .disks = {gpt}}};
    workspace_ = testkit::MakeFakeWorkspace(model_);
    fs::create_directories(Boot());
  }
  // Lies below the folder given as the partition's root in SetUp. The two paths must agree, or
  // files put here would not be seen on the partition.
  fs::path Boot() const { return dir_.path() / "esp" / "EFI" / "Boot"; }
  std::shared_ptr<zarn::computer_info> Computer() { return workspace_->GetLocalComputer(); }

  testkit::TempDir dir_;
  std::shared_ptr<testkit::FakeModel> model_;
  std::shared_ptr<zarn::computers_workspace> workspace_;
};

// Firmware type 1 gives the IA32 name and type 2 the x64 one. Types 0 and 3 give an empty name,
// and so does type 2 when asking for the type fails.
TEST_F(UefiLoaderOnComputerTest, FallbackNamesAndTheEsp) {
  const struct {
    std::uint32_t firmware;
    Common::MessageId error;
    std::u16string name;
  } cases[] = {{1, 0, u"bootia32.efi"}, {2, 0, u"bootx64.efi"}, {0, 0, u""}, {3, 0, u""}, {2, 0x600000, u""}};
  for (const auto& c : cases) {
    model_->computers[0].firmwareType = c.firmware;
    model_->computers[0].firmwareError = c.error;
    std::u16string name = LoaderActivator::GetFallbackLoaderName(Computer());
    EXPECT_EQ(name, c.name) << c.firmware;
    // Without a fallback name there is no menu name either.
    if (c.name.empty()) {
      EXPECT_EQ(LoaderActivator::ObtainConfigFileName(name).GetCode(), Msg::Id::ActTargetNotDefined);
    }
  }

  std::shared_ptr<zarn::partition_info> esp;
  // The last row left its firmware error in the model, so this also shows that finding the
  // partition does not depend on the firmware type being readable.
  ASSERT_TRUE(LoaderActivator::FindEfiSystemPartition(Computer(), esp).IsOk());
  EXPECT_EQ(testkit::PartitionIdOf(esp), 11u);
  model_->computers[0].disks[0].partitions[0].typeByte = 0x07;
  model_->computers[0].disks[0].partitions[0].kind = zarn::kKindNtfs;
  EXPECT_EQ(LoaderActivator::FindEfiSystemPartition(Computer(), esp).GetCode(), Msg::Id::ActNoEsp);
  // esp still held partition 11 from the call before, so a failed search has to clear it.
  EXPECT_EQ(esp, nullptr);
}

// No row writes a loader, only a menu, so the answer rests on the menu file alone. Its name
// follows from the firmware type: type 2 gives bootx64.efi, which becomes bootx64.xml. The file
// must also read as a valid menu.
TEST_F(UefiLoaderOnComputerTest, MenuBesideTheFallbackLoader) {
  const std::string good = R"(<Config><Menu><Entry Key="1"><Chainload/></Entry></Menu></Config>)";
  const struct {
    const char* what;
    const char* file;  // null: none
    std::string text;
    std::uint32_t firmware;
    bool found;
  } cases[] = {
      {"bootx64.xml on an x64 computer", "bootx64.xml", good, 2, true},
      {"bootia32.xml on an IA32 computer", "bootia32.xml", good, 1, true},
      {"the other architecture's menu", "bootia32.xml", good, 2, false},
      {"a menu that does not read", "bootx64.xml", "<Config><Menu/><Menu/></Config>", 2, false},
      {"no menu", nullptr, "", 2, false},
      {"firmware of no known type", "bootx64.xml", good, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Without this the bootx64.xml of the first row would still be there in the third, which
    // expects nothing to be found on an x64 computer.
    fs::remove_all(Boot());
    fs::create_directories(Boot());
    if (c.file) testkit::WriteFile(Boot() / c.file, c.text);
    model_->computers[0].firmwareType = c.firmware;
    // Both functions must give the same answer in each row.
    EXPECT_EQ(LoaderActivator::HasUefiLoaderConfiguration(Computer()), c.found);
    EXPECT_EQ(LoaderActivator::IsUefiLoaderActivated(Computer()), c.found);
  }
  // Without "EFI\Boot" nothing is created.
  fs::remove_all(dir_.path() / "esp" / "EFI");
  EXPECT_FALSE(LoaderActivator::HasUefiLoaderConfiguration(Computer()));
  EXPECT_FALSE(fs::exists(dir_.path() / "esp" / "EFI"));
}

// Where the firmware's boot variables can be read, the UEFI side alone
// answers the check: the menu counts as an intact activation although the
// computer has no loader MBR.
TEST_F(UefiLoaderOnComputerTest, CheckAnsweredByTheUefiSide) {
  testkit::EfiVarFolder variables;
  // BootOrder is a list of 16-bit little-endian numbers, so these two bytes name the single boot
  // entry 0x0001.
  variables.Write("BootOrder", 7, {0x01, 0x00});
  // Declared after the folder and therefore destroyed before it, so the variable does not outlast
  // the folder it points to.
  testkit::ScopedEnv env("CORVANE_EFIVARS", variables.path().string());
  // SetUp has made EFI/Boot but no menu in it, so the answer is no.
  EXPECT_FALSE(LoaderActivator::CheckLoaderActivation(Computer(), 0));
  // The entry has no action. A menu that reads is enough for the check.
  testkit::WriteFile(Boot() / "bootx64.xml", R"(<Config><Menu><Entry Key="1"/></Menu></Config>)");
  EXPECT_TRUE(LoaderActivator::CheckLoaderActivation(Computer(), 0));
  EXPECT_TRUE(LoaderActivator::CheckLoaderActivation(Computer(), 1));
  // Menu and variables are the same as in the two calls above. Only the second argument differs,
  // and with 3 the menu does not give a yes.
  EXPECT_FALSE(LoaderActivator::CheckLoaderActivation(Computer(), 3));
}

}  // namespace
