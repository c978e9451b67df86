// NTFS volumes made and read by other people's tools: mkntfs with a chosen
// sector and cluster size, a generated folder tree put on the volume by
// wimapply (which writes through ntfs-3g), and the readers whose answers the
// tests compare against: ntfsinfo, blkid and sleuthkit's fls. Every helper
// fails the current test with the tool's output when a tool fails.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <vector>

namespace testkit {

struct NtfsFormat {
  std::uint32_t sectorSize = 512;
  std::uint32_t clusterSize = 0;  // 0: mkntfs chooses
  std::string label = "NTFS";
  std::uint64_t hiddenSectors = 0;
};

// A sparse volume file of `bytes` bytes formatted by mkntfs.
void MakeNtfsVolume(const std::filesystem::path& volume, std::uint64_t bytes, const NtfsFormat& format);

// What a generated tree holds. Contents are deterministic for a seed.
struct NtfsTreeShape {
  std::size_t folders = 3;           // nested folders, each with a few files
  std::size_t filesPerFolder = 4;
  std::size_t bigFolderEntries = 0;  // one folder with this many small files
  std::size_t hardLinks = 0;         // extra names of files in other folders
  bool sparseFile = false;           // a 16 MiB file with one written cluster in the middle
  std::size_t maxFileBytes = 40000;
  unsigned seed = 1;
};

// Writes the tree into `folder` (on the host) and puts it on the volume with
// wimcapture and wimapply. Returns the folder's path.
void WriteNtfsTree(const std::filesystem::path& folder, const NtfsTreeShape& shape);
void ApplyTreeToNtfs(const std::filesystem::path& volume, const std::filesystem::path& folder,
                     const std::filesystem::path& scratch);

// The figures `ntfsinfo -m` prints.
struct NtfsInfo {
  std::string volumeName;
  std::uint32_t volumeFlags = 0;
  std::string version;
  std::uint32_t sectorSize = 0;
  std::uint32_t clusterSize = 0;
  std::uint32_t indexBlockSize = 0;
  std::uint64_t clusters = 0;
  std::uint64_t freeClusters = 0;
  std::uint32_t recordSize = 0;
  std::uint64_t mftLcn = 0;
  std::uint64_t mftMirrLcn = 0;
};
NtfsInfo ReadNtfsInfo(const std::filesystem::path& volume);
// `ntfsinfo -v -i N` as text.
std::string NtfsInodeDump(const std::filesystem::path& volume, std::uint64_t inode);

// `blkid -p -o export` as NAME -> value (TYPE, LABEL, UUID, ...).
std::map<std::string, std::string> ProbeBlkid(const std::filesystem::path& volume);

// One line of `fls -r -p -l`: its type ("r/r", "d/d", ...), metadata address
// ("64-128-2"), record number, path and size. Deleted entries are left out.
struct FlsEntry {
  std::string type;
  std::string address;
  std::uint64_t record = 0;
  std::string path;
  std::uint64_t size = 0;
};
std::vector<FlsEntry> ListNtfsTree(const std::filesystem::path& image, std::uint64_t startSector = 0);
// `icat` of a metadata address ("64", "64-128-2").
std::string ReadNtfsData(const std::filesystem::path& image, const std::string& address, std::uint64_t startSector = 0);

// `ntfscat -i N [-a TYPE -n NAME]`: the value of a file's attribute (unnamed
// $DATA by default) as ntfs-3g reads it.
std::string NtfsCat(const std::filesystem::path& volume, std::uint64_t inode, std::uint32_t type = 0x80,
                    const std::string& name = "");
// The record number of a path on the volume (`ntfsinfo -F`).
std::uint64_t NtfsInodeOf(const std::filesystem::path& volume, const std::string& path);

// Damaged copies for the tests of readers: direct edits of a volume file
// (sector size from its boot sector), through the NTFS codec.
struct NtfsRun {
  std::uint64_t lcn = 0;  // ~0 for a hole
  std::uint64_t length = 0;
};
// The run list that `ntfsinfo -v` prints for an attribute of a record, every
// extent in order (holes as NtfsRun::lcn ~0).
std::vector<NtfsRun> NtfsInfoRunList(const std::filesystem::path& volume, std::uint64_t inode, std::uint32_t type = 0x80,
                                     const std::string& name = "");
// The byte offset of record n in the volume, through $MFT's first extent.
std::uint64_t NtfsRecordOffset(const std::filesystem::path& volume, std::uint64_t record);
// Reads record n, removes its update sequence, lets `edit` change it, puts
// the update sequence back and writes it (to $MFT, and to $MFTMirr for the
// records it keeps).
void PatchNtfsRecord(const std::filesystem::path& volume, std::uint64_t record,
                     const std::function<void(std::span<std::uint8_t> record)>& edit);
// Marks a file's non-resident unnamed $DATA and its standard information
// encrypted (0x4000) and gives the data `size` bytes, `inited` of them
// initialized: how tests turn ciphertext copied by ntfscp (whole units) into
// an encrypted file. Throws std::runtime_error when the data is resident.
void MarkNtfsEncrypted(const std::filesystem::path& volume, std::uint64_t inode, std::uint64_t size,
                       std::uint64_t inited);
// Rewrites the version bytes of $Volume's $VOLUME_INFORMATION (no tool
// makes an NTFS 1.2 volume).
void SetNtfsVersion(const std::filesystem::path& volume, std::uint8_t major, std::uint8_t minor);
// The runs of an attribute's first extent in a record (name empty: unnamed).
std::vector<NtfsRun> NtfsAttributeRuns(const std::filesystem::path& volume, std::uint64_t record, std::uint32_t type,
                                       const std::u16string& name = u"");
// The offset of an attribute inside a record whose update sequence was
// removed, or ~0 when it has none of that type and name.
std::size_t FindNtfsAttribute(std::span<const std::uint8_t> record, std::uint32_t type,
                              const std::u16string& name = u"");
// The volume's cluster size in bytes.
std::uint32_t NtfsClusterBytes(const std::filesystem::path& volume);
// Gives $MFT the shape of one that grew in pieces: its $DATA keeps VCNs below
// `keepClusters` in record 0 and the rest moves to extension record
// `extension` (one of the reserved records 12 to 15, overwritten); record 0
// gets an attribute list naming both extents.
void SplitMftData(const std::filesystem::path& volume, std::uint64_t keepClusters, std::uint64_t extension);
// The same for the unnamed $DATA of any record whose attributes are all
// unnamed; an extension record from 16 on must be free, and becomes used.
void SplitNtfsData(const std::filesystem::path& volume, std::uint64_t record, std::uint64_t keepClusters,
                   std::uint64_t extension);

}  // namespace testkit
