// The ext records' field tables read a volume that mke2fs made (64bit,
// metadata_csum, a journal, a small tree) as e2fsprogs reads it: the
// superblock and the group descriptors against dumpe2fs, an inode, its extent
// and the root's directory entries against debugfs, the journal superblock
// against dumpe2fs' journal lines, and the metadata checksums against the
// stored ones.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "core/codec/ext/ext_codec.h"
#include "testing/ext_images.h"
#include "testing/testkit.h"

namespace ext_codec_test {

namespace fs = std::filesystem;
namespace E = Codec::Ext;

// "Name:   value" lines of dumpe2fs -h.
std::map<std::string, std::string> Fields(const std::string& text) {
  // The first colon splits a line, so a value such as a date keeps its own colons. Lines with no
  // colon are skipped, a name with nothing after it maps to "", and a name that occurs twice keeps
  // its last value.
  std::map<std::string, std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    const auto value = line.find_first_not_of(" \t", colon + 1);
    out[line.substr(0, colon)] = value == std::string::npos ? "" : line.substr(value);
  }
  return out;
}

// Takes the first match in the text, so a caller that wants a later one passes a shortened text.
// The pattern needs a capture group, because group 1 is what gets parsed. Base 0 lets the text
// choose the radix: "0x1f" gives 31 and "31" gives 31. When nothing matches, the failure is
// recorded and 0 comes back, so the test carries on.
std::uint64_t Number(const std::string& text, const std::string& pattern) {
  std::smatch m;
  if (!std::regex_search(text, m, std::regex(pattern))) {
    ADD_FAILURE() << "no " << pattern << " in " << text;
    return 0;
  }
  return std::stoull(m[1], nullptr, 0);
}

// Two lowercase digits for each byte in stored order; the three chars of b hold them and the
// terminating NUL.
std::string Hex(std::span<const std::uint8_t> bytes) {
  std::string out;
  char b[3];
  for (std::uint8_t v : bytes) {
    std::snprintf(b, sizeof b, "%02x", v);
    out += b;
  }
  return out;
}
// Cuts the 32 digits as 8-4-4-4-12. The bytes stay in stored order, with no swapping of the
// leading groups, since that is how ext UUIDs are printed.
std::string GuidText(std::span<const std::uint8_t, 16> bytes) {
  const std::string h = Hex(bytes);
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" + h.substr(20);
}

// One volume serves the whole suite. It is built and dumped once, and the tests then compare its
// raw bytes with the captured text, so a test that wrote to it would put header_, dump_ and sb_
// out of step with the file.
class ExtCodec : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Held by pointer so that TearDownTestSuite ends its life, not the destruction of statics at
    // exit.
    dir_ = new testkit::TempDir;
    const fs::path tree = *dir_ / "tree";
    fs::create_directories(tree / "d");
    testkit::WriteFile(tree / "a", std::string("hi\n"));
    // 70000 bytes fill 69 blocks of 1024, the last one partly, which gives the logical range 0-68
    // that the extent test expects.
    testkit::WriteFile(tree / "d" / "f", std::string(70000, 'x'));
    volume_ = *dir_ / "v.ext4";
    // 16 MiB in blocks of 1024 bytes is 16384 blocks. The block size is fixed here because Block()
    // and InodeBytes() multiply by 1024, and because it puts the descriptor table in block 2.
    testkit::MakeExt(volume_, 16 << 20,
                     {"-t", "ext4", "-b", "1024", "-O", "64bit,metadata_csum", "-E", "lazy_itable_init=1"}, tree);
    // An attribute too large for the inode: debugfs puts it in a block of its own.
    const fs::path value = *dir_ / "value";
    testkit::WriteFile(value, std::string(600, 'v'));
    // Has to run before the dumps and the superblock read below: storing the attribute takes a
    // block, which changes the free count and the checksums.
    testkit::RunOk({"debugfs", "-w", "-R", "ea_set -f " + value.string() + " /a user.big", volume_.string()});
    header_ = testkit::RunOk({"dumpe2fs", "-h", volume_.string()});
    dump_ = testkit::RunOk({"dumpe2fs", volume_.string()});
    sb_ = testkit::ReadBytes(volume_, E::kSuperBlockOffset, E::kSuperBlockSize);
  }
  static void TearDownTestSuite() { delete dir_; }

  // A view over sb_, good only as long as that vector is left as SetUpTestSuite filled it.
  static E::ConstSuperBlockView Sb() { return Codec::ViewOver<E::ConstSuperBlockView>(sb_.data()); }
  // Reads `count` consecutive blocks starting at volume block `n`, counted from the start of the
  // image.
  static std::vector<std::uint8_t> Block(std::uint64_t n, std::size_t count = 1) {
    return testkit::ReadBytes(volume_, n * 1024, count * 1024);
  }
  // The bytes of inode `n` (inode size 256).
  static std::vector<std::uint8_t> InodeBytes(std::uint32_t n) {
    // Inode numbers begin at 1, hence n - 1: with P inodes per group, inode P is the last of group
    // 0 and inode P + 1 has index 0 in group 1.
    const std::uint32_t perGroup = Sb().InodesPerGroup();
    const std::uint32_t group = (n - 1) / perGroup, index = (n - 1) % perGroup;
    // The superblock fills block 1 at this block size, so the descriptors start in block 2. At 64
    // bytes each, this one block holds 16 of them, more than the volume's two groups need.
    const std::vector<std::uint8_t> gdt = Block(2);
    const auto gd = Codec::ViewOver<E::ConstGroupDescLoView>(gdt.data() + 64 * group);
    // The low half is the whole block number here, as the volume has far fewer than 2^32 blocks.
    const std::uint64_t table = gd.InodeTableLo();
    return testkit::ReadBytes(volume_, table * 1024 + std::uint64_t{index} * Sb().InodeSize(), Sb().InodeSize());
  }

  static testkit::TempDir* dir_;
  static fs::path volume_;
  // header_ has the superblock's lines, for Fields(); dump_ has the lines of each group as well.
  static std::string header_, dump_;
  // The raw superblock, read after the last change to the volume so that it agrees with the two
  // dumps.
  static std::vector<std::uint8_t> sb_;
};
testkit::TempDir* ExtCodec::dir_ = nullptr;
fs::path ExtCodec::volume_;
std::string ExtCodec::header_, ExtCodec::dump_;
std::vector<std::uint8_t> ExtCodec::sb_;

TEST_F(ExtCodec, TheSuperblockReadsWhatDumpe2fsReads) {
  // Lookups use at(), which throws on a missing label, so a line that dumpe2fs does not print
  // fails the test instead of comparing as empty.
  const auto f = Fields(header_);
  const auto sb = Sb();
  EXPECT_EQ(sb.Magic(), E::kMagic);
  EXPECT_EQ(std::to_string(sb.InodesCount()), f.at("Inode count"));
  // The high half is widened before the shift, since shifting a 32-bit value by 32 is undefined.
  EXPECT_EQ(std::to_string(sb.BlocksCountLo() | std::uint64_t{sb.BlocksCountHi()} << 32), f.at("Block count"));
  EXPECT_EQ(std::to_string(sb.ReservedBlocksCountLo()), f.at("Reserved block count"));
  EXPECT_EQ(std::to_string(sb.FreeBlocksCountLo()), f.at("Free blocks"));
  EXPECT_EQ(std::to_string(sb.FreeInodesCount()), f.at("Free inodes"));
  EXPECT_EQ(std::to_string(sb.FirstDataBlock()), f.at("First block"));
  // The field holds a power of two over 1024: a stored 0 means 1024 and a stored 2 would mean
  // 4096.
  EXPECT_EQ(std::to_string(1024u << sb.LogBlockSize()), f.at("Block size"));
  EXPECT_EQ(std::to_string(1024u << sb.LogClusterSize()), f.at("Fragment size"));
  EXPECT_EQ(std::to_string(sb.BlocksPerGroup()), f.at("Blocks per group"));
  EXPECT_EQ(std::to_string(sb.ClustersPerGroup()), f.at("Fragments per group"));
  EXPECT_EQ(std::to_string(sb.InodesPerGroup()), f.at("Inodes per group"));
  EXPECT_EQ(std::to_string(sb.MountCount()), f.at("Mount count"));
  // dumpe2fs prints this count as signed, so a stored 0xFFFF has to become -1 before the texts can
  // match.
  EXPECT_EQ(std::to_string(static_cast<std::int16_t>(sb.MaxMountCount())), f.at("Maximum mount count"));
  // The dump gives the state in words, so the number is held against the constant and the text
  // only serves the failure message.
  EXPECT_EQ(sb.State(), E::kStateValid) << f.at("Filesystem state");
  EXPECT_EQ(sb.Errors(), 1) << f.at("Errors behavior");  // Continue
  // The dump adds a readable form after the seconds. rfind from position 0 tests for a prefix, and
  // the trailing space keeps 0 from matching the start of a longer number.
  EXPECT_EQ(f.at("Check interval").rfind(std::to_string(sb.CheckInterval()) + " ", 0), 0u);
  // A word in brackets follows the number, so only the first character is compared.
  EXPECT_EQ(std::to_string(sb.RevLevel()), f.at("Filesystem revision #").substr(0, 1));
  EXPECT_EQ(std::to_string(sb.FirstIno()), f.at("First inode"));
  EXPECT_EQ(std::to_string(sb.InodeSize()), f.at("Inode size"));
  EXPECT_EQ(std::to_string(sb.DescSize()), f.at("Group descriptor size"));
  EXPECT_EQ(std::to_string(sb.ReservedGdtBlocks()), f.at("Reserved GDT blocks"));
  EXPECT_EQ(std::to_string(sb.JournalInum()), f.at("Journal inode"));
  EXPECT_EQ(std::to_string(sb.MinExtraIsize()), f.at("Required extra isize"));
  EXPECT_EQ(std::to_string(sb.WantExtraIsize()), f.at("Desired extra isize"));
  EXPECT_EQ(std::to_string(1u << sb.LogGroupsPerFlex()), f.at("Flex block group size"));
  EXPECT_EQ(std::to_string(sb.OverheadClusters()), f.at("Overhead clusters"));
  EXPECT_EQ(GuidText(sb.Uuid()), f.at("Filesystem UUID"));
  EXPECT_EQ(GuidText(sb.HashSeed()), f.at("Directory Hash Seed"));
  EXPECT_EQ(sb.ChecksumType(), 1) << f.at("Checksum type");  // crc32c
  // The colon in the pattern makes it pass over the "Checksum type:" line.
  EXPECT_EQ(sb.Checksum(), Number(header_, "Checksum:\\s+(0x[0-9a-f]+)"));
  EXPECT_NE(sb.Flags() & 0x1, 0u) << f.at("Filesystem flags");  // signed_directory_hash
  EXPECT_NE(sb.FeatureIncompat() & E::Incompat::k64Bit, 0u);
  EXPECT_NE(sb.FeatureRoCompat() & E::RoCompat::kMetadataCsum, 0u);
  EXPECT_NE(sb.FeatureCompat() & E::Compat::kHasJournal, 0u);
  // The journal inode's block map is copied behind it: the first extent's
  // header and the size.
  const std::vector<std::uint8_t> journal = InodeBytes(sb.JournalInum());
  // Slots 0 to 14 mirror the 15 words of i_block. Slot 15 is for the high half of the size, which
  // is why the low half is looked up in slot 16 below.
  for (std::size_t i = 0; i < 15; ++i) EXPECT_EQ(sb.JournalBlocks(i), E::InodeAt(journal.data()).Block(i)) << i;
  EXPECT_EQ(sb.JournalBlocks(16), E::InodeAt(journal.data()).SizeLo());

  // The checksum covers the bytes before it.
  EXPECT_EQ(E::ChecksumUpdate(~0u, sb_.data(), static_cast<std::int32_t>(E::kSuperBlockChecksumOffset)), sb.Checksum());
  const E::SuperBlock decoded = E::DecodeSuperBlock(sb_);
  // 16 MiB / 1024 = 16384. The decoded free count can be held against its low half alone, as it
  // cannot exceed this.
  EXPECT_EQ(decoded.blocksCount, 16384u);
  EXPECT_EQ(decoded.freeBlocksCount, sb.FreeBlocksCountLo());
}

TEST_F(ExtCodec, GroupDescriptorsReadWhatDumpe2fsReads) {
  const std::vector<std::uint8_t> gdt = Block(2);
  // The filesystem's checksum seed: the CRC of the 16 UUID bytes. The checksums of descriptors,
  // directory blocks and attribute blocks continue from it.
  const std::uint32_t seed = E::ChecksumUpdate(~0u, Sb().Uuid().data(), 16);
  // Block 0 lies outside the groups, so 16383 blocks at 8192 per group make exactly groups 0 and
  // 1.
  for (std::uint32_t g = 0; g < 2; ++g) {
    SCOPED_TRACE(g);
    const std::uint8_t* bytes = gdt.data() + 64 * g;
    // Both views take the descriptor's first byte; the offsets in the high view count from there
    // too, not from the second 32 bytes.
    const auto lo = Codec::ViewOver<E::ConstGroupDescLoView>(bytes);
    const auto hi = Codec::ViewOver<E::ConstGroupDescHiView>(bytes);
    std::smatch m;
    // The [^\n]* parts keep the match on the group's own line. Group 1 is the checksum, and group
    // 2 the rest of the line, where the flags are listed.
    const std::string group = "Group " + std::to_string(g) + ": [^\\n]*csum (0x[0-9a-f]+)([^\\n]*)\\n";
    ASSERT_TRUE(std::regex_search(dump_, m, std::regex(group)));
    EXPECT_EQ(lo.Checksum(), std::stoul(m[1], nullptr, 0));
    // Asks only that both sides agree, whether or not the group's inodes are marked uninitialised.
    EXPECT_EQ(std::string(m[2]).find("INODE_UNINIT") != std::string::npos, (lo.Flags() & E::kBgInodeUninit) != 0);
    // Text from just after this group's line. Number() takes the first match, so the patterns
    // below find this group's values and not those of an earlier one.
    const std::string rest = dump_.substr(static_cast<std::size_t>(m.position(0) + m.length(0)));
    EXPECT_EQ(lo.BlockBitmapLo() | std::uint64_t{hi.BlockBitmapHi()} << 32, Number(rest, "Block bitmap at (\\d+)"));
    EXPECT_EQ(lo.InodeBitmapLo() | std::uint64_t{hi.InodeBitmapHi()} << 32, Number(rest, "Inode bitmap at (\\d+)"));
    EXPECT_EQ(lo.InodeTableLo() | std::uint64_t{hi.InodeTableHi()} << 32, Number(rest, "Inode table at (\\d+)"));
    // Bitmap checksums are split into 16-bit halves: 0xABCD low and 0x1234 high make 0x1234ABCD.
    // The pattern stays on the bitmap's line, as several lines carry a csum.
    EXPECT_EQ(lo.BlockBitmapCsumLo() | std::uint32_t{hi.BlockBitmapCsumHi()} << 16,
              Number(rest, "Block bitmap at [^\\n]*csum (0x[0-9a-f]+)"));
    EXPECT_EQ(lo.InodeBitmapCsumLo() | std::uint32_t{hi.InodeBitmapCsumHi()} << 16,
              Number(rest, "Inode bitmap at [^\\n]*csum (0x[0-9a-f]+)"));
    EXPECT_EQ(lo.FreeBlocksCountLo() | std::uint32_t{hi.FreeBlocksCountHi()} << 16, Number(rest, "(\\d+) free blocks"));
    EXPECT_EQ(lo.FreeInodesCountLo() | std::uint32_t{hi.FreeInodesCountHi()} << 16, Number(rest, "(\\d+) free inodes"));
    EXPECT_EQ(lo.UsedDirsCountLo() | std::uint32_t{hi.UsedDirsCountHi()} << 16, Number(rest, "(\\d+) directories"));
    EXPECT_EQ(lo.ItableUnusedLo() | std::uint32_t{hi.ItableUnusedHi()} << 16, Number(rest, "(\\d+) unused inodes"));

    // metadata_csum: the low 16 bits of CRC-32C over the seed, the group
    // number and the descriptor with its checksum taken as zero.
    std::vector<std::uint8_t> copy(bytes, bytes + 64);
    // The checksum field is two bytes wide, and both are cleared in the copy so that lo still
    // reads the stored value.
    copy[E::GroupDescLoView::kChecksumOffset] = copy[E::GroupDescLoView::kChecksumOffset + 1] = 0;
    // The group number enters the CRC as a little-endian 32-bit word; with g below 256 only the
    // first byte is needed.
    const std::uint8_t number[4] = {static_cast<std::uint8_t>(g), 0, 0, 0};
    const std::uint32_t c = E::ChecksumUpdate(E::ChecksumUpdate(seed, number, 4), copy.data(), 64);
    EXPECT_EQ(lo.Checksum(), c & 0xFFFF);
  }
}

TEST_F(ExtCodec, AnInodeItsExtentAndTheRootsEntriesReadWhatDebugfsReads) {
  const std::string stat = testkit::Debugfs(volume_, "stat /d/f");
  // debugfs resolves the path to an inode number, and the codec then reads that inode's raw bytes
  // on its own.
  const std::uint32_t number = static_cast<std::uint32_t>(Number(stat, "Inode: (\\d+)"));
  const std::vector<std::uint8_t> bytes = InodeBytes(number);
  const auto inode = E::InodeAt(bytes.data());
  // Like the group views, this one starts at the inode's first byte although its fields lie beyond
  // the first 128.
  const auto extra = Codec::ViewOver<E::ConstInodeExtraView>(bytes.data());
  EXPECT_EQ(inode.Mode(), E::Inode::kRegular | 0644);
  EXPECT_EQ(inode.Flags(), Number(stat, "Flags: (0x[0-9a-f]+)"));
  EXPECT_EQ(inode.SizeLo() | std::uint64_t{inode.SizeHigh()} << 32, Number(stat, "Size: (\\d+)"));
  EXPECT_EQ(inode.LinksCount(), Number(stat, "Links: (\\d+)"));
  // Counted in units of 512 bytes, not in blocks: the 69 data blocks make 138, and the extent tree
  // adds none because it fits in the inode.
  EXPECT_EQ(inode.BlocksLo(), Number(stat, "Blockcount: (\\d+)"));
  EXPECT_EQ(inode.Generation(), Number(stat, "Generation: (\\d+)"));
  // debugfs prints the extra time bits after a colon, where the hex pattern stops, so just the
  // 32-bit seconds are compared.
  EXPECT_EQ(inode.Mtime(), Number(stat, "mtime: (0x[0-9a-f]+)"));
  EXPECT_EQ(extra.Crtime(), Number(stat, "crtime: (0x[0-9a-f]+)"));
  EXPECT_EQ(extra.ExtraIsize(), Number(stat, "Size of extra inode fields: (\\d+)"));
  EXPECT_EQ(inode.ChecksumLo() | std::uint32_t{extra.ChecksumHi()} << 16, Number(stat, "Inode checksum: (0x[0-9a-f]+)"));

  // The extent tree's root sits in i_block: one leaf extent, (0-68):first-last.
  const std::uint8_t* root = bytes.data() + E::InodeView::kBlockOffset;
  const E::ExtentHeader h = E::DecodeExtentHeader(root);
  EXPECT_EQ(h.magic, E::Extent::kMagic);
  EXPECT_EQ(h.entries, 1);
  // i_block has 60 bytes: a 12-byte header leaves room for four 12-byte records.
  EXPECT_EQ(h.max, 4);
  EXPECT_EQ(h.depth, 0);
  // Depth 0 was checked above, so the record behind the header is a leaf extent and not an index
  // to another node.
  const E::ExtentRecord e = E::DecodeExtent(root + E::Extent::kHeaderBytes);
  std::smatch m;
  // Asserted, since the four groups are parsed below. Both ranges include their ends, which is why
  // length - 1 is added: 0 + 69 - 1 = 68.
  ASSERT_TRUE(std::regex_search(stat, m, std::regex("\\((\\d+)-(\\d+)\\):(\\d+)-(\\d+)")));
  EXPECT_EQ(e.logical, std::stoul(m[1]));
  EXPECT_EQ(e.logical + e.length - 1, std::stoul(m[2]));
  EXPECT_EQ(e.physical, std::stoull(m[3]));
  EXPECT_EQ(e.physical + e.length - 1, std::stoull(m[4]));
  EXPECT_FALSE(e.uninitialized);

  // The root directory's entries: inode, name and type; the block ends in
  // the checksum tail.
  const std::vector<std::uint8_t> rootInode = InodeBytes(2);
  // Reads the first extent record without walking a tree; a root of five entries fits in a single
  // block.
  const E::ExtentRecord dir = E::DecodeExtent(rootInode.data() + E::InodeView::kBlockOffset + E::Extent::kHeaderBytes);
  const std::vector<std::uint8_t> block = Block(dir.physical);
  std::map<std::string, std::uint32_t> entries;
  std::uint32_t pos = 0;
  // Stops short of the tail, which has the shape of an entry but is checked on its own below.
  while (pos + E::DirEntry::kHeaderBytes <= block.size() - E::DirEntry::kTailBytes) {
    const E::DirEntryHeader d = E::DecodeDirEntry(block.data() + pos);
    // A record length of 0 would keep pos in place and the loop would not end.
    ASSERT_GE(d.recLen, E::DirEntry::kHeaderBytes);
    // Inode 0 marks an unused record: its name is ignored but its length still leads to the next
    // one. Names have no terminator, so nameLen bounds them.
    if (d.inode != 0)
      entries[std::string(reinterpret_cast<const char*>(block.data()) + pos + E::DirEntry::kHeaderBytes, d.nameLen)] =
          d.inode;
    pos += d.recLen;
  }
  const std::string listing = testkit::Debugfs(volume_, "ls -l /");
  for (const auto& [name, ino] : entries) {
    SCOPED_TRACE(name);
    // The word boundary keeps inode 2 from matching the end of 12, and the newline pins the name
    // to the end of the line. The plus in lost+found is escaped, or it would act as a repeat.
    EXPECT_TRUE(std::regex_search(listing, std::regex("\\b" + std::to_string(ino) + " [^\\n]* " + std::regex_replace(name, std::regex("\\+"), "\\+") + "\\n")));
  }
  EXPECT_EQ(entries.size(), 5u);  // ., .., lost+found, a, d
  const auto tail = Codec::ViewOver<E::ConstDirTailView>(block.data() + block.size() - E::DirEntry::kTailBytes);
  // With inode 0 the tail looks like an unused entry to a reader that knows nothing of checksums.
  EXPECT_EQ(tail.Inode(), 0u);
  EXPECT_EQ(tail.RecLen(), E::DirEntry::kTailBytes);
  EXPECT_EQ(tail.FileType(), E::DirEntry::kTailType);
  // Over the seed, the inode number and generation, and the entries.
  const std::uint8_t ino2[4] = {2, 0, 0, 0};
  std::uint8_t generation[4];
  // Stored little-endian explicitly, so the CRC runs over the on-disk byte order whatever the
  // host's is.
  Codec::StoreField<std::uint32_t, Codec::ByteOrder::kLittle>(generation, E::InodeAt(rootInode.data()).Generation());
  // The order counts, since each call continues the previous CRC: UUID, inode number, generation,
  // then the block without its tail.
  std::uint32_t c = E::ChecksumUpdate(E::ChecksumUpdate(~0u, Sb().Uuid().data(), 16), ino2, 4);
  c = E::ChecksumUpdate(E::ChecksumUpdate(c, generation, 4), block.data(),
                        static_cast<std::int32_t>(block.size() - E::DirEntry::kTailBytes));
  EXPECT_EQ(tail.Checksum(), c);
  // The inode's seed as the codec makes it gives the same checksum.
  const std::uint32_t seed = E::InodeChecksumSeed(E::ChecksumUpdate(~0u, Sb().Uuid().data(), 16), 2,
                                                  E::InodeAt(rootInode.data()).Generation());
  EXPECT_EQ(E::ChecksumUpdate(seed, block.data(), static_cast<std::int32_t>(block.size() - E::DirEntry::kTailBytes)),
            tail.Checksum());
}

// The attribute block debugfs wrote: its header, its one entry and value, and
// its checksum, seeded with the block's number.
TEST_F(ExtCodec, AnAttributeBlockReadsWhatDebugfsWrote) {
  const std::string stat = testkit::Debugfs(volume_, "stat /a");
  // The attribute block's number, which locates the block and also enters its checksum.
  const std::uint64_t block = Number(stat, "File ACL: (\\d+)");
  const std::vector<std::uint8_t> inode = InodeBytes(static_cast<std::uint32_t>(Number(stat, "Inode: (\\d+)")));
  EXPECT_EQ(E::InodeAt(inode.data()).FileAclLo(), block);
  const std::vector<std::uint8_t> bytes = Block(block);
  const auto head = Codec::ViewOver<E::ConstXattrBlockHeadView>(bytes.data());
  EXPECT_EQ(head.Magic(), E::Xattr::kMagic);
  EXPECT_EQ(head.RefCount(), 1u);
  EXPECT_EQ(head.Blocks(), 1u);
  const auto entry = Codec::ViewOver<E::ConstXattrEntryView>(bytes.data() + E::Xattr::kBlockHeaderBytes);
  // The prefix is not stored as text: "user.big" becomes index 1 and the three letters "big".
  EXPECT_EQ(entry.NameLen(), 3);
  EXPECT_EQ(entry.NameIndex(), 1);  // "user."
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes.data()) + E::Xattr::kBlockHeaderBytes +
                            E::Xattr::kEntryHeaderBytes, 3),
            "big");
  // These two are asserted because the comparison after them reads 600 bytes at ValueOffset, which
  // counts from the start of the block.
  ASSERT_EQ(entry.ValueSize(), 600u);
  ASSERT_LE(entry.ValueOffset() + 600u, bytes.size());
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes.data()) + entry.ValueOffset(), 600), std::string(600, 'v'));
  EXPECT_EQ(head.Checksum(), E::XattrBlockChecksum(E::ChecksumUpdate(~0u, Sb().Uuid().data(), 16), block, bytes));
}

TEST_F(ExtCodec, TheJournalSuperblockReadsWhatDumpe2fsReads) {
  const std::vector<std::uint8_t> journal = InodeBytes(Sb().JournalInum());
  // The journal is a file, and its superblock is that file's first block, so the first extent's
  // physical start leads to it.
  const E::ExtentRecord first = E::DecodeExtent(journal.data() + E::InodeView::kBlockOffset + E::Extent::kHeaderBytes);
  const std::vector<std::uint8_t> bytes = Block(first.physical);
  // Journal fields are big-endian on disk, unlike the little-endian ones of the filesystem around
  // them.
  const auto jsb = Codec::ViewOver<E::Jbd::ConstSuperBlockView>(bytes.data());
  const auto f = Fields(header_);
  EXPECT_EQ(jsb.Magic(), E::Jbd::kMagic);
  EXPECT_EQ(jsb.BlockType(), E::Jbd::kSuperblockV2);
  EXPECT_EQ(jsb.BlockSize(), 1024u);
  EXPECT_EQ(std::to_string(jsb.MaxLen()), f.at("Total journal blocks"));
  // dumpe2fs prints the sequence in hex; base 16 accepts it with or without a 0x prefix.
  EXPECT_EQ(jsb.Sequence(), std::stoul(f.at("Journal sequence"), nullptr, 16));
  EXPECT_EQ(std::to_string(jsb.Start()), f.at("Journal start"));
  // The log proper begins at journal block 1, right behind this superblock.
  EXPECT_EQ(jsb.First(), 1u);
  EXPECT_EQ(jsb.Errno(), 0u);
  EXPECT_EQ(jsb.FeatureIncompat(), 0u) << f.at("Journal features");
  EXPECT_EQ(jsb.Users(), 1u);
}

// ACLs in ext's form go to the xattr form entry by entry (the round trip
// through debugfs is the backup tests'); malformed ones are refused, with
// the sizes that cannot be an ACL.
TEST(ExtAcl, MalformedAclsAndSizesAreRefused) {
  using Bytes = std::vector<std::uint8_t>;
  // Version 1; user::rw-, user:1000:r--, other::---.
  const Bytes good = {1, 0, 0, 0, 1, 0, 6, 0, 2, 0, 4, 0, 0xE8, 3, 0, 0, 0x20, 0, 0, 0};
  // The 0xAA fill shows any write past the 28 bytes that are handed over.
  Bytes out(40, 0xAA);
  // Three entries of 8 bytes behind a 4-byte head make 28. The version goes from 1 to 2, entries
  // without an id get 0xFFFFFFFF, and the named user keeps 1000 (0xE8, 3).
  ASSERT_TRUE(E::AclToXattr(good, std::span<std::uint8_t>(out).first(28)));
  EXPECT_EQ(out, (Bytes{2, 0, 0, 0, 1, 0, 6, 0, 0xFF, 0xFF, 0xFF, 0xFF, 2, 0, 4, 0, 0xE8, 3, 0, 0,
                        0x20, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA,
                        0xAA, 0xAA, 0xAA, 0xAA}));
  const struct {
    const char* what;
    Bytes in;
    std::size_t room;
  } refused[] = {
      {"no head", {1, 0}, 40},
      {"version 2 stored", {2, 0, 0, 0, 1, 0, 6, 0}, 40},
      {"unknown tag", {1, 0, 0, 0, 0x40, 0, 6, 0}, 40},
      {"named user cut short", {1, 0, 0, 0, 2, 0, 4, 0, 0xE8, 3}, 40},
      {"short entry cut short", {1, 0, 0, 0, 1, 0}, 40},
      {"no room for the entries", good, 20},
  };
  for (const auto& r : refused) {
    // The output size is part of the case: `good` needs 28 bytes, so a room of 20 must be refused
    // although the input is well formed.
    Bytes room(r.room);
    EXPECT_FALSE(E::AclToXattr(r.in, room)) << r.what;
  }
  // ext size -> xattr size: head alone, short entries only, four short and
  // full ones; then sizes no ACL has.
  const std::pair<std::uint32_t, std::optional<std::uint64_t>> sizes[] = {
      {4, 4}, {8, 12}, {16, 28}, {20, 36}, {28, 44}, {36, 52},
      {0, std::nullopt}, {6, std::nullopt}, {24, std::nullopt}, {30, std::nullopt},
  };
  // Works from the size alone: 28 is a 4-byte head, four short entries (16) and one full (8), so
  // five entries and 4 + 5 * 8 = 44. A size of 20 counts as four short entries and gives 36, even
  // though `good` packs three entries into 20 bytes. 24 leaves 4 bytes after the four short ones,
  // half a full entry.
  for (const auto& [ext, xattr] : sizes) EXPECT_EQ(E::AclXattrSize(ext), xattr) << ext;
}

}  // namespace ext_codec_test
