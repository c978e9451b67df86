// The firmware-variable stand-in over a folder of efivarfs files, judged by
// efivar and efibootmgr reading the same folder.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "core/codec/efi/efi_codec.h"
#include "core/platform/efivars/efivars.h"
#include "core/platform/efivars/efivars_test.h"
#include "core/platform/system/modules.h"
#include "core/platform/system/security.h"
#include "testing/efivars.h"

namespace {

using efivars::GuidRecord;
using efivars::NtStatus;
using efivars::UnicodeString;

// 8be4df61-93ca-11d2-aa0d-00e098032b8c as its record.
constexpr GuidRecord kGlobal = {0x61, 0xdf, 0xe4, 0x8b, 0xca, 0x93, 0xd2, 0x11,
                                0xaa, 0x0d, 0x00, 0xe0, 0x98, 0x03, 0x2b, 0x8c};

// Attributes of 0 leave the privilege in the token but disabled. An ASSERT that fails here ends
// only this helper, so the calling test goes on.
void SetPrivilege(bool enabled) {
  Platform::Handle token = Platform::OpenProcessToken(Platform::kTokenAdjustPrivileges);
  Platform::Luid luid;
  ASSERT_TRUE(Platform::LookupPrivilegeValue("SeSystemEnvironmentPrivilege", &luid));
  ASSERT_TRUE(Platform::AdjustTokenPrivilege(token, luid, enabled ? Platform::kPrivilegeEnabled : 0));
  Platform::CloseHandle(token);
}

class EfivarsTest : public ::testing::Test {
 protected:
  // The token is chosen first because SetPrivilege then enables the privilege in that token.
  void SetUp() override {
    Platform::SetProcessTokenForTesting(true);
    SetPrivilege(true);
  }
  // Forced answers hold until Reset, so one left over would answer calls of the next test.
  void TearDown() override {
    efivars::test::Reset();
    Platform::SetProcessTokenForTesting(geteuid() == 0);
  }

  // The result points into `text` and copies nothing, so the string must outlive each use of the
  // returned name.
  static UnicodeString Name(const std::u16string& text) {
    UnicodeString name;
    efivars::RtlInitUnicodeString(&name, text.c_str());
    return name;
  }
  // The size of `value` on entry is the room offered to the call. On success or a too small buffer
  // it becomes the reported length, so repeating the same Query after kStatusBufferTooSmall offers
  // exactly the needed room. Other statuses leave the size alone.
  NtStatus Query(const std::u16string& text, std::vector<std::uint8_t>& value, std::uint32_t& attributes) {
    const UnicodeString name = Name(text);
    std::uint32_t length = static_cast<std::uint32_t>(value.size());
    const NtStatus status = efivars::NtQuerySystemEnvironmentValueEx(&name, &kGlobal, value.data(), &length, &attributes);
    if (status == efivars::kStatusSuccess || status == efivars::kStatusBufferTooSmall) value.resize(length);
    return status;
  }
  // An empty vector goes in as a null pointer with length 0, which is the request to delete.
  NtStatus Set(const std::u16string& text, const std::vector<std::uint8_t>& value, std::uint32_t attributes = 7) {
    const UnicodeString name = Name(text);
    return efivars::NtSetSystemEnvironmentValueEx(&name, &kGlobal, value.empty() ? nullptr : value.data(),
                                                  static_cast<std::uint32_t>(value.size()), attributes);
  }

  // Built before SetUp for each test. WrittenValueIsWhatEfivarReads needs it to start empty, since
  // it expects one file after one write.
  testkit::EfiVarFolder vars_;
};

TEST(EfiVariableFile, KitReadsAndWritesTheEfivarfsLayout) {
  // The first four bytes are the attributes, 7 in little-endian order, and the other four are the
  // value.
  const std::vector<std::uint8_t> handMade = {0x07, 0x00, 0x00, 0x00, 0x01, 0x00, 0x03, 0x00};
  const auto parsed = testkit::ParseEfiVariableFile(handMade);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->attributes, 7u);
  EXPECT_EQ(parsed->data, (std::vector<std::uint8_t>{1, 0, 3, 0}));
  EXPECT_EQ(testkit::EfiVariableFileBytes(*parsed), handMade);
  // Three bytes cannot hold the 4-byte attributes, so there is nothing to parse.
  EXPECT_FALSE(testkit::ParseEfiVariableFile({7, 0, 0}));
}

TEST(EfiVariableFile, ToolRunnerRefusesAFolderItDoesNotOwn) {
  // Nothing runs: a bare efibootmgr on a UEFI host would change its NVRAM.
  for (const char* folder : {"", "/sys/firmware/efi/efivars", "/nonexistent-h73"}) {
    // The runner's refusal is itself a test failure, so it is caught in `results` instead of
    // failing this test. The flag lives outside the block because the reporter must be gone before
    // the last check, whose own failure would otherwise be intercepted too.
    bool failed = false;
    {
      ::testing::TestPartResultArray results;
      ::testing::ScopedFakeTestPartResultReporter reporter(
          ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &results);
      const testkit::RunResult r = testkit::RunEfiTool(folder, "efibootmgr", {});
      EXPECT_EQ(r.exitCode, -1);
      failed = results.size() > 0;
    }
    EXPECT_TRUE(failed) << folder;
  }
}

TEST_F(EfivarsTest, WrittenValueIsWhatEfivarReads) {
  ASSERT_EQ(Set(u"BootOrder", {0x03, 0x00, 0x01, 0x00}, 7), efivars::kStatusSuccess);
  EXPECT_EQ(vars_.Read("BootOrder"), (testkit::EfiVariable{7, {0x03, 0x00, 0x01, 0x00}}));
  const testkit::RunResult shown =
      vars_.Efivar({"-n", std::string(testkit::kEfiGlobalVendor) + "-BootOrder", "-p"});
  ASSERT_EQ(shown.exitCode, 0) << shown.err;
  EXPECT_NE(shown.out.find("Non-Volatile"), std::string::npos) << shown.out;
  EXPECT_NE(shown.out.find("03 00 01 00"), std::string::npos) << shown.out;
  // No temporary file is left beside it.
  EXPECT_EQ(vars_.Snapshot().size(), 1u);
}

TEST_F(EfivarsTest, ReadsWhatEfibootmgrWrites) {
  vars_.Write("Boot0001", 7, {1, 0, 0, 0, 4, 0, u'A', 0, 0, 0, 0x7F, 0xFF, 4, 0});
  vars_.Write("Boot0002", 7, {1, 0, 0, 0, 4, 0, u'B', 0, 0, 0, 0x7F, 0xFF, 4, 0});
  // The order starts as 1 alone, so the 2,1 read back below can only come from efibootmgr's write.
  vars_.Write("BootOrder", 7, testkit::BootOrderBytes({1}));
  const testkit::RunResult changed = vars_.Efibootmgr({"-o", "2,1"});
  ASSERT_EQ(changed.exitCode, 0) << changed.err;
  std::vector<std::uint8_t> value(16);
  std::uint32_t attributes = 0;
  ASSERT_EQ(Query(u"BootOrder", value, attributes), efivars::kStatusSuccess);
  EXPECT_EQ(value, testkit::BootOrderBytes({2, 1}));
  EXPECT_EQ(attributes, 7u);
}

TEST_F(EfivarsTest, QueryAnswersByStatus) {
  vars_.Write("Big", 7, std::vector<std::uint8_t>(2000, 0xAB));
  // One byte short of the attributes, which makes the file malformed and not merely empty.
  vars_.WriteFile("Short", {7, 0, 0});
  std::vector<std::uint8_t> value(1024);
  std::uint32_t attributes = 0;
  EXPECT_EQ(Query(u"Missing", value, attributes), efivars::kStatusVariableNotFound);
  value.assign(1024, 0);
  // 1024 bytes are too few for 2000, so Query grows the buffer to 2000 and the repeated call
  // succeeds.
  EXPECT_EQ(Query(u"Big", value, attributes), efivars::kStatusBufferTooSmall);
  EXPECT_EQ(value.size(), 2000u) << "the needed length";
  EXPECT_EQ(Query(u"Big", value, attributes), efivars::kStatusSuccess);
  EXPECT_EQ(value, std::vector<std::uint8_t>(2000, 0xAB));
  value.assign(16, 0);
  EXPECT_EQ(Query(u"Short", value, attributes), efivars::kStatusUnsuccessful);
  // Names that would leave the folder are no variables.
  for (const char16_t* bad : {u"../BootOrder", u".hidden", u"a/b"}) {
    value.assign(16, 0);
    EXPECT_EQ(Query(bad, value, attributes), efivars::kStatusInvalidParameter);
  }
}

TEST_F(EfivarsTest, SetWithoutDataDeletes) {
  vars_.Write("Boot0003", 7, {1, 2, 3});
  EXPECT_EQ(Set(u"Boot0003", {}), efivars::kStatusSuccess);
  EXPECT_FALSE(vars_.Exists("Boot0003"));
  // The first call removed the file, so the second finds nothing to delete.
  EXPECT_EQ(Set(u"Boot0003", {}), efivars::kStatusVariableNotFound);
}

TEST_F(EfivarsTest, NoFolderMeansNoFirmwareVariables) {
  // This path reaches /sys only once the link is resolved, so comparing the start of the text
  // would not catch it.
  const std::filesystem::path toSys = vars_.path() / "link";
  std::filesystem::create_symlink("/sys", toSys);
  for (const std::string& folder : {std::string(), std::string("/sys/firmware/efi/efivars"), toSys.string() + "/firmware",
                                    (vars_.path() / "missing").string()}) {
    // The folder changes with each pass, so the calls have to look the environment variable up
    // anew and cannot keep the fixture's folder.
    testkit::ScopedEnv env("CORVANE_EFIVARS", folder);
    std::vector<std::uint8_t> value(16);
    std::uint32_t attributes = 0;
    // Room for two 32-byte records, so a short buffer cannot be the reason for the refusal.
    std::uint32_t length = 64;
    std::vector<std::uint8_t> list(64);
    EXPECT_EQ(Query(u"BootOrder", value, attributes), efivars::kStatusNotImplemented) << folder;
    EXPECT_EQ(Set(u"BootOrder", {1, 0}), efivars::kStatusNotImplemented) << folder;
    EXPECT_EQ(efivars::NtEnumerateBootEntries(list.data(), &length), efivars::kStatusNotImplemented) << folder;
  }
}

TEST_F(EfivarsTest, CallsNeedThePrivilegeEnabled) {
  // Written straight into the folder, which needs no privilege.
  vars_.Write("BootOrder", 7, {1, 0});
  SetPrivilege(false);
  std::vector<std::uint8_t> value(16);
  std::uint32_t attributes = 0;
  EXPECT_EQ(Query(u"BootOrder", value, attributes), efivars::kStatusPrivilegeNotHeld);
  EXPECT_EQ(Set(u"BootOrder", {}), efivars::kStatusPrivilegeNotHeld);
  // The refused delete must not have touched the file.
  EXPECT_TRUE(vars_.Exists("BootOrder"));
}

TEST_F(EfivarsTest, EnumerationListsBootVariablesInOrder) {
  // Four names qualify: BootOrder and Boot00XY lack four hexadecimal digits, and Boot12345 has one
  // too many.
  for (const char* name : {"Boot000a", "Boot0002", "Boot000A", "Boot0001", "BootOrder", "Boot00XY", "Boot12345"})
    vars_.Write(name, 7, {1, 0, 0, 0});
  // A well-formed boot name under another vendor's GUID, which must not be listed.
  testkit::WriteFile(vars_.path() / "Boot0003-01234567-89ab-cdef-0123-456789abcdef", std::string("\7\0\0\0", 4));

  std::uint32_t length = 0;
  // A null buffer of length 0 asks for the size: four records of 32 bytes, 128 in all.
  EXPECT_EQ(efivars::NtEnumerateBootEntries(nullptr, &length), efivars::kStatusBufferTooSmall);
  ASSERT_EQ(length, 4 * efivars::kBootEntryRecordSize);
  std::vector<std::uint8_t> list(length);
  ASSERT_EQ(efivars::NtEnumerateBootEntries(list.data(), &length), efivars::kStatusSuccess);
  std::vector<std::uint32_t> ids;
  for (std::uint32_t at = 0;;) {
    const auto record = Codec::ViewAt<Codec::Efi::ConstBootListRecordView>(std::span<const std::uint8_t>(list), at);
    ASSERT_TRUE(record);
    ids.push_back(record->Id());
    // The length leaves out the 4-byte offset in front of the boot entry: 32 - 4 = 28.
    EXPECT_EQ(record->Length(), efivars::kBootEntryRecordSize - 4);
    const std::uint32_t next = record->NextOffset();
    if (next == 0) break;
    // Offsets count from the current record, not from the start of the list, so they are added up.
    at += next;
  }
  // Boot000A and Boot000a are two files with the same number, 10, and both are kept.
  EXPECT_EQ(ids, (std::vector<std::uint32_t>{1, 2, 10, 10}));
}

TEST_F(EfivarsTest, HooksForceAnswersAndCountCalls) {
  vars_.Write("BootOrder", 7, {1, 0});
  std::vector<std::uint8_t> value(16);
  std::uint32_t attributes = 0;
  // A status outside the header's constants shows that a forced answer comes back unchanged.
  efivars::test::ForceStatus("NtQuerySystemEnvironmentValueEx", 0xC0000454, 1);
  EXPECT_EQ(Query(u"BootOrder", value, attributes), 0xC0000454u);
  efivars::test::ForceBufferTooSmall("NtQuerySystemEnvironmentValueEx", 2);
  value.assign(16, 0);
  EXPECT_EQ(Query(u"BootOrder", value, attributes), efivars::kStatusBufferTooSmall);
  EXPECT_EQ(value.size(), 2u);
  // The buffer now has exactly the 2 bytes needed, yet the second forced answer still reports it
  // as too small.
  EXPECT_EQ(Query(u"BootOrder", value, attributes), efivars::kStatusBufferTooSmall);
  EXPECT_EQ(Query(u"BootOrder", value, attributes), efivars::kStatusSuccess);
  // One forced status, two forced short buffers and one real read.
  EXPECT_EQ(efivars::test::CallCount("NtQuerySystemEnvironmentValueEx"), 4u);
}

TEST_F(EfivarsTest, NtdllOffersTheCalls) {
  Platform::ModuleHandle ntdll = Platform::LoadLibrary(u"ntdll.dll");
  ASSERT_TRUE(ntdll);
  EXPECT_EQ(Platform::GetProcAddress(ntdll, "NtQuerySystemEnvironmentValueEx"),
            reinterpret_cast<Platform::Proc>(&efivars::NtQuerySystemEnvironmentValueEx));
  for (const char* name : {"NtSetSystemEnvironmentValueEx", "NtEnumerateBootEntries", "RtlInitUnicodeString"})
    EXPECT_TRUE(Platform::GetProcAddress(ntdll, name)) << name;
  Platform::FreeLibrary(ntdll);
}

}  // namespace
