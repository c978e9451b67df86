// The BCD store and its device records, on hives made by hivexregedit from
// registry text and judged by hivexget and hivexregedit --export.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "core/file/posix_dir.h"
#include "core/products/zarn/cfg_os/bcd_device.h"
#include "core/products/zarn/cfg_os/bcd_store.h"
#include "core/products/zarn/os_enum/system_hive.h"
#include "testing/faulty_dir.h"
#include "testing/hive_fixture.h"
#include "testing/scoped_env.h"
#include "testing/testkit.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using zarn::nt_boot_device_kinds;
using zarn::nt_boot_entry;
using zarn::nt_boot_parameters;
using zarn::nt_boot_parser;
using zarn::Bcd::ElementDeviceData;

// Object names of the test stores. kUpperManager is the GUID of kManager in capitals and must
// count as a different object.
constexpr char kManager[] = "{9dea862c-5cdd-4e70-acc1-f32b344d4795}";
constexpr char kMbrWin[] = "{11111111-1111-1111-1111-111111111111}";
constexpr char kGptWin[] = "{22222222-2222-2222-2222-222222222222}";
constexpr char kRecovery[] = "{33333333-3333-3333-3333-333333333333}";
constexpr char kLocate[] = "{44444444-4444-4444-4444-444444444444}";
constexpr char kUpperManager[] = "{9DEA862C-5CDD-4E70-ACC1-F32B344D4795}";

// Little-endian, as the records hold their numbers: 0x12345678 written at 56 gives the bytes 78 56
// 34 12. The caller makes sure that the four bytes from `at` lie inside the vector.
void Put32(Bytes& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}
void Put64(Bytes& b, std::size_t at, std::uint64_t v) {
  Put32(b, at, static_cast<std::uint32_t>(v));
  Put32(b, at + 4, static_cast<std::uint32_t>(v >> 32));
}
std::uint32_t Get32(const Bytes& b, std::size_t at) {
  // Each byte is widened to unsigned before its shift; as a plain int, a byte of 0x80 or more
  // shifted by 24 would not fit.
  return std::uint32_t(b[at]) | std::uint32_t(b[at + 1]) << 8 | std::uint32_t(b[at + 2]) << 16 |
         std::uint32_t(b[at + 3]) << 24;
}

// A device record laid out by hand (not by the code under test): `size`
// bytes, the type at 16, the length field, then a basic record at `nested`.
Bytes Record(std::uint64_t type, std::size_t size, std::size_t nested, std::uint64_t nestedType,
             std::uint32_t style, std::uint64_t partitionId, std::uint32_t diskId) {
  // The length field counts from offset 16, so a record of 88 bytes carries 72. A nested record is
  // itself a basic record of 88 bytes, which gives the smallest outer sizes used below: 52 + 88 =
  // 140 for recovery and 102 + 88 = 190 for the long locate form.
  Bytes b(size, 0);
  Put64(b, 16, type);
  Put32(b, 24, static_cast<std::uint32_t>(size - 16));
  if (nested != 0) {
    Put64(b, nested + 16, nestedType);
    Put32(b, nested + 24, 72);
  }
  // With `nested` 0 the fields go into the outer record itself. A size with no room for a basic
  // record gets none of them, which keeps the writes inside the vector.
  if (size >= nested + 88) {
    Put64(b, nested + 32, partitionId);
    Put32(b, nested + 52, style);
    Put32(b, nested + 56, diskId);
  }
  return b;
}
Bytes MbrRecord(std::uint32_t signature, std::uint64_t offset) { return Record(6, 88, 0, 0, 1, offset, signature); }

std::string Hex(const Bytes& b) {
  std::string s = "hex:";
  // Room for a comma, two digits and the ending zero.
  char buf[4];
  for (std::size_t i = 0; i < b.size(); ++i) {
    std::snprintf(buf, sizeof buf, "%s%02x", i ? "," : "", b[i]);
    s += buf;
  }
  return s;
}
// A list of texts as .reg text; `terminated` adds the empty text that ends
// the list, as every list written by the store has it.
std::string MultiSz(const std::vector<std::string>& items, bool terminated = true) {
  // Widens ASCII to UTF-16LE by adding a zero byte: "a" becomes 61,00, then 00,00 ends the text
  // and a further 00,00 ends the list. The bytes are written under hex(7), the .reg spelling of
  // REG_MULTI_SZ, so the "hex:" that Hex puts in front is cut off.
  Bytes b;
  for (const auto& item : items) {
    for (char c : item) b.insert(b.end(), {static_cast<std::uint8_t>(c), 0});
    b.insert(b.end(), {0, 0});
  }
  if (terminated) b.insert(b.end(), {0, 0});
  return "hex(7):" + Hex(b).substr(4);
}

struct Object {
  std::string name;
  std::uint32_t type;
  std::vector<std::pair<std::string, std::string>> elements;  // id, .reg value text
};

std::string RegText(const std::vector<Object>& objects) {
  std::string t = "Windows Registry Editor Version 5.00\n\n[\\Objects]\n\n";
  for (const auto& o : objects) {
    // Kept without its closing bracket so that subkeys can be appended. An element's value goes in
    // verbatim, so it must already be .reg text with its own quotes and doubled backslashes.
    const std::string key = "[\\Objects\\" + o.name;
    char type[16];
    std::snprintf(type, sizeof type, "%08x", o.type);
    t += key + "]\n\n" + key + "\\Description]\n\"Type\"=dword:" + type + "\n\n" + key + "\\Elements]\n\n";
    for (const auto& [id, value] : o.elements) t += key + "\\Elements\\" + id + "]\n\"Element\"=" + value + "\n\n";
  }
  return t;
}

// A manager and four loader entries, one for each device form: MBR, GPT, recovery and long locate.
// The display order lists just the first two loaders, so a walk that gives five entries has gone
// through the objects and not through that list. Windows 11 has its device in 21000001, recovery
// and Ramdisk in 11000001, which the walk test reads with selectors 0 and 1.
std::vector<Object> StandardStore(bool withTimeout) {
  Object manager{kManager, 0x10100002,
                 {{"12000004", "\"Windows Boot Manager\""},
                  {"23000003", std::string("\"") + kMbrWin + "\""},
                  {"24000001", MultiSz({kMbrWin, kGptWin}, true)}}};
  // Eight bytes, little-endian: 0x1e is a timeout of 30.
  if (withTimeout) manager.elements.push_back({"25000004", "hex:1e,00,00,00,00,00,00,00"});
  Bytes gpt = Record(6, 88, 0, 0, 0, 0, 0);
  // The GPT form has the partition GUID at 32 and the disk GUID at 56; the two byte runs differ so
  // that swapped GUIDs would show.
  for (int i = 0; i < 16; ++i) gpt[32 + i] = static_cast<std::uint8_t>(0xA0 + i), gpt[56 + i] = static_cast<std::uint8_t>(0xB0 + i);
  return {
      manager,
      {kMbrWin, 0x10200003,
       {{"12000004", "\"Windows 10\""},
        {"12000002", "\"\\\\Windows\\\\system32\\\\winload.exe\""},
        {"22000002", "\"\\\\Windows\""},
        {"11000001", Hex(MbrRecord(0xAABBCCDD, 0x100000))},
        {"21000001", Hex(MbrRecord(0xAABBCCDD, 0x100000))}}},
      {kGptWin, 0x10200003,
       {{"12000004", "\"Windows 11\""},
        {"12000002", "\"\\\\WINDOWS\\\\system32\\\\winload.efi\""},
        {"22000002", "\"\\\\WINDOWS\""},
        {"21000001", Hex(gpt)}}},
      {kRecovery, 0x10200003,
       {{"12000004", "\"Windows Recovery Environment\""},
        {"12000002", "\"\\\\windows\\\\system32\\\\winload.exe\""},
        {"11000001", Hex(Record(0x100000000ull, 140, 52, 6, 1, 0x200000, 0x01020304))}}},
      {kLocate, 0x10200003,
       {{"12000004", "\"Ramdisk\""},
        {"12000002", "\"\\\\windows\\\\system32\\\\winload.efi\""},
        {"11000001", Hex(Record(8, 200, 102, 6, 1, 0x300000, 0x05060708))}}},
  };
}

// A boot partition root: "bootmgr" and Boot\BCD made from the objects.
struct Store {
  testkit::TempDir tmp;
  std::filesystem::path hive;

  // The hive is filled by hivexregedit and not by the store's own code, so the reading tests work
  // on data that code did not write. The folder belongs to `tmp`, so the paths hold as long as the
  // Store lives.
  explicit Store(const std::vector<Object>& objects) {
    std::filesystem::create_directories(tmp / "Boot");
    testkit::WriteFile(tmp / "bootmgr", "loader");
    hive = tmp / "Boot" / "BCD";
    testkit::MakeEmptyHive(hive);
    const auto reg = tmp / "store.reg";
    testkit::WriteFile(reg, RegText(objects));
    testkit::RunOk({"hivexregedit", "--merge", hive.string(), reg.string()});
  }
  std::unique_ptr<posix_dir> Root() const { return std::unique_ptr<posix_dir>(posix_dir::Open(tmp.path().string())); }
  std::string Export() const { return testkit::RunOk({"hivexregedit", "--export", hive.string(), "\\"}); }
  // hivexget ends a text value with a newline but gives binary data as raw bytes; the tests
  // therefore expect a "\n" after a loader path and exactly eight bytes for a timeout.
  std::string Element(const std::string& object, const std::string& id, const std::string& value = "Element") const {
    return testkit::RunOk({"hivexget", hive.string(), "\\Objects\\" + object + "\\Elements\\" + id, value});
  }
};

// Cuts each UTF-16 unit down to one char, which is enough for the ASCII names in these stores.
std::string Narrow(const std::u16string& s) { return std::string(s.begin(), s.end()); }

// Gives the first entry with this description in the iterator's order, or null. The iterator and
// the entries it hands out belong to the caller, hence the smart pointers around both.
std::shared_ptr<nt_boot_entry> Find(nt_boot_parser& store, const std::string& name) {
  std::unique_ptr<zarn::nt_boot_iterator> it(store.CreateIterator());
  for (; it && it->IsValid(); it->Next()) {
    std::shared_ptr<nt_boot_entry> entry(it->Get());
    if (entry && Narrow(entry->GetDescription()) == name) return entry;
  }
  return nullptr;
}

TEST(BcdStoreTest, WalkDefaultManagerAndDevices) {
  Store s(StandardStore(true));
  auto root = s.Root();
  auto store = zarn::OpenBcdParser(root.get(), zarn::kBcdBios, true);
  ASSERT_TRUE(store);
  std::vector<std::string> descriptions;
  std::unique_ptr<zarn::nt_boot_iterator> it(store->CreateIterator());
  for (; it->IsValid(); it->Next()) descriptions.push_back(Narrow(std::unique_ptr<nt_boot_entry>(it->Get())->GetDescription()));
  EXPECT_EQ(descriptions.size(), 5u);
  EXPECT_EQ(std::unique_ptr<nt_boot_entry>(it->Get()), nullptr) << "past the last entry";

  auto manager = store->GetBootManagerEntry();
  ASSERT_TRUE(manager);
  EXPECT_EQ(Narrow(manager->GetDescription()), "Windows Boot Manager");
  auto def = store->GetDefaultEntry();
  ASSERT_TRUE(def);
  EXPECT_EQ(Narrow(def->GetDescription()), "Windows 10");
  EXPECT_EQ(store->GetLoaderGeneration(), 2u);

  // The selector picks which device element is read. Firmware 0 is expected where the loader path
  // ends in winload.exe and 1 where it ends in winload.efi.
  struct Case {
    const char* description;
    std::uint32_t selector;
    bool windows;
    int firmware;  // -1: none
    nt_boot_device_kinds kinds;
    nt_boot_parameters expected;
  };
  nt_boot_parameters mbr;
  mbr.hasNtSignature = mbr.hasStartSector = true;
  mbr.ntSignature = 0xAABBCCDD;
  // Records hold the start as a byte offset, parameters hold it in sectors: 0x100000 / 512 = 2048.
  mbr.startSector = 2048;
  nt_boot_parameters gpt;
  gpt.hasDiskGuid = gpt.hasPartitionGuid = true;
  {
    Bytes d(16), p(16);
    for (int i = 0; i < 16; ++i) p[i] = static_cast<std::uint8_t>(0xA0 + i), d[i] = static_cast<std::uint8_t>(0xB0 + i);
    gpt.diskGuid = Common::Guid::FromBytes(d.data());
    gpt.partitionGuid = Common::Guid::FromBytes(p.data());
  }
  nt_boot_parameters recovery;
  recovery.hasNtSignature = recovery.hasStartSector = true;
  recovery.ntSignature = 0x01020304;
  recovery.startSector = 0x200000 / 512;
  nt_boot_parameters locate;
  locate.hasNtSignature = locate.hasStartSector = true;
  locate.ntSignature = 0x05060708;
  locate.startSector = 0x300000 / 512;
  const Case cases[] = {
      {"Windows 10", 0, true, 0, {}, mbr},
      {"Windows 11", 0, true, 1, {}, gpt},
      {"Windows Recovery Environment", 1, false, 0, {false, false, true, false}, recovery},
      {"Ramdisk", 1, false, 1, {false, false, false, true}, locate},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.description);
    auto entry = Find(*store, c.description);
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->IsWindowsEntry(), c.windows);
    // No entry answers 99, so a kind that was never written fails the comparison below.
    std::uint32_t kind = 99;
    EXPECT_EQ(entry->GetFirmwareKind(kind), c.firmware >= 0);
    if (c.firmware >= 0) EXPECT_EQ(kind, static_cast<std::uint32_t>(c.firmware));
    nt_boot_device_kinds kinds;
    EXPECT_EQ(entry->GetDeviceKinds(c.selector, kinds), 0u);
    EXPECT_EQ(kinds.recovery, c.kinds.recovery);
    EXPECT_EQ(kinds.longLocate, c.kinds.longLocate);
    nt_boot_parameters p;
    entry->GetParameters(c.selector, p);
    EXPECT_EQ(p.hasBiosDisk, false);
    EXPECT_EQ(p.hasNtSignature, c.expected.hasNtSignature);
    // Values are compared even where their flag is off, so a field that does not apply must keep
    // its default.
    EXPECT_EQ(p.ntSignature, c.expected.ntSignature);
    EXPECT_EQ(p.hasStartSector, c.expected.hasStartSector);
    EXPECT_EQ(p.startSector, c.expected.startSector);
    EXPECT_EQ(p.hasDiskGuid, c.expected.hasDiskGuid);
    EXPECT_TRUE(p.diskGuid == c.expected.diskGuid);
    EXPECT_TRUE(p.partitionGuid == c.expected.partitionGuid);
    EXPECT_TRUE(entry->HasDevice());
    EXPECT_EQ(entry->GetDeviceKinds(5, kinds), 3u) << "selectors above 2 answer selector - 2";
    EXPECT_TRUE(entry->MergeEntry(manager).IsEmpty());
  }
  auto win = Find(*store, "Windows 10");
  EXPECT_EQ(Narrow(win->GetSystemRoot()), "Windows");
  // The identity is the device record as hex digits without commas, followed by the system root;
  // here the root has its leading backslash, which GetSystemRoot leaves out.
  std::string identity = Hex(MbrRecord(0xAABBCCDD, 0x100000)).substr(4);
  identity.erase(std::remove(identity.begin(), identity.end(), ','), identity.end());
  EXPECT_EQ(win->GetIdentity(), identity + "\\Windows");
  // Set to a real entry beforehand, because starting from null would not show whether FindEntry
  // had cleared it.
  std::shared_ptr<nt_boot_entry> none = manager;
  EXPECT_TRUE(store->FindEntry(nullptr, none).IsEmpty());
  EXPECT_EQ(none, manager) << "FindEntry leaves the out pointer";
}

// Object names compare exactly: a boot manager key spelled in upper case is
// not the boot manager.
TEST(BcdStoreTest, AnUpperCaseObjectNameIsNotTheManager) {
  // This store does name a default, but under the object in capitals, so with no manager
  // recognised GetDefaultEntry finds nothing.
  Store s({{kUpperManager, 0x10100002,
            {{"12000004", "\"Upper\""}, {"23000003", std::string("\"") + kMbrWin + "\""}}},
           {kMbrWin, 0x10200003, {{"12000004", "\"Windows 10\""}}}});
  auto root = s.Root();
  auto store = zarn::OpenBcdParser(root.get(), zarn::kBcdBios, false);
  ASSERT_TRUE(store);
  EXPECT_FALSE(store->GetBootManagerEntry());
  EXPECT_FALSE(store->GetDefaultEntry());
  EXPECT_FALSE(store->SetTimeout(1));
  // A fixed GUID lets the export be searched for the new key. The generator set here outlives the
  // call, so it is given back with an empty function for the tests that follow.
  zarn::SetGuidGenerator(
      [](Common::Guid& g) { return Common::StringToGuid(g, "00000000-0000-4000-8000-000000000001"); });
  std::shared_ptr<nt_boot_entry> made;
  EXPECT_EQ(store->CreateNewBootEntry(u"x", made).GetCode(), 0x39001Cu) << "no boot manager to list it";
  zarn::SetGuidGenerator({});
  // Closes the store before the export. The failed creation is not rolled back: what was written
  // before the manager was needed remains in the hive.
  store.reset();
  EXPECT_NE(s.Export().find("{00000000-0000-4000-8000-000000000001}"), std::string::npos) << "the object keys stay";
}

// The record codec: what each rewrite does to the bytes and which error it
// gives, with the record left as it was on every error.
TEST(BcdDeviceTest, SetParametersTable) {
  // sigStart fits a type 6 MBR record, guids a type 6 GPT record and sigPart a type 2 MBR record;
  // partitionNumber alone and bios are used to provoke refusals.
  nt_boot_parameters sigStart;
  sigStart.hasNtSignature = sigStart.hasStartSector = true;
  sigStart.ntSignature = 0x12345678;
  sigStart.startSector = 2048;
  nt_boot_parameters partitionNumber;
  partitionNumber.hasPartitionNumber = true;
  partitionNumber.partitionNumber = 3;
  nt_boot_parameters guids;
  guids.hasDiskGuid = guids.hasPartitionGuid = true;
  guids.diskGuid.Data1 = 0x11;
  guids.partitionGuid.Data1 = 0x22;
  nt_boot_parameters bios;
  bios.hasBiosDisk = true;
  bios.biosDisk = 0x80;
  nt_boot_parameters sigPart = partitionNumber;
  sigPart.hasNtSignature = true;
  sigPart.ntSignature = 0xCAFE;

  const Bytes invalid(20, 0);
  struct Case {
    const char* name;
    Bytes record;
    nt_boot_parameters parameters;
    Common::MessageId error;
    std::size_t at;        // where the signature must land (0: not checked)
  };
  // In these cases 0x390030 answers a record that takes no parameters (type 5 or invalid),
  // 0x390031 one that is too short or of unknown style, 0x390032 a parameter its type does not
  // carry, and 0x390033 a mix of MBR and GPT. An error of the nested record comes out unchanged.
  // The recovery sizes sit on the limit: 140 bytes pass and 139 fail. Asking for nothing succeeds
  // even on an invalid record.
  const Case cases[] = {
      {"type 6 MBR", MbrRecord(0, 0), sigStart, 0, 56},
      {"type 6 MBR, partition number", MbrRecord(0, 0), partitionNumber, 0x390032, 0},
      {"type 6 MBR, GUIDs", MbrRecord(0, 0), guids, 0x390033, 0},
      {"type 6 GPT, GUIDs", Record(6, 88, 0, 0, 0, 0, 0), guids, 0, 0},
      {"type 6 GPT, signature", Record(6, 88, 0, 0, 0, 0, 0), sigStart, 0x390033, 0},
      {"type 6, unknown style", Record(6, 88, 0, 0, 7, 0, 0), sigStart, 0x390031, 0},
      {"type 6, BIOS number", MbrRecord(0, 0), bios, 0x390032, 0},
      {"type 2 MBR", Record(2, 88, 0, 0, 1, 0, 0), sigPart, 0, 56},
      {"type 2 GPT", Record(2, 88, 0, 0, 0, 0, 0), sigPart, 0x390033, 0},
      {"type 2, start sector", Record(2, 88, 0, 0, 1, 0, 0), sigStart, 0x390032, 0},
      {"recovery 140", Record(0x100000000ull, 140, 52, 6, 1, 0, 0), sigStart, 0, 52 + 56},
      {"recovery 139", Record(0x100000000ull, 139, 0, 0, 0, 0, 0), sigStart, 0x390031, 0},
      {"locate-ex long", Record(8, 190, 102, 6, 1, 0, 0), sigStart, 0, 102 + 56},
      {"locate-ex short", Record(8, 120, 0, 0, 0, 0, 0), sigStart, 0x390031, 0},
      {"locate-ex nested error", Record(8, 190, 102, 6, 1, 0, 0), partitionNumber, 0x390032, 0},
      {"boot device", Record(5, 88, 0, 0, 0, 0, 0), sigStart, 0x390030, 0},
      {"invalid", invalid, sigStart, 0x390030, 0},
      {"invalid, nothing asked", invalid, {}, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ElementDeviceData d(c.record);
    const Common::Error e = d.SetParameters(c.parameters);
    EXPECT_EQ(e.GetCode(), c.error);
    if (c.error != 0) {
      EXPECT_EQ(d.Bytes(), c.record) << "an error leaves the record";
      continue;
    }
    EXPECT_EQ(d.Bytes().size(), c.record.size());
    nt_boot_parameters back;
    // Results are checked both through the codec and in the raw bytes; a mistake made alike in
    // writing and reading would pass the first check but not the second.
    d.GetParameters(back);
    if (c.parameters.hasNtSignature) {
      EXPECT_EQ(Get32(d.Bytes(), c.at), c.parameters.ntSignature);
      EXPECT_EQ(back.ntSignature, c.parameters.ntSignature);
    }
    if (c.parameters.hasStartSector) {
      EXPECT_EQ(back.startSector, 2048u);
      // The offset field lies 24 bytes before the signature (32 against 56) and counts bytes: 2048
      // * 512 = 0x100000. For the recovery record that is 108 - 24 = 84, the same as 52 + 32.
      EXPECT_EQ(Get32(d.Bytes(), c.at - 24), 0x100000u) << "1 MiB";
    }
    if (c.parameters.hasPartitionNumber) EXPECT_EQ(back.partitionNumber, 3);
    if (c.parameters.hasDiskGuid) {
      EXPECT_TRUE(back.diskGuid == guids.diskGuid);
      EXPECT_TRUE(back.partitionGuid == guids.partitionGuid);
    }
    EXPECT_FALSE(back.hasBiosDisk);
    // Bytes outside the nested record stay.
    if (c.at > 56) {
      // Gives 52 for recovery and 102 for the long locate form. The bytes before that point belong
      // to the outer record, which a rewrite of the nested one must not touch.
      const std::size_t nested = c.at - 56;
      EXPECT_TRUE(std::equal(d.Bytes().begin(), d.Bytes().begin() + static_cast<std::ptrdiff_t>(nested),
                             c.record.begin()));
    }
  }
  // A refused type leaves a new record empty, while type 6 must build the same 88 bytes, style 1
  // included, as the record laid out by hand.
  ElementDeviceData made;
  EXPECT_EQ(made.SetType(8, 0, 1).GetCode(), 0x390030u);
  EXPECT_TRUE(made.Bytes().empty());
  ASSERT_TRUE(made.SetType(6, 0, 1).IsEmpty());
  EXPECT_EQ(made.Bytes(), MbrRecord(0, 0));
}

TEST(BcdStoreTest, SetParametersReachesTheHive) {
  Store s(StandardStore(true));
  auto root = s.Root();
  auto store = zarn::OpenBcdParser(root.get(), zarn::kBcdBios, false);
  ASSERT_TRUE(store);
  auto win = Find(*store, "Windows 10");
  nt_boot_parameters p;
  p.hasNtSignature = p.hasStartSector = true;
  p.ntSignature = 0x12345678;
  p.startSector = 2048;
  ASSERT_TRUE(win->SetParameters(zarn::kOsDevice, p).IsEmpty());
  // Written before the store is closed.
  const std::string raw = s.Element(kMbrWin, "21000001");
  ASSERT_GE(raw.size(), 88u);
  // The start sector as a byte offset, 2048 * 512 = 0x100000, little-endian. The length 8 is
  // passed because the text holds zero bytes and would otherwise end at the first one.
  EXPECT_EQ(raw.substr(32, 8), std::string("\x00\x00\x10\x00\x00\x00\x00\x00", 8));
  EXPECT_EQ(raw.substr(56, 4), "\x78\x56\x34\x12");
  nt_boot_parameters bad;
  bad.hasPartitionNumber = true;
  EXPECT_EQ(win->SetParameters(zarn::kOsDevice, bad).GetCode(), 0x390032u);
  // A refused rewrite must leave the file as it was, not just the record in memory.
  EXPECT_EQ(s.Element(kMbrWin, "21000001"), raw);
  EXPECT_EQ(win->SetParameters(3, p).GetCode(), 0x390019u);
}

TEST(BcdStoreTest, CreateAndDeleteAnEntry) {
  Store s(StandardStore(true));
  // The GUID is given in capitals to show that the object's key is written in lower case, in
  // braces.
  zarn::SetGuidGenerator([](Common::Guid& g) {
    return Common::StringToGuid(g, "ABCDEF01-2345-6789-ABCD-EF0123456789");
  });
  {
    // The inner block closes the store, so the last export judges the hive as it is left on the
    // disk.
    auto root = s.Root();
    auto store = zarn::OpenBcdParser(root.get(), zarn::kBcdBios, false);
    std::shared_ptr<nt_boot_entry> made;
    ASSERT_TRUE(store->CreateNewBootEntry(u"Rescued Windows", made).IsEmpty());
    ASSERT_TRUE(made);
    EXPECT_TRUE(made->IsWindowsEntry());
    const std::string exported = s.Export();
    const std::string key = "[\\Objects\\{abcdef01-2345-6789-abcd-ef0123456789}\\Description]\n\"Type\"=dword:10200003";
    EXPECT_NE(exported.find(key), std::string::npos) << exported;
    // The search text takes in both the start and the ending of the list, so the new name must
    // stand last and the two earlier ones must keep their order.
    EXPECT_NE(exported.find(MultiSz({kMbrWin, kGptWin, "{abcdef01-2345-6789-abcd-ef0123456789}"})),
              std::string::npos)
        << "appended to the display order";
    EXPECT_EQ(s.Element("{abcdef01-2345-6789-abcd-ef0123456789}", "12000002"),
              "\\Windows\\system32\\winload.efi\n");
    ASSERT_TRUE(store->DeleteEntry(made).IsEmpty());
    made.reset();
  }
  zarn::SetGuidGenerator({});
  const std::string exported = s.Export();
  EXPECT_EQ(exported.find("abcdef01"), std::string::npos) << exported;
  // The list must be back to its two names, ending included; a leftover third name or an empty
  // slot would break the match.
  EXPECT_NE(exported.find(MultiSz({kMbrWin, kGptWin})), std::string::npos);
  // hivexml goes through the whole hive, which tests its structure beyond the keys looked up
  // above.
  testkit::RunOk({"hivexml", s.hive.string()});
}

TEST(BcdStoreTest, OwnDefaultAndTimeoutKeepTheFirstValue) {
  Store s(StandardStore(true));
  auto root = s.Root();
  auto store = zarn::OpenBcdParser(root.get(), zarn::kBcdBios, false);
  auto gpt = Find(*store, "Windows 11");
  auto recovery = Find(*store, "Windows Recovery Environment");
  // The first call puts the current value aside as CorvaneElement beside Element, and the second
  // must not overwrite it: the saved default stays kMbrWin and not kGptWin, the saved timeout 30
  // and not 5.
  ASSERT_TRUE(store->SetOwnDefault(gpt));
  ASSERT_TRUE(store->SetOwnDefault(recovery));
  ASSERT_TRUE(store->SetOwnTimeout(5));
  ASSERT_TRUE(store->SetOwnTimeout(0));
  EXPECT_EQ(Narrow(store->GetDefaultEntry()->GetDescription()), "Windows Recovery Environment");
  // A timeout of 0 is a value like others: eight zero bytes are written, and the element is not
  // removed.
  EXPECT_EQ(s.Element(kManager, "25000004"), std::string(8, '\0'));
  EXPECT_EQ(s.Element(kManager, "23000003", "CorvaneElement"), std::string(kMbrWin) + "\n");
  ASSERT_TRUE(store->RestoreDefault());
  ASSERT_TRUE(store->RestoreTimeout());
  EXPECT_FALSE(store->RestoreTimeout()) << "nothing saved any more";
  EXPECT_EQ(s.Element(kManager, "23000003"), std::string(kMbrWin) + "\n");
  EXPECT_EQ(s.Element(kManager, "25000004"), std::string("\x1e\0\0\0\0\0\0\0", 8));
  // Restoring also removes the saved copies, which is why the second RestoreTimeout had nothing to
  // give back.
  EXPECT_EQ(s.Export().find("CorvaneElement"), std::string::npos);

  // A one-time boot sequence is an object list.
  ASSERT_TRUE(store->SetBootSequence(gpt));
  // The display order cannot match here, since it starts with kMbrWin; the text found must be the
  // new list of one entry.
  EXPECT_NE(s.Export().find("\"Element\"=" + MultiSz({kGptWin})), std::string::npos);

  // Safe boot: an element key without a value reads as unknown.
  std::uint32_t mode = 9;
  // An entry that never had the element answers true with mode 0; starting from 9 proves that the
  // mode was written.
  EXPECT_TRUE(gpt->GetSafeBootMode(mode));
  EXPECT_EQ(mode, 0u);
  ASSERT_TRUE(gpt->SetSafeBootMode(2));
  EXPECT_TRUE(gpt->GetSafeBootMode(mode));
  EXPECT_EQ(mode, 2u);
  // Setting 0 is not the same as never having set a mode: the element key stays without its value,
  // so the next read answers false.
  ASSERT_TRUE(gpt->SetSafeBootMode(0));
  EXPECT_FALSE(gpt->GetSafeBootMode(mode));
  // Kind 0 turns winload.efi into winload.exe and keeps the folder part of the path, capitals
  // included.
  ASSERT_TRUE(gpt->SetFirmwareKind(0));
  EXPECT_EQ(s.Element(kGptWin, "12000002"), "\\WINDOWS\\system32\\winload.exe\n");
}

TEST(BcdStoreTest, TimeoutWithoutElementChangesNothing) {
  Store s(StandardStore(false));
  // Compared byte for byte once the writable store is closed: the refused setters must not create
  // the missing element, and opening and closing alone must not change the file either.
  const Bytes before = testkit::ReadFile(s.hive);
  {
    auto root = s.Root();
    auto store = zarn::OpenBcdParser(root.get(), zarn::kBcdBios, false);
    ASSERT_TRUE(store);
    EXPECT_FALSE(store->SetTimeout(3));
    EXPECT_FALSE(store->SetOwnTimeout(3));
  }
  EXPECT_EQ(testkit::ReadFile(s.hive), before);
}

// A hive whose writes fail: every edit answers the failure at once.
TEST(BcdStoreTest, AFailedHiveWriteIsTheEditsFailure) {
  Store s(StandardStore(true));
  testkit::FaultyDir root(s.tmp.path().string());
  // The fault hits writes and leaves reads working, so the store still opens and the entry is
  // found; what fails afterwards is the edit itself.
  root.openedFileFault = testkit::FaultyDir::FileFault::Write;
  auto store = zarn::OpenBcdParser(&root, zarn::kBcdBios, false);
  ASSERT_TRUE(store);
  auto win = Find(*store, "Windows 10");
  ASSERT_TRUE(win);
  nt_boot_parameters p;
  p.hasNtSignature = true;
  p.ntSignature = 0x12345678;
  const Common::Error e = win->SetParameters(zarn::kOsDevice, p);
  EXPECT_EQ(e.GetCode(), 0x390019u);
  EXPECT_FALSE(e.FindCode(0xBE0050).IsEmpty()) << "the hive's write failure is the cause";
  EXPECT_FALSE(store->SetTimeout(4));
  std::shared_ptr<nt_boot_entry> made;
  EXPECT_EQ(store->CreateNewBootEntry(u"x", made).GetCode(), 0x39001Cu);
}

// A store file that another system holds.
class LockedBcdDir : public posix_dir {
 public:
  using posix_dir::posix_dir;
  using posix_dir::OpenDir;
  using posix_dir::OpenI;
  // Subdirectories are wrapped as well; otherwise Boot would open as a plain posix_dir and the
  // lock on BCD would never be met. The using lines keep visible the other overloads that these
  // overrides would hide.
  i_dir* OpenDir(const char16_t* name) override {
    std::string sub;
    if (!PathToUtf8(name, sub)) return posix_dir::OpenDir(name);
    return new LockedBcdDir(NativePath() + "/" + sub);
  }
  ri_file* OpenI(const char16_t* name, bool share) override {
    // Matches this exact spelling in whichever directory it is asked for; other files, such as
    // bootmgr, open as usual.
    if (std::u16string(name) == u"BCD") {
      RecordFileError(*this, CORVANE_HERE, Msg::Id::FileLockFailed);
      return nullptr;
    }
    return posix_dir::OpenI(name, share);
  }
};

TEST(BcdStoreTest, AStoreInUseIsOpenedLiveOnlyOnTheRunningSystemsBootPartition) {
  Store s(StandardStore(true));
  const auto registry = s.tmp / "registry.reg";
  // Stands for the running system's registry, with the live store under BCD00000000. The manager's
  // key alone is enough for GetBootManagerEntry to find it.
  testkit::WriteFile(registry,
                     "Windows Registry Editor Version 5.00\r\n\r\n"
                     "[HKEY_LOCAL_MACHINE\\BCD00000000\\Objects\\{9dea862c-5cdd-4e70-acc1-f32b344d4795}\\Elements]\r\n");
  testkit::ScopedEnv env("CORVANE_REGISTRY", registry.string());
  LockedBcdDir root(s.tmp.path().string());
  EXPECT_FALSE(zarn::OpenBcdParser(&root, zarn::kBcdBios, true)) << "another store than the one on the disk";
  // The last argument says that the root is the running system's boot partition; with it the
  // locked file is replaced by the live store, while the same call without it gives null.
  auto live = zarn::OpenBcdParser(&root, zarn::kBcdBios, true, true);
  ASSERT_TRUE(live);
  EXPECT_TRUE(live->GetBootManagerEntry());

  // Missing pieces give no store.
  std::filesystem::remove(s.tmp / "bootmgr");
  auto plain = s.Root();
  EXPECT_FALSE(zarn::OpenBcdParser(plain.get(), zarn::kBcdBios, true));
  EXPECT_FALSE(zarn::OpenBcdParser(plain.get(), 2, true));
  EXPECT_FALSE(zarn::OpenBcdParser(nullptr, zarn::kBcdBios, true));
  EXPECT_FALSE(zarn::OpenBcdParser(plain.get(), zarn::kBcdUefi, true)) << "no bootmgfw.efi";
  // The UEFI kind looks for bootmgfw.efi beside BCD and does without bootmgr, which is still
  // missing at this point.
  testkit::WriteFile(s.tmp / "Boot" / "bootmgfw.efi", "loader");
  EXPECT_TRUE(zarn::OpenBcdParser(plain.get(), zarn::kBcdUefi, true));
}

}  // namespace
