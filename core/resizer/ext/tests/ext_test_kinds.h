// What the ext resizer tests share: the three ext kinds registered and
// offered as candidates, a resize of a volume on an image file, and a file
// written with its folders made first.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "core/resizer/generic/kinds.h"
#include "core/resizer/generic/operation.h"
#include "core/resizer/generic/partition_parameters.h"
#include "testing/ext_images.h"
#include "testing/image_disk.h"
#include "testing/resizer_records.h"
#include "testing/testkit.h"

namespace resizer::ext_tests {

inline constexpr std::uint32_t kExtKinds = (1u << kFSExt2) | (1u << kFSExt3) | (1u << kFSExt4);

inline void RegisterExtKinds() {
  RegisterExt2Processor();
  RegisterExt3Processor();
  RegisterExt4Processor();
}

// One resize of the ext volume of `sectors` at sector `from` of an image
// into `newSectors` at sector `to`, through the image disk; `prepare` may
// set up its faults first (a stop after so many transfers, bad sectors).
struct ImageResize {
  Common::Error detect;
  Common::Error error;
  PartitionParameters destination;
  bool changed = false;
  std::vector<testkit::Transfer> transfers;  // every transfer from detection on
};
inline ImageResize ResizeOnImage(const std::filesystem::path& image, std::uint64_t from, std::uint64_t sectors,
                                 std::uint64_t to, std::uint64_t newSectors,
                                 const std::function<void(testkit::ImageDisk&)>& prepare = {}) {
  RegisterExtKinds();
  testkit::ImageDisk disk(image);
  if (prepare) prepare(disk);
  ImageResize run;
  PartitionParameters source = testkit::PlaceRecord(&disk, from, sectors);
  source.candidateKinds = kExtKinds;
  run.detect = QueryPartitionInfo(source);
  if (run.detect.HasError()) return run;
  TargetParameters target;
  target.kind = source.kind;
  run.destination = testkit::PlaceRecord(&disk, to, newSectors);
  run.error = ResizePartition(run.destination, source, target, &run.changed);
  run.transfers = disk.Image().Transfers();
  return run;
}

// Puts the volume file `volume` at 1 MiB into a new sparse image of
// `imageBytes` and removes it.
inline void PlaceVolume(const std::filesystem::path& volume, const std::filesystem::path& image,
                        std::uint64_t imageBytes) {
  testkit::MakeSparseFile(image, imageBytes);
  testkit::RunOk({"dd", "if=" + volume.string(), "of=" + image.string(), "bs=1M", "seek=1", "conv=notrunc,sparse",
                  "status=none"});
  std::filesystem::remove(volume);
}

inline void WriteFile(const std::filesystem::path& file, const std::string& bytes) {
  std::filesystem::create_directories(file.parent_path());
  testkit::WriteFile(file, bytes);
}

// `size` bytes of noise from `seed`.
inline std::string Pattern(std::size_t size, std::uint32_t seed) {
  const std::vector<std::uint8_t> bytes = testkit::NoiseBytes(size, seed);
  return {bytes.begin(), bytes.end()};
}

// What differs between two sets of files (path -> contents): "" when none.
inline std::string Differences(const std::map<std::string, std::string>& now,
                               const std::map<std::string, std::string>& want) {
  std::string out;
  for (const auto& [name, data] : want) {
    const auto it = now.find(name);
    if (it == now.end())
      out += " missing:" + name;
    else if (it->second != data)
      out += " changed:" + name;
  }
  for (const auto& [name, data] : now)
    if (!want.count(name)) out += " extra:" + name;
  return out;
}

// The ranges (first, count) dumpe2fs lists as "a-b" or single numbers
// separated by commas, in group 1 of `place`'s matches ("Free blocks: 1-5, 9").
inline std::vector<std::pair<std::uint64_t, std::uint64_t>> DumpedRanges(const std::string& dump,
                                                                         const std::regex& place) {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> out;
  for (auto it = std::sregex_iterator(dump.begin(), dump.end(), place); it != std::sregex_iterator(); ++it) {
    std::istringstream ranges((*it)[1].str());
    for (std::string range; std::getline(ranges, range, ',');) {
      if (range.find_first_of("0123456789") == std::string::npos) continue;
      const std::uint64_t first = std::stoull(range);
      const std::size_t dash = range.find('-');
      const std::uint64_t last = dash == std::string::npos ? first : std::stoull(range.substr(dash + 1));
      out.emplace_back(first, last + 1 - first);
    }
  }
  return out;
}

// The numbers of those ranges, one by one.
inline std::set<std::uint64_t> DumpedNumbers(const std::string& dump, const std::regex& place) {
  std::set<std::uint64_t> out;
  for (const auto& [first, count] : DumpedRanges(dump, place))
    for (std::uint64_t n = first; n < first + count; ++n) out.insert(n);
  return out;
}

// The data blocks of a file as debugfs lists them.
inline std::vector<std::uint32_t> BlocksOf(const std::filesystem::path& volume, const std::string& path) {
  std::istringstream in(testkit::Debugfs(volume, "blocks /" + path));
  std::vector<std::uint32_t> out;
  for (std::uint32_t b; in >> b;) out.push_back(b);
  return out;
}

// One field of debugfs stat ("Inode", "Links", "File ACL", "Blockcount").
inline std::string StatField(const std::filesystem::path& volume, const std::string& path, const std::string& field) {
  const std::string out = testkit::Debugfs(volume, "stat /" + path);
  std::smatch m;
  if (!std::regex_search(out, m, std::regex(field + ":\\s*(\\S+)"))) return {};
  return m[1];
}

// Every file of `volume`, read by debugfs without checking checksums (a
// bitmap written just before its descriptor fails the check).
inline std::map<std::string, std::string> FilesIgnoringChecksums(const std::filesystem::path& volume) {
  testkit::TempDir out;
  testkit::RunOk({"debugfs", "-n", "-R", "rdump / " + out.path().string(), volume.string()});
  return testkit::FolderContents(out.path());
}

// What e2fsck -fn reports on `volume` that would cost data once the volume
// is mounted as it is: a block or inode some file uses but its bitmap marks
// free ("+N"), a free count above the truth, or any problem outside the
// bitmaps, their checksums and the counts. Bits of blocks marked used that
// nothing uses ("-N") and counts below the truth only waste space until the
// next check. The resize inode's lists, which describe the layout and are
// rewritten when it changes, may lag behind it: the kernel checks them
// before a grow uses them, and e2fsck makes them anew. With `copies`, an
// inode in use that no name reaches (a folder e2fsck finds unconnected, a
// file unattached) and the link counts that follow from it are taken too: a
// file that takes a new inode number exists under both numbers, whole under
// each, until its names follow. "" when none.
inline std::string HarmfulFindings(const std::filesystem::path& volume, bool copies = false) {
  const testkit::RunResult check = testkit::Run({"e2fsck", "-fn", volume.string()});
  const std::string header = testkit::RunOk({"dumpe2fs", "-h", volume.string()});
  const auto field = [&](const std::string& name) {
    std::smatch m;
    return std::regex_search(header, m, std::regex(name + ":\\s+(\\d+)")) ? std::stoull(m[1]) : 0ull;
  };
  const std::uint64_t firstBlock = field("First block"), blocksPerGroup = field("Blocks per group"),
                      inodesPerGroup = field("Inodes per group");
  static const std::regex pass("^Pass \\d[A-Z]?: .*"),
      count("^(Free blocks|Free inodes|Directories) count wrong( for group #(\\d+))? \\((\\d+), counted=(\\d+)\\)\\.$"),
      bitmap("^(Block|Inode) bitmap differences: (.*)$"), range("([+-])\\(?(\\d+)(--(\\d+))?\\)?"),
      summary(".*: \\d+/\\d+ files .* blocks$"), resizeInode(".*([Rr]esize inode|[Ii]node 7\\b).*"),
      checksum("^Group \\d+ (block|inode) bitmap does not match checksum\\.$"),
      unreached("^(Unconnected directory inode \\d+ \\(was in .*\\)|Unattached inode \\d+)$"),
      following("^(Connect to /lost\\+found\\? no|'\\.\\.' in .* should be <The NULL inode> \\(0\\)\\.|"
                "Inode \\d+ ref count is \\d+, should be \\d+\\.  Fix\\? no)$");
  // e2fsck -n counts from the bitmaps as they are: the truth adds the bits
  // marked used that nothing uses, per group (-1: the whole volume).
  std::map<std::pair<std::string, std::int64_t>, std::uint64_t> unused;
  struct Count {
    std::string line, kind;
    std::int64_t group;
    std::uint64_t stated, counted;
  };
  std::vector<Count> counts;
  std::string out, consequences;
  bool anyUnreached = false;
  const std::string output = check.out + check.err;
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);) {
    std::smatch m;
    if (line.empty() || line == "Fix? no" || line == "IGNORED." || std::regex_match(line, pass) ||
        std::regex_match(line, summary) || std::regex_match(line, resizeInode) || std::regex_match(line, checksum) ||
        line.rfind("e2fsck ", 0) == 0 ||
        line.find("WARNING: Filesystem still has errors") != std::string::npos)
      continue;
    if (copies && std::regex_match(line, unreached)) {
      anyUnreached = true;
      continue;
    }
    if (copies && std::regex_match(line, following)) {
      consequences += "\n" + line;
      continue;
    }
    if (std::regex_match(line, m, bitmap)) {
      const std::string kind = m[1] == "Block" ? "Free blocks" : "Free inodes";
      const std::string list = m[2];
      if (list.find("does not match checksum") != std::string::npos) continue;
      for (auto it = std::sregex_iterator(list.begin(), list.end(), range); it != std::sregex_iterator(); ++it) {
        if ((*it)[1] == "+") {
          out += "\n" + line;
          break;
        }
        const std::uint64_t first = std::stoull((*it)[2]);
        const std::uint64_t last = (*it)[4].matched ? std::stoull((*it)[4]) : first;
        for (std::uint64_t n = first; n <= last; ++n) {
          const std::uint64_t group = kind == "Free blocks" ? (n - firstBlock) / blocksPerGroup : (n - 1) / inodesPerGroup;
          ++unused[{kind, static_cast<std::int64_t>(group)}];
          ++unused[{kind, -1}];
        }
      }
      continue;
    }
    if (std::regex_match(line, m, count)) {
      // The count of folders only guides where new folders go.
      if (m[1] == "Directories") continue;
      counts.push_back({line, m[1], m[3].matched ? std::stoll(m[3]) : -1, std::stoull(m[4]), std::stoull(m[5])});
      continue;
    }
    out += "\n" + line;
  }
  // Link counts and parents are off only because of an inode no name reaches.
  if (!anyUnreached) out += consequences;
  for (const Count& c : counts) {
    const std::uint64_t truth = c.counted + unused[{c.kind, c.group}];
    if (c.stated > truth) out += "\n" + c.line + " (truth " + std::to_string(truth) + ")";
  }
  return out;
}

}  // namespace resizer::ext_tests
