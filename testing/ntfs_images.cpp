/*
 * Builds NTFS volumes with command-line tools, reads them back with others, and edits single file
 * records directly through the NTFS codec. Tool calls go through MustRun, which turns a nonzero
 * exit into a test failure and an exception; ProbeBlkid alone accepts any exit code. The direct
 * edits take their layout from the boot sector, find a record through record 0's own $DATA runs,
 * and work on a copy whose fixups are removed. Fixups must go back on as the last change before a
 * record is written. No state is kept between calls: each one reads the volume file again.
 */
#include "testing/ntfs_images.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>
#include <stdexcept>

#include "core/codec/ntfs/ntfs_codec.h"
#include "testing/testkit.h"

namespace testkit {

namespace fs = std::filesystem;

namespace {

// ADD_FAILURE only records the failure and lets the code run on, so the throw is what keeps
// callers from parsing the output of a failed tool. The message carries the whole command line and
// both streams, the exception just the program's name.
std::string MustRun(const std::vector<std::string>& argv) {
  RunResult r = Run(argv);
  if (r.exitCode != 0) {
    std::string cmd;
    for (const auto& a : argv) cmd += a + " ";
    ADD_FAILURE() << cmd << "exited with " << r.exitCode << "\nstdout:\n" << r.out << "\nstderr:\n" << r.err;
    throw std::runtime_error(argv[0] + " failed");
  }
  return r.out;
}

// The sleuthkit tools count -o in sectors. The option lands at the end of `argv`, so callers add
// the image and any address after this call, not before. A start of 0 means a bare volume and adds
// nothing.
std::vector<std::string> WithOffset(std::vector<std::string> argv, std::uint64_t startSector) {
  if (startSector != 0) {
    argv.push_back("-o");
    argv.push_back(std::to_string(startSector));
  }
  return argv;
}

// Deterministic bytes for the tree's files.
class Bytes {
 public:
  // The arithmetic is unsigned and 32 bits wide, so overflow wraps in a defined way and a seed
  // gives the same stream on every platform.
  explicit Bytes(unsigned seed) : state_(seed * 2654435761u + 7) {}
  std::uint32_t Next() {
    state_ = state_ * 1664525u + 1013904223u;
    // The low bits of a generator modulo a power of two repeat after short periods, so the lowest
    // eight are dropped. Results stay below 2^24, which bounds the file sizes that can be drawn
    // from one call.
    return state_ >> 8;
  }
  // The result is exactly `size` bytes long: the tag overwrites the start and is cut when it does
  // not fit, so size 1 with tag "file0.bin@0" gives "f". One number is drawn per byte, including
  // the bytes the tag then covers, so the tag's length never shifts the stream for later files.
  std::string Make(std::size_t size, const std::string& tag) {
    std::string s(size, '\0');
    for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>(Next());
    s.replace(0, std::min(tag.size(), size), tag.substr(0, size));
    return s;
  }

 private:
  std::uint32_t state_;
};

// A blank string gives an empty one. The carriage return is stripped at the end only, where a line
// read with getline may still carry it.
std::string Trim(const std::string& s) {
  const auto first = s.find_first_not_of(" \t");
  const auto last = s.find_last_not_of(" \t\r");
  return first == std::string::npos ? std::string() : s.substr(first, last - first + 1);
}

// The leading number of a value such as "15746 (96.1%)".
std::uint64_t Number(const std::string& value) {
  // Base 0 takes decimal and 0x-prefixed hex alike, and parsing stops at the first character that
  // does not fit: "15746 (96.1%)" gives 15746. An empty value, which is what a missing field looks
  // like, gives 0; other text without a leading number throws.
  return value.empty() ? 0 : std::stoull(value, nullptr, 0);
}

}  // namespace

// The target is a regular file, which mkntfs refuses without --force and which has no disk
// geometry to query, so partition start, heads and sectors per track are passed explicitly. The
// volume's size comes from the file's length, so the file has to be made first.
void MakeNtfsVolume(const fs::path& volume, std::uint64_t bytes, const NtfsFormat& f) {
  MakeSparseFile(volume, bytes);
  std::vector<std::string> argv = {"mkntfs", "--force", "--quick", "--quiet", "--sector-size",
                                   std::to_string(f.sectorSize), "--label", f.label, "--partition-start",
                                   std::to_string(f.hiddenSectors), "--heads", "255", "--sectors-per-track", "63"};
  if (f.clusterSize) {
    argv.push_back("--cluster-size");
    argv.push_back(std::to_string(f.clusterSize));
  }
  argv.push_back(volume.string());
  MustRun(argv);
}

// One generator feeds the whole tree, so the order of draws is part of the result: an added draw
// changes every later size and content. The big folder and the hard links draw nothing, so
// switching them on leaves the other files' bytes as they were.
void WriteNtfsTree(const fs::path& folder, const NtfsTreeShape& shape) {
  Bytes bytes(shape.seed);
  fs::create_directories(folder);
  fs::path dir = folder;
  std::vector<fs::path> files;
  for (std::size_t d = 0; d < shape.folders; ++d) {
    // `dir` is extended and not reset, so the folders form a chain: folder0, folder0/folder1,
    // folder0/folder1/folder2.
    dir /= "folder" + std::to_string(d);
    fs::create_directories(dir);
    for (std::size_t i = 0; i < shape.filesPerFolder; ++i) {
      const fs::path file = dir / ("file" + std::to_string(i) + ".bin");
      // Sizes run from 1 to maxFileBytes, so no file is empty. The max() guards the modulo against
      // a limit of 0, which then gives one-byte files.
      const std::size_t size = 1 + bytes.Next() % std::max<std::size_t>(shape.maxFileBytes, 1);
      // File names repeat in each folder, so the tag adds the depth: "file0.bin@2" tells the copy
      // in folder2 from its namesakes.
      WriteFile(file, bytes.Make(size, file.filename().string() + "@" + std::to_string(d)));
      files.push_back(file);
    }
  }
  if (shape.bigFolderEntries) {
    const fs::path many = folder / "many";
    fs::create_directories(many);
    for (std::size_t i = 0; i < shape.bigFolderEntries; ++i) {
      char name[32];
      // Five padded digits keep name order equal to creation order up to 99999 entries, and the
      // names equal in length: entry 7 becomes entry00007.txt.
      std::snprintf(name, sizeof name, "entry%05zu.txt", i);
      WriteFile(many / name, std::string(name) + "\n");
    }
  }
  // Targets are taken in turn and reused once all have a link: with 12 files, link12 gives file 0
  // a third name. The empty() test also keeps the modulo from dividing by zero.
  for (std::size_t i = 0; i < shape.hardLinks && !files.empty(); ++i) {
    fs::create_hard_link(files[i % files.size()], folder / ("link" + std::to_string(i) + ".bin"));
  }
  if (shape.sparseFile) {
    const fs::path sparse = folder / "sparse.bin";
    // The 4096 bytes written at 8 MiB leave a hole on both sides, so a reader has to handle a hole
    // first, then data, then a hole up to the end.
    MakeSparseFile(sparse, 16 * 1024 * 1024);
    const std::string middle = bytes.Make(4096, "sparse middle");
    WriteBytes(sparse, 8 * 1024 * 1024, middle.data(), middle.size());
  }
}

// The captured folder becomes the root of the archive's single image, hence the "1", so its
// children land directly in the volume's root. Because the target is a volume file and not a
// directory, wimapply writes NTFS structures itself and no mount is needed.
void ApplyTreeToNtfs(const fs::path& volume, const fs::path& folder, const fs::path& scratch) {
  const fs::path wim = scratch / "tree.wim";
  MustRun({"wimcapture", folder.string(), wim.string(), "--compress=none"});
  MustRun({"wimapply", wim.string(), "1", volume.string()});
  fs::remove(wim);
}

// Each line is cut at its first colon and looked up by ntfsinfo's exact label, odd capitals
// included. A label that is not printed reads as an empty string or 0 and raises no error, so a
// zero figure can mean that the label was absent.
NtfsInfo ReadNtfsInfo(const fs::path& volume) {
  std::istringstream in(MustRun({"ntfsinfo", "-m", volume.string()}));
  std::map<std::string, std::string> fields;
  std::string line;
  while (std::getline(in, line)) {
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    // The first value of a key wins: later sections repeat some names.
    fields.emplace(Trim(line.substr(0, colon)), Trim(line.substr(colon + 1)));
  }
  NtfsInfo info;
  info.volumeName = fields["Volume Name"];
  info.volumeFlags = static_cast<std::uint32_t>(Number(fields["Volume Flags"]));
  info.version = fields["Volume Version"];
  info.sectorSize = static_cast<std::uint32_t>(Number(fields["Sector Size"]));
  info.clusterSize = static_cast<std::uint32_t>(Number(fields["Cluster Size"]));
  info.indexBlockSize = static_cast<std::uint32_t>(Number(fields["Index Block Size"]));
  info.clusters = Number(fields["Volume Size in Clusters"]);
  info.freeClusters = Number(fields["Free Clusters"]);
  info.recordSize = static_cast<std::uint32_t>(Number(fields["MFT Record Size"]));
  info.mftLcn = Number(fields["LCN of Data Attribute for FILE_MFT"]);
  info.mftMirrLcn = Number(fields["LCN of Data Attribute for File_MFTMirr"]);
  return info;
}

std::string NtfsInodeDump(const fs::path& volume, std::uint64_t inode) {
  return MustRun({"ntfsinfo", "-v", "-i", std::to_string(inode), volume.string()});
}

// The exit code is not examined: blkid also exits nonzero when it recognizes nothing, and that
// answer comes back as an empty map. Values are cut at the first '=', so one that contains '='
// stays whole.
std::map<std::string, std::string> ProbeBlkid(const fs::path& volume) {
  RunResult r = Run({"blkid", "-p", "-o", "export", volume.string()});
  std::map<std::string, std::string> out;
  std::istringstream in(r.out);
  std::string line;
  while (std::getline(in, line)) {
    const auto eq = line.find('=');
    if (eq != std::string::npos) out[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return out;
}

std::vector<FlsEntry> ListNtfsTree(const fs::path& image, std::uint64_t startSector) {
  // Allocated names only (-u): deleted and orphan entries are passed over
  // below anyway, and looking for orphans costs a walk of the whole volume.
  std::vector<std::string> argv = WithOffset({"fls", "-r", "-p", "-l", "-u"}, startSector);
  argv.push_back(image.string());
  std::istringstream in(MustRun(argv));
  std::vector<FlsEntry> entries;
  std::string line;
  while (std::getline(in, line)) {
    // "r/r 64-128-2:\tfolder0/file0.bin\t<4 times>\tSIZE\tUID\tGID"; deleted
    // entries carry a '*' before the address.
    std::vector<std::string> fields;
    std::istringstream split(line);
    for (std::string field; std::getline(split, field, '\t');) fields.push_back(field);
    const auto space = line.find(' ');
    // The size is the seventh column, so shorter lines are dropped before fields[6] is read.
    if (fields.size() < 7 || space == std::string::npos || line[space + 1] == '*') continue;
    FlsEntry e;
    e.type = line.substr(0, space);
    // The first column is "r/r 64-128-2:", 13 characters with the space at 3, so 13 - 3 - 2 = 8
    // characters from position 4 give "64-128-2" without the colon. The conversion below stops at
    // the first '-' and yields record 64.
    e.address = fields[0].substr(space + 1, fields[0].size() - space - 2);
    e.record = std::stoull(e.address);
    e.path = fields[1];
    e.size = std::stoull(fields[6]);
    entries.push_back(std::move(e));
  }
  return entries;
}

std::string ReadNtfsData(const fs::path& image, const std::string& address, std::uint64_t startSector) {
  std::vector<std::string> argv = WithOffset({"icat"}, startSector);
  argv.push_back(image.string());
  argv.push_back(address);
  return MustRun(argv);
}

std::string NtfsCat(const fs::path& volume, std::uint64_t inode, std::uint32_t type, const std::string& name) {
  std::vector<std::string> argv = {"ntfscat", "-i", std::to_string(inode)};
  // The plain unnamed $DATA needs no options. A named stream passes its type too, even when that
  // is 0x80.
  if (type != 0x80 || !name.empty()) {
    char hex[16];
    std::snprintf(hex, sizeof hex, "0x%x", type);
    argv.insert(argv.end(), {"-a", hex});
  }
  if (!name.empty()) argv.insert(argv.end(), {"-n", name});
  argv.push_back(volume.string());
  return MustRun(argv);
}

// A path that yields no inode line fails the test but does not throw, and the caller goes on with
// 0. That is also $MFT's own record number, so the result alone does not show the failure.
std::uint64_t NtfsInodeOf(const fs::path& volume, const std::string& path) {
  const std::string out = MustRun({"ntfsinfo", "-F", path, volume.string()});
  const std::string tag = "Dumping Inode ";
  const auto at = out.find(tag);
  if (at == std::string::npos) {
    ADD_FAILURE() << "ntfsinfo -F " << path << " printed no inode:\n" << out;
    return 0;
  }
  return std::stoull(out.substr(at + tag.size()));
}

// A small state machine over the dump: "Dumping attribute" opens a section and selects it by type,
// the name line fills attributeName, and "Runlist:" compares the name before rows are taken. The
// name line therefore has to precede the run list. Runs of several matching sections are appended
// in printed order, which joins the extents of a split attribute.
std::vector<NtfsRun> NtfsInfoRunList(const fs::path& volume, std::uint64_t inode, std::uint32_t type,
                                     const std::string& name) {
  std::istringstream in(MustRun({"ntfsinfo", "-v", "-i", std::to_string(inode), volume.string()}));
  std::vector<NtfsRun> runs;
  std::string line;
  bool inAttribute = false;
  bool inRuns = false;
  std::string attributeName;
  char typeText[16];
  // The parentheses make the match exact: a bare "0x8" would also be found inside "0x80".
  std::snprintf(typeText, sizeof typeText, "(0x%x)", type);
  while (std::getline(in, line)) {
    if (line.rfind("Dumping attribute", 0) == 0) {
      inAttribute = line.find(typeText) != std::string::npos;
      inRuns = false;
      // Unnamed attributes may print no name line, so the name of the previous section must not
      // linger here.
      attributeName.clear();
      continue;
    }
    if (!inAttribute) continue;
    if (line.find("Attribute name:") != std::string::npos) {
      const auto quote = line.find('\'');
      if (quote != std::string::npos) attributeName = line.substr(quote + 1, line.rfind('\'') - quote - 1);
      continue;
    }
    if (line.find("Runlist:") != std::string::npos) {
      inRuns = attributeName == name;
      continue;
    }
    if (!inRuns) continue;
    std::istringstream fields(line);
    std::string vcn, lcn, length;
    // The list has no end marker: the first line that lacks three words or whose first word is not
    // a 0x number closes it.
    if (!(fields >> vcn >> lcn >> length) || vcn.rfind("0x", 0) != 0) {
      inRuns = false;
      continue;
    }
    // An extent prints the VCNs that other extents hold as not mapped.
    if (lcn == "<RL_NOT_MAPPED>") continue;
    NtfsRun run;
    try {
      run.lcn = lcn == "<HOLE>" ? ~std::uint64_t{0} : std::stoull(lcn, nullptr, 16);
      run.length = std::stoull(length, nullptr, 16);
    } catch (const std::exception&) {
      ADD_FAILURE() << "ntfsinfo -v -i " << inode << " printed a run list line that is not one: " << line;
      return runs;
    }
    runs.push_back(run);
  }
  return runs;
}

namespace {

namespace ntfs = Codec::Ntfs;

// Sizes are in bytes, but mftLcn counts clusters and needs multiplying by clusterBytes to become a
// file offset.
struct Geometry {
  std::uint32_t sectorSize = 0;
  std::uint32_t clusterBytes = 0;
  std::uint32_t recordSize = 0;
  std::uint64_t mftLcn = 0;
};

// The check gets the sector size the boot sector itself states, since a plain file has no device
// sector size to compare with. A volume that fails it throws here, before any caller computes
// offsets from its fields.
Geometry ReadGeometry(const fs::path& volume) {
  const auto sector = ReadBytes(volume, 0, ntfs::kBootSectorSize);
  const ntfs::BootSector boot = ntfs::DecodeBootSector(sector);
  ntfs::BootGeometry g;
  if (ntfs::CheckBootSector(boot, boot.bytesPerSector, g) != ntfs::BootProblem::None) {
    throw std::runtime_error("not an NTFS volume: " + volume.string());
  }
  return {boot.bytesPerSector, g.clusterBytes, g.fileRecordSize, boot.mftLcn};
}

// `attribute` has to begin at the attribute's header and should end with the attribute, so that
// decoding stays inside it. Any step other than a run ends the loop, and the runs decoded up to
// then are returned.
std::vector<NtfsRun> DecodeRuns(std::span<const std::uint8_t> attribute) {
  std::vector<NtfsRun> runs;
  ntfs::MappingPairsDecoder decoder(ntfs::MappingPairs(attribute), ~std::uint64_t{0} >> 1);
  ntfs::Run run;
  while (decoder.Next(run) == ntfs::MappingPairsDecoder::Step::Run) runs.push_back({run.lcn, run.length});
  return runs;
}

// On disk the last two bytes of each protected stride hold the update sequence number, so
// attributes can be read correctly only after the fixups are removed. Whoever writes the returned
// copy back must apply them again first.
std::vector<std::uint8_t> ReadRecord(const fs::path& volume, const Geometry& g, std::uint64_t offset) {
  auto record = ReadBytes(volume, offset, g.recordSize);
  if (!ntfs::RemoveFixups(record, ntfs::kRecordUsaMinimum)) throw std::runtime_error("torn record");
  return record;
}

}  // namespace

std::uint32_t NtfsClusterBytes(const fs::path& volume) { return ReadGeometry(volume).clusterBytes; }

// Only this record is searched: an attribute that an attribute list places in an extension record
// is not found. The first match wins.
std::size_t FindNtfsAttribute(std::span<const std::uint8_t> record, std::uint32_t type, const std::u16string& name) {
  ntfs::AttributeWalker walker(record);
  while (auto at = walker.Next()) {
    const ntfs::AttributeHeader h = ntfs::DecodeAttributeHeader(record.subspan(*at));
    if (h.type == type && ntfs::AttributeName(record.subspan(*at, h.length)) == name) return *at;
  }
  return ~std::size_t{0};
}

// Record 0 describes $MFT itself and is reached straight from the boot sector; its runs then place
// the other records. With 1024-byte records, 4096-byte clusters and runs of 8 clusters at 100 and
// more at 500, record 40 is byte 40960: the first run covers 32768, so the offset is 500 * 4096 +
// 8192 = 2056192.
std::uint64_t NtfsRecordOffset(const fs::path& volume, std::uint64_t n) {
  const Geometry g = ReadGeometry(volume);
  const auto record0 = ReadRecord(volume, g, g.mftLcn * g.clusterBytes);
  const std::size_t at = FindNtfsAttribute(record0, ntfs::kData);
  if (at == ~std::size_t{0}) throw std::runtime_error("$MFT has no $DATA");
  const std::uint32_t length = ntfs::DecodeAttributeHeader(std::span(record0).subspan(at)).length;
  std::uint64_t byte = n * g.recordSize;
  for (const NtfsRun& run : DecodeRuns(std::span(record0).subspan(at, length))) {
    const std::uint64_t bytes = run.length * g.clusterBytes;
    if (byte < bytes) return run.lcn * g.clusterBytes + byte;
    byte -= bytes;
  }
  throw std::runtime_error("record beyond $MFT's first extent");
}

void PatchNtfsRecord(const fs::path& volume, std::uint64_t n,
                     const std::function<void(std::span<std::uint8_t> record)>& edit) {
  const Geometry g = ReadGeometry(volume);
  const std::uint64_t offset = NtfsRecordOffset(volume, n);
  auto record = ReadRecord(volume, g, offset);
  // The edit sees the record without fixups and changes a copy in memory, so an edit that throws
  // leaves the volume file as it was.
  edit(record);
  if (!ntfs::ApplyFixups(record)) throw std::runtime_error("update sequence");
  WriteBytes(volume, offset, record.data(), record.size());
  // The first records are kept twice; readers compare the copies.
  const auto mirror = ReadRecord(volume, g, NtfsRecordOffset(volume, ntfs::kMftMirrRecord));
  const std::size_t at = FindNtfsAttribute(mirror, ntfs::kData);
  const ntfs::AttributeHeader h = ntfs::DecodeAttributeHeader(std::span<const std::uint8_t>(mirror).subspan(at));
  const auto sector = ReadBytes(volume, 0, ntfs::kBootSectorSize);
  // The length of $MFTMirr's $DATA tells how many records are mirrored: 4096 bytes of 1024-byte
  // records cover 0 to 3. The same fixed-up bytes go to both places, so the copies stay identical.
  if (n < h.dataSize / g.recordSize) {
    const std::uint64_t mirrorLcn = ntfs::DecodeBootSector(sector).mftMirrLcn;
    WriteBytes(volume, mirrorLcn * g.clusterBytes + n * g.recordSize, record.data(), record.size());
  }
}

void MarkNtfsEncrypted(const fs::path& volume, std::uint64_t inode, std::uint64_t size, std::uint64_t inited) {
  PatchNtfsRecord(volume, inode, [&](std::span<std::uint8_t> record) {
    const std::size_t data = FindNtfsAttribute(record, ntfs::kData);
    const std::size_t info = FindNtfsAttribute(record, ntfs::kStandardInformation);
    // Byte 8 of the header is the non-resident flag. The size fields at 48 and 56 exist only in
    // that form; in a resident attribute the same offsets would hit its value or whatever follows.
    if (data == ~std::size_t{0} || info == ~std::size_t{0} || record[data + 8] != 1) {
      throw std::runtime_error("no non-resident data to mark encrypted");
    }
    const auto put64 = [&](std::size_t at, std::uint64_t v) {
      for (int i = 0; i < 8; ++i) record[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
    };
    // The 16-bit flags start at byte 12 in little-endian order, so the bit of 0x4000 is 0x40 in
    // byte 13.
    record[data + 13] |= 0x40;  // attribute flags 0x4000
    put64(data + 48, size);
    put64(data + 56, inited);
    // $STANDARD_INFORMATION is resident, and bytes 20 and 21 hold the offset of its value. The
    // file attributes start 32 bytes into that value, which puts the bit of 0x4000 in byte 33.
    const std::size_t value = record[info + 20] | (record[info + 21] << 8);
    record[info + value + 33] |= 0x40;  // file attributes 0x4000
  });
}

void SetNtfsVersion(const fs::path& volume, std::uint8_t major, std::uint8_t minor) {
  PatchNtfsRecord(volume, Codec::Ntfs::kVolumeRecord, [&](std::span<std::uint8_t> record) {
    const std::size_t at = FindNtfsAttribute(record, Codec::Ntfs::kVolumeInformation);
    // The assertion needs a function that returns void, which this lambda is. It leaves the lambda
    // only: the test is marked failed and PatchNtfsRecord writes the record back unedited.
    ASSERT_NE(at, ~std::size_t{0}) << "no $VOLUME_INFORMATION";
    const std::size_t value = at + (record[at + 20] | record[at + 21] << 8);
    record[value + 8] = major;
    record[value + 9] = minor;
  });
}

std::vector<NtfsRun> NtfsAttributeRuns(const fs::path& volume, std::uint64_t n, std::uint32_t type,
                                       const std::u16string& name) {
  const Geometry g = ReadGeometry(volume);
  const auto record = ReadRecord(volume, g, NtfsRecordOffset(volume, n));
  const std::size_t at = FindNtfsAttribute(record, type, name);
  if (at == ~std::size_t{0}) throw std::runtime_error("no such attribute");
  const std::uint32_t length = ntfs::DecodeAttributeHeader(std::span(record).subspan(at)).length;
  return DecodeRuns(std::span(record).subspan(at, length));
}

namespace {

// Mapping pairs of `runs`, terminator included.
std::vector<std::uint8_t> EncodeRuns(const std::vector<NtfsRun>& runs) {
  // A run takes at most 17 bytes: one for the two field widths, eight for the length and eight for
  // the LCN difference. The extra byte is the terminator, which the zero fill already supplies and
  // the final resize keeps.
  std::vector<std::uint8_t> out(runs.size() * 17 + 1, 0);
  std::size_t at = 0;
  std::int64_t previous = 0;
  for (const NtfsRun& run : runs) {
    const std::int64_t lcn = static_cast<std::int64_t>(run.lcn);
    // LCNs are stored as signed differences from the run before: runs at 100 and then 60 are
    // encoded as 100 and -40.
    at += ntfs::EncodeRun(std::span(out).subspan(at), run.length, lcn - previous, false);
    previous = lcn;
  }
  out.resize(at + 1);
  return out;
}

// A non-resident unnamed attribute of `type` over `runs` from `startVcn`.
std::vector<std::uint8_t> NonResident(std::uint32_t type, std::uint16_t id, std::uint64_t startVcn,
                                      const std::vector<NtfsRun>& runs, const ntfs::AttributeHeader& sizes) {
  const auto pairs = EncodeRuns(runs);
  std::uint64_t clusters = 0;
  for (const NtfsRun& run : runs) clusters += run.length;
  // Compressed and sparse streams keep their flags, unit and compressed
  // size, which lengthen the header.
  const bool packed = (sizes.flags & ntfs::kAttributeCompressedSizeFlags) != 0;
  const std::uint16_t headerBytes = packed ? 0x48 : 0x40;
  // Attributes are padded to multiples of 8: a 64-byte header with 5 bytes of pairs makes 69,
  // rounded up to 72.
  std::vector<std::uint8_t> a((headerBytes + pairs.size() + 7) & ~std::size_t{7}, 0);
  ntfs::AttributeHeader h;
  h.type = type;
  h.length = static_cast<std::uint32_t>(a.size());
  h.nonResident = 1;
  h.nameOffset = headerBytes;
  h.id = id;
  h.startVcn = startVcn;
  // The last VCN is inclusive: 16 clusters from VCN 0 end at 15. `runs` must hold at least one
  // cluster, or this would fall below startVcn.
  h.lastVcn = startVcn + clusters - 1;
  h.mappingPairsOffset = headerBytes;
  if (packed) {
    h.flags = sizes.flags;
    h.compressionUnit = sizes.compressionUnit;
  }
  // Only the extent that starts at VCN 0 carries sizes, and they describe the whole stream, not
  // this extent's share. Later extents leave them 0.
  if (startVcn == 0) {
    h.allocatedSize = sizes.allocatedSize;
    h.dataSize = sizes.dataSize;
    h.initializedSize = sizes.initializedSize;
    if (packed) h.compressedSize = sizes.compressedSize;
  }
  ntfs::EncodeAttributeHeader(h, a);
  std::copy(pairs.begin(), pairs.end(), a.begin() + headerBytes);
  return a;
}

// Lays attributes into a record after its header and closes it.
void LayOut(std::vector<std::uint8_t>& record, const std::vector<std::vector<std::uint8_t>>& attributes,
            std::uint16_t nextId) {
  ntfs::FileRecordHeader h = ntfs::DecodeFileRecordHeader(record);
  std::size_t at = h.firstAttributeOffset;
  std::fill(record.begin() + static_cast<std::ptrdiff_t>(at), record.end(), 0);
  for (const auto& a : attributes) {
    // Eight bytes stay reserved for the end: the 0xFFFFFFFF marker and four zero bytes, which
    // bytesInUse counts as well. Attribute lengths have to be multiples of 8 already, since
    // nothing is padded here.
    if (at + a.size() + 8 > record.size()) throw std::runtime_error("record overflow");
    std::copy(a.begin(), a.end(), record.begin() + static_cast<std::ptrdiff_t>(at));
    at += a.size();
  }
  std::fill_n(record.begin() + static_cast<std::ptrdiff_t>(at), 4, 0xFF);
  h.bytesInUse = static_cast<std::uint32_t>(at + 8);
  h.nextAttributeId = nextId;
  ntfs::EncodeFileRecordHeader(h, record);
}

}  // namespace

void SplitMftData(const fs::path& volume, std::uint64_t keepClusters, std::uint64_t extension) {
  SplitNtfsData(volume, 0, keepClusters, extension);
}

void SplitNtfsData(const fs::path& volume, std::uint64_t record, std::uint64_t keepClusters, std::uint64_t extension) {
  const Geometry g = ReadGeometry(volume);
  // Both offsets are resolved before anything is written: once record 0 is split, NtfsRecordOffset
  // can no longer reach records in the part that moved.
  const std::uint64_t offset0 = NtfsRecordOffset(volume, record), offsetX = NtfsRecordOffset(volume, extension);
  auto base = ReadRecord(volume, g, offset0);
  auto ext = ReadRecord(volume, g, offsetX);
  const ntfs::FileRecordHeader baseHeader = ntfs::DecodeFileRecordHeader(base);
  const ntfs::FileRecordHeader extHeader = ntfs::DecodeFileRecordHeader(ext);

  // The runs of $MFT:$DATA, cut at keepClusters.
  const std::size_t dataAt = FindNtfsAttribute(base, ntfs::kData);
  const ntfs::AttributeHeader data = ntfs::DecodeAttributeHeader(std::span<const std::uint8_t>(base).subspan(dataAt));
  std::vector<NtfsRun> kept, moved;
  std::uint64_t vcn = 0;
  for (const NtfsRun& run : DecodeRuns(std::span<const std::uint8_t>(base).subspan(dataAt, data.length))) {
    // A run lying across the cut is divided. With runs of 10 and 6 clusters and keepClusters 12,
    // the first is kept whole; the second starts at VCN 10, so its first 2 clusters stay and the
    // other 4 move, starting at its LCN + 2.
    if (vcn + run.length <= keepClusters) {
      kept.push_back(run);
    } else if (vcn >= keepClusters) {
      moved.push_back(run);
    } else {
      const std::uint64_t head = keepClusters - vcn;
      kept.push_back({run.lcn, head});
      moved.push_back({run.lcn + head, run.length - head});
    }
    vcn += run.length;
  }
  // Each side becomes an attribute with an inclusive last VCN, which cannot describe zero
  // clusters.
  if (kept.empty() || moved.empty()) throw std::runtime_error("$DATA too small to split there");

  // The base record's attributes in order, the list after $STANDARD_INFORMATION, and
  // the list's entries (type, start VCN, record, id).
  struct Entry {
    std::uint32_t type;
    std::uint64_t startVcn, reference;
    std::uint16_t id;
  };
  std::vector<std::vector<std::uint8_t>> attributes;
  std::vector<Entry> entries;
  // A reference joins the record number with its sequence number, so a reader can tell a current
  // link from one to an earlier use of the record.
  const std::uint64_t baseRef = ntfs::MakeReference(record, baseHeader.sequenceNumber);
  const std::uint64_t extRef = ntfs::MakeReference(extension, extHeader.sequenceNumber);
  // The list attribute takes the next free id, which is why LayOut is later given listId + 1.
  const std::uint16_t listId = baseHeader.nextAttributeId;
  ntfs::AttributeWalker walker(base);
  while (auto at = walker.Next()) {
    const ntfs::AttributeHeader h = ntfs::DecodeAttributeHeader(std::span<const std::uint8_t>(base).subspan(*at));
    // The list entries below have a fixed size with no room for a name, and NonResident writes
    // unnamed attributes only.
    if (h.nameLength != 0) throw std::runtime_error("named attribute in the base record");
    if (h.type == ntfs::kData) {
      attributes.push_back(NonResident(ntfs::kData, h.id, 0, kept, data));
      entries.push_back({h.type, 0, baseRef, h.id});
      // The id 0 must match the one given to the moved part when the extension record is laid out.
      // Entries follow the walk, so they keep the record's attribute order, with the lower VCN
      // first.
      entries.push_back({h.type, keepClusters, extRef, 0});
    } else {
      attributes.emplace_back(base.begin() + static_cast<std::ptrdiff_t>(*at),
                              base.begin() + static_cast<std::ptrdiff_t>(*at + h.length));
      entries.push_back({h.type, h.nonResident ? h.startVcn : 0, baseRef, h.id});
    }
  }
  // The list names each attribute except itself. An entry's fixed part is 26 bytes, where a name
  // would begin, padded to 32.
  std::vector<std::uint8_t> list;
  for (const Entry& e : entries) {
    std::vector<std::uint8_t> bytes(32, 0);
    ntfs::AttributeListEntry entry;
    entry.type = e.type;
    entry.length = 32;
    entry.nameOffset = 26;
    entry.startVcn = e.startVcn;
    entry.reference = e.reference;
    entry.id = e.id;
    ntfs::EncodeAttributeListEntry(entry, bytes);
    list.insert(list.end(), bytes.begin(), bytes.end());
  }
  // The list is stored resident behind a 24-byte header. Its length is a multiple of 32, so the
  // total needs no padding; a list too long for the record makes LayOut throw.
  std::vector<std::uint8_t> listAttribute(24 + list.size(), 0);
  ntfs::AttributeHeader lh;
  lh.type = ntfs::kAttributeList;
  lh.length = static_cast<std::uint32_t>(listAttribute.size());
  lh.nameOffset = 24;
  lh.id = listId;
  lh.valueLength = static_cast<std::uint32_t>(list.size());
  lh.valueOffset = 24;
  ntfs::EncodeAttributeHeader(lh, listAttribute);
  std::copy(list.begin(), list.end(), listAttribute.begin() + 24);
  // Attributes stand in ascending type order, so the list (0x20) belongs directly behind
  // $STANDARD_INFORMATION (0x10), which has to be the first one.
  attributes.insert(attributes.begin() + 1, listAttribute);
  LayOut(base, attributes, static_cast<std::uint16_t>(listId + 1));

  // The extension record: the rest of $DATA, named by its base record.
  ntfs::FileRecordHeader xh = extHeader;
  xh.baseReference = baseRef;
  xh.flags = ntfs::kRecordInUse;
  xh.linkCount = 0;
  // LayOut decodes the header from the record again, so the new fields have to be in it before
  // that call. The sequence number is left alone because extRef was built from it.
  ntfs::EncodeFileRecordHeader(xh, ext);
  LayOut(ext, {NonResident(ntfs::kData, 0, keepClusters, moved, data)}, 1);

  for (auto* image : {&base, &ext}) {
    if (!ntfs::ApplyFixups(*image)) throw std::runtime_error("update sequence");
  }
  WriteBytes(volume, offset0, base.data(), base.size());
  // $MFTMirr keeps the first four records.
  if (record < 4) {
    const std::uint64_t mirrorLcn = ntfs::DecodeBootSector(ReadBytes(volume, 0, ntfs::kBootSectorSize)).mftMirrLcn;
    WriteBytes(volume, mirrorLcn * g.clusterBytes + record * g.recordSize, base.data(), base.size());
  }
  WriteBytes(volume, offsetX, ext.data(), ext.size());
  if (extension >= ntfs::kFirstUserRecord) {
    // A user record taken as the extension becomes used in $MFT:$BITMAP.
    const auto runs = NtfsAttributeRuns(volume, ntfs::kMftRecord, ntfs::kBitmap);
    if (runs.empty() || runs[0].lcn == ~std::uint64_t{0}) throw std::runtime_error("$MFT:$BITMAP");
    // One bit per record, lowest bit first: record 26 is bit 2 of byte 3. A 4096-byte cluster
    // covers 32768 records.
    const std::uint64_t at = runs[0].lcn * g.clusterBytes + extension / 8;
    auto byte = ReadBytes(volume, at, 1);
    if (byte[0] & (1u << (extension % 8))) throw std::runtime_error("extension record in use");
    byte[0] = static_cast<std::uint8_t>(byte[0] | (1u << (extension % 8)));
    WriteBytes(volume, at, byte.data(), 1);
  }
}

}  // namespace testkit
