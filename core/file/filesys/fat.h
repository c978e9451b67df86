// The FAT12/16/32 driver: mounts a FAT volume for reading and writing. The
// boot sector decides whether the volume is accepted and which table width it
// has; the table handlers walk and change cluster chains through the sector
// buffer cache; directory objects work on the 32-byte entries of their
// clusters in place (short 8.3 names with long-name entries before them); file
// objects move data through the cache for partial clusters and straight to the
// device for whole ones. Every change stays in cached buffers until the cache
// is written, and the table is written to every copy it mirrors.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/codec/fat/fat_codec.h"
#include "core/file/filesys/filesys_win.h"
#include "core/file/filesys/probe.h"

class FATDriver : public FileSystemDriverWindows {
 public:
  class FATHandler;
  class FAT12Handler;
  template <typename Entry, std::uint32_t Max>
  class FATXXHandler;
  class FATDirectory;
  class FATFile;
  class FATIterator;

  // A piece of a chain: the clusters [start, end) follow one another, and
  // `next` is the table value of cluster end - 1. In: `next` = where to start.
  struct ChainRun {
    std::uint32_t start = 0;
    std::uint32_t end = 0;
    std::uint32_t next = 0;
  };
  // Free clusters [start, end), and the cluster where the next search begins.
  struct FreeRun {
    std::uint32_t start = 2;
    std::uint32_t end = 2;
    std::uint32_t hint = 2;
  };

  // The short name chosen for a new long name, before and after its tail.
  struct ShortNameBasis {
    std::array<std::uint8_t, Codec::Fat::kShortNameBytes> name{};
    bool exact = true;          // the long name maps onto it without loss
    bool needsLongName = false;  // long-name entries must be written
    std::uint32_t tailBase2 = 0;
    std::uint32_t tailBase6 = 0;
  };

  // Refuses (0x4000D) anything that is not a sound FAT volume on this device.
  // `firstSector` is the volume's first sector when the caller read it
  // already. `clusterFilter` (with `clusterFilterBits` bits, 0 = none) hides
  // the entries whose data starts in a cluster whose bit is clear.
  FATDriver(Fdisk::SimpleDisk* device, std::uint64_t startSector, std::uint64_t sectorCount, std::uint32_t cacheKey,
            const std::uint8_t* firstSector = nullptr, const std::uint8_t* clusterFilter = nullptr,
            std::uint32_t clusterFilterBits = 0);
  ~FATDriver() override;

  // The probe chain's factory: a new driver, or null when the volume is not
  // FAT (its refusal is the answer, not a failure). `extra1` is the cluster
  // filter's address and `extra2` its bit count.
  static FileSystemDriver* Probe(const ProbeArguments& arguments);

  // FileSystemDriver
  void GetSizes(std::uint64_t* total, std::uint64_t* free, std::uint64_t* available) override;
  void GetVolumeLabel(char16_t* buffer, std::uint32_t size) override;
  int CompareNames(const file_identifier* a, const file_identifier* b) override;
  void UpcaseName(std::u16string& name) override;
  // "MKFF" puts one or two root files first; others go to the base.
  void IOCTL(ControlBlock* control) override;
  DirectoryObject* OpenDirById(std::uint64_t id) override;
  const char* FSType() override { return rootCluster ? "FAT32" : "FAT16"; }
  void FlushBuffers() override;
  std::uint64_t RootDirectoryId() override { return 0; }

  // --- allocation ---
  // One free cluster, marked end of chain; FileDiskFull when none is left.
  std::uint32_t AllocateCluster();
  // Releases a whole chain (stops at a cluster that is already free).
  void FreeClusterChain(std::uint32_t first);
  // Free clusters: from the FSInfo sector when it is valid, else counted.
  // `strict` raises 0x4000D for a FSInfo sector with a bad signature.
  std::uint32_t GetAvailableClusters(bool strict);
  // Puts the short entries of one or two root files at its first positions,
  // without their long names.
  void MakeFilesFirst(const char16_t* first, const char16_t* second);

  // --- names (the directory rules that do not depend on a directory) ---
  static std::uint8_t ShortNameChecksum(const std::uint8_t* name11);
  // FAT date, time and 10 ms units of a time (local); false (nothing set)
  // when it falls outside 1980-2107.
  static bool ToFatTime(std::int64_t timeMs, std::uint16_t* date, std::uint16_t* time, std::uint8_t* tenMs);
  static std::int64_t FromFatTime(std::uint16_t date, std::uint16_t time, std::uint8_t tenMs);
  // The 11 lookup bytes of a valid 8.3 name, upper-cased; false otherwise.
  static bool ToShortName(const std::u16string& name, std::uint8_t* out11);
  // The display text of a short entry (case flags applied).
  static std::u16string ShortNameText(const std::uint8_t* entry);
  // The short-name basis of a long name; raises 0x4000A for a character that
  // FAT forbids.
  static ShortNameBasis GetShortNameForCreate(const std::u16string& longName);

  // --- geometry ---
  std::uint32_t ClusterBytes() const { return sectorsPerCluster * SectorSize(); }
  std::uint64_t ClusterSector(std::uint32_t cluster) const {
    return firstDataSector + std::uint64_t{cluster - 2} * sectorsPerCluster;
  }
  bool ValidCluster(std::uint32_t cluster) const { return cluster - 2 < clusterCount; }
  std::uint32_t EndOfChain() const { return 0xFFFFFFFF; }
  FATHandler& Handler() { return *handler; }
  // Whether an entry (directory or non-empty file) is hidden by the filter.
  bool FilteredOut(const std::uint8_t* entry) const;

  // The numbers behind the random part of short-name tails; tests seed it.
  void SeedTailGenerator(std::uint32_t seed) { tailRandom_.seed(seed); }
  std::uint16_t NextTailNumber() { return static_cast<std::uint16_t>(tailRandom_() & 0xFFFF); }

  // --- inspection ---
  std::uint32_t FatBits() const { return fatBits; }
  bool FreeCountKnown() const { return freeCountValid; }

  // Volume facts, read by the directory and file objects.
  const std::uint8_t* clusterFilter = nullptr;
  std::uint32_t clusterFilterBits = 0;
  std::uint32_t clusterCount = 0;
  std::uint32_t rootCluster = 0;
  std::uint32_t sectorsPerCluster = 0;
  std::uint32_t reservedSectors = 0;
  std::uint32_t fsInfoSector = 0;
  std::uint32_t fatSize = 0;
  std::uint32_t fatCount = 0;
  std::uint32_t fatStart = 0;
  std::uint32_t rootDirSectors = 0;
  std::uint32_t firstDataSector = 0;
  std::uint32_t fatBits = 0;
  std::uint32_t freeAtMount = 0;
  std::uint32_t freeClusters = 0;
  bool freeCountValid = false;
  bool mirrorFats = false;
  FreeRun freeRun;

 private:
  void Mount(const std::uint8_t* boot);
  void WriteFreeCountAtUnmount();

  std::unique_ptr<FATHandler> handler;
  std::array<std::uint8_t, Codec::Fat::kShortNameBytes> bootLabel_{};
  std::minstd_rand tailRandom_;
};

// Access to the active allocation table.
class FATDriver::FATHandler {
 public:
  virtual ~FATHandler() = default;
  // The run of the chain from `run.next`; false when that is not a data
  // cluster. FAT16/32 runs never cross a table sector.
  virtual bool NextRun(ChainRun& run) = 0;
  // The next free clusters from `run.hint` on, wrapping once; false when none.
  virtual bool FindFreeRun(FreeRun& run) = 0;
  // Stores a value (-1 = end of chain) in a cluster's entry.
  virtual void SetEntry(std::uint32_t cluster, std::uint32_t value) = 0;
  virtual std::uint32_t CountFreeClusters() = 0;
  // The value of a cluster's entry (28 significant bits at most).
  virtual std::uint32_t GetEntry(std::uint32_t cluster) = 0;
};

// An open file of the volume: its chain is walked through one cached run.
class FATDriver::FATFile : public FileSystemDriver::FileObject {
 public:
  // Refuses (0x40007) a directory, a label or a deleted entry.
  FATFile(FATDirectory* directory, std::uint32_t entryIndex);
  ~FATFile() override;

  std::uint64_t Size() override { return size; }
  void GetPhysLocation(std::uint64_t offset, std::uint64_t& startSector, std::uint64_t& runLength) override;
  void Read(void* buffer, std::uint64_t offset, std::uint32_t count, std::uint32_t& done) override;
  void Write(const void* buffer, std::uint64_t offset, std::uint32_t count, std::uint32_t& done) override;
  void Truncate(std::uint64_t newSize) override;
  void SetTime(std::int64_t modification, std::int64_t creation, std::int64_t access) override;
  void Flush() override;
  // "DFRG" makes the start of the file contiguous; others go to the base.
  void IOCTL(ControlBlock* control) override;

  // Makes the cached run reach file cluster k - 1; cluster k is then in the
  // run or is `runNext`.
  void SeekToCluster(std::uint32_t k);
  // Makes the first `bytes` bytes of the file lie in consecutive clusters.
  void Defragment(std::uint64_t bytes);

  std::uint32_t entryIndex;
  FATDirectory* directory;
  std::uint32_t size = 0;
  std::uint32_t runIndex = 0;
  std::uint32_t runStart = 0;
  std::uint32_t runEnd = 0;
  std::uint32_t runNext = 0;
  bool dirty = false;

 private:
  FATDriver* Fat() const;
  std::uint8_t* EntryBytes() const;
  std::uint32_t FirstCluster() const;
  void SetFirstCluster(std::uint32_t cluster);
  void ResetRun();
  // The disk cluster of file cluster k, and how many clusters from it follow
  // on disk within the chain (at most `want`). 0x4000D when the chain ends.
  std::uint32_t Locate(std::uint32_t k, std::uint32_t want, std::uint32_t& contiguous);
  // Makes the chain hold clusters 0 .. last; the number it holds afterwards.
  // When the disk fills up after cluster `firstWritten` is held, fewer
  // (no limit: -1, the disk-full error is raised).
  std::uint32_t Grow(std::uint32_t last, std::uint32_t firstWritten);
  std::uint32_t ClustersHeld();
  // The bytes from `pos` on (at most `left`) that lie in consecutive
  // clusters, and the first sector of the cluster that holds `pos`.
  std::uint32_t NextPiece(std::uint64_t pos, std::uint32_t left, std::uint64_t& clusterSector);
};

// A directory: every cluster of it stays cached while the object lives.
class FATDriver::FATDirectory : public FileSystemDriver::DirectoryObject {
 public:
  // id 0 is the root; any other id is the directory's first cluster.
  FATDirectory(FATDriver* driver, std::uint64_t id);
  ~FATDirectory() override;

  IteratorObject* GetIterator(const file_identifier* entry) override;
  IteratorObject* GetIterator(const std::u16string& name) override;
  IteratorObject* GetIterator() override;
  std::uint64_t FindSubdir(const std::u16string& name) override;
  FileObject* Open(const file_identifier* entry) override;
  FileObject* Open(IteratorObject* entry) override;
  FileObject* Open(const std::u16string& name) override;
  FileObject* Create(const std::u16string& name) override;
  void Remove(const std::u16string& name) override;
  void RemoveDir(const std::u16string& name) override;
  void CreateDir(const std::u16string& name) override;
  void Rename(const std::u16string& name, DirectoryObject* target, const std::u16string& newName) override;
  void CreateHardLink(const std::u16string& name, DirectoryObject* target, const std::u16string& newName) override;
  void CreateSymLink(const std::u16string& name, const std::u16string& target) override;
  void SetDOSAttributes(const std::u16string& name, std::uint32_t attributes) override;
  void SetShortName(const std::u16string& name, const std::u16string& shortName) override;

  // Entry i (32 bytes) inside its cluster buffer.
  std::uint8_t* Entry(std::uint32_t i) const;
  // Before a change of entries: the one-time write test.
  void BeginChange();
  // The buffer that holds entry i has changed.
  void MarkDirty(std::uint32_t i);
  // The first sector of the buffer that holds entry i.
  std::uint64_t EntrySector(std::uint32_t i) const;

  std::uint32_t FindEntry(const std::u16string& name);
  std::uint32_t FindEntry(const std::uint8_t* name11);
  bool IsVisibleEntry(const std::uint8_t* entry) const;
  // Long-name entries before short entry i (0 = none) and the name they hold.
  std::uint32_t GetLongName(std::uint32_t i, std::u16string* name) const;
  ShortNameBasis MakeShortName(const std::u16string& longName, std::uint32_t ignored);
  bool PickTailDigit(ShortNameBasis& basis, std::uint32_t position, std::uint32_t ignored);
  std::uint32_t CreateEntry(const std::u16string& name, std::uint32_t ignored);
  std::uint32_t CreateEntries(const std::uint8_t* entries, std::uint32_t count);
  void RemoveEntries(std::uint32_t i);
  void SetShortNameEntries(std::uint32_t firstLong, std::uint32_t shortIndex, const std::uint8_t* name11);
  FATFile* OpenFileAt(std::uint32_t i);
  void EntryMoved(std::uint32_t from, std::uint32_t to);
  std::uint32_t EntryCluster(const std::uint8_t* entry) const;

  // The first visible entry (other than `ignored`) with this short name;
  // kNoIndex when there is none.
  std::uint32_t FindShortName(const std::uint8_t* name11, std::uint32_t ignored);
  // Entries whose names changed other than by a create: the name index is
  // built again at the next lookup.
  void ForgetNames() { names.built = false; }

  FATDriver* fat;
  std::map<std::uint32_t, FATFile*> openFiles;
  std::vector<FileSystemDriver::Buffer> clusterBuffers;
  std::uint32_t entryCount = 0;
  std::uint32_t entriesPerCluster = 0;
  std::uint32_t lastCluster = 0;

 private:
  // Where the names of the directory lie, so that a lookup or a create does
  // not read every entry: built by one pass on first use, then kept by the
  // creates and removes. An index found here is checked against the entry
  // itself before it is used (removed or hidden entries stay listed).
  struct NameIndex {
    bool built = false;
    std::unordered_map<std::string, std::vector<std::uint32_t>> shortNames;
    std::unordered_map<std::u16string, std::vector<std::uint32_t>> longNames;  // upper case
    // No deleted entry and no end mark lies before this one.
    std::uint32_t firstFree = 0;
  };
  void UseNames();
  void IndexNames(std::uint32_t i);
  NameIndex names;
};

// A position in a directory: -1 before the first entry, -2 after the last.
class FATDriver::FATIterator : public FileSystemDriver::IteratorObject {
 public:
  static constexpr std::uint32_t kBefore = 0xFFFFFFFF;
  static constexpr std::uint32_t kEnded = 0xFFFFFFFE;

  FATIterator(FATDirectory* directory, std::uint32_t index);
  ~FATIterator() override;

  bool Next() override;
  file_identifier* GetIdentifier() override;
  std::u16string FileName() override;
  std::uint64_t Size() override;
  std::uint64_t SizeOnDisk() override;
  int FileType() override;
  std::int64_t ModificationTime() override;
  std::int64_t CreationTime() override;
  std::int64_t AccessTime() override;
  bool IsHidden() override;
  std::uint64_t InodeId() override;
  std::uint64_t StartSector() override;
  std::u16string ShortName() override;
  int DOSAttributes() override;

  FATDirectory* directory;
  std::uint32_t index;

 private:
  const std::uint8_t* Current() const;
  void LoadNames();
  int nameState_ = 0;  // 0 not known, 1 no long name, 2 has one
  std::u16string name_;
  std::u16string shortText_;
};
