// Partition helpers and partition sets over an OS-side model held in memory:
// the file-system UUID texts a Linux system would show for each serial form,
// the caches, the mount failure, and the set's lookups by label, UUID,
// device name and identifier.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/products/zarn/os_enum/partition_helper.h"
#include "core/products/zarn/os_enum/partition_set.h"
#include "messages/core_products_zarn_ids.h"
#include "testing/fake_os_model.h"
#include "testing/testkit.h"
#include "testing/thrown_code.h"

namespace partition_helper_test {

namespace fs = std::filesystem;
using testkit::FakeComputer;
using testkit::FakeDisk;
using testkit::FakeModel;
using testkit::FakePartition;

// Takes ints so that values above 0x7F can be listed without a narrowing error, and appends one
// char at a time so that zero bytes stay in the string; a plain literal would end at the first
// 0x00.
std::string Bytes(std::initializer_list<int> values) {
  std::string bytes;
  for (int v : values) bytes += static_cast<char>(v);
  return bytes;
}

TEST(PartitionHelper, FileSystemUuidTexts) {
  // Each byte differs from the others, so a swapped or reversed group shows up in the expected
  // text.
  const std::string sixteen = Bytes({0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xAA, 0xBB, 0xCC,
                                     0xDD, 0xEE, 0xFF});
  struct Case {
    std::string serial;
    std::uint32_t kind;
    std::string uuid;
  };
  // The same bytes give different texts by kind. Kind 10 reverses the eight bytes in upper case,
  // 1F..88 becoming 88..1F. Kinds 15 and 14 read 78 56 34 12 as little-endian 0x12345678 and split
  // it into 1234-5678. The GUID form reverses the first groups of 4, 2 and 2 bytes (00112233
  // becomes 33221100) and keeps the last eight in order, while kind 12 reverses nothing.
  const Case cases[] = {
      {Bytes({0x1F, 0x2E, 0x3D, 0x4C, 0x5B, 0x6A, 0x79, 0x88}), 10, "88796A5B4C3D2E1F"},  // NTFS
      {Bytes({0x78, 0x56, 0x34, 0x12}), 15, "1234-5678"},                               // FAT32
      {Bytes({0x78, 0x56, 0x34, 0x12}), 14, "1234-5678"},                               // FAT16
      {Bytes({0x78, 0x56, 0x34, 0x12}), 16, "78563412"},                                // exFAT: no dash
      {sixteen, 12, "00112233-4455-6677-8899-aabbccddeeff"},                            // ext4: byte form
      {sixteen, 23, "33221100-5544-7766-8899-aabbccddeeff"},                            // APFS: GUID form
      {sixteen, 7, "33221100-5544-7766-8899-aabbccddeeff"},                             // HFS+ with 16 bytes
      {"", 10, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(zarn::FsUuidText(c.serial, c.kind), c.uuid) << c.kind;
  }
}

// The name-based UUID of an HFS+ serial against md5sum of the same bytes.
TEST(PartitionHelper, HfsSerialGivesTheNameBasedUuidOfMd5sum) {
  testkit::TempDir dir;
  const std::string serial = Bytes({0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08});
  // A name-based UUID hashes a 16-byte namespace followed by the name, so these bytes must come
  // first.
  std::string input = Bytes({0xB3, 0xE2, 0x0F, 0x39, 0xF2, 0x92, 0x11, 0xD6, 0x97, 0xA4, 0x00, 0x30, 0x65, 0x43,
                             0xEC, 0xAC});
  // The serial enters the hash reversed, 08 down to 01; hashing it as stored would give another
  // digest.
  input += std::string(serial.rbegin(), serial.rend());
  testkit::WriteFile(dir.path() / "name", input);
  // md5sum prints the file name after the digest, so only the 32 hex digits are kept.
  std::string digest = testkit::RunOk({"md5sum", (dir.path() / "name").string()}).substr(0, 32);
  digest[12] = '3';                                               // version 3
  // Keeps the digit's low two bits and sets the top two to binary 10: 'f' (15 & 3 = 3) becomes
  // 'b', '4' (4 & 3 = 0) becomes '8'.
  digest[16] = "89ab"[std::stoi(digest.substr(16, 1), nullptr, 16) & 3];  // RFC 4122 variant
  const std::string expected = digest.substr(0, 8) + "-" + digest.substr(8, 4) + "-" + digest.substr(12, 4) + "-" +
                               digest.substr(16, 4) + "-" + digest.substr(20);
  EXPECT_EQ(zarn::FsUuidText(serial, 8), expected);
}

// The disk and its partitions are copied into the model, so later changes must go through
// model->computers, not through the caller's FakePartition objects.
std::shared_ptr<FakeModel> OneDisk(std::vector<FakePartition> partitions) {
  auto model = std::make_shared<FakeModel>();
  FakeDisk disk;
  disk.number = 1;
  disk.partitions = std::move(partitions);
  FakeComputer computer;
  computer.id = 1;
  computer.disks = {disk};
  model->computers.push_back(computer);
  return model;
}

// Walks only the first disk of the local computer and reads it without a validity check, so the
// model needs at least one disk.
std::vector<std::shared_ptr<zarn::partition_info>> PartitionsOf(const std::shared_ptr<zarn::computers_workspace>& w) {
  std::vector<std::shared_ptr<zarn::partition_info>> all;
  auto disks = w->GetLocalComputer()->GetDisks();
  for (auto parts = disks->Get()->GetPartitions(); parts->IsValid(); parts->Next()) all.push_back(parts->Get());
  return all;
}

// A label is read once it is not empty; an empty one is asked again. A
// partition without root fails to mount with 0x600000 every time; the
// etc/issue question never throws.
TEST(PartitionHelper, CachesAndMountFailures) {
  testkit::TempDir dir;
  fs::create_directories(dir.path() / "linux" / "etc");
  testkit::WriteFile(dir.path() / "linux" / "etc" / "issue", "Debian\n");
  FakePartition labelled{.id = 1, .number = 1, .kind = 12, .label = u"root"};
  labelled.root = dir.path() / "linux";
  // No root is given, which is what makes mounting this one fail.
  FakePartition unlabelled{.id = 2, .number = 2, .kind = 17};
  std::shared_ptr<FakeModel> model = OneDisk({labelled, unlabelled});
  auto parts = PartitionsOf(testkit::MakeFakeWorkspace(model));

  auto first = zarn::CreatePartitionHelper(parts[0], zarn::ROPartitionMounter::Instance());
  EXPECT_EQ(first->GetLabel(), u"root");
  // The model changes after the first read, so the old label below can only come from the helper's
  // cache; the "late" case further down shows that an uncached label does follow the model.
  model->computers[0].disks[0].partitions[0].label = u"changed";
  EXPECT_EQ(first->GetLabel(), u"root");
  EXPECT_TRUE(first->HasEtcIssue());
  EXPECT_NE(first->GetRootDirectory(), nullptr);
  EXPECT_EQ(first->GetRootDirectory(), first->GetRootDirectory());
  EXPECT_FALSE(first->IsSwap());

  auto second = zarn::CreatePartitionHelper(parts[1], zarn::RWPartitionMounter::Instance());
  EXPECT_EQ(second->GetLabel(), u"");
  model->computers[0].disks[0].partitions[1].label = u"late";
  EXPECT_EQ(second->GetLabel(), u"late");
  EXPECT_TRUE(second->IsSwap());
  EXPECT_FALSE(second->HasEtcIssue());
  // The second attempt shows that a failed mount is not remembered as a null directory returned
  // without a throw.
  for (int attempt = 0; attempt < 2; ++attempt) {
    EXPECT_EQ(testkit::ThrownCode([&] { second->GetRootDirectory(); }), Msg::Id::ZarnVolumeNotMounted);
  }
  EXPECT_NE(second->GetComputer(), nullptr);
}

TEST(PartitionSet, LookupsByLabelUuidNameAndIdentifier) {
  testkit::TempDir dir;
  fs::create_directories(dir.path() / "a" / "etc");
  testkit::WriteFile(dir.path() / "a" / "etc" / "issue", "Debian\n");
  std::vector<FakePartition> parts = {
      {.id = 11, .number = 1, .kind = 12, .label = u"data", .serial = Bytes({1, 2, 3, 4}), .alternativeName = u"vg-root"},
      {.id = 12, .number = 2, .kind = 12, .label = u"data", .alternativeName = u"mapper"},
      {.id = 13, .number = 3, .kind = 17, .label = u"\u00e9t\u00e9"},
  };
  // Must be set before OneDisk copies the partitions. Only partition 11 gets a root, so only it
  // can have an etc/issue file.
  parts[0].root = dir.path() / "a";
  std::shared_ptr<FakeModel> model = OneDisk(parts);
  auto workspace = testkit::MakeFakeWorkspace(model);

  auto set = zarn::CreatePartitionSet(zarn::ROPartitionMounter::Instance());
  EXPECT_TRUE(set->GetEtcIssuePartitions().empty());
  auto disks = workspace->GetLocalComputer()->GetDisks();
  set->AddDisk(disks->Get());
  set->AddDisk(disks->Get());  // the same disk twice: indexed once

  // Reduces a found partition to its number for comparison; lookups expected to miss are compared
  // with nullptr directly.
  auto id = [](const std::shared_ptr<zarn::partition_info>& p) { return testkit::PartitionIdOf(p); };
  EXPECT_EQ(id(set->FindByLabel("data")), 11u);          // the first indexed of two
  // The label is held as three UTF-16 units but looked up as five UTF-8 bytes. The 't' ends the
  // hex escape before it; a hex digit there would be taken into the escape.
  EXPECT_EQ(id(set->FindByLabel("\xc3\xa9t\xc3\xa9")), 13u);  // UTF-8
  EXPECT_EQ(set->FindByLabel("DATA"), nullptr);
  // Four bytes are not enough for the dashed UUID form, so kind 12 gives plain hex in stored
  // order.
  EXPECT_EQ(id(set->FindByUuid("01020304")), 11u);
  // Partition 13 is given no serial either, yet 12, indexed earlier, must be the answer.
  EXPECT_EQ(id(set->FindByUuid("")), 12u);               // an empty UUID is indexed too
  // The leading "mapper/" is dropped, leaving "vg-root", the alternative name of partition 11.
  EXPECT_EQ(id(set->FindByDeviceName("mapper/vg-root")), 11u);
  EXPECT_EQ(id(set->FindByDeviceName("mapper")), 12u);   // too short to be cut
  EXPECT_EQ(id(set->FindByDeviceName("vg-root")), 11u);
  EXPECT_EQ(set->FindByDeviceName("sda1"), nullptr);
  // Stops the test before the index below could run past an empty list. The swap partition is
  // listed once although its disk was added twice, unlike the etc/issue list.
  ASSERT_EQ(set->GetSwapPartitions().size(), 1u);
  EXPECT_EQ(id(set->GetSwapPartitions()[0]), 13u);
  auto all = PartitionsOf(workspace);
  EXPECT_EQ(id(set->FindByIdentifier(all[1]->GetIdentifier())), 12u);
  ASSERT_EQ(set->GetEtcIssuePartitions().size(), 2u);  // the disk was added twice
  EXPECT_EQ(id(set->GetEtcIssuePartitions()[0]), 11u);

  // Adding an indexed partition again on its own must leave the label's answer unchanged.
  set->AddPartition(all[0]);
  EXPECT_EQ(id(set->FindByLabel("data")), 11u);
}

}  // namespace partition_helper_test
