// ext2/3/4 volumes made and judged by e2fsprogs: mke2fs with a source tree
// (-d), debugfs commands on the image, and e2fsck -fn as the checker. Every
// helper fails the current test (with the tool's output) when a tool fails.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "testing/images.h"

namespace testkit {

// A volume file of `bytes` made by `mke2fs -F -q` with the given options
// ("-t", "ext4", "-O", "^metadata_csum", ...) and, when `source` is not
// empty, the tree under `source` copied in with -d.
void MakeExt(const std::filesystem::path& volume, std::uint64_t bytes, const std::vector<std::string>& options,
             const std::filesystem::path& source = {});
// Runs one debugfs request on the volume (read-only unless `writable`) and
// returns its standard output.
std::string Debugfs(const std::filesystem::path& volume, const std::string& request, bool writable = false);
// Runs several read-only debugfs requests in one process (debugfs -f) and
// returns its standard output (each request's output after an echo of it).
std::string DebugfsBatch(const std::filesystem::path& volume, const std::vector<std::string>& requests);
// e2fsck -fn.
Verdict CheckExt(const std::filesystem::path& volume);

// Every regular file and symbolic link under `root` (lost+found left out):
// relative path -> contents, or "-> target" for a link.
std::map<std::string, std::string> FolderContents(const std::filesystem::path& root);
// FolderContents of what debugfs rdump copies out of the volume's root.
std::map<std::string, std::string> ExtFiles(const std::filesystem::path& volume);

// The volume's block size, as dumpe2fs -h reports it.
std::uint32_t ExtBlockSize(const std::filesystem::path& volume);
// The blocks that debugfs -w `requests` change when run on a copy of the
// volume: (block, new contents), ascending. The volume itself stays as it is.
std::vector<std::pair<std::uint64_t, std::string>> ExtChangedBlocks(const std::filesystem::path& volume,
                                                                    const std::vector<std::string>& requests);
// One transaction as debugfs journal_write logs it: whole blocks with their
// new contents and revoked blocks; without `commit` no commit block follows.
struct ExtJournalTransaction {
  std::vector<std::pair<std::uint64_t, std::string>> blocks;
  std::vector<std::uint64_t> revoked;
  bool commit = true;
};
// Logs the transactions in the volume's journal (debugfs journal_open with
// `openOptions`, e.g. "-c" for checksums, journal_write, journal_close)
// without applying them: the volume is left needing recovery.
void WriteExtJournal(const std::filesystem::path& volume, const std::vector<ExtJournalTransaction>& transactions,
                     const std::string& openOptions = {});
// Logs what the debugfs -w `requests` change as one committed transaction
// that is not applied: the volume then needs recovery.
void LogUnappliedExtChange(const std::filesystem::path& volume, const std::vector<std::string>& requests);
// ExtFiles of the volume as e2fsck's recovery leaves it (run on a copy).
std::map<std::string, std::string> RecoveredExtFiles(const std::filesystem::path& volume);
// Marks `count` free blocks in use that nothing owns, as a stopped resize
// leaves its claims: a run below `boundary` and one from it on, each in a
// group whose bitmap is written, with the group and volume free counts
// lowered to match (e2fsck -fn then finds only "-" bitmap differences).
// Returns the runs' first blocks; a side without such a run has none.
std::vector<std::uint64_t> MarkExtBlocksUnowned(const std::filesystem::path& volume, std::uint64_t boundary,
                                                std::uint64_t count);
// The debugfs requests (one a line) that mark the groups of `dump` (the
// output of dumpe2fs) whose inodes were never used as initialised, with
// their tables counted as used to the end (mke2fs zeroed them), so that
// their inode bitmaps can hold marks: those whose first inode lies below
// `inodesBelow`.
std::string ExtInitialiseInodeGroups(const std::string& dump, std::uint64_t inodesBelow = ~0ull);
// Writes `files` (path in the volume -> contents, folders made first) into
// the volume with one debugfs -w run, so that their inodes (and their
// folders') are numbered from `inodesFrom` on and their blocks lie in
// [blocksFrom, blocksTo): the free inodes below and the free blocks outside
// are marked used while they are written, then freed again. Groups below
// `inodesFrom` whose inodes were never used are marked initialised first
// (mke2fs zeroed their tables), so that their bitmaps can hold the marks.
void WriteExtFilesPlaced(const std::filesystem::path& volume, const std::map<std::string, std::string>& files,
                         std::uint64_t inodesFrom, std::uint64_t blocksFrom, std::uint64_t blocksTo);

}  // namespace testkit
