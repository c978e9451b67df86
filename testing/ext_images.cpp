/*
 * Makes, changes and inspects ext volumes by driving mke2fs, debugfs, dumpe2fs and e2fsck. Work
 * that needs several steps is first written as a debugfs script, often computed from a dumpe2fs
 * listing, and then run in one go. The journal functions build on each other: ExtChangedBlocks
 * finds what some requests would alter, WriteExtJournal logs blocks without putting them in place,
 * and RecoveredExtFiles shows what a replay yields. Functions that need a changed volume for
 * comparison work on a copy beside the original.
 */
#include "testing/ext_images.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>

namespace testkit {

void MakeExt(const std::filesystem::path& volume, std::uint64_t bytes, const std::vector<std::string>& options,
             const std::filesystem::path& source) {
  // The file must have its full length first, as mke2fs takes the volume's size from it when the
  // options name none. -F makes it accept a plain file in place of a device.
  MakeSparseFile(volume, bytes);
  std::vector<std::string> argv = {"mke2fs", "-F", "-q"};
  argv.insert(argv.end(), options.begin(), options.end());
  if (!source.empty()) {
    argv.push_back("-d");
    argv.push_back(source.string());
  }
  argv.push_back(volume.string());
  RunOk(argv);
}

// Runs a single request; without `writable` debugfs opens the volume read-only.
std::string Debugfs(const std::filesystem::path& volume, const std::string& request, bool writable) {
  std::vector<std::string> argv = {"debugfs"};
  if (writable) argv.push_back("-w");
  argv.insert(argv.end(), {"-R", request, volume.string()});
  return RunOk(argv);
}

std::string DebugfsBatch(const std::filesystem::path& volume, const std::vector<std::string>& requests) {
  const std::filesystem::path script = volume.string() + ".debugfs";
  {
    // The inner block closes the stream, so the script is complete on disk before debugfs reads
    // it. The same pattern is used for the other scripts written this way.
    std::ofstream out(script);
    for (const auto& r : requests) out << r << "\n";
  }
  std::string output = RunOk({"debugfs", "-f", script.string(), volume.string()});
  std::filesystem::remove(script);
  return output;
}

Verdict CheckExt(const std::filesystem::path& volume) {
  // -f checks even a volume marked clean, and -n opens it read-only and answers no to every
  // question, so the check leaves it as it was.
  RunResult r = Run({"e2fsck", "-fn", volume.string()});
  return {r.exitCode == 0, r.out + r.err};
}

std::map<std::string, std::string> FolderContents(const std::filesystem::path& root) {
  namespace fs = std::filesystem;
  std::map<std::string, std::string> out;
  // The iterator's paths all start with `root`: taken off lexically, not by
  // fs::relative, which resolves both paths on the disk for every entry.
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    const std::string name = e.path().lexically_relative(root).string();
    if (name == "lost+found" || name.starts_with("lost+found/")) continue;
    // Tested before is_regular_file, which follows links and would record the target's contents
    // instead. Folders get no entry, so an empty one leaves no trace in the map.
    if (e.is_symlink()) {
      out[name] = "-> " + fs::read_symlink(e.path()).string();
    } else if (e.is_regular_file()) {
      out[name] = ReadFileText(e.path());
    }
  }
  return out;
}

std::map<std::string, std::string> ExtFiles(const std::filesystem::path& volume) {
  TempDir out;
  // The files are dumped to a temporary folder and read into memory before that folder is removed
  // on return.
  Debugfs(volume, "rdump / " + out.path().string());
  return FolderContents(out.path());
}

std::uint32_t ExtBlockSize(const std::filesystem::path& volume) {
  const std::string header = RunOk({"dumpe2fs", "-h", volume.string()});
  std::smatch m;
  if (!std::regex_search(header, m, std::regex("Block size:\\s+(\\d+)"))) {
    ADD_FAILURE() << "no block size in " << header;
    // The failure is already recorded; a nonzero size lets callers that divide by it carry on.
    return 1024;
  }
  return static_cast<std::uint32_t>(std::stoul(m[1]));
}

// Applies the requests to a copy and returns each whole block that differs, as its number and its
// new contents. The volume itself stays unchanged.
std::vector<std::pair<std::uint64_t, std::string>> ExtChangedBlocks(const std::filesystem::path& volume,
                                                                    const std::vector<std::string>& requests) {
  const std::filesystem::path changed = volume.string() + ".changed";
  const std::filesystem::path script = volume.string() + ".requests";
  RunOk({"cp", "--sparse=always", volume.string(), changed.string()});
  {
    std::ofstream out(script);
    for (const auto& r : requests) out << r << "\n";
  }
  RunOk({"debugfs", "-w", "-f", script.string(), changed.string()});
  const std::uint32_t blockSize = ExtBlockSize(volume);
  std::vector<std::pair<std::uint64_t, std::string>> out;
  {
    // Only where either copy holds data (blocks that are holes in both read
    // as zeros in both), in pieces: the volume may be large and is mostly
    // holes, which a plain read would fill with zeros page by page.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges = DataRanges(volume);
    for (const auto& r : DataRanges(changed)) ranges.push_back(r);
    // Sorted by start, so that ranges of the two files that overlap can be handled in one upward
    // pass with `done`.
    std::sort(ranges.begin(), ranges.end());
    const std::uint64_t size = std::min(std::filesystem::file_size(volume), std::filesystem::file_size(changed));
    // 256 blocks, which is 1 MiB with blocks of 4096 bytes.
    const std::uint64_t piece = std::uint64_t{256} * blockSize;
    std::uint64_t done = 0;  // every block below it has been compared
    for (const auto& [start, end] : ranges) {
      // Starts on a block boundary: with 4096-byte blocks a range from 5000 begins at 4096. A
      // piece may read past the range's end; `done` then makes later ranges skip what it covered,
      // so no block is listed twice.
      for (std::uint64_t at = std::max(done, start / blockSize * blockSize); at < std::min(end, size); at += piece) {
        const std::size_t want = static_cast<std::size_t>(std::min(piece, size - at));
        const std::vector<std::uint8_t> a = ReadBytes(volume, at, want), b = ReadBytes(changed, at, want);
        const std::size_t got = std::min(a.size(), b.size());
        // Compares whole blocks only; a partial one at the end of the file is left out.
        for (std::size_t i = 0; i + blockSize <= got; i += blockSize)
          if (!std::equal(a.begin() + static_cast<std::ptrdiff_t>(i), a.begin() + static_cast<std::ptrdiff_t>(i + blockSize),
                          b.begin() + static_cast<std::ptrdiff_t>(i)))
            out.emplace_back((at + i) / blockSize, std::string(b.begin() + static_cast<std::ptrdiff_t>(i),
                                                              b.begin() + static_cast<std::ptrdiff_t>(i + blockSize)));
        done = at + got / blockSize * blockSize;
        if (got < want) break;
      }
    }
  }
  std::filesystem::remove(changed);
  std::filesystem::remove(script);
  return out;
}

// Builds one debugfs script that opens the journal (jo), writes each transaction (jw) and closes
// it (jc). A transaction with blocks 5 and 9 that revokes 12 becomes "jw -b 5,9 -r 12" followed by
// its contents file.
void WriteExtJournal(const std::filesystem::path& volume, const std::vector<ExtJournalTransaction>& transactions,
                     const std::string& openOptions) {
  const std::filesystem::path script = volume.string() + ".journal";
  std::vector<std::filesystem::path> contents;
  {
    std::ofstream out(script);
    out << "jo " << openOptions << "\n";
    for (std::size_t t = 0; t < transactions.size(); ++t) {
      const ExtJournalTransaction& tx = transactions[t];
      contents.push_back(volume.string() + ".tx" + std::to_string(t));
      std::string bytes, list, revoked;
      for (const auto& [block, data] : tx.blocks) {
        // The contents are joined in the order of the block list, because debugfs takes them from
        // the file one block after another. Each piece of data must therefore be exactly one block
        // long, or all later ones shift.
        bytes += data;
        if (!list.empty()) list += ',';
        list += std::to_string(block);
      }
      for (std::uint64_t block : tx.revoked) {
        if (!revoked.empty()) revoked += ',';
        revoked += std::to_string(block);
      }
      // The temporary stream is closed at the end of this statement. The file must stay until
      // debugfs has run, since the script only names it.
      std::ofstream(contents.back(), std::ios::binary) << bytes;
      out << "jw";
      if (!list.empty()) out << " -b " << list;
      if (!revoked.empty()) out << " -r " << revoked;
      // Here -c leaves the commit block out, so the transaction stays uncommitted.
      if (!tx.commit) out << " -c";
      out << " " << contents.back().string() << "\n";
    }
    out << "jc\n";
  }
  const RunResult r = Run({"debugfs", "-w", "-f", script.string(), volume.string()});
  // Continues after a failure, so that the temporary files below are still removed.
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  // debugfs reports a failed request on its error stream and goes on.
  EXPECT_EQ(r.err.find("rror"), std::string::npos) << r.out << r.err;
  std::filesystem::remove(script);
  for (const auto& c : contents) std::filesystem::remove(c);
}

// Leaves a volume whose journal holds the effect of `requests` while the blocks in place are still
// the old ones.
void LogUnappliedExtChange(const std::filesystem::path& volume, const std::vector<std::string>& requests) {
  ExtJournalTransaction change;
  change.blocks = ExtChangedBlocks(volume, requests);
  // Requests that changed nothing would make the test that follows meaningless.
  EXPECT_FALSE(change.blocks.empty());
  WriteExtJournal(volume, {change});
  // Confirms that the superblock says the journal still has to be replayed.
  EXPECT_NE(RunOk({"dumpe2fs", "-h", volume.string()}).find("needs_recovery"), std::string::npos);
}

std::map<std::string, std::string> RecoveredExtFiles(const std::filesystem::path& volume) {
  const std::filesystem::path copy = volume.string() + ".recovered";
  RunOk({"cp", "--sparse=always", volume.string(), copy.string()});
  // Replays the journal and repairs the copy, so the original keeps its pending journal for the
  // code under test. Exit code 1 means that errors were corrected, which is accepted here.
  const RunResult fixed = Run({"e2fsck", "-fy", copy.string()});
  EXPECT_LE(fixed.exitCode, 1) << fixed.out << fixed.err;
  auto files = ExtFiles(copy);
  std::filesystem::remove(copy);
  return files;
}

// Marks up to two runs of `count` free blocks as used though no file owns them: one that ends at
// or before `boundary` and one that starts at or after it. Returns their first blocks in that
// order; a side without a fitting run is left out, so the result can be shorter than two.
std::vector<std::uint64_t> MarkExtBlocksUnowned(const std::filesystem::path& volume, std::uint64_t boundary,
                                                std::uint64_t count) {
  // Per group of dumpe2fs: its range and flags, its free count, its free ranges.
  struct Group {
    std::uint64_t first, last, free;
    bool bitmapWritten;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> runs;  // first, last
  };
  const std::string dump = RunOk({"dumpe2fs", volume.string()});
  const std::regex head(R"(^Group [0-9]+: \(Blocks ([0-9]+)-([0-9]+)\)(.*))");
  const std::regex freeCount(R"(^ +([0-9]+) free blocks,)");
  std::vector<Group> groups;
  std::istringstream lines(dump);
  for (std::string line; std::getline(lines, line);) {
    std::smatch m;
    if (std::regex_search(line, m, head)) {
      // The free count is filled in by a later line of the same group. BLOCK_UNINIT means that the
      // bitmap on disk isn't in use yet, and such groups are passed over below.
      groups.push_back({std::stoull(m[1].str()), std::stoull(m[2].str()), 0,
                        m[3].str().find("BLOCK_UNINIT") == std::string::npos, {}});
    } else if (groups.empty()) {
      continue;
    } else if (std::regex_search(line, m, freeCount)) {
      groups.back().free = std::stoull(m[1].str());
    } else if (line.rfind("  Free blocks: ", 0) == 0) {
      std::istringstream ranges(line.substr(15));
      for (std::string range; std::getline(ranges, range, ',');) {
        // A full group lists nothing after the label, and std::stoull would throw on that.
        if (range.find_first_of("0123456789") == std::string::npos) continue;
        const std::uint64_t first = std::stoull(range);
        const std::size_t dash = range.find('-');
        // "9" becomes the run 9 to 9, and "12-20" becomes 12 to 20, as std::stoull stops at the
        // dash.
        groups.back().runs.emplace_back(first, dash == std::string::npos ? first : std::stoull(range.substr(dash + 1)));
      }
    }
  }
  std::vector<std::uint64_t> firsts;
  std::string script;
  for (const bool below : {true, false}) {
    bool found = false;
    for (std::size_t i = 0; i < groups.size() && !found; ++i) {
      Group& g = groups[i];
      if (!g.bitmapWritten) continue;
      for (const auto& [first, last] : g.runs) {
        // With boundary 1000 and count 8, the run 990-1005 serves below, as 990 + 8 is 998. It
        // doesn't serve above, because it starts before 1000, even though it reaches past it. The
        // two runs chosen can't overlap, so the list needs no update in between.
        if (last + 1 - first < count || (below ? first + count > boundary : first < boundary)) continue;
        // Kept in the group, because both runs may lie in the same one and the second count
        // written has to include the first.
        g.free -= count;
        script += "setb " + std::to_string(first) + " " + std::to_string(count) + "\n";
        script += "set_bg " + std::to_string(i) + " free_blocks_count " + std::to_string(g.free) + "\n";
        // Follows the new count, since the checksum covers the group descriptor.
        script += "set_bg " + std::to_string(i) + " checksum calc\n";
        firsts.push_back(first);
        found = true;
        break;
      }
    }
  }
  // The leading newline picks the superblock's total and not the indented "Free blocks" lines of
  // the groups.
  std::smatch total;
  if (!std::regex_search(dump, total, std::regex(R"(\nFree blocks: +([0-9]+))")))
    throw std::runtime_error("dumpe2fs names no free block count");
  // Lowered by the runs really found, so the total still agrees with the groups' counts.
  script += "set_super_value free_blocks_count " +
            std::to_string(std::stoull(total[1].str()) - count * firsts.size()) + "\n";
  TempDir scratch;
  WriteFile(scratch / "unowned.debugfs", script);
  RunOk({"debugfs", "-w", "-f", (scratch / "unowned.debugfs").string(), volume.string()});
  return firsts;
}

namespace {
// The numbers dumpe2fs lists on its "  Free blocks: " or "  Free inodes: "
// lines ("1-5, 9"), as (first, last) runs.
std::vector<std::pair<std::uint64_t, std::uint64_t>> DumpedFree(const std::string& dump, const std::string& label) {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> out;
  std::istringstream lines(dump);
  const std::string head = "  " + label + ": ";
  for (std::string line; std::getline(lines, line);) {
    // The two leading spaces select the lines of the groups; the superblock's totals start without
    // them.
    if (line.rfind(head, 0) != 0) continue;
    std::istringstream ranges(line.substr(head.size()));
    for (std::string range; std::getline(ranges, range, ',');) {
      if (range.find_first_of("0123456789") == std::string::npos) continue;
      const std::uint64_t first = std::stoull(range);
      const std::size_t dash = range.find('-');
      out.emplace_back(first, dash == std::string::npos ? first : std::stoull(range.substr(dash + 1)));
    }
  }
  return out;
}
}  // namespace

// Returns debugfs requests that make groups marked INODE_UNINIT usable, for those whose first
// inode is below `inodesBelow`. It runs nothing itself; the caller puts the text into its script.
std::string ExtInitialiseInodeGroups(const std::string& dump, std::uint64_t inodesBelow) {
  std::smatch perGroup;
  if (!std::regex_search(dump, perGroup, std::regex("Inodes per group:\\s+(\\d+)")))
    throw std::runtime_error("dumpe2fs names no inodes per group");
  const std::uint64_t inodesPerGroup = std::stoull(perGroup[1].str());
  std::ostringstream script;
  const std::regex uninit("Group (\\d+): [^\\n]*\\[(INODE_UNINIT[^\\]]*)\\]");
  for (auto it = std::sregex_iterator(dump.begin(), dump.end(), uninit); it != std::sregex_iterator(); ++it) {
    // Inodes count from 1: with 8192 per group, group 2 starts at 16385 and is skipped when
    // `inodesBelow` is 16385 or less.
    if (std::stoull((*it)[1].str()) * inodesPerGroup + 1 >= inodesBelow) continue;
    const std::string flags = (*it)[2].str();
    // The flags are set as one number, so the two to keep have to be put together again: 2 for
    // BLOCK_UNINIT and 4 for ITABLE_ZEROED. Leaving out 1 is what clears INODE_UNINIT. The
    // checksum request comes last because it covers the other two changes.
    const int kept = (flags.find("BLOCK_UNINIT") != std::string::npos ? 2 : 0) |
                     (flags.find("ITABLE_ZEROED") != std::string::npos ? 4 : 0);
    script << "set_bg " << (*it)[1].str() << " flags " << kept << "\n"
           << "set_bg " << (*it)[1].str() << " itable_unused 0\n"
           << "set_bg " << (*it)[1].str() << " checksum calc\n";
  }
  return script.str();
}

// Steers debugfs's allocation by taking away the other choices: free inodes below `inodesFrom` and
// free blocks outside [blocksFrom, blocksTo) are marked used, the files are written, and the marks
// are then released. The window has to be large enough for the folders' blocks as well as the
// files', and `blocksFrom` must not exceed `blocksTo`.
void WriteExtFilesPlaced(const std::filesystem::path& volume, const std::map<std::string, std::string>& files,
                         std::uint64_t inodesFrom, std::uint64_t blocksFrom, std::uint64_t blocksTo) {
  namespace fs = std::filesystem;
  const std::string dump = RunOk({"dumpe2fs", volume.string()});
  std::ostringstream script, release;
  // Comes before the seti requests, so that they mark inodes in groups already initialised.
  script << ExtInitialiseInodeGroups(dump, inodesFrom);
  for (const auto& [first, last] : DumpedFree(dump, "Free inodes")) {
    if (first >= inodesFrom) continue;
    // For free inodes 12-100 and `inodesFrom` 50 the end is 50, so 38 inodes from 12 on are taken.
    const std::uint64_t end = std::min(last + 1, inodesFrom);
    script << "seti <" << first << "> " << end - first << "\n";
    release << "freei <" << first << "> " << end - first << "\n";
  }
  for (const auto& [first, last] : DumpedFree(dump, "Free blocks")) {
    // Cuts the window out of the run: for 100-999 and the window [300, 600), 200 blocks from 100
    // and 400 blocks from 600 are marked. A part that lies wholly on the wrong side comes out
    // empty or reversed and is skipped.
    for (const auto& [from, to] : {std::pair{first, std::min(last + 1, blocksFrom)},
                                   std::pair{std::max(first, blocksTo), last + 1}}) {
      if (from >= to) continue;
      script << "setb " << from << " " << to - from << "\n";
      release << "freeb " << from << " " << to - from << "\n";
    }
  }
  // Folders before what they hold (a parent's name sorts before its children's).
  TempDir scratch;
  std::set<std::string> folders;
  // Collects every ancestor: "a/b/c" gives "a/b" and "a". The paths must be relative, because the
  // parent of "/" is "/" again and the loop would not end.
  for (const auto& [path, bytes] : files)
    for (fs::path folder = fs::path(path).parent_path(); !folder.empty(); folder = folder.parent_path())
      folders.insert(folder.string());
  for (const std::string& folder : folders) script << "mkdir /" << folder << "\n";
  std::size_t n = 0;
  for (const auto& [path, bytes] : files) {
    // Numbered names keep files that share a name in different folders apart.
    const fs::path content = scratch.path() / ("file" + std::to_string(n++));
    WriteFile(content, bytes);
    script << "write " << content.string() << " /" << path << "\n";
  }
  // The releases come after the writes in the same script; any earlier, and debugfs could allocate
  // from the space being held back. Only what was free before is released, so blocks and inodes
  // already in use stay so.
  WriteFile(scratch.path() / "placed.debugfs", script.str() + release.str());
  const RunResult r = Run({"debugfs", "-w", "-f", (scratch.path() / "placed.debugfs").string(), volume.string()});
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_EQ(r.err.find("rror"), std::string::npos) << r.out << r.err;
}

}  // namespace testkit
