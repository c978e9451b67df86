// Firmware variables, boot entries, BootOrder, BootCurrent, the enumerator
// and the searches over a test's own folder of efivarfs files; what they write
// is judged by efibootmgr and efivar reading the same folder.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/codec/le.h"
#include "core/grub_parser/uefi_bootvars/boot_entries.h"
#include "core/grub_parser/uefi_bootvars/utils.h"
#include "core/grub_parser/uefi_bootvars/win_helpers.h"
#include "core/platform/efivars/efivars_test.h"
#include "core/platform/system/modules.h"
#include "core/platform/system/os_info.h"
#include "core/platform/system/security.h"
#include "messages/core_grub_parser.h"
#include "testing/efivars.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// The names under which the test firmware counts calls and takes forced answers.
constexpr char kQuery[] = "NtQuerySystemEnvironmentValueEx";
constexpr char kSet[] = "NtSetSystemEnvironmentValueEx";
constexpr char kEnumerate[] = "NtEnumerateBootEntries";

const Bytes kEspGuid = {0x28, 0x73, 0x2a, 0xc1, 0x1f, 0xf8, 0xd2, 0x11, 0xba, 0x4b, 0x00, 0xa0, 0xc9, 0x3e, 0xc9, 0x3b};
const Bytes kOtherGuid = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

// A Boot#### value: a GPT hard-drive node, the path, the end, the optional data.
Bytes GptRecord(const std::u16string& description, const std::u16string& path, const Bytes& optional = {},
                const Bytes& guid = kEspGuid) {
  // The record comes from the module's own serializer, so comparing with it shows that bytes are
  // kept, not that the format is right; the efibootmgr tests at the end judge the format.
  Uefi::LoadOptionsImpl options;
  (void)options.SetDescription(description);
  (void)options.SetPartitionGUID(Common::Guid::FromBytes(guid.data()));
  (void)options.SetPartitionNumber(1);
  (void)options.SetPartitionStart(2048);
  (void)options.SetPartitionSize(204800);
  (void)options.SetPath(path);
  Bytes record;
  options.Serialize(record);
  // Optional data is no part of the load options object, so it is put behind the serialized bytes
  // by hand.
  record.insert(record.end(), optional.begin(), optional.end());
  return record;
}

// Makes a fresh object, so that a check through it does not rest on what an earlier object for the
// same number has read or changed.
std::shared_ptr<Uefi::BootEntry> Entry(std::uint32_t number) {
  std::shared_ptr<Uefi::BootEntry> entry;
  (void)Uefi::CreateBootEntry(number, entry);
  return entry;
}

// Returns the code one level below the top error, or 0 when there is no cause. System codes share
// one message id and keep their value in kindWord, so that value is returned for them; for other
// causes the message id itself is the code.
std::uint32_t CauseCode(const Common::Error& error) {
  const Common::ErrorRecord* cause = error.Head() ? error.Head()->cause : nullptr;
  if (!cause) return 0;
  return cause->messageId == Common::kOsCodeMessageId ? static_cast<std::uint32_t>(cause->kindWord) : cause->messageId;
}

// Asks the process token itself, so a privilege left enabled by a call shows up here.
bool PrivilegeEnabled() {
  const Platform::Handle token = Platform::OpenProcessToken(Platform::kTokenQuery);
  const bool enabled = Platform::IsPrivilegeEnabled(token, "SeSystemEnvironmentPrivilege");
  Platform::CloseHandle(token);
  return enabled;
}

class BootVariablesTest : public ::testing::Test {
 protected:
  void SetUp() override { Platform::SetProcessTokenForTesting(true); }
  // The forced firmware answers, the module table, the WOW64 answer and the token are shared by
  // the whole process. They are all put back, since a test that registers its own ntdll.dll or
  // drops the privilege would otherwise change the tests after it.
  void TearDown() override {
    efivars::test::Reset();
    Uefi::ResetNativeFunctionsForTesting();
    Platform::ResetModulesForTesting();
    Platform::SetWow64ForTesting(std::nullopt);
    Platform::SetProcessTokenForTesting(geteuid() == 0);
  }

  void BootOrder(const std::vector<std::uint16_t>& numbers) { vars_.Write("BootOrder", 7, testkit::BootOrderBytes(numbers)); }
  // Reads through a new BootOrder object, so the text shows what is stored and not what some other
  // object still holds. A failed read turns into a word that no expected list can equal.
  std::string OrderText() {
    std::shared_ptr<Uefi::BootOrder> order;
    std::u16string text;
    if (Uefi::CreateBootOrder(order).HasError() || order->ToString(text).HasError()) return "unreadable";
    return std::string(text.begin(), text.end());
  }
  testkit::EfibootmgrListing Listing() {
    const testkit::RunResult r = vars_.Efibootmgr({"-v"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    return testkit::ParseEfibootmgr(r.out);
  }

  // Built anew with the fixture for each test, so no variable carries over from one test to the
  // next.
  testkit::EfiVarFolder vars_;
};

// ---- Variables ----

TEST_F(BootVariablesTest, ReadAsksAgainWithTheSizeTheFirmwareNamesAFewTimes) {
  BootOrder({1});
  // Two short-buffer answers and then the real one make the three queries counted below.
  efivars::test::ForceBufferTooSmall(kQuery, 2);
  auto order = Uefi::CreateVariable(Uefi::EfiGlobalVariableGuid(), u"BootOrder", 0);
  ASSERT_TRUE(order->Read().IsOk());
  EXPECT_EQ(order->Value(), testkit::BootOrderBytes({1}));
  EXPECT_EQ(order->Attributes(), 7u);
  EXPECT_EQ(efivars::test::CallCount(kQuery), 3u);
  // Read once: a later read asks nothing even when the firmware changed.
  BootOrder({2});
  ASSERT_TRUE(order->Read().IsOk());
  EXPECT_EQ(order->Value(), testkit::BootOrderBytes({1}));
  EXPECT_EQ(efivars::test::CallCount(kQuery), 3u);

  // A firmware that keeps asking for more is not followed for ever.
  efivars::test::Reset();
  // A hundred refusals outlast the retry limit, so the count must stop at the first query plus
  // kMaxBufferRetries.
  efivars::test::ForceBufferTooSmall(kQuery, 100);
  Common::Error error = Uefi::CreateVariable(Uefi::EfiGlobalVariableGuid(), u"BootOrder", 0)->Read();
  EXPECT_EQ(error.GetCode(), Msg::Id::UefiBootEntryError);
  EXPECT_EQ(error.GetText(), u"An error of Boot Entry 'BootOrder'.");
  EXPECT_EQ(efivars::test::CallCount(kQuery), 1u + Uefi::kMaxBufferRetries);
  // Nor one that asks for more than 1 MiB.
  vars_.Write("Boot0001", 7, Bytes(Uefi::kMaxFirmwareBuffer + 1, 1));
  // Clears the forced answers still left over as well as the counts, so that the single query
  // below is this read's own. It is single because the first answer already names a size over the
  // limit and no second try is made.
  efivars::test::Reset();
  Bytes raw;
  EXPECT_EQ(Entry(1)->GetRawData(raw).GetCode(), Msg::Id::UefiBootEntryError);
  EXPECT_EQ(efivars::test::CallCount(kQuery), 1u);
}

TEST_F(BootVariablesTest, NtStatusesBecomeEngineErrors) {
  BootOrder({1});
  struct Case {
    std::uint32_t status;
    Common::MessageId id;
    std::u16string text;
  };
  const Case cases[] = {
      {0xC0000002, Msg::Id::UefiNotImplemented, u"Not implemented."},
      {0xC0000100, Msg::Id::UefiEntryNotFound, u"Boot Entry 'BootOrder' cannot be found."},
      {0xC0000454, Msg::Id::UefiStatusC0000454, u""},
      {0xC0000001, Msg::Id::UefiBootEntryError, u"An error of Boot Entry 'BootOrder'."},
  };
  for (const Case& c : cases) {
    // The forced status is used up by one query, so the check of Exists further down has to force
    // it again.
    efivars::test::ForceStatus(kQuery, c.status, 1);
    auto variable = Uefi::CreateVariable(Uefi::EfiGlobalVariableGuid(), u"BootOrder", 0);
    Common::Error error = variable->Read();
    EXPECT_EQ(error.GetCode(), c.id) << std::hex << c.status;
    EXPECT_EQ(error.GetText(), c.text);
    // The cause keeps the raw status with the NT flag set, so the exact firmware answer survives
    // even where several statuses share one message.
    EXPECT_EQ(CauseCode(error), c.status | Common::kNtStatusFlag);
    // Only "not found" makes a variable absent.
    efivars::test::ForceStatus(kQuery, c.status, 1);
    EXPECT_EQ(Uefi::CreateVariable(Uefi::EfiGlobalVariableGuid(), u"BootOrder", 0)->Exists(),
              c.status != 0xC0000100);
  }
}

TEST_F(BootVariablesTest, WithoutThePrivilegeNothingIsTouched) {
  BootOrder({1});
  vars_.Write("Boot0001", 7, GptRecord(u"A", u"\\a.efi"));
  // Taken while the privilege is still held, as the state that all the refused calls must leave
  // alone.
  const auto before = vars_.Snapshot();
  Platform::SetProcessTokenForTesting(false);

  std::shared_ptr<Uefi::BootOrder> order;
  Common::Error error = Uefi::CreateBootOrder(order);
  EXPECT_EQ(error.GetCode(), Msg::Id::UefiPrivilegeNotHeld);
  EXPECT_EQ(error.GetText(), u"Failed to obtain privilege 'SeSystemEnvironmentPrivilege'.");
  // CreateBootOrder has filled in the object although it failed, so it can be called; it answers
  // with the same privilege error.
  EXPECT_EQ(order->Remove(Entry(1)).GetCode(), Msg::Id::UefiPrivilegeNotHeld);
  auto entry = Entry(5);
  EXPECT_EQ(entry->Commit().GetCode(), Msg::Id::UefiPrivilegeNotHeld);
  EXPECT_EQ(Uefi::DeleteBootEntry(Entry(1)).GetCode(), Msg::Id::UefiPrivilegeNotHeld);
  std::shared_ptr<Uefi::BootEntriesEnumerator> enumerator;
  EXPECT_EQ(Uefi::CreateBootEntriesEnumerator(enumerator).GetCode(), Msg::Id::UefiPrivilegeNotHeld);
  EXPECT_FALSE(Uefi::IsUefiBootAvailable());

  // Zero calls, and not just failed ones, show that the privilege is checked before the firmware
  // is asked.
  for (const char* call : {kQuery, kSet, kEnumerate}) EXPECT_EQ(efivars::test::CallCount(call), 0u) << call;
  EXPECT_EQ(vars_.Snapshot(), before);
}

TEST_F(BootVariablesTest, EveryCallPutsThePrivilegeBack) {
  BootOrder({1, 2});
  // The starting point: the token holds the privilege but it is not enabled, so each call below
  // has to enable it and then switch it off again.
  ASSERT_FALSE(PrivilegeEnabled());
  std::shared_ptr<Uefi::BootOrder> order;
  ASSERT_TRUE(Uefi::CreateBootOrder(order).IsOk());
  EXPECT_FALSE(PrivilegeEnabled());
  ASSERT_TRUE(order->Remove(Entry(1)).IsOk());
  EXPECT_FALSE(PrivilegeEnabled());
  std::shared_ptr<Uefi::BootEntriesEnumerator> enumerator;
  ASSERT_TRUE(Uefi::CreateBootEntriesEnumerator(enumerator).IsOk());
  EXPECT_FALSE(PrivilegeEnabled());
  // A privilege the caller had enabled stays enabled.
  Platform::Handle token = Platform::OpenProcessToken(Platform::kTokenAdjustPrivileges);
  Platform::Luid luid;
  ASSERT_TRUE(Platform::LookupPrivilegeValue("SeSystemEnvironmentPrivilege", &luid));
  ASSERT_TRUE(Platform::AdjustTokenPrivilege(token, luid, Platform::kPrivilegeEnabled));
  Platform::CloseHandle(token);
  ASSERT_TRUE(Uefi::IsUefiBootAvailable());
  // Shows that the earlier state is restored; code that simply disabled the privilege after use
  // would pass the checks above and fail here.
  EXPECT_TRUE(PrivilegeEnabled());
}

TEST_F(BootVariablesTest, SaveNeedsAValueAndAnEmptyValueDeletes) {
  vars_.Write("Boot0001", 7, {1, 2, 3});
  auto variable = Uefi::CreateVariable(Uefi::EfiGlobalVariableGuid(), u"Boot0001", 7);
  // The variable exists in the folder, but this object has neither read nor been given a value, so
  // there is nothing to save and no call is made.
  Common::Error error = variable->Save();
  EXPECT_EQ(error.GetCode(), Msg::Id::UefiNothingToSave);
  EXPECT_EQ(efivars::test::CallCount(kSet), 0u);
  // Write stores the value and saves it in one step; a length of zero makes the firmware drop the
  // variable.
  ASSERT_TRUE(variable->Write(nullptr, 0).IsOk());
  EXPECT_FALSE(vars_.Exists("Boot0001"));
  // IsPresent tells that the object holds a value, even an empty one; it does not tell that the
  // firmware still has the variable.
  EXPECT_TRUE(variable->IsPresent());
  EXPECT_TRUE(variable->Value().empty());
}

TEST_F(BootVariablesTest, AMissingProcedureIsNamed) {
  BootOrder({1});
  // This ntdll.dll offers no procedures, so the lookup fails before any firmware call can be made.
  Platform::RegisterModuleForTesting({u"ntdll.dll", {}, {}});
  std::shared_ptr<Uefi::BootOrder> order;
  Common::Error error = Uefi::CreateBootOrder(order);
  EXPECT_EQ(error.GetCode(), Msg::Id::UefiProcedureNotFound);
  EXPECT_EQ(error.GetText(), u"Failed to find procedure 'NtQuerySystemEnvironmentValueEx' in 'ntdll.dll'.");
  // Win32 error 127, which is 0x7F, in its HRESULT form.
  EXPECT_EQ(CauseCode(error), 0x8007007Fu) << "the system's ERROR_PROC_NOT_FOUND";
}

TEST_F(BootVariablesTest, BootTypeFollowsBootOrderAndWow64) {
  {
    // The override ends with the braces, so the checks after them run with the environment as the
    // fixture left it.
    testkit::ScopedEnv none("CORVANE_EFIVARS", "");
    EXPECT_FALSE(Uefi::IsUefiBootAvailable());
    EXPECT_EQ(Uefi::GetUefiBootType(), 0u);
  }
  EXPECT_EQ(Uefi::GetUefiBootType(), 0u) << "no BootOrder";
  // A list without numbers is enough: that BootOrder is there decides, not what it names.
  BootOrder({});
  EXPECT_EQ(Uefi::GetUefiBootType(), 2u) << "this host counts as WOW64";
  Platform::Wow64Config native;
  native.isWow64 = false;
  // With the same variables, the WOW64 answer alone turns the result from 2 into 1.
  Platform::SetWow64ForTesting(native);
  EXPECT_EQ(Uefi::GetUefiBootType(), 1u);
}

// ---- Boot entries ----

TEST_F(BootVariablesTest, LowerCaseNameIsFoundOnTheSecondTryAndKept) {
  vars_.Write("Boot000a", 7, GptRecord(u"Lower", u"\\a.efi"));
  auto entry = Entry(10);
  std::shared_ptr<Uefi::LoadOptions> options;
  ASSERT_TRUE(entry->GetLoadOptions(options).IsOk());
  // Number 10 is 000A in hexadecimal, so the first query asks for Boot000A and the second for
  // Boot000a.
  EXPECT_EQ(efivars::test::CallCount(kQuery), 2u);
  ASSERT_TRUE(options->SetDescription(u"Changed").IsOk());
  ASSERT_TRUE(entry->Commit().IsOk());
  // Commit writes under the spelling that was found. Under the upper-case name there would be two
  // variables for number 10.
  EXPECT_EQ(vars_.Names(), (std::vector<std::string>{"Boot000a"}));
  EXPECT_EQ(vars_.Read("Boot000a")->data, GptRecord(u"Changed", u"\\a.efi"));

  // An entry whose number has no letters makes one attempt.
  efivars::test::Reset();
  Bytes raw;
  // 0003 has no letter whose case could differ, so a second query would only repeat the first.
  EXPECT_EQ(Entry(3)->GetRawData(raw).GetCode(), Msg::Id::UefiEntryNotFound);
  EXPECT_EQ(efivars::test::CallCount(kQuery), 1u);
}

TEST_F(BootVariablesTest, ANewEntryIsWrittenUnderTheUpperCaseName) {
  auto entry = Entry(10);
  Bytes info;
  // The failed read does not spoil the object: it can still be filled and committed as a new
  // entry.
  EXPECT_EQ(entry->GetAdditionalInfo(info).GetCode(), Msg::Id::UefiEntryNotFound);
  // Set before the load options on purpose: the two parts are kept apart and joined by Commit,
  // options first, whatever order they were set in.
  ASSERT_TRUE(entry->SetAdditionalInfo({'X', 'Y'}).IsOk());
  auto options = std::make_shared<Uefi::LoadOptionsImpl>();
  (void)options->SetDescription(u"New");
  (void)options->SetPath(u"\\n.efi");
  ASSERT_TRUE(entry->SetLoadOptions(options).IsOk());
  ASSERT_TRUE(entry->Commit().IsOk());
  EXPECT_EQ(vars_.Names(), (std::vector<std::string>{"Boot000A"}));
  Bytes expected;
  options->Serialize(expected);
  expected.insert(expected.end(), {'X', 'Y'});
  EXPECT_EQ(vars_.Read("Boot000A"), (testkit::EfiVariable{7, expected}));
}

TEST_F(BootVariablesTest, CaseVariantsListTheLowerCaseSpelling) {
  // Needs a case-sensitive file system, where these two names are different files.
  vars_.Write("Boot000A", 7, GptRecord(u"Upper", u"\\a.efi"));
  vars_.Write("Boot000a", 7, GptRecord(u"Lower", u"\\a.efi"));
  Uefi::BootEntryList variants;
  ASSERT_TRUE(Entry(10)->GetCaseVariants(variants).IsOk());
  // Entry(10) stands for Boot000A itself, so the list holds just the other spelling.
  ASSERT_EQ(variants.size(), 1u);
  Bytes raw;
  ASSERT_TRUE(variants.front()->GetRawData(raw).IsOk());
  EXPECT_EQ(raw, GptRecord(u"Lower", u"\\a.efi"));
  Uefi::BootEntryList none;
  // Asked of the lower-case entry, the list is empty: it does not lead back to the upper-case one,
  // so following variants comes to an end.
  ASSERT_TRUE(variants.front()->GetCaseVariants(none).IsOk());
  EXPECT_TRUE(none.empty());
}

TEST_F(BootVariablesTest, CommitRefusesAnEmptyDescription) {
  auto entry = Entry(4);
  std::shared_ptr<Uefi::LoadOptions> options;
  // Boot0004 does not exist, yet this succeeds and gives empty options to fill in; new entries are
  // made this way.
  ASSERT_TRUE(entry->GetLoadOptions(options).IsOk());
  (void)options->SetPath(u"\\a.efi");
  Common::Error error = entry->Commit();
  EXPECT_EQ(error.GetCode(), Msg::Id::UefiBadLoadOption);
  // The check's own error sits below an outer error with the same id, so both levels give the same
  // code.
  EXPECT_EQ(CauseCode(error), Msg::Id::UefiBadLoadOption);
  EXPECT_TRUE(vars_.Names().empty());
}

TEST_F(BootVariablesTest, AValueThatDoesNotParseIsStillReadRaw) {
  vars_.Write("Boot0004", 7, {1, 2, 3});
  auto entry = Entry(4);
  std::shared_ptr<Uefi::LoadOptions> options;
  Bytes info;
  // Three bytes cannot even hold the six of attributes and list length that a record starts with.
  EXPECT_EQ(entry->GetLoadOptions(options).GetCode(), Msg::Id::UefiBadLoadOption);
  EXPECT_EQ(entry->GetAdditionalInfo(info).GetCode(), Msg::Id::UefiBadLoadOption);
  // Commit refuses as well, so a value that was not understood is not replaced by an empty record.
  EXPECT_EQ(entry->Commit().GetCode(), Msg::Id::UefiBadLoadOption);
  Bytes raw;
  ASSERT_TRUE(entry->GetRawData(raw).IsOk());
  EXPECT_EQ(raw, (Bytes{1, 2, 3}));
  EXPECT_EQ(vars_.Read("Boot0004")->data, (Bytes{1, 2, 3}));
}

TEST_F(BootVariablesTest, CloneDataCopiesLoadOptionAndOptionalData) {
  vars_.Write("Boot0001", 7, GptRecord(u"Source", u"\\s.efi", {9, 9}));
  auto target = Entry(7);
  ASSERT_TRUE(Entry(1)->CloneData(target).IsOk());
  // The target takes over the contents but keeps its own number, so the copy is written to
  // Boot0007.
  EXPECT_EQ(target->GetNumber(), 7);
  ASSERT_TRUE(target->Commit().IsOk());
  EXPECT_EQ(vars_.Read("Boot0007")->data, GptRecord(u"Source", u"\\s.efi", {9, 9}));
  // Boot0002 does not exist, and a clone without a source is an error, not an empty copy.
  EXPECT_EQ(Entry(2)->CloneData(target).GetCode(), Msg::Id::UefiCannotCloneEntry);
}

TEST_F(BootVariablesTest, TextShowsWhatTheFirmwareHolds) {
  const Bytes record = GptRecord(u"Saved", u"\\s.efi", {0xAB});
  vars_.Write("Boot0012", 7, record);
  auto entry = Entry(0x12);
  std::shared_ptr<Uefi::LoadOptions> options;
  ASSERT_TRUE(entry->GetLoadOptions(options).IsOk());
  (void)options->SetDescription(u"Unsaved");
  std::u16string text;
  // The options in memory now say Unsaved, but the text is built from the stored record and must
  // still say Saved.
  ASSERT_TRUE(entry->ToString(text).IsOk());
  std::u16string hex;
  // Builds the dump independently of the code under test: two upper-case digits and a space for
  // each byte, so 0xAB becomes "AB ".
  for (std::uint8_t b : record) {
    const char16_t digits[] = u"0123456789ABCDEF";
    hex += digits[b >> 4];
    hex += digits[b & 15];
    hex += u' ';
  }
  // The heading shows the number in decimal: 0x12 is 18.
  EXPECT_EQ(text, u"---- 18 ----\r\nDescription: Saved\r\nPath: \\s.efi\r\n"
                  u"GUID: C12A7328-F81F-11D2-BA4B-00A0C93EC93B\r\nPartition number: 1\r\nBegin: 2048\r\n"
                  u"Partition Size: 204800\r\n\r\n----------------\r\n\r\nHex dump\r\n" +
                      hex + u"\r\n");
}

// ---- BootOrder, BootCurrent and the enumerator ----

TEST_F(BootVariablesTest, NewEntriesTakeTheSmallestFreeNumber) {
  struct Case {
    std::vector<const char*> present;
    std::uint16_t chosen;
  };
  // With 0, 1 and 2 taken the next number is 3; with 0 and 2 taken the gap at 1 is filled; with
  // none taken it is 0.
  for (const Case& c : {Case{{"Boot0000", "Boot0001", "Boot0002"}, 3}, Case{{"Boot0000", "Boot0002"}, 1}, Case{{}, 0}}) {
    // The variables of the case before have to go, or their numbers would count as taken in this
    // one.
    for (const std::string& name : vars_.Names()) std::filesystem::remove(vars_.File(name));
    for (const char* name : c.present) vars_.Write(name, 7, GptRecord(u"A", u"\\a"));
    std::shared_ptr<Uefi::BootEntriesEnumerator> enumerator;
    ASSERT_TRUE(Uefi::CreateBootEntriesEnumerator(enumerator).IsOk());
    std::shared_ptr<Uefi::BootEntry> entry;
    ASSERT_TRUE(enumerator->CreateNew(entry).IsOk());
    EXPECT_EQ(entry->GetNumber(), c.chosen);
  }
  // A BootOrder that names every number leaves none to take: Boot0000 is
  // never overwritten by a number that wrapped around.
  std::vector<std::uint16_t> all(0x10000);
  // Fills the list with 0 to 0xFFFF, all the values that a 16-bit entry number can have.
  for (std::size_t i = 0; i < all.size(); ++i) all[i] = static_cast<std::uint16_t>(i);
  BootOrder(all);
  std::shared_ptr<Uefi::BootOrder> order;
  ASSERT_TRUE(Uefi::CreateBootOrder(order).IsOk());
  std::shared_ptr<Uefi::BootEntry> entry;
  // Here the order object itself is asked, which goes by the numbers in its list, so no Boot####
  // variables are needed for this case.
  EXPECT_EQ(order->CreateNew(entry).GetCode(), Msg::Id::UefiNoNewEntry);
}

TEST_F(BootVariablesTest, BootOrderListChanges) {
  BootOrder({1, 3, 1});
  std::shared_ptr<Uefi::BootOrder> order;
  ASSERT_TRUE(Uefi::CreateBootOrder(order).IsOk());
  // The duplicate 1 is kept on reading; the list is not tidied up.
  EXPECT_EQ(std::distance(order->Begin(), order->End()), 3);
  EXPECT_EQ(OrderText(), "(1 3 1 )");
  ASSERT_TRUE(order->Remove(Entry(1)).IsOk());
  // Remove drops both places that named entry 1 and saves the list at once, without a separate
  // commit.
  EXPECT_EQ(vars_.Read("BootOrder")->data, testkit::BootOrderBytes({3}));
  ASSERT_TRUE(order->Insert(order->Begin(), Entry(2)).IsOk());
  EXPECT_EQ(vars_.Read("BootOrder")->data, testkit::BootOrderBytes({2, 3}));
  // Inserting a number that is listed moves it.
  ASSERT_TRUE(order->Insert(order->Begin(), Entry(3)).IsOk());
  // The list was 2, 3; entry 3 leaves its old place and goes to the front, so no number is listed
  // twice.
  EXPECT_EQ(vars_.Read("BootOrder")->data, testkit::BootOrderBytes({3, 2}));
  EXPECT_EQ(OrderText(), "(3 2 )");
  // Erase changes the list only.
  ASSERT_TRUE(order->Erase(order->Begin()).IsOk());
  EXPECT_EQ(vars_.Read("BootOrder")->data, testkit::BootOrderBytes({3, 2}));
}

TEST_F(BootVariablesTest, ABootOrderThatCannotBeReadIsNeverOverwritten) {
  BootOrder({1, 2});
  // One forced failure, used up when the object is created.
  efivars::test::ForceStatus(kQuery, 0xC0000001, 1);
  std::shared_ptr<Uefi::BootOrder> order;
  ASSERT_EQ(Uefi::CreateBootOrder(order).GetCode(), Msg::Id::UefiBootEntryError);
  // The firmware would answer again by now, so Remove and Insert refuse because the object
  // remembers that its read failed. Saving its empty list would wipe the stored order.
  EXPECT_EQ(order->Remove(Entry(1)).GetCode(), Msg::Id::UefiBootEntryError);
  EXPECT_EQ(order->Insert(order->Begin(), Entry(3)).GetCode(), Msg::Id::UefiBootEntryError);
  EXPECT_EQ(vars_.Read("BootOrder")->data, testkit::BootOrderBytes({1, 2}));
  EXPECT_EQ(efivars::test::CallCount(kSet), 0u);
  // A missing BootOrder is made anew.
  std::filesystem::remove(vars_.File("BootOrder"));
  // Not found is the one failure shown here after which a write is allowed, since there is no
  // stored list to lose.
  ASSERT_EQ(Uefi::CreateBootOrder(order).GetCode(), Msg::Id::UefiEntryNotFound);
  ASSERT_TRUE(order->Insert(order->End(), Entry(4)).IsOk());
  EXPECT_EQ(vars_.Read("BootOrder"), (testkit::EfiVariable{7, testkit::BootOrderBytes({4})}));
}

TEST_F(BootVariablesTest, InsertRewritesOnlyRecordsItWouldWriteUnchanged) {
  const Bytes ours = GptRecord(u"Ours", u"\\o.efi");
  // Another program's record: a hard-drive node of 44 bytes whose last two
  // are not zero (a rewrite would zero them).
  Bytes theirs = GptRecord(u"Theirs", u"\\t.efi");
  const std::size_t node = 6 + 2 * 7;  // attributes, list length, "Theirs" and its NUL
  // The node's length is the word at offset 2 of its header. A GPT hard-drive node has 42 bytes,
  // so two more make 44.
  theirs[node + 2] = 44;
  // Offset 42 is the end of the standard node, so the two extra bytes land inside the longer node
  // and the path node follows them as before.
  theirs.insert(theirs.begin() + node + 42, {0x5A, 0xA5});
  // The length of the path list starts at offset 4, low byte first, and must grow by the same two
  // bytes. The list is short enough that nothing carries into the next byte.
  theirs[4] = static_cast<std::uint8_t>(theirs[4] + 2);
  // A record that fails the check before a write (no description).
  const Bytes nameless = GptRecord(u"", u"\\n.efi");
  vars_.Write("Boot0001", 7, ours);
  vars_.Write("Boot0002", 7, theirs);
  // Attributes 3 instead of 7 make a rewrite visible even if the data came out the same.
  vars_.Write("Boot0003", 3, nameless);
  BootOrder({1, 2, 3});
  const auto before = vars_.Snapshot();

  std::shared_ptr<Uefi::BootOrder> order;
  ASSERT_TRUE(Uefi::CreateBootOrder(order).IsOk());
  // Clears the call counts, so that the number of writes checked below belongs to Insert alone.
  efivars::test::Reset();
  ASSERT_TRUE(order->Insert(order->End(), Entry(4)).IsOk());
  EXPECT_EQ(vars_.Read("BootOrder")->data, testkit::BootOrderBytes({1, 2, 3, 4}));
  // A parse and rewrite of this record would lose the 5A A5 bytes, so it has to be left out.
  EXPECT_EQ(vars_.Read("Boot0002"), (testkit::EfiVariable{7, theirs}));
  EXPECT_EQ(vars_.Read("Boot0003"), (testkit::EfiVariable{3, nameless}));
  EXPECT_EQ(vars_.Read("Boot0001"), (testkit::EfiVariable{7, ours}));
  // BootOrder and the one record written back as it was.
  EXPECT_EQ(efivars::test::CallCount(kSet), 2u);
  // The hand-made record is also a valid one for efibootmgr, so it was skipped for its extra bytes
  // and not for being broken.
  EXPECT_EQ(Listing().Find(2)->description, "Theirs");
}

TEST_F(BootVariablesTest, BootCurrentNamesAnEntry) {
  std::shared_ptr<Uefi::BootCurrent> current;
  // Creation succeeds although the variable is missing; the error comes with Read.
  ASSERT_TRUE(Uefi::CreateBootCurrent(current).IsOk());
  std::shared_ptr<Uefi::BootEntry> entry;
  EXPECT_EQ(current->Read(entry).GetCode(), Msg::Id::UefiEntryNotFound);
  vars_.Write("BootCurrent", 6, {0x0A, 0x00});
  // The same object now succeeds, so an earlier "not found" answer is not kept. The bytes 0A 00
  // are the number 10, low byte first.
  ASSERT_TRUE(current->Read(entry).IsOk());
  EXPECT_EQ(entry->GetNumber(), 10);
  // A single byte is half a number, so it must be an error and not be taken as entry 10.
  vars_.Write("BootCurrent", 6, {0x0A});
  ASSERT_TRUE(Uefi::CreateBootCurrent(current).IsOk());
  Common::Error error = current->Read(entry);
  EXPECT_EQ(error.GetCode(), Msg::Id::UefiBootEntryError);
  EXPECT_EQ(error.GetText(), u"An error of Boot Entry 'BootCurrent'.");
}

TEST_F(BootVariablesTest, EnumerationListsEveryEntryOnce) {
  vars_.Write("Boot0002", 7, GptRecord(u"A", u"\\a"));
  vars_.Write("Boot0000", 7, GptRecord(u"B", u"\\b"));
  // The enumeration has to survive two short-buffer answers before it gets its list.
  efivars::test::ForceBufferTooSmall(kEnumerate, 2);
  std::shared_ptr<Uefi::BootEntriesEnumerator> enumerator;
  ASSERT_TRUE(Uefi::CreateBootEntriesEnumerator(enumerator).IsOk());
  std::u16string text;
  ASSERT_TRUE(enumerator->ToString(text).IsOk());
  // ToString appends to the text it is given, so two calls give the list twice. The entries come
  // as 0 and 2 although they were written the other way round.
  ASSERT_TRUE(enumerator->ToString(text).IsOk());
  EXPECT_EQ(text, u"(0 2 )(0 2 )");
  efivars::test::ForceStatus(kEnumerate, 0xC0000001, 1);
  std::shared_ptr<Uefi::BootEntry> entry;
  // CreateNew enumerates again, and without the list no number is known to be free. The
  // enumeration's own error is kept as the cause.
  Common::Error error = enumerator->CreateNew(entry);
  EXPECT_EQ(error.GetCode(), Msg::Id::UefiNoNewEntry);
  EXPECT_EQ(CauseCode(error), Msg::Id::UefiBootEntryError);
}

// ---- Searches and deletion ----

TEST_F(BootVariablesTest, SearchesByLoadOption) {
  vars_.Write("Boot0001", 7, GptRecord(u"First", u"\\EFI\\Loader.efi"));
  vars_.Write("Boot0002", 7, GptRecord(u"Second", u"\\EFI\\Loader.efi"));
  vars_.Write("Boot0003", 7, GptRecord(u"Elsewhere", u"\\EFI\\Loader.efi", {}, kOtherGuid));
  // Too short to parse; the searches must pass over it and not fail on it.
  vars_.Write("Boot0004", 7, {1, 2});
  auto partition = std::make_shared<Uefi::LoadOptionsImpl>();
  (void)partition->SetPartitionGUID(Common::Guid::FromBytes(kEspGuid.data()));
  std::vector<std::shared_ptr<Uefi::BootEntry>> found;
  // The template has just its partition set, so description and path do not matter. Entry 3 drops
  // out for its other GUID and entry 4 because it cannot be parsed.
  ASSERT_TRUE(Uefi::FindBootEntriesByLoadOptionsTemplate(partition, found).IsOk());
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0]->GetNumber(), 1);
  EXPECT_EQ(found[1]->GetNumber(), 2);

  auto loader = std::make_shared<Uefi::LoadOptionsImpl>(*partition);
  (void)loader->SetPath(u"\\efi\\LOADER.EFI");
  std::shared_ptr<Uefi::BootEntry> entry;
  // Paths are compared without regard to case. Entries 1 and 2 both match, and the first of them
  // is returned.
  ASSERT_TRUE(Uefi::FindBootEntryByLoadOptions(loader, entry).IsOk());
  EXPECT_EQ(entry->GetNumber(), 1);
  // A template without its partition finds nothing.
  auto pathOnly = std::make_shared<Uefi::LoadOptionsImpl>();
  (void)pathOnly->SetPath(u"\\EFI\\Loader.efi");
  Common::Error error = Uefi::FindBootEntryByLoadOptions(pathOnly, entry);
  EXPECT_EQ(error.GetCode(), Msg::Id::UefiEntryNotFound);
  EXPECT_EQ(error.GetText(), u"Boot Entry '\\EFI\\Loader.efi' cannot be found.");
  // An enumeration that fails is answered as that failure, never as an
  // entry that is not there.
  efivars::test::ForceStatus(kEnumerate, 0xC0000002, 2);
  error = Uefi::FindBootEntriesByLoadOptionsTemplate(partition, found);
  EXPECT_EQ(error.GetCode(), Msg::Id::UefiNotImplemented);
  error = Uefi::FindBootEntryByLoadOptions(loader, entry);
  EXPECT_EQ(error.GetCode(), Msg::Id::UefiNotImplemented);
}

TEST_F(BootVariablesTest, SearchByOptionalDataWalksBootOrderOnly) {
  // Holds the mark as well, but BootOrder does not name it, so neither search below may return it.
  vars_.Write("Boot0001", 7, GptRecord(u"Outside", u"\\a", {'x', 'W', 'A', 'K', 'G'}));
  vars_.Write("Boot0002", 7, GptRecord(u"Plain", u"\\b"));
  // The zero bytes around the mark show that it is looked for anywhere within the optional data,
  // not compared with the whole.
  vars_.Write("Boot0003", 7, GptRecord(u"Marked", u"\\c", {0, 'W', 'A', 'K', 'G', 0}));
  BootOrder({2, 3});
  std::shared_ptr<Uefi::BootEntry> entry;
  ASSERT_TRUE(Uefi::FindBootEntryByAdditionalInfo({'W', 'A', 'K', 'G'}, entry).IsOk());
  EXPECT_EQ(entry->GetNumber(), 3);
  // The byte x occurs only in entry 1, which is outside BootOrder, so nothing is found.
  Common::Error error = Uefi::FindBootEntryByAdditionalInfo({'x'}, entry);
  EXPECT_EQ(error.GetCode(), Msg::Id::UefiEntryNotFound);
  // This search has no path to name, so the quotes in the text stay empty.
  EXPECT_EQ(error.GetText(), u"Boot Entry '' cannot be found.");
  // An empty pattern matches any optional data, but there has to be some: entry 2 comes first and
  // has none, so entry 3 is the answer.
  ASSERT_TRUE(Uefi::FindBootEntryByAdditionalInfo({}, entry).IsOk());
  EXPECT_EQ(entry->GetNumber(), 3) << "the first entry with optional data";
}

TEST_F(BootVariablesTest, DeleteTakesTheEntryOutOfBootOrder) {
  vars_.Write("Boot0001", 7, GptRecord(u"A", u"\\a"));
  vars_.Write("Boot0002", 7, GptRecord(u"B", u"\\b"));
  vars_.Write("Boot0003", 7, GptRecord(u"C", u"\\c"));
  // Entry 2 is listed twice, and both places have to go with it, leaving just 1.
  BootOrder({2, 1, 2});
  ASSERT_TRUE(Uefi::DeleteBootEntry(Entry(2)).IsOk());
  EXPECT_EQ(vars_.Names(), (std::vector<std::string>{"Boot0001", "Boot0003", "BootOrder"}));
  EXPECT_EQ(vars_.Read("BootOrder")->data, testkit::BootOrderBytes({1}));
  ASSERT_TRUE(Uefi::DeleteBootEntry(Entry(3)).IsOk()) << "not in BootOrder";
  EXPECT_EQ(vars_.Read("BootOrder")->data, testkit::BootOrderBytes({1}));
  // Deleting an entry that does not exist is reported, not passed over as already done.
  EXPECT_EQ(Uefi::DeleteBootEntry(Entry(9)).GetCode(), Msg::Id::UefiEntryNotFound);

  // BootOrder cannot be saved: the entry still goes, and the caller hears why
  // BootOrder still names it.
  efivars::test::ForceStatus(kSet, 0xC0000001, 1);
  Common::Error error = Uefi::DeleteBootEntry(Entry(1));
  EXPECT_EQ(error.GetCode(), Msg::Id::UefiBootEntryError);
  EXPECT_EQ(error.GetText(), u"An error of Boot Entry 'BootOrder'.");
  EXPECT_FALSE(vars_.Exists("Boot0001"));
}

// ---- Judged by efibootmgr and efivar ----

TEST_F(BootVariablesTest, EfibootmgrListsWhatWeWrite) {
  // Takes number 0, so the entry made below must get number 1.
  vars_.Write("Boot0000", 7, GptRecord(u"Old", u"\\old.efi"));
  BootOrder({0});
  std::shared_ptr<Uefi::BootEntriesEnumerator> enumerator;
  ASSERT_TRUE(Uefi::CreateBootEntriesEnumerator(enumerator).IsOk());
  std::shared_ptr<Uefi::BootEntry> entry;
  ASSERT_TRUE(enumerator->CreateNew(entry).IsOk());
  ASSERT_EQ(entry->GetNumber(), 1);
  std::shared_ptr<Uefi::LoadOptions> options;
  ASSERT_TRUE(entry->GetLoadOptions(options).IsOk());
  (void)options->SetDescription(u"Corvane PX");
  (void)options->SetNtSignature(0x1234abcd);
  (void)options->SetPartitionNumber(2);
  (void)options->SetPartitionStart(0x800);
  (void)options->SetPartitionSize(0x32000);
  (void)options->SetPath(u"\\EFI\\BOOT\\BOOTX64.EFI");
  ASSERT_TRUE(entry->SetAdditionalInfo({'W', 'A', 'K', 'G', 0, 1}).IsOk());
  // The entry is stored before BootOrder names it, so the order does not point at a variable that
  // is still to be written.
  ASSERT_TRUE(entry->Commit().IsOk());
  std::shared_ptr<Uefi::BootOrder> order;
  ASSERT_TRUE(Uefi::CreateBootOrder(order).IsOk());
  // Placed in front of entry 0, which gives the order 1, 0 that efibootmgr must list.
  ASSERT_TRUE(order->Insert(order->Begin(), entry).IsOk());

  testkit::EfibootmgrListing listing = Listing();
  EXPECT_EQ(listing.bootOrder, (std::vector<std::uint16_t>{1, 0}));
  const testkit::EfibootmgrEntry* shown = listing.Find(1);
  ASSERT_TRUE(shown);
  // The test sets no attributes, so a new entry is active from the start.
  EXPECT_TRUE(shown->active);
  EXPECT_EQ(shown->description, "Corvane PX");
  // Start and size are in hexadecimal as they were set. The optional data follows the path
  // directly, with its bytes 0 and 1 shown as dots.
  EXPECT_EQ(shown->devicePath, "HD(2,MBR,0x1234abcd,0x800,0x32000)/File(\\EFI\\BOOT\\BOOTX64.EFI)WAKG..");

  ASSERT_TRUE(order->Remove(Entry(0)).IsOk());
  // A second listing, since the first was parsed before the removal.
  EXPECT_EQ(Listing().bootOrder, (std::vector<std::uint16_t>{1}));
}

TEST_F(BootVariablesTest, WeReadWhatEfivarAndEfibootmgrWrite) {
  // efivar wants a variable's name with the vendor GUID in front.
  const std::string prefix = std::string(testkit::kEfiGlobalVendor) + "-";
  testkit::TempDir values;
  const auto put = [&](const std::string& name, const Bytes& value) {
    const auto file = values / name;
    testkit::WriteFile(file, value.data(), value.size());
    // The file holds the value alone; the attributes are given apart, through -t.
    const testkit::RunResult r = vars_.Efivar({"-n", prefix + name, "-w", "-f", file.string(), "-t", "7"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
  };
  put("Boot0001", GptRecord(u"One", u"\\one.efi"));
  put("Boot0002", GptRecord(u"Two", u"\\two.efi", {5, 6}));
  put("BootOrder", testkit::BootOrderBytes({1, 2}));
  EXPECT_EQ(OrderText(), "(1 2 )");

  // Clears the active flag of entry 1; the next two calls set the order to 2, 1 and then delete
  // entry 2.
  ASSERT_EQ(vars_.Efibootmgr({"-b", "1", "-A"}).exitCode, 0);
  ASSERT_EQ(vars_.Efibootmgr({"-o", "2,1"}).exitCode, 0);
  ASSERT_EQ(vars_.Efibootmgr({"-b", "2", "-B"}).exitCode, 0);
  const testkit::EfibootmgrListing listing = Listing();

  std::shared_ptr<Uefi::LoadOptions> options;
  ASSERT_TRUE(Entry(1)->GetLoadOptions(options).IsOk());
  // Bit 0 of the attributes marks an active entry. The expected value comes from efibootmgr's
  // listing, so both sides are judged on the same file.
  EXPECT_EQ(static_cast<Uefi::LoadOptionsImpl&>(*options).Attributes() & 1, listing.Find(1)->active ? 1u : 0u);
  EXPECT_FALSE(Entry(2)->Exists());
  EXPECT_EQ(listing.Find(2), nullptr);
  std::shared_ptr<Uefi::BootOrder> order;
  ASSERT_TRUE(Uefi::CreateBootOrder(order).IsOk());
  std::vector<std::uint16_t> ours;
  // The iterators yield entries, not numbers, so the numbers are collected first to compare them
  // with efibootmgr's order.
  for (auto it = order->Begin(); it != order->End(); ++it) ours.push_back((*it)->GetNumber());
  EXPECT_EQ(ours, listing.bootOrder);
}

}  // namespace
