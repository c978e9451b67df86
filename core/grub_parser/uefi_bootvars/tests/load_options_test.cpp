// EFI load options against the records that libefiboot builds: every field
// parses, and the same fields written by our setters give the same bytes.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/codec/le.h"
#include "core/grub_parser/uefi_bootvars/load_options.h"
#include "messages/core_grub_parser.h"

extern "C" {
#include <efiboot.h>
}

namespace {

using Bytes = std::vector<std::uint8_t>;

// libefiboot's pieces of a device path.
Bytes HardDrive(std::uint32_t number, std::uint64_t start, std::uint64_t size, const Bytes& signature,
                std::uint8_t format, std::uint8_t signatureType) {
  Bytes sig = signature;
  // A hard-drive node has a 16-byte signature field for both types, and the library copies the
  // full 16 bytes, so the 4-byte MBR signature gets 12 zero bytes behind it.
  sig.resize(16);
  Bytes node(64);
  const ssize_t n = efidp_make_hd(node.data(), static_cast<ssize_t>(node.size()), number, start, size, sig.data(),
                                  format, signatureType);
  // ASSERT macros need a function that returns void, so a helper that returns bytes can only use
  // EXPECT; the return value n is the node's real length and trims the larger buffer.
  EXPECT_GT(n, 0);
  node.resize(static_cast<std::size_t>(n));
  return node;
}

Bytes File(const std::string& path) {
  Bytes node(1024);
  // The library stores the path as UTF-16 with its NUL behind the 4-byte node header: "\shim.efi"
  // has 9 characters and gives 4 + 2 x 10 = 24 bytes.
  const ssize_t n = efidp_make_file(node.data(), static_cast<ssize_t>(node.size()), const_cast<char*>(path.c_str()));
  EXPECT_GT(n, 0);
  node.resize(static_cast<std::size_t>(n));
  return node;
}

// Makes a node that is neither a hard drive, a file nor an end node, to show what the parser does
// with types it has no getters for. Five data bytes give 4 + 16 + 5 = 25 bytes: header, GUID,
// data.
Bytes Vendor(const Bytes& data) {
  Bytes node(256);
  efi_guid_t guid = {0x12345678, 0x9abc, 0xdef0, 0x1234, {1, 2, 3, 4, 5, 6}};
  Bytes payload = data;
  const ssize_t n = efidp_make_vendor(node.data(), static_cast<ssize_t>(node.size()), EFIDP_HARDWARE_TYPE, EFIDP_HW_VENDOR,
                                      guid, payload.data(), payload.size());
  EXPECT_GT(n, 0);
  node.resize(static_cast<std::size_t>(n));
  return node;
}

// The end node is a bare 4-byte header; the hand-made records below spell the same node as 7F FF
// 04 00.
Bytes End() {
  Bytes node(4);
  const ssize_t n = efidp_make_end_entire(node.data(), 4);
  EXPECT_EQ(n, 4);
  return node;
}

Bytes Record(std::uint32_t attributes, const std::string& description, const Bytes& path, const Bytes& optional) {
  // The C interface takes non-const pointers, so path and optional data are handed over as local
  // copies and the caller's values stay untouched.
  Bytes dp = path;
  Bytes opt = optional;
  Bytes record(4096);
  const ssize_t n = efi_loadopt_create(record.data(), static_cast<ssize_t>(record.size()), attributes,
                                       reinterpret_cast<efidp>(dp.data()), static_cast<ssize_t>(dp.size()),
                                       reinterpret_cast<unsigned char*>(const_cast<char*>(description.c_str())),
                                       opt.empty() ? nullptr : opt.data(), opt.size());
  EXPECT_GT(n, 0);
  record.resize(static_cast<std::size_t>(n));
  return record;
}

// Joins the parts in the order given, with nothing between them; the order of nodes in a device
// path is part of what the tests compare.
Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

// Bit 0 of the attributes marks an entry as active. A LoadOptionsImpl starts out with the same
// value: the setter tests below never set attributes and still get identical bytes.
constexpr std::uint32_t kActive = 1;

// The first three GUID fields are stored little-endian, so 28 73 2a c1 reads as C12A7328 in the
// text form that the tests expect; the last eight bytes keep their order.
const Bytes kPartGuid = {0x28, 0x73, 0x2a, 0xc1, 0x1f, 0xf8, 0xd2, 0x11, 0xba, 0x4b, 0x00, 0xa0, 0xc9, 0x3e, 0xc9, 0x3b};

// Parses `record`; the cursor's rest is the optional data.
Common::Error Parse(const Bytes& record, Uefi::LoadOptionsImpl& options, Bytes* rest = nullptr) {
  // Fill moves this cursor forward through the header, description and path list. It points into
  // `record` and owns nothing, so the rest is copied out before returning.
  Uefi::DataCursor cursor{record.data(), static_cast<std::int64_t>(record.size())};
  Common::Error error = options.Fill(cursor);
  // On a parse error `rest` keeps its old content, so callers check the error before they look at
  // it.
  if (rest && error.IsOk()) rest->assign(cursor.data, cursor.data + cursor.remaining);
  return error;
}

// Serialize writes the attributes, list length, description and path list but not the optional
// data, which LoadOptionsImpl leaves to its caller. A comparison with a whole record therefore has
// to append that data here.
Bytes Written(Uefi::LoadOptionsImpl& options, const Bytes& optional = {}) {
  Bytes out;
  options.Serialize(out);
  out.insert(out.end(), optional.begin(), optional.end());
  return out;
}

// One library-built record with the values expected from it. Description, partition start and
// partition size are no fields here: the test body expects "Rescue loader", 2048 and 204800, so a
// new case has to use those values too.
struct LibRecordCase {
  const char* name;
  Bytes record;
  bool gpt;           // GPT hard-drive node (else MBR, when `number` != 0)
  std::uint32_t number;  // 0: no hard-drive node
  std::string path;   // empty: no file node
  Bytes optional;
  bool madeBySetters;  // only hard drive, file and end, in that order
};

class LibefibootRecords : public ::testing::TestWithParam<LibRecordCase> {};

// Checks both directions on one record: first bytes to fields and back to bytes, then, where the
// setters can build the same list, fields to bytes from an empty object.
TEST_P(LibefibootRecords, ParseFieldByFieldAndWriteTheSameBytes) {
  const LibRecordCase& c = GetParam();
  Uefi::LoadOptionsImpl options;
  Bytes rest;
  ASSERT_TRUE(Parse(c.record, options, &rest).IsOk());
  EXPECT_EQ(rest, c.optional);
  EXPECT_EQ(options.Attributes(), 1u);
  std::u16string text;
  // The description was given to the library as 8-bit text and is stored as UTF-16, so it comes
  // back as a u16string without its NUL.
  ASSERT_TRUE(options.GetDescription(text).IsOk());
  EXPECT_EQ(text, u"Rescue loader");

  Common::Error error = options.GetPath(text);
  if (c.path.empty()) {
    EXPECT_EQ(error.GetCode(), Msg::Id::UefiIncorrectBootPath);
  } else {
    ASSERT_TRUE(error.IsOk());
    // Each char is widened to one UTF-16 unit, which is right for ASCII paths like those in
    // LibCases but would not decode UTF-8.
    EXPECT_EQ(text, std::u16string(c.path.begin(), c.path.end()));
  }
  std::uint32_t type = 0, number = 0, signature = 0;
  std::uint64_t start = 0, size = 0;
  // Without a hard-drive node the getters have nothing to read and report an incorrect boot path
  // instead of returning zeros.
  if (c.number == 0) {
    EXPECT_EQ(options.GetDiskType(type).GetCode(), Msg::Id::UefiIncorrectBootPath);
  } else {
    ASSERT_TRUE(options.GetDiskType(type).IsOk());
    ASSERT_TRUE(options.GetPartitionNumber(number).IsOk());
    ASSERT_TRUE(options.GetPartitionStart(start).IsOk());
    ASSERT_TRUE(options.GetPartitionSize(size).IsOk());
    EXPECT_EQ(number, c.number);
    EXPECT_EQ(start, 2048u);
    EXPECT_EQ(size, 204800u);
    Common::Guid guid;
    if (c.gpt) {
      EXPECT_EQ(type, Uefi::kDiskTypeGpt);
      ASSERT_TRUE(options.GetPartitionGUID(guid).IsOk());
      EXPECT_EQ(Common::GuidToString(guid), "C12A7328-F81F-11D2-BA4B-00A0C93EC93B");
      // The node exists but holds the other kind of signature, so the code differs from the one
      // for a missing node. The MBR branch checks the same for the GUID getter.
      EXPECT_EQ(options.GetNtSignature(signature).GetCode(), Msg::Id::UefiIncorrectSignature);
    } else {
      EXPECT_EQ(type, Uefi::kDiskTypeMbr);
      ASSERT_TRUE(options.GetNtSignature(signature).IsOk());
      EXPECT_EQ(signature, 0x11d2f81fu);
      EXPECT_EQ(options.GetPartitionGUID(guid).GetCode(), Msg::Id::UefiIncorrectSignature);
    }
  }
  // Writing what was parsed must give the input back exactly, including the list length and nodes
  // that have no getters, such as the vendor node in OpaqueNodeKept.
  EXPECT_EQ(Written(options, rest), c.record);
  EXPECT_TRUE(options.Verify().IsOk());

  if (c.madeBySetters) {
    Uefi::LoadOptionsImpl made;
    ASSERT_TRUE(made.SetDescription(u"Rescue loader").IsOk());
    // The order of calls matters. The signature comes first because the first hard-drive setter
    // fixes the disk type, and the hard-drive fields come before the path because nodes stand in
    // the order in which they were first set.
    if (c.number != 0) {
      if (c.gpt) {
        ASSERT_TRUE(made.SetPartitionGUID(Common::Guid::FromBytes(kPartGuid.data())).IsOk());
      } else {
        ASSERT_TRUE(made.SetNtSignature(0x11d2f81f).IsOk());
      }
      ASSERT_TRUE(made.SetPartitionNumber(c.number).IsOk());
      ASSERT_TRUE(made.SetPartitionStart(2048).IsOk());
      ASSERT_TRUE(made.SetPartitionSize(204800).IsOk());
    }
    if (!c.path.empty()) ASSERT_TRUE(made.SetPath(std::u16string(c.path.begin(), c.path.end())).IsOk());
    EXPECT_EQ(Written(made, c.optional), c.record);
  }
}

std::vector<LibRecordCase> LibCases() {
  // The four bytes are the little-endian form of 0x11d2f81f, the value that the test reads back
  // and passes to SetNtSignature.
  const Bytes mbrSignature = {0x1f, 0xf8, 0xd2, 0x11};
  // The last case puts a vendor node in front, so the hard-drive and file nodes must be found by
  // type and not by position. It is not rebuilt by setters, since they make no vendor node.
  return {
      {"GptFileOptionalData",
       Record(kActive, "Rescue loader",
              Concat({HardDrive(1, 2048, 204800, kPartGuid, EFIDP_HD_FORMAT_GPT, EFIDP_HD_SIGNATURE_GUID),
                      File("\\EFI\\BOOT\\BOOTX64.EFI"), End()}),
              {'W', 'A', 'K', 'G', 0, 1, 2}),
       true, 1, "\\EFI\\BOOT\\BOOTX64.EFI", {'W', 'A', 'K', 'G', 0, 1, 2}, true},
      {"MbrFile",
       Record(kActive, "Rescue loader",
              Concat({HardDrive(3, 2048, 204800, mbrSignature, EFIDP_HD_FORMAT_PCAT, EFIDP_HD_SIGNATURE_MBR),
                      File("\\EFI\\Microsoft\\Boot\\bootmgfw.efi"), End()}),
              {}),
       false, 3, "\\EFI\\Microsoft\\Boot\\bootmgfw.efi", {}, true},
      {"FileOnly", Record(kActive, "Rescue loader", Concat({File("\\shim.efi"), End()}), {0xFF}), false, 0,
       "\\shim.efi", {0xFF}, true},
      {"OpaqueNodeKept",
       Record(kActive, "Rescue loader",
              Concat({Vendor({9, 8, 7, 6, 5}),
                      HardDrive(2, 2048, 204800, kPartGuid, EFIDP_HD_FORMAT_GPT, EFIDP_HD_SIGNATURE_GUID),
                      File("\\EFI\\X.EFI"), End()}),
              {}),
       true, 2, "\\EFI\\X.EFI", {}, false},
  };
}

// The case name becomes part of the test name, so it must be unique in the list and made of
// letters, digits or underscores, or GoogleTest refuses it.
INSTANTIATE_TEST_SUITE_P(LoadOptions, LibefibootRecords, ::testing::ValuesIn(LibCases()),
                         [](const auto& param) { return std::string(param.param.name); });

// The opposite direction to the cases above: the record comes from our setters and libefiboot does
// the reading, so a mistake made alike in our parser and our writer would still show.
TEST(LoadOptions, OurRecordsReadBackThroughLibefiboot) {
  Uefi::LoadOptionsImpl made;
  ASSERT_TRUE(made.SetDescription(u"Corvane PX").IsOk());
  ASSERT_TRUE(made.SetPartitionGUID(Common::Guid::FromBytes(kPartGuid.data())).IsOk());
  ASSERT_TRUE(made.SetPartitionNumber(2).IsOk());
  // 0x800 is 2048 and 0x32000 is 204800, the numbers used above, written here in hex because the
  // formatted path below prints them so.
  ASSERT_TRUE(made.SetPartitionStart(0x800).IsOk());
  ASSERT_TRUE(made.SetPartitionSize(0x32000).IsOk());
  ASSERT_TRUE(made.SetPath(u"\\EFI\\BOOT\\BOOTX64.EFI").IsOk());
  // The record must be a named, non-const buffer: the library reads it in place, and the path and
  // optional data pointers it returns point into it.
  Bytes record = Written(made, {1, 2, 3});
  auto* option = reinterpret_cast<efi_load_option*>(record.data());
  const auto limit = static_cast<ssize_t>(record.size());
  EXPECT_STREQ(reinterpret_cast<const char*>(efi_loadopt_desc(option, limit)), "Corvane PX");
  // The list takes 42 bytes for the hard-drive node, 4 + 2 x 22 = 48 for the file node with its
  // NUL and 4 for the end node, 94 in all.
  const std::uint16_t pathLength = efi_loadopt_pathlen(option, limit);
  char text[512] = {};
  ASSERT_GT(efidp_format_device_path(text, sizeof text, efi_loadopt_path(option, limit), pathLength), 0);
  // The library prints the GUID in lower case, and the end node adds no text of its own.
  EXPECT_STREQ(text, "HD(2,GPT,c12a7328-f81f-11d2-ba4b-00a0c93ec93b,0x800,0x32000)/File(\\EFI\\BOOT\\BOOTX64.EFI)");
  unsigned char* data = nullptr;
  std::size_t dataSize = 0;
  // On success `data` points inside `record`, behind the path list, so there is nothing to free.
  ASSERT_EQ(efi_loadopt_optional_data(option, record.size(), &data, &dataSize), 0);
  EXPECT_EQ(Bytes(data, data + dataSize), (Bytes{1, 2, 3}));
}

// Hand-made records for the edges of the format.
Bytes Head(std::uint16_t pathLength) { return {1, 0, 0, 0, static_cast<std::uint8_t>(pathLength), static_cast<std::uint8_t>(pathLength >> 8)}; }
// "A" and its NUL in UTF-16. Behind the six bytes of Head it ends at offset 10, where the path
// list starts; the offsets in the tests below count on this.
const Bytes kDescriptionA = {'A', 0, 0, 0};
// The declared length is passed apart from the body so that the two can disagree: FileNode(10, {0,
// 0}) declares 10 bytes but holds 6.
Bytes FileNode(std::uint16_t length, const Bytes& body) {
  Bytes node = {4, 4, static_cast<std::uint8_t>(length), static_cast<std::uint8_t>(length >> 8)};
  node.insert(node.end(), body.begin(), body.end());
  return node;
}

struct EdgeCase {
  const char* name;
  Bytes record;
  Common::MessageId error;  // 0: parses
};

class LoadOptionEdges : public ::testing::TestWithParam<EdgeCase> {};

TEST_P(LoadOptionEdges, ParseOrRefuse) {
  const EdgeCase& c = GetParam();
  Uefi::LoadOptionsImpl options;
  // A successful parse has the code 0, so one comparison covers both accepted and refused records.
  EXPECT_EQ(Parse(c.record, options).GetCode(), c.error);
}

// A file node needs at least 6 bytes, header and NUL, so 5 is refused and 6 is an empty path,
// accepted here even without an end node. A hard-drive node has 42 bytes, so 41 is one short. A
// node length of 0 could not move the parser forward. In ListTwoBytesShort the file node uses 6 of
// the declared 8 bytes, and the 2 left cannot hold a node header, which gives a code of its own.
INSTANTIATE_TEST_SUITE_P(
    LoadOptions, LoadOptionEdges,
    ::testing::Values(
        // Six bytes leave no room for the description's NUL.
        EdgeCase{"SixBytes", Concat({Head(0)}), Msg::Id::UefiBadLoadOption},
        EdgeCase{"DescriptionWithoutNul", Concat({Head(0), {'A', 0, 'B', 0}}), Msg::Id::UefiBadLoadOption},
        EdgeCase{"FileNodeOfFive", Concat({Head(5), kDescriptionA, FileNode(5, {0})}), Msg::Id::UefiBadLoadOption},
        EdgeCase{"FileNodeOfSixEmptyPath", Concat({Head(6), kDescriptionA, FileNode(6, {0, 0})}), 0},
        EdgeCase{"FileNodeWithoutNul", Concat({Head(8), kDescriptionA, FileNode(8, {'a', 0, 'b', 0})}),
                 Msg::Id::UefiBadLoadOption},
        EdgeCase{"NodePastTheRecord", Concat({Head(10), kDescriptionA, FileNode(10, {0, 0})}),
                 Msg::Id::UefiBadLoadOption},
        EdgeCase{"NodeLengthZero", Concat({Head(4), kDescriptionA, {1, 1, 0, 0}}), Msg::Id::UefiBadLoadOption},
        EdgeCase{"HardDriveOf41",
                 Concat({Head(41), kDescriptionA, {4, 1, 41, 0}, Bytes(37, 0)}), Msg::Id::UefiBadLoadOption},
        // The declared list is 2 bytes shorter than its nodes.
        EdgeCase{"ListTwoBytesShort", Concat({Head(8), kDescriptionA, FileNode(6, {0, 0}), {0x7F, 0xFF, 4, 0}}),
                 Msg::Id::UefiIncorrectBootPath}),
    [](const auto& param) { return std::string(param.param.name); });

TEST(LoadOptions, EmptyListLeavesTheCursorAtTheOptionalData) {
  Uefi::LoadOptionsImpl options;
  Bytes rest;
  // Six bytes of Head and a lone NUL as the description end at offset 8; with a list length of 0
  // the optional data starts right there. Parsing accepts the empty description, while Verify
  // refuses it.
  ASSERT_TRUE(Parse(Concat({Head(0), {0, 0}, {0xAA, 0xBB}}), options, &rest).IsOk());
  EXPECT_TRUE(options.IsPathListEmpty());
  EXPECT_EQ(rest, (Bytes{0xAA, 0xBB}));
}

TEST(LoadOptions, LongFileNodeIsWrittenWithItsPaddingUntilThePathChanges) {
  // Length 40, a 4-character path: header, path, NUL, then 26 zero bytes.
  const Bytes node = FileNode(40, Concat({{'\\', 0, 'a', 0, '.', 0, 'b', 0, 0, 0}, Bytes(26, 0xEE)}));
  // The list length is 44, the 40 bytes of the file node and the 4 of the end node. The padding
  // holds 0xEE so that zeros in the output can be told from bytes copied from the input.
  const Bytes record = Concat({Head(44), kDescriptionA, node, {0x7F, 0xFF, 4, 0}});
  Uefi::LoadOptionsImpl options;
  ASSERT_TRUE(Parse(record, options).IsOk());
  Bytes expected = record;
  // The node starts at offset 10, and its header, path and NUL take 4 + 8 + 2 = 14 bytes. The 26
  // bytes from there to the declared length of 40 are written as zeros, so the length stays but
  // the padding's content does not.
  std::fill(expected.begin() + 10 + 14, expected.begin() + 10 + 40, 0);
  EXPECT_EQ(Written(options), expected);
  // A new path resets the node to the length it needs; keeping the old one would leave the padding
  // in the list.
  ASSERT_TRUE(options.SetPath(u"\\x").IsOk());
  const Bytes after = Written(options);
  EXPECT_EQ(Codec::LoadLe16(after.data() + 4), 10 + 4);  // list: file node of 6 + 2 x 2, end node
  // Offset 12 is the length field of the first node: the list starts at 10, and type and subtype
  // take one byte each.
  EXPECT_EQ(Codec::LoadLe16(after.data() + 12), 10);
}

TEST(LoadOptions, BytesAfterTheEndNodeAreKept) {
  // Read as a node, this would reach past the list and make the parse fail, as in
  // NodePastTheRecord. The parser must therefore stop at the end node and take what follows as
  // plain bytes.
  const Bytes garbage = {1, 1, 0x40, 0, 9, 9, 9, 9};  // declares 64 bytes: no node
  const Bytes path = Concat({HardDrive(1, 2048, 204800, kPartGuid, EFIDP_HD_FORMAT_GPT, EFIDP_HD_SIGNATURE_GUID),
                             File("\\a.efi"), End(), garbage});
  // The list length counts the garbage too: 42 + 18 + 4 + 8 = 72. If it did not, these bytes would
  // be taken for the start of the optional data.
  const Bytes record = Concat({Head(static_cast<std::uint16_t>(path.size())), kDescriptionA, path, {0x55}});
  Uefi::LoadOptionsImpl options;
  Bytes rest;
  ASSERT_TRUE(Parse(record, options, &rest).IsOk());
  EXPECT_EQ(options.TrailingPathBytes(), garbage);
  EXPECT_EQ(rest, (Bytes{0x55}));
  // The trailing bytes are written back behind the end node and counted in the list length, which
  // keeps the optional data at its old offset.
  EXPECT_EQ(Written(options, rest), record);
}

TEST(LoadOptions, TheFirstSetterDecidesTheSignatureType) {
  Uefi::LoadOptionsImpl options;
  // On an empty object this setter creates a hard-drive node, of type GPT since no signature has
  // named another, and an end node behind it.
  ASSERT_TRUE(options.SetPartitionNumber(1).IsOk());
  ASSERT_EQ(options.Nodes().size(), 2u);
  EXPECT_EQ(options.Nodes()[1]->Type(), Uefi::kEndDevicePath);
  // The setter reports success, yet the disk type stays GPT and the signature cannot be read back.
  // Callers that want an MBR node have to set the signature before the partition number, start or
  // size.
  ASSERT_TRUE(options.SetNtSignature(0x12345678).IsOk());
  std::uint32_t value = 0;
  EXPECT_EQ(options.GetNtSignature(value).GetCode(), Msg::Id::UefiIncorrectSignature);
  ASSERT_TRUE(options.GetDiskType(value).IsOk());
  EXPECT_EQ(value, Uefi::kDiskTypeGpt);

  // A path set first stands in front of the hard-drive node set later.
  Uefi::LoadOptionsImpl pathFirst;
  ASSERT_TRUE(pathFirst.SetPath(u"\\a").IsOk());
  ASSERT_TRUE(pathFirst.SetNtSignature(1).IsOk());
  // The third node is the end node, which stays last whatever is added.
  ASSERT_EQ(pathFirst.Nodes().size(), 3u);
  EXPECT_EQ(pathFirst.Nodes()[0]->SubType(), Uefi::kFilePathSubType);
  EXPECT_EQ(pathFirst.Nodes()[1]->SubType(), Uefi::kHardDriveSubType);
}

TEST(LoadOptions, CopiesDoNotShareNodes) {
  Uefi::LoadOptionsImpl original;
  ASSERT_TRUE(original.SetPath(u"\\one").IsOk());
  ASSERT_TRUE(original.SetPartitionNumber(1).IsOk());
  // The copy needs nodes of its own. The setters change an existing node, so with shared nodes the
  // calls on the copy would also change the path and number of the original.
  Uefi::LoadOptionsImpl copy(original);
  ASSERT_TRUE(copy.SetPath(u"\\two").IsOk());
  ASSERT_TRUE(copy.SetPartitionNumber(2).IsOk());
  std::u16string path;
  std::uint32_t number = 0;
  ASSERT_TRUE(original.GetPath(path).IsOk());
  ASSERT_TRUE(original.GetPartitionNumber(number).IsOk());
  EXPECT_EQ(path, u"\\one");
  EXPECT_EQ(number, 1u);
}

TEST(LoadOptions, VerifyChecksWhatAWriteNeeds) {
  // Builds options that differ from a valid set in one respect at a time. The signature is set
  // before the partition number, as otherwise the node would become GPT; an empty path leaves the
  // file node out.
  const auto make = [](const std::u16string& description, bool gpt, bool zeroSignature, const std::u16string& path) {
    auto options = std::make_shared<Uefi::LoadOptionsImpl>();
    (void)options->SetDescription(description);
    if (gpt) {
      (void)options->SetPartitionGUID(zeroSignature ? Common::Guid{} : Common::Guid::FromBytes(kPartGuid.data()));
    } else {
      (void)options->SetNtSignature(zeroSignature ? 0 : 0x1234);
    }
    (void)options->SetPartitionNumber(1);
    if (!path.empty()) (void)options->SetPath(path);
    return options;
  };
  EXPECT_TRUE(make(u"A", true, false, u"\\a")->Verify().IsOk());
  EXPECT_TRUE(make(u"A", false, true, u"\\a")->Verify().IsOk()) << "an MBR signature of 0 is a signature";
  EXPECT_EQ(make(u"A", true, true, u"\\a")->Verify().GetCode(), Msg::Id::UefiBadLoadOption) << "a zero GUID";
  // An empty description can be set without an error and is refused only here, so Verify has to
  // run before a record is written.
  EXPECT_EQ(make(u"", true, false, u"\\a")->Verify().GetCode(), Msg::Id::UefiBadLoadOption);
  EXPECT_TRUE(make(u"A", true, false, u"")->Verify().IsOk()) << "no file node: nothing more to check";
  Uefi::LoadOptionsImpl fileOnly;
  (void)fileOnly.SetDescription(u"A");
  (void)fileOnly.SetPath(u"\\a");
  EXPECT_TRUE(fileOnly.Verify().IsOk());
  // A path whose node length does not fit 16 bits would be written corrupt.
  (void)fileOnly.SetPath(std::u16string(40000, u'a'));
  // The node would need 4 + 2 x 40001 = 80006 bytes, more than the 65535 that its length field can
  // hold.
  EXPECT_EQ(fileOnly.Verify().GetCode(), Msg::Id::UefiBadLoadOption);
}

TEST(LoadOptions, MatchByPathAndPartition) {
  // `disk` picks the hard-drive node: 2 an MBR signature, 8 a GUID, 0 no node, in which case
  // `number` is not used.
  const auto options = [](const std::u16string& path, int disk, std::uint32_t number) {
    auto o = std::make_shared<Uefi::LoadOptionsImpl>();
    if (disk == 2) (void)o->SetNtSignature(0xABCD);
    if (disk == 8) (void)o->SetPartitionGUID(Common::Guid::FromBytes(kPartGuid.data()));
    if (disk != 0) (void)o->SetPartitionNumber(number);
    if (!path.empty()) (void)o->SetPath(path);
    return std::shared_ptr<Uefi::LoadOptions>(o);
  };
  // The two sides are not interchangeable: a part that the template lacks is not compared,
  // whatever the candidate has there. A template with neither path nor partition matches nothing
  // rather than everything.
  struct Case {
    std::shared_ptr<Uefi::LoadOptions> candidate, templateOptions;
    bool match;
  };
  const Case cases[] = {
      {options(u"\\EFI\\A.EFI", 2, 1), options(u"", 2, 1), true},           // partition only, any path
      {options(u"\\EFI\\B.EFI", 2, 1), options(u"", 2, 1), true},
      {options(u"\\EFI\\A.EFI", 2, 2), options(u"", 2, 1), false},          // another partition number
      {options(u"\\efi\\a.efi", 8, 1), options(u"\\EFI\\A.EFI", 0, 0), true},  // path only, case ignored
      {options(u"\\EFI\\A.EFI", 8, 1), options(u"\\EFI\\B.EFI", 0, 0), false},
      {options(u"\\EFI\\A.EFI", 8, 5), options(u"\\EFI\\A.EFI", 8, 1), true},  // GPT: the GUID, not the number
      {options(u"\\EFI\\A.EFI", 2, 1), options(u"\\EFI\\A.EFI", 8, 1), false},
      {options(u"\\EFI\\A.EFI", 2, 1), options(u"", 0, 0), false},          // a template with neither
  };
  // The row index is printed on failure, since the rows have no names.
  for (std::size_t i = 0; i < std::size(cases); ++i)
    EXPECT_EQ(Uefi::MatchLoadOptions(cases[i].candidate, cases[i].templateOptions), cases[i].match) << i;
}

TEST(LoadOptions, TextShowsEveryValueOrUnknown) {
  Uefi::LoadOptionsImpl gpt;
  (void)gpt.SetDescription(u"Rescue");
  (void)gpt.SetPartitionGUID(Common::Guid::FromBytes(kPartGuid.data()));
  (void)gpt.SetPartitionNumber(65537);
  (void)gpt.SetPartitionStart(2048);
  (void)gpt.SetPartitionSize(204800);
  (void)gpt.SetPath(u"\\EFI\\X.EFI");
  // ToString appends to the string, so several entries can be collected in one text; the earlier
  // content must still stand in front.
  std::u16string text = u"before\r\n";
  ASSERT_TRUE(gpt.ToString(text).IsOk());
  // The partition number was set to 65537, which is 0x10001, and shows as 1, its low 16 bits.
  // Start and size are printed in decimal.
  EXPECT_EQ(text,
            u"before\r\nDescription: Rescue\r\nPath: \\EFI\\X.EFI\r\n"
            u"GUID: C12A7328-F81F-11D2-BA4B-00A0C93EC93B\r\nPartition number: 1\r\nBegin: 2048\r\n"
            u"Partition Size: 204800\r\n\r\n----------------\r\n\r\n");

  Uefi::LoadOptionsImpl pathOnly;
  (void)pathOnly.SetDescription(u"Shell");
  (void)pathOnly.SetPath(u"\\shell.efi");
  text.clear();
  ASSERT_TRUE(pathOnly.ToString(text).IsOk());
  // A missing hard-drive node is no error here, unlike in the getters: the four partition lines
  // stay and read Unknown, so each entry has the same layout.
  EXPECT_EQ(text,
            u"Description: Shell\r\nPath: \\shell.efi\r\nGUID: Unknown\r\nPartition number: Unknown\r\n"
            u"Begin: Unknown\r\nPartition Size: Unknown\r\n\r\n----------------\r\n\r\n");
}

TEST(LoadOptions, HardDriveNodeFromTemplate) {
  auto templateOptions = std::make_shared<Uefi::LoadOptionsImpl>();
  (void)templateOptions->SetNtSignature(0x5555);
  (void)templateOptions->SetPartitionNumber(4);
  Uefi::LoadOptionsImpl options;
  (void)options.SetPath(u"\\a");
  // The options have only a path so far, so the hard-drive node has to be added and not just
  // changed. The signature read back below is the template's.
  ASSERT_TRUE(options.FixHardDriveDevicePathFromTemplate(templateOptions).IsOk());
  std::uint32_t value = 0;
  ASSERT_TRUE(options.GetNtSignature(value).IsOk());
  EXPECT_EQ(value, 0x5555u);
  // A template without a hard-drive node has nothing to give and is refused with the code that the
  // getters use for a missing node.
  EXPECT_EQ(options.FixHardDriveDevicePathFromTemplate(std::make_shared<Uefi::LoadOptionsImpl>()).GetCode(),
            Msg::Id::UefiIncorrectBootPath);
}

}  // namespace
