// Disk images made and judged by other people's tools: partition tables written
// with sfdisk and sgdisk, FAT volumes with mkfs.fat and mtools, NTFS volumes with
// mkntfs and ntfscp, and the checkers (sfdisk --verify, sgdisk -v, fsck.fat -n,
// ntfsresize --check) and readers (sleuthkit's fls and icat) that tests compare
// our results against. Every helper fails the current test (ADD_FAILURE with
// the tool's output) when a tool fails; none of them skips.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "testing/testkit.h"

namespace testkit {

inline constexpr std::uint64_t kMiB = 1024 * 1024;

// Bit i set = block i used, as `TOOL -D` (a partclone tool) lists the used
// ranges of `volume` in its domain log, with blocks of `blockSize` bytes.
std::vector<bool> PartcloneUsedBlocks(const std::string& tool, const std::filesystem::path& volume,
                                      std::uint32_t blockSize, std::uint64_t blocks);

// One partition of a table to write. `start` and `size` are in sectors; a start
// of 0 takes the next aligned free sector, a size of 0 the rest of the disk.
// `type` is what the writing tool takes: an MBR type byte in hex ("c", "7",
// "83") for sfdisk, a type code ("0700", "ef00") or GUID for sgdisk.
struct PartitionLayout {
  std::uint64_t start = 0;
  std::uint64_t size = 0;
  std::string type;
  std::string name;  // GPT partition name; ignored for MBR
  bool bootable = false;
};

// Writes an MBR table (extended and logical partitions are given with type
// "5"/"f" and the entries after it, as sfdisk takes them).
void WriteMbrTable(const std::filesystem::path& image, const std::vector<PartitionLayout>& parts);
// Writes a fresh GPT (protective MBR, both headers) with sgdisk.
void WriteGptTable(const std::filesystem::path& image, const std::vector<PartitionLayout>& parts);

// Gives entry `index` (from 0) of the chosen copies of an image's GPT the
// LBAs first..last and seals each copy's CRCs again, as a table editor would
// (an unused entry becomes a used one of entry 0's type, with a GUID of its
// own): the copies stay sound and hold the layout the caller made, damaged
// or not. `sectorSize` is the image's logical sector size.
enum class GptCopies { kPrimary = 1, kBackup = 2, kBoth = 3 };
void PatchGptEntry(const std::filesystem::path& image, std::uint32_t sectorSize, GptCopies copies,
                   std::uint32_t index, std::uint64_t first, std::uint64_t last);

// A partition as sfdisk reads it back from the image.
struct TableEntry {
  int number = 0;  // 1-based
  std::uint64_t start = 0;
  std::uint64_t size = 0;
  std::string type;  // "c" for MBR, the type GUID (upper case) for GPT
  std::string name;
  std::string uuid;  // GPT partition GUID (upper case)
  bool bootable = false;
};
// The label ("dos" or "gpt"), its id ("0x1234abcd" or the disk GUID) and the
// partitions, from `sfdisk --dump`.
struct TableDump {
  std::string label;
  std::string id;
  std::vector<TableEntry> partitions;
};
TableDump ReadTable(const std::filesystem::path& image);

// File systems, made in a file of their own (place them with CopyInto).
// `hiddenSectors` is the partition's start sector, which the boot sector keeps.
void MakeFat(const std::filesystem::path& volume, std::uint64_t bytes, const std::string& label, int fatBits = 0,
             std::uint64_t hiddenSectors = 0);
void MakeNtfs(const std::filesystem::path& volume, std::uint64_t bytes, const std::string& label,
              std::uint64_t hiddenSectors = 0);
// Adds files (path inside the volume -> contents). FAT paths may hold folders
// ("DIR/SUB/A.TXT"); they are made with mmd. NTFS files go to the root folder.
void AddFatFiles(const std::filesystem::path& volume, const std::map<std::string, std::string>& files);
void AddNtfsFiles(const std::filesystem::path& volume, const std::map<std::string, std::string>& files);
// The same in one pass (wimcapture, then wimapply through ntfs-3g), for a
// clean volume on which none of the names exists yet; paths may hold folders.
void ApplyNtfsFiles(const std::filesystem::path& volume, const std::map<std::string, std::string>& files);
// `count` files with deterministic, distinct contents of varied sizes (a few
// bytes up to `maxBytes`), named FILE0000.BIN ... so that both FAT and NTFS take them.
std::map<std::string, std::string> SampleFiles(std::size_t count, std::size_t maxBytes = 20000, unsigned seed = 1);

// Copies a volume file into an image at a byte offset (zero blocks are
// skipped, so sparse images stay sparse) and copies a range back out.
void CopyInto(const std::filesystem::path& image, std::uint64_t offset, const std::filesystem::path& volume);
void CopyOut(const std::filesystem::path& image, std::uint64_t offset, std::uint64_t bytes,
             const std::filesystem::path& volume);
// A FAT volume of `fatBits` ("FATVOL") or an NTFS volume ("NTFSVOL") of
// `sectors` 512-byte sectors holding `files`, made in a scratch file of
// `scratch` and put into the image at sector `start`.
void PutFatVolume(const std::filesystem::path& image, std::uint64_t start, std::uint64_t sectors,
                  const std::map<std::string, std::string>& files, const std::filesystem::path& scratch,
                  int fatBits = 32);
void PutNtfsVolume(const std::filesystem::path& image, std::uint64_t start, std::uint64_t sectors,
                   const std::map<std::string, std::string>& files, const std::filesystem::path& scratch);

// The data extents of a sparse file ([start, end) byte ranges in order, from
// SEEK_DATA and SEEK_HOLE): everything outside them reads as zeros.
std::vector<std::pair<std::uint64_t, std::uint64_t>> DataRanges(const std::filesystem::path& file);

// Unpacks an xz-packed image into the file `image`, sparse where it holds
// zeros (xz writes holes itself); throws when xz fails.
void UnpackXzImage(const std::filesystem::path& packed, const std::filesystem::path& image);

// A sample USB disk: MBR (or GPT with `gpt`), a FAT32 partition labelled
// `rescueLabel` of `rescueMiB`, then an NTFS partition "DATA" filling the rest
// with `files` (both of type basic data on GPT).
struct SampleDisk {
  std::uint64_t rescueStart = 0, rescueSectors = 0;
  std::uint64_t dataStart = 0, dataSectors = 0;
};
SampleDisk MakeSampleUsbDisk(const std::filesystem::path& image, std::uint64_t diskMiB, std::uint64_t rescueMiB,
                             const std::map<std::string, std::string>& files,
                             const std::string& rescueLabel = "CORVANE PX", bool gpt = false);
// The same with the disk's logical sector size (512 or 4096; the 4096-byte
// tables come from fdisk, and the FAT32 rescue then needs at least 260 MiB)
// and the data partition's size (0: the rest of the disk). Starts and sizes
// of the result are in the disk's sectors.
struct SampleDiskOptions {
  std::uint32_t sectorSize = 512;
  bool gpt = false;
  std::uint64_t dataMiB = 0;
  std::string rescueLabel = "CORVANE PX";
};
SampleDisk MakeSampleUsbDisk(const std::filesystem::path& image, std::uint64_t diskMiB, std::uint64_t rescueMiB,
                             const std::map<std::string, std::string>& files, const SampleDiskOptions& options);

// Two 64 MiB sample USB disks, `dir`/a.img (file A.TXT) and `dir`/b.img (file
// B.TXT), that carry the same NT disk signature (bytes 440-443 of sector 0):
// a signature two disks share names neither of them.
struct TwinDisks {
  std::filesystem::path a, b;
};
TwinDisks MakeTwinSignatureDisks(const std::filesystem::path& dir);

// Checkers. Each returns the tool's result; `ok` is its verdict.
struct Verdict {
  bool ok = false;
  std::string output;  // standard output and error of the tool
};
Verdict VerifyMbr(const std::filesystem::path& image);   // sfdisk --verify
Verdict VerifyGpt(const std::filesystem::path& image);   // sgdisk --verify
Verdict CheckFat(const std::filesystem::path& volume);   // fsck.fat -n
Verdict CheckNtfs(const std::filesystem::path& volume);  // ntfsresize --check
// Checks the file system of the partition at `startSector` (copied out to a
// file in `scratch` first, since the checkers take whole volumes).
Verdict CheckFatAt(const std::filesystem::path& image, std::uint64_t startSector, std::uint64_t sectors,
                   const std::filesystem::path& scratch);
Verdict CheckNtfsAt(const std::filesystem::path& image, std::uint64_t startSector, std::uint64_t sectors,
                    const std::filesystem::path& scratch);

// The sha256sum of a file, as 64 hex digits.
std::string Sha256File(const std::filesystem::path& file);
// The sha256sum of `sectors` 512-byte sectors of an image from `startSector`.
std::string Sha256Range(const std::filesystem::path& image, std::uint64_t startSector, std::uint64_t sectors);

// The tags `blkid -p -o export -O offset` finds at a byte offset of an image
// (TYPE, UUID, LABEL, ...), the export form's backslash escapes undone.
std::map<std::string, std::string> BlkidTags(const std::filesystem::path& image, std::uint64_t offset);

// The regular files of the file system at `startSector` of an image (0 for a
// volume file), read with sleuthkit: path -> contents. Metadata files whose
// names begin with '$' are left out.
std::map<std::string, std::string> ReadAllFiles(const std::filesystem::path& image, std::uint64_t startSector = 0);

}  // namespace testkit
