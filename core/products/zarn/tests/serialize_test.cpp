// The serialized OS list of a backup read over a model held in memory: each
// record's fields, references resolved by disk and partition number, and the
// documents that fail the read, as a table.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/da_api/zarn/zarn_da/da1_model.h"
#include "core/products/zarn/os_enum/os_detect.h"
#include "core/products/zarn/os_enum/os_types.h"
#include "core/products/zarn/os_enum/serialize.h"
#include "testing/fake_os_model.h"
#include "testing/scripted_archive_reader.h"
#include "testing/trace_recorder.h"

namespace {

using testkit::FakeComputer;
using testkit::FakeDisk;
using testkit::FakeModel;
using testkit::PartitionIdOf;

// Two disks whose partition ids differ from their numbers, so a test can tell which lookup was
// made: "1-2" must give id 12. Disk 0 has partitions 1 and 3 but no 2, so a lookup by position
// instead of by number would show up on "0-2" and "0-3".
struct Computer {
  std::shared_ptr<FakeModel> model = [] {
    auto m = std::make_shared<FakeModel>();
    FakeDisk d0{.number = 0};
    d0.partitions = {{.id = 1, .start = 2048, .length = 100, .number = 1},
                     {.id = 3, .start = 4096, .length = 100, .number = 3}};
    FakeDisk d1{.number = 1};
    d1.partitions = {{.id = 11, .start = 2048, .length = 100, .number = 1},
                     {.id = 12, .start = 4096, .length = 100, .number = 2}};
    m->computers = {FakeComputer{.id = 1, .disks = {d0, d1}}};
    return m;
  }();
  // Members are initialized in declaration order: the workspace is built from the model, and the
  // reference below from the workspace, so the three must stay in this order.
  std::shared_ptr<zarn::computers_workspace> workspace = testkit::MakeFakeWorkspace(model);
  zarn::ComputerRef ref{workspace->GetLocalComputer(), nullptr};
};

// An "os" element with every required child; `extra` goes inside it,
// `drop` names a required child left out.
std::string Os(const std::string& extra = {}, const std::string& drop = {}) {
  // Each pair is the name that `drop` is matched against and the element written for it. The two
  // partition references resolve in the Computer above, to ids 1 and 12.
  const std::pair<const char*, const char*> required[] = {
      {"name", "<name>Debian GNU/Linux</name>"},
      {"boot_partition", "<boot_partition value=\"0-1\"/>"},
      {"system_partition", "<system_partition value=\"1-2\"/>"},
      {"os_type", "<os_type value=\"LinuxUefi\"/>"},
      {"is_server_os", "<is_server_os value=\"1\"/>"},
      {"system_platform", "<system_platform value=\"64\"/>"},
      {"can_boot_from_bios", "<can_boot_from_bios value=\"0\"/>"},
      {"can_boot_from_uefi", "<can_boot_from_uefi is_init=\"1\" value=\"1\"/>"}};
  // `extra` goes ahead of the required elements, and the reader takes the first element of a name.
  // A caller can therefore override a default by passing the same element in `extra`, without
  // dropping the required one.
  std::string os = "<os>" + extra;
  for (const auto& [name, element] : required)
    if (drop != name) os += element;
  return os + "</os>";
}

std::string Doc(const std::string& oses) { return "<?xml version=\"1.0\"?><backup><oses>" + oses + "</oses></backup>"; }

// Keeps the order and length of the list, so a comparison also checks that the entries come in
// document order.
std::vector<std::uint64_t> Ids(const std::vector<std::shared_ptr<zarn::partition_info>>& list) {
  std::vector<std::uint64_t> ids;
  for (const auto& p : list) ids.push_back(PartitionIdOf(p));
  return ids;
}

TEST(SerializedOses, ReadsEveryFieldOfARecord) {
  Computer c;
  const std::string extra =
      "<boot_config_path value=\"/boot/grub/grub.cfg\"/><system_root value=\"/\"/>"
      "<linux_swap_partitions><partition value=\"0-3\"/><partition value=\"7-1\"/>"
      "<partition value=\"1-1\"/></linux_swap_partitions>"
      "<mounted_partitions>"
      "<mounted_partition><partition value=\"1-2\"/><mounted_partition value=\"C:\"/></mounted_partition>"
      "<mounted_partition><partition value=\"9-9\"/></mounted_partition>"
      "<mounted_partition/>"
      "<mounted_partition><partition value=\"0-3\"/><mounted_partition value=\"E:\"/></mounted_partition>"
      "</mounted_partitions>";
  std::string first = Os(extra);
  // The closing "</os>" has 5 characters, so this lands just before it and after the record's own
  // name. The first name must win.
  first.insert(first.size() - 5, "<name>second name is ignored</name>");
  std::vector<zarn::OsSerializedInfo> oses;
  // The "other" element between the two records is skipped: it neither fails the read nor adds a
  // record, so the list has two.
  ASSERT_TRUE(zarn::DeserializeOses(oses, c.ref, Doc(first + "<other/>" + Os())).IsOk());
  ASSERT_EQ(oses.size(), 2u);
  const zarn::OsSerializedInfo& os = oses[0];
  EXPECT_EQ(os.name, u"Debian GNU/Linux");
  EXPECT_EQ(PartitionIdOf(os.bootPartition), 1u);
  EXPECT_EQ(PartitionIdOf(os.systemPartition), 12u);
  EXPECT_EQ(Ids(os.linuxSwapPartitions), (std::vector<std::uint64_t>{3, 11}));  // 7-1 names nothing: dropped
  EXPECT_EQ(os.bootConfigPath, u"/boot/grub/grub.cfg");
  EXPECT_EQ(os.systemRoot, u"/");
  EXPECT_EQ(os.osType, 55);
  // Four entries are written and two survive: "9-9" names no partition and the empty entry has no
  // reference at all. Both are dropped without failing the record, and the order of the others is
  // kept.
  ASSERT_EQ(os.mountedPartitions.size(), 2u);
  EXPECT_EQ(PartitionIdOf(os.mountedPartitions[0]->GetPartition()), 12u);
  EXPECT_EQ(os.mountedPartitions[0]->GetMountPoint(), u"C:");
  EXPECT_EQ(PartitionIdOf(os.mountedPartitions[1]->GetPartition()), 3u);
  EXPECT_EQ(os.mountedPartitions[1]->GetMountPoint(), u"E:");
  EXPECT_TRUE(os.isServerOs);
  EXPECT_EQ(os.systemPlatform, 64u);
  EXPECT_FALSE(os.canBootFromBios);
  EXPECT_TRUE(os.canBootFromUefiSet);
  EXPECT_TRUE(os.canBootFromUefi);
  // The document says nothing about a disk, so the read leaves this field null.
  EXPECT_EQ(os.disk, nullptr);
  // The second record has none of the optional parts.
  EXPECT_TRUE(oses[1].linuxSwapPartitions.empty());
  EXPECT_TRUE(oses[1].mountedPartitions.empty());
  EXPECT_EQ(oses[1].bootConfigPath, u"");
}

TEST(SerializedOses, DocumentsAndTheirOutcomes) {
  // kMissing means that no list was found: the text does not parse, or it has no "oses" under the
  // top element. kCorrupted means that the list was found but a record in it could not be read.
  constexpr Common::MessageId kCorrupted = 0x39002A, kMissing = 0x39002B, kOk = 0;
  struct Case {
    const char* what;
    std::string text;
    Common::MessageId code;
    // The length of the list after the call, on failure too. The read stops at the first bad
    // record and keeps those before it, so two good records followed by a bad one leave 2.
    std::size_t records;
  };
  // The last two rows fix an order of checks. With "0-1" the reference resolves, so the absent
  // mount point fails the record; with "0-" the entry is dropped before its mount point is asked
  // for, and the record is kept.
  const Case cases[] = {
      {"no os element", Doc(""), kOk, 0},
      {"not XML", "oses", kMissing, 0},
      {"empty text", "", kMissing, 0},
      {"unclosed", "<backup><oses>", kMissing, 0},
      {"oses at the top", "<oses>" + Os() + "</oses>", kMissing, 0},
      {"no oses", "<backup><os/></backup>", kMissing, 0},
      {"case of names matters", "<backup><OSES>" + Os() + "</OSES></backup>", kMissing, 0},
      {"missing name", Doc(Os() + Os("", "name")), kCorrupted, 1},
      {"missing boot_partition", Doc(Os() + Os("", "boot_partition")), kCorrupted, 1},
      {"missing system_partition", Doc(Os("", "system_partition")), kCorrupted, 0},
      {"missing os_type", Doc(Os("", "os_type")), kCorrupted, 0},
      {"missing is_server_os", Doc(Os("", "is_server_os")), kCorrupted, 0},
      {"missing system_platform", Doc(Os("", "system_platform")), kCorrupted, 0},
      {"missing can_boot_from_bios", Doc(Os("", "can_boot_from_bios")), kCorrupted, 0},
      {"missing can_boot_from_uefi", Doc(Os() + Os() + Os("", "can_boot_from_uefi")), kCorrupted, 2},
      {"swap entry of another name",
       Doc(Os("<linux_swap_partitions><partition value=\"0-1\"/><swap value=\"0-3\"/></linux_swap_partitions>")),
       kCorrupted, 0},
      {"mounted entry of another name", Doc(Os("<mounted_partitions><partition value=\"0-1\"/></mounted_partitions>")),
       kCorrupted, 0},
      {"mount point missing",
       Doc(Os("<mounted_partitions><mounted_partition><partition value=\"0-1\"/></mounted_partition>"
              "</mounted_partitions>")),
       kCorrupted, 0},
      {"unresolved reference needs no mount point",
       Doc(Os("<mounted_partitions><mounted_partition><partition value=\"0-\"/></mounted_partition>"
              "</mounted_partitions>")),
       kOk, 1},
  };
  Computer c;
  for (const Case& k : cases) {
    std::vector<zarn::OsSerializedInfo> oses(3);  // emptied by the read
    // The list starts with three blank records, so a read that appended without clearing would
    // give a wrong count in each row, including those that fail before any record is read.
    Common::Error error = zarn::DeserializeOses(oses, c.ref, k.text);
    EXPECT_EQ(error.GetCode(), k.code) << k.what;
    EXPECT_EQ(oses.size(), k.records) << k.what;
  }
}

TEST(SerializedOses, PartitionReferences) {
  struct Case {
    const char* value;
    std::uint64_t id;  // 0: the reference fails with 0x39002A
  };
  // The failing rows are of two kinds: malformed text, such as "01" without a dash or "0-1-1" with
  // one too many, and well-formed text that names nothing here, such as "2-1" and "0-2". Spaces
  // around the dash are accepted. 4294967295 is the largest number that still fits 32 bits, and no
  // disk has it.
  const Case cases[] = {{"0-3", 3},  {"1-2", 12}, {"0-1", 1},   {"0-", 0},   {"-1", 0},  {"01", 0},
                        {"2-1", 0},  {"0-2", 0},  {"x-1", 0},   {"0-1-1", 0}, {"", 0},   {"0 - 3", 3},
                        // Numbers beyond 32 bits name nothing (cut to 32
                        // bits they would name disk 0 or partition 1).
                        {"4294967296-1", 0}, {"0-4294967297", 0}, {"4294967295-1", 0}};
  Computer c;
  for (const Case& k : cases) {
    std::shared_ptr<zarn::partition_info> partition;
    Common::Error error = zarn::StringToPartition(c.ref, k.value, partition);
    // On failure the partition must also stay unset, which shows as id 0; the error code alone
    // would not prove that.
    EXPECT_EQ(PartitionIdOf(partition), k.id) << k.value;
    EXPECT_EQ(error.GetCode(), k.id ? 0u : 0x39002Au) << k.value;
    // The same reference as a required boot partition fails the record; as a
    // swap entry it is dropped.
    std::vector<zarn::OsSerializedInfo> oses;
    const std::string swap = std::string("<linux_swap_partitions><partition value=\"") + k.value +
                             "\"/></linux_swap_partitions>";
    // The record's own boot and system partitions are valid here, so the read succeeds whatever
    // the swap entry says; only the length of the swap list tells the cases apart.
    ASSERT_TRUE(zarn::DeserializeOses(oses, c.ref, Doc(Os(swap))).IsOk()) << k.value;
    EXPECT_EQ(oses[0].linuxSwapPartitions.size(), k.id ? 1u : 0u) << k.value;
    std::string boot = Os("", "boot_partition");
    // Position 4 is just behind "<os>". The default boot_partition was dropped first, so the
    // record holds this one only.
    boot.insert(4, std::string("<boot_partition value=\"") + k.value + "\"/>");
    EXPECT_EQ(zarn::DeserializeOses(oses, c.ref, Doc(boot)).GetCode(), k.id ? 0u : 0x39002Au) << k.value;
  }
}

TEST(SerializedOses, FlagsTypesAndNames) {
  struct Case {
    // Placed ahead of the defaults by Os, so these elements win over the valid ones that follow
    // them.
    const char* elements;
    bool uefiSet, uefi, server;
    std::int32_t type;
    std::u16string name;
  };
  // With is_init "0" the value is ignored, so uefi stays false despite value "1"; "2" counts as
  // set just as "1" does. Elements without attributes are present but read as false, which is no
  // error. An unknown type name becomes OsTypeNone instead of failing the record, and an empty
  // name is allowed. In the last row the entity is decoded and the bytes C3 A9 are read as UTF-8
  // for U+00E9.
  const Case cases[] = {
      {"<can_boot_from_uefi is_init=\"0\" value=\"1\"/>", false, false, true, 55, u"Debian GNU/Linux"},
      {"<can_boot_from_uefi is_init=\"2\" value=\"0\"/>", true, false, true, 55, u"Debian GNU/Linux"},
      {"<can_boot_from_uefi/><is_server_os/>", false, false, false, 55, u"Debian GNU/Linux"},
      {"<os_type value=\"NoSuchSystem\"/>", true, true, true, zarn::OsTypeNone, u"Debian GNU/Linux"},
      {"<os_type value=\"nt10\"/>", true, true, true, 26, u"Debian GNU/Linux"},
      {"<name/>", true, true, true, 55, u""},
      {"<name>Ubuntu &amp; \xC3\xA9t\xC3\xA9</name>", true, true, true, 55, u"Ubuntu & \u00E9t\u00E9"},
  };
  Computer c;
  for (const Case& k : cases) {
    std::vector<zarn::OsSerializedInfo> oses;
    ASSERT_TRUE(zarn::DeserializeOses(oses, c.ref, Doc(Os(k.elements))).IsOk()) << k.elements;
    ASSERT_EQ(oses.size(), 1u);
    EXPECT_EQ(oses[0].canBootFromUefiSet, k.uefiSet) << k.elements;
    EXPECT_EQ(oses[0].canBootFromUefi, k.uefi) << k.elements;
    EXPECT_EQ(oses[0].isServerOs, k.server) << k.elements;
    EXPECT_EQ(oses[0].osType, k.type) << k.elements;
    EXPECT_EQ(oses[0].name, k.name) << k.elements;
  }
}

TEST(SerializedOses, DeepNestingIsRefusedNotRecursedInto) {
  Computer c;
  std::string deep = "<backup><oses>";
  // The elements are never closed, so the text would be refused at any depth. What the depth adds
  // is that the read must return an error at all: a parser that recursed once per level could run
  // out of stack at 200000.
  for (int i = 0; i < 200000; ++i) deep += "<x>";
  std::vector<zarn::OsSerializedInfo> oses;
  EXPECT_EQ(zarn::DeserializeOses(oses, c.ref, deep).GetCode(), 0x39002Bu);
}

TEST(SerializedOses, ByteBufferFileReadsAndSeeks) {
  char bytes[] = "abcdef";
  // The last argument chooses whether the bytes are copied. Without a copy the file reads the
  // caller's array directly, so that array must outlive it.
  zarn::ByteBufferFile inPlace(bytes, 6, false), copied(bytes, 6, true);
  // Changed after both files were built: the copy still reads "a", while the file in place sees
  // the "z".
  bytes[0] = 'z';
  char buffer[8] = {};
  std::uint32_t done = 0;
  // Asking for 8 of 6 bytes is no failure; `done` tells how many arrived, and only that many bytes
  // of the buffer count.
  copied.Read(buffer, 8, done);
  EXPECT_EQ(std::string(buffer, done), "abcdef");
  inPlace.Read(buffer, 2, done);
  EXPECT_EQ(std::string(buffer, done), "zb");
  EXPECT_EQ(inPlace.GetSize(), 6u);
  EXPECT_EQ(inPlace.SeekCurrent(0), 2u);  // GetSize puts the position back
  // The offset is added to the end, 6 - 1 = 5, which leaves just the "f" for the next read.
  EXPECT_EQ(inPlace.SeekEnd(-1), 5u);
  inPlace.Read(buffer, 8, done);
  EXPECT_EQ(std::string(buffer, done), "f");
  // A position beyond the end is accepted and reported as given; the read there then delivers
  // nothing.
  EXPECT_EQ(inPlace.SeekSet(9), 9u);
  inPlace.Read(buffer, 8, done);
  EXPECT_EQ(done, 0u);
  EXPECT_EQ(inPlace.Rewind(), 0u);
}

TEST(SerializedOses, CaseInsensitiveComparisons) {
  // A local type unrelated to the product's own: the comparison has to work with anything that has
  // a `name` member.
  struct Named {
    std::u16string name;
  };
  // U+00C9 and U+00E9 are the two cases of one accented letter, so the folding must reach beyond
  // ASCII.
  EXPECT_TRUE(zarn::WideEqualsIgnoreCase(u"Boot\u00C9", u"bOOT\u00E9"));
  EXPECT_FALSE(zarn::WideEqualsIgnoreCase(u"boot", u"boots"));
  EXPECT_TRUE(zarn::NarrowEqualsIgnoreCase("GRUB.CFG", "grub.cfg"));
  EXPECT_FALSE(zarn::NarrowEqualsIgnoreCase("grub.cfg", "grub.cgf"));
  EXPECT_TRUE(zarn::NameEqualsIgnoreCase(Named{u"EFI"}, u"efi"));
}

// The systems of an archive's point in time come from the list the backup
// stored with it, as stored; a point in time without a list, a list that
// does not read, or no point in time at all leave them to detection (which
// finds nothing on these empty volumes).
TEST(SerializedOses, APointInTimeListsTheSystemsItStored) {
  // The model below holds this reader's address as a plain integer, which keeps nothing alive. The
  // reader is declared first so that it is destroyed last.
  testkit::ScriptedArchiveReader reader({});
  std::string fedora = Os();
  // Both names have 6 letters and the first "Debian" is the one in the name element, so the two
  // records differ in their name only.
  fedora.replace(fedora.find("Debian"), 6, "Fedora");
  reader.serializedOses[7] = Doc(Os() + fedora);
  reader.serializedOses[9] = "no document";
  auto model = std::make_shared<FakeModel>();
  // The stored records refer to "0-1" and "1-2", so the two disks carry just those partitions,
  // with ids 1 and 12, under point in time 7.
  FakeDisk d0{.number = 0, .pit = 7};
  d0.partitions = {{.id = 1, .start = 2048, .length = 100, .number = 1}};
  FakeDisk d1{.number = 1, .pit = 7};
  d1.partitions = {{.id = 12, .start = 4096, .length = 100, .number = 2}};
  model->computers = {FakeComputer{.id = 1,
                                   .local = false,
                                   .archive = true,
                                   .archiveReader = reinterpret_cast<std::uint64_t>(&reader),
                                   .disks = {d0, d1}}};
  auto workspace = testkit::MakeFakeWorkspace(model);
  std::shared_ptr<zarn::computer_info> computer = workspace->GetComputers()->Get();
  const auto pit = [](std::uint64_t number) {
    return std::shared_ptr<zarn::pit_identifier>(zarn::da1_object_creator::Instance().CreatePitIdentifier(1, number));
  };

  std::vector<std::u16string> names;
  for (auto it = zarn::CreateOsIterator(computer, pit(7)); it->IsValid(); it->Next()) {
    std::shared_ptr<zarn::os_info> os = it->Get();
    names.push_back(os->GetName());
    EXPECT_EQ(PartitionIdOf(os->GetBootPartition()), 1u);
    EXPECT_EQ(PartitionIdOf(os->GetSystemPartition()), 12u);
    // An assertion, because the next line dereferences the pointer. Detection is not expected to
    // supply it here: the systems must come from the stored records.
    ASSERT_NE(os->GetSerializedInfo(), nullptr);
    EXPECT_TRUE(os->GetSerializedInfo()->isServerOs);
  }
  // Both systems name the same boot and system partitions, yet both are listed, in stored order:
  // equal partitions do not merge them.
  EXPECT_EQ(names, (std::vector<std::u16string>{u"Debian GNU/Linux", u"Fedora GNU/Linux"}));
  // 8 has no entry in serializedOses, and the text under 9 is no XML, so both end in detection by
  // different ways.
  for (std::uint64_t number : {8u, 9u}) {
    auto detected = zarn::CreateOsIterator(computer, pit(number));
    EXPECT_FALSE(detected->IsValid()) << number;
  }
  EXPECT_FALSE(zarn::CreateOsIterator(computer)->IsValid());
}

}  // namespace
