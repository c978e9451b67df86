/*
 * Runs the System Restore switch and the state query against a simulated machine: a WMI
 * repository, a registry export in a temporary folder, a chosen Windows version and a mapped drive
 * C. These settings are process-wide, so the fixture prepares them before a test and puts them
 * back after it. The switching tests script the service's answers, make the call on a separate
 * thread, then read back the repository's call log and the recorded waits. The reading tests set
 * the version first, since it decides whether the volume list or the drive table is consulted.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "core/platform/system/os_info.h"
#include "core/platform/system/security.h"
#include "core/platform/system/sleep.h"
#include "core/platform/system/win_files.h"
#include "core/platform/wmi/wmi.h"
#include "core/winex/sys_rest.h"
#include "testing/testkit.h"

namespace {

namespace W = Platform::Wmi;

const char kMachineGuid[] = "{0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0}";

// Yields the code one level below the top error, where the system code or HRESULT sits. 0 means no
// error or no cause, so matching a real code also proves that a cause was attached.
std::uint32_t RestoreCause(const Common::Error& e) {
  const Common::ErrorRecord* cause = e.Head() ? e.Head()->cause : nullptr;
  return cause ? static_cast<std::uint32_t>(cause->kindWord) : 0;
}

// Text in UTF-8 to UTF-16LE bytes, through iconv.
std::string Utf16Le(const testkit::TempDir& dir, const std::string& utf8) {
  // The scratch file is overwritten on each call. iconv writes no byte-order mark when UTF-16LE is
  // named outright, so WriteRegistry puts one in front itself, while the drive table goes without.
  testkit::WriteFile(dir / "utf8.txt", utf8);
  return testkit::RunOk({"iconv", "-f", "UTF-8", "-t", "UTF-16LE", (dir / "utf8.txt").string()});
}

// A multi-string as the .reg export writes it: hex(7) and the UTF-16LE bytes.
std::string MultiStringHex(const std::vector<std::string>& strings) {
  // For the single string A the result is hex(7):41,00,00,00,00,00: the letter, the zero ending
  // the string and the zero ending the list, two bytes each, low byte first.
  std::string out = "hex(7):";
  bool first = true;
  auto add = [&](unsigned byte) {
    char b[4];
    std::snprintf(b, sizeof b, "%02x", byte);
    out += (first ? "" : ",") + std::string(b);
    first = false;
  };
  for (const std::string& s : strings) {
    for (unsigned char c : s) {
      add(c);
      add(0);
    }
    add(0);
    add(0);
  }
  add(0);
  add(0);
  return out;
}

class SystemRestoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("CORVANE_REGISTRY", (dir_ / "registry.reg").c_str(), 1);
    WriteRegistry("");
    W::Repository::Reset();
    Platform::SetSleepHookForTesting([this](std::uint32_t ms) { sleeps_.push_back(ms); });
  }
  void TearDown() override {
    unsetenv("CORVANE_REGISTRY");
    Platform::SetSleepHookForTesting({});
    Platform::SetOsVersionForTesting(std::nullopt);
    Platform::MapDriveForTesting(u'C', "");
    // The repository holds method handlers that capture this fixture, so they have to go before it
    // does. Resetting ahead of the count leaves only objects that something else still references.
    W::Repository::Reset();
    EXPECT_EQ(W::Repository::LiveObjects(), 0);
  }
  // A registry export as Windows writes it: UTF-16LE with a byte-order mark
  // and CRLF line ends.
  void WriteRegistry(const std::string& body) {
    std::string text = "Windows Registry Editor Version 5.00\r\n\r\n" + body;
    testkit::WriteFile(dir_ / "registry.reg", "\xFF\xFE" + Utf16Le(dir_, text));
  }
  void SetVersion(std::uint32_t major, std::uint32_t minor, std::uint8_t productType = 1) {
    Platform::OsVersionInfo v;
    v.major = major;
    v.minor = minor;
    v.productType = productType;
    Platform::SetOsVersionForTesting(v);
  }
  // The SystemRestore class answering each execution with the next value.
  void InstallService(std::deque<std::int32_t> answers) {
    answers_ = std::move(answers);
    auto ns = W::Repository::AddNamespace(u"ROOT\\default");
    auto handler = [this](W::ClassObject*, const W::ClassObject*, W::Ptr<W::ClassObject>& out) {
      // The last answer is not popped and repeats for good: {1717} refuses every execution, while
      // {1717, 1717, 0} refuses two and accepts from the third on. The list must hold at least one
      // value, because back() on an empty deque is undefined.
      std::int32_t v = answers_.size() > 1 ? answers_.front() : answers_.back();
      if (answers_.size() > 1) answers_.pop_front();
      out = W::Namespace::Output({{u"ReturnValue", W::Variant::I4(v)}});
      return W::kSOk;
    };
    ns->AddClass(u"SystemRestore", {{u"Enable", true, {u"Drive", u"WaitTillEnabled"}, handler},
                                    {u"Disable", true, {u"Drive"}, handler}});
  }
  // The call gets a thread of its own, so the COM state it sets up ends with that thread and the
  // next call starts without it. The join has to come before result is read.
  Common::Error Switch(bool enable, const char16_t* path) {
    Common::Error result;
    std::thread t([&] { result = Windows::EnableSystemRestore(enable, path); });
    t.join();
    return result;
  }

  testkit::TempDir dir_;
  std::vector<std::uint32_t> sleeps_;
  std::deque<std::int32_t> answers_;
};

TEST_F(SystemRestoreTest, SwitchingAcceptsTheServicesOwnAnswers) {
  // 1056 passes only when switching on and 1058 only when switching off; swapped, they are
  // failures like the 5 in the last case.
  struct Case {
    bool enable;
    std::int32_t answer;
    bool ok;
  } cases[] = {{true, 0, true},     {false, 0, true},     {true, 1056, true},  {false, 1058, true},
               {true, 1058, false}, {false, 1056, false}, {true, 5, false}};
  for (const Case& c : cases) {
    W::Repository::Reset();
    InstallService({c.answer});
    Common::Error e = Switch(c.enable, u"C:\\");
    EXPECT_EQ(e.IsOk(), c.ok) << c.enable << " " << c.answer;
    if (!c.ok) {
      EXPECT_EQ(e.GetCode(), 0x1407D7u);
      // The answer goes into the low word under 0x8007: 1058 is 0x422 and gives 0x80070422, 5
      // gives 0x80070005.
      EXPECT_EQ(RestoreCause(e), 0x80070000u | static_cast<std::uint32_t>(c.answer));
    }
    auto calls = W::Repository::LogOf(W::Call::ExecMethod);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].text, c.enable ? u"SystemRestore::Enable" : u"SystemRestore::Disable");
    ASSERT_EQ(calls[0].values.size(), 1u);
    EXPECT_EQ(calls[0].values[0].first, u"Drive");
    EXPECT_EQ(calls[0].values[0].second.bstr, u"C:\\");
  }
}

TEST_F(SystemRestoreTest, AStartingServiceIsAskedSixteenTimes) {
  // One first execution and fifteen repeats, with a wait of 1000 ms between two tries and none
  // after the last: 16 calls, 15 waits. The final 1717 (0x6B5) then becomes the cause.
  InstallService({1717});
  Common::Error e = Switch(false, u"C:\\");
  EXPECT_EQ(e.GetCode(), 0x1407D7u);
  EXPECT_EQ(RestoreCause(e), 0x800706B5u);  // 1717
  EXPECT_EQ(W::Repository::LogOf(W::Call::ExecMethod).size(), 16u);
  EXPECT_EQ(sleeps_, std::vector<std::uint32_t>(15, 1000));

  // It comes up on the third execution.
  W::Repository::Reset();
  sleeps_.clear();
  InstallService({1717, 1717, 0});
  EXPECT_TRUE(Switch(true, u"C:\\").IsOk());
  EXPECT_EQ(sleeps_.size(), 2u);
}

TEST_F(SystemRestoreTest, SwitchingFailsStepByStep) {
  // One step fails per round. The nine ids all differ, so the id alone tells how far the call got,
  // and the HRESULT of the failing step is kept as the cause.
  struct Case {
    W::Call call;
    std::uint32_t id;
  } cases[] = {{W::Call::CoInitializeSecurity, 0x1403E9}, {W::Call::CoCreateInstance, 0x1403EA},
               {W::Call::ConnectServer, 0x1403EB},        {W::Call::GetObject, 0x1403EE},
               {W::Call::GetMethod, 0x1403EF},            {W::Call::SpawnInstance, 0x1403F0},
               {W::Call::Put, 0x1403F1},                  {W::Call::ExecMethod, 0x1403F2},
               {W::Call::Get, 0x1403F3}};
  for (const Case& c : cases) {
    W::Repository::Reset();
    InstallService({0});
    W::Repository::FailNext(c.call, W::kEFail);
    Common::Error e = Switch(true, u"C:\\");
    EXPECT_EQ(e.GetCode(), c.id);
    EXPECT_EQ(e.GetText(), u"");
    EXPECT_EQ(RestoreCause(e), 0x80004005u);
  }
  // A machine without the namespace; a missing path; a thread in another
  // apartment (accepted and left initialised).
  W::Repository::Reset();
  EXPECT_EQ(Switch(true, u"C:\\").GetCode(), 0x1403EBu);
  EXPECT_EQ(Switch(true, nullptr).GetCode(), 0x1407D0u);
  InstallService({0});
  std::thread t([] {
    ASSERT_EQ(Platform::CoInitializeEx(Platform::kCoInitApartmentThreaded), Platform::kSOk);
    EXPECT_TRUE(Windows::EnableSystemRestore(true, u"D:\\").IsOk());
    // Still 1: the caller's own initialisation is neither added to nor undone, so the single
    // CoUninitialize below stays balanced.
    EXPECT_EQ(Platform::CoInitializeCount(), 1);
    Platform::CoUninitialize();
  });
  t.join();
}

TEST_F(SystemRestoreTest, ServerEditionsAreRefusedBeforeTheRegistryIsRead) {
  SetVersion(10, 0, 3);  // no SPP key in the registry: a read would fail with 0x1407D1
  std::uint32_t state = 7;
  Common::Error e = Windows::IsSystemRestoreEnabled(state, u"C:\\");
  EXPECT_EQ(e.GetCode(), 0x1407D8u);
  EXPECT_EQ(state, 0u);
  Platform::OsVersionInfo broken;
  broken.extendedQueryWorks = false;
  Platform::SetOsVersionForTesting(broken);
  EXPECT_EQ(Windows::IsSystemRestoreEnabled(state, u"C:\\").GetCode(), 0x140004u);
  // The broken version query is still in force here, yet the null path is what gets reported: the
  // argument is checked first.
  EXPECT_EQ(Windows::IsSystemRestoreEnabled(state, nullptr).GetCode(), 0x1407D0u);
}

TEST_F(SystemRestoreTest, VistaReadsTheStateFromTheVolumeList) {
  const std::string key = "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\SPP\\Clients]\r\n";
  const std::string value = "\"{09F7EDC5-294E-4180-AF6A-FB0E6A0E9513}\"=";
  // A well-formed entry ends in a bracket with the volume's letter, a percent sign and two
  // hexadecimal digits; 38 and 3A read as on here, 30 as off. Letters and volume names match
  // without regard to case. '#' is 0x23 and 'C' is 0x43, equal in their low five bits, so a case
  // fold that masks too much would take one for the other. A volume with no usable entry counts as
  // off, without an error.
  struct Case {
    const char* what;
    std::vector<std::string> strings;
    std::u16string volume;
    std::uint32_t id;
    std::uint32_t state;
  } cases[] = {
      {"on by letter", {"\\\\?\\Volume{1}\\:(C%3A)"}, u"C:\\", 0, 1},
      {"off by letter", {"\\\\?\\Volume{1}\\:(c%30)"}, u"C:\\", 0, 0},
      {"the first entry of the volume decides", {"x:(C%30)", "y:(C%38)"}, u"C:\\", 0, 0},
      {"other volumes only", {"\\\\?\\Volume{1}\\:(D%38)"}, u"C:\\", 0, 0},
      {"by name", {"\\\\?\\VOLUME{AB}\\:(x%38)"}, u"\\\\?\\Volume{ab}\\", 0, 1},
      {"')' before '(' says nothing", {"C:)junk(C%38", "z:(C%30)"}, u"C:\\", 0, 0},
      {"an empty bracket says nothing", {"C:()", "z:(C%38)"}, u"C:\\", 0, 1},
      {"'#' is not the letter 'C'", {"x:(#%38)"}, u"C:\\", 0, 0},
      {"short bracket", {"x:(C%)"}, u"C:\\", 0x1407D2, 0},
      {"not hexadecimal", {"x:(C%zz)"}, u"C:\\", 0x1407D2, 0},
  };
  SetVersion(6, 1);
  for (const Case& c : cases) {
    WriteRegistry(key + value + MultiStringHex(c.strings) + "\r\n");
    // 9 is not a state, so a case that left the output untouched would show up; the two malformed
    // brackets must yield 0 along with their error.
    std::uint32_t state = 9;
    Common::Error e = Windows::IsSystemRestoreEnabled(state, c.volume.c_str());
    EXPECT_EQ(e.GetCode(), c.id) << c.what;
    EXPECT_EQ(state, c.state) << c.what;
  }
  // A missing value reports off; a missing key fails.
  WriteRegistry(key + "\"Other\"=\"x\"\r\n");
  std::uint32_t state = 9;
  EXPECT_TRUE(Windows::IsSystemRestoreEnabled(state, u"C:\\").IsOk());
  EXPECT_EQ(state, 0u);
  WriteRegistry("");
  Common::Error e = Windows::IsSystemRestoreEnabled(state, u"C:\\");
  EXPECT_EQ(e.GetCode(), 0x1407D1u);
  EXPECT_EQ(RestoreCause(e), 0x80070002u);
}

TEST_F(SystemRestoreTest, XpReadsTheDriveTable) {
  SetVersion(5, 1);
  const std::string cfg = "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\SystemRestore\\Cfg]\r\n";
  WriteRegistry(cfg + "\"MachineGuid\"=\"" + kMachineGuid + "\"\r\n");
  std::uint32_t state = 9;
  // No drive mapped: the table's folder does not exist.
  EXPECT_TRUE(Windows::IsSystemRestoreEnabled(state, u"C:\\").IsOk());
  EXPECT_EQ(state, 2u);

  Platform::MapDriveForTesting(u'C', dir_.path().string());
  const auto folder = dir_ / ("System Volume Information/_restore" + std::string(kMachineGuid));
  std::filesystem::create_directories(folder);
  EXPECT_TRUE(Windows::IsSystemRestoreEnabled(state, u"C:\\").IsOk());
  EXPECT_EQ(state, 2u);  // the folder is there, the table is not

  // A line starts with the volume name, a slash and the drive root; the next field gives the
  // state: 08 reads as on, 00 as off, and zz is not a number. That last line fails only a query
  // for E: F matches nothing and still gets 2 rather than the error.
  const std::string table =
      "\\\\?\\Volume{aa}\\/C:\\ 08 0 1 C\r\n"
      "\\\\?\\Volume{bb}\\/D:\\ 00 0 1 D\r\n"
      "\\\\?\\Volume{cc}\\/E:\\ zz 0 1 E\r\n";
  testkit::WriteFile(folder / "drivetable.txt", Utf16Le(dir_, table));
  struct Case {
    std::u16string volume;
    std::uint32_t id;
    std::uint32_t state;
  } cases[] = {{u"C:\\", 0, 1},
               {u"c:\\", 0, 1},
               {u"\\\\?\\Volume{bb}\\", 0, 0},
               {u"D:\\", 0, 0},
               {u"F:\\", 0, 2},
               {u"E:\\", 0x1407D5, 0}};
  for (const Case& c : cases) {
    state = 9;
    Common::Error e = Windows::IsSystemRestoreEnabled(state, c.volume.c_str());
    EXPECT_EQ(e.GetCode(), c.id);
    EXPECT_EQ(state, c.state);
  }

  // The machine GUID becomes part of a path: only a braced GUID is taken.
  WriteRegistry(cfg + "\"MachineGuid\"=\"\\\\..\\\\..\\\\x\"\r\n");
  EXPECT_EQ(Windows::IsSystemRestoreEnabled(state, u"C:\\").GetCode(), 0x1407D2u);
  WriteRegistry(cfg + "\"MachineGuid\"=dword:00000001\r\n");
  EXPECT_EQ(Windows::IsSystemRestoreEnabled(state, u"C:\\").GetCode(), 0x1407D2u);
}

}  // namespace
