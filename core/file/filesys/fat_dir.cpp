// FAT directories and their iterators: directory objects over the clusters
// of a directory (or the fixed root region), name lookup by short and long
// name, listing, and every change of entries (create, remove, rename, short
// names, attributes, and putting files first in the root).
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <span>

#include "core/file/control_blocks.h"
#include "core/file/filesys/fat.h"
#include "core/file/filesys/fat_internal.h"

using namespace fat_detail;
namespace FatCodec = Codec::Fat;
using Dir = FATDriver::FATDirectory;
using Iter = FATDriver::FATIterator;

namespace {

constexpr std::uint8_t kDotByte = '.';
constexpr std::size_t kMaxNameLength = 255;
constexpr std::uint32_t kLongNameChars = FatCodec::kLongNameUnits;
// The directory and volume-label bits are left out because they decide what an entry is.
// SetDOSAttributes takes these four bits from the caller and keeps the others as they were.
constexpr std::uint8_t kChangeableAttributes = FatCodec::kAttrReadOnly | FatCodec::kAttrHidden |
                                               FatCodec::kAttrSystem | FatCodec::kAttrArchive;
// The random form of a tail is tried this often before the name is refused.
constexpr std::uint32_t kRandomTailTries = 0x10000;


// Compares the whole attribute byte, since a label or an ordinary entry shares single bits with a
// long-name entry. The low cluster word must also be 0, as the format demands of long-name
// entries.
bool IsLongNameEntry(const std::uint8_t* e) {
  const auto entry = LongEntry(e);
  return entry.Attributes() == FatCodec::kAttrLongName && entry.ClusterLow() == 0;
}

// Sets creation, access and write times to one moment. When the clock lies outside the FAT range
// nothing is stored, so the entry keeps the stamps it had.
void StampNow(std::uint8_t* e) {
  std::uint16_t date = 0, time = 0;
  std::uint8_t ten = 0;
  if (!FATDriver::ToFatTime(Common::GetCurrentTimeMs(), &date, &time, &ten)) return;
  const auto entry = ShortEntry(e);
  entry.SetCreateTenths(ten);
  entry.SetCreateTime(time);
  entry.SetCreateDate(date);
  entry.SetAccessDate(date);
  entry.SetWriteDate(date);
  entry.SetWriteTime(time);
}

}  // namespace

// ---------------------------------------------------------------------------
// Building

Dir::FATDirectory(FATDriver* driver, std::uint64_t directoryId) : DirectoryObject(driver), fat(driver) {
  id = directoryId;
  const std::uint32_t ss = driver->SectorSize();
  if (directoryId == 0 && driver->rootCluster == 0) {
    // The fixed root region is treated as one big cluster: with entriesPerCluster equal to
    // entryCount, the index arithmetic in Entry and MarkDirty lands in the single buffer for every
    // valid index.
    entriesPerCluster = entryCount = driver->rootDirSectors * (ss / kEntryBytes);
    clusterBuffers.push_back(
        driver->GetBuffer(driver->firstDataSector - driver->rootDirSectors, driver->rootDirSectors));
    // No data cluster has number 0, so this value marks a directory that cannot grow.
    // CreateEntries tests it before it extends the chain.
    lastCluster = 0;
    return;
  }
  // With 512-byte sectors and 4 sectors per cluster this gives 16 * 4 = 64 entries.
  entriesPerCluster = ss / kEntryBytes * driver->sectorsPerCluster;
  const std::uint32_t first = directoryId ? static_cast<std::uint32_t>(directoryId) : driver->rootCluster;
  ChainRun run;
  run.next = first;
  std::uint64_t clusters = 0;
  // NextRun reads run.next as its starting point and stores the following one there, so the loop
  // needs no other state. It ends when the chain leaves the data clusters.
  while (driver->Handler().NextRun(run)) {
    for (std::uint32_t c = run.start; c < run.end; ++c) {
      // A chain longer than the volume has clusters loops back on itself.
      if (++clusters > driver->clusterCount) RaiseCorrupted(CORVANE_HERE);
      clusterBuffers.push_back(driver->GetBuffer(driver->ClusterSector(c), driver->sectorsPerCluster));
      lastCluster = c;
    }
  }
  if (clusters == 0 || clusters * entriesPerCluster > std::numeric_limits<std::uint32_t>::max())
    RaiseCorrupted(CORVANE_HERE);
  entryCount = static_cast<std::uint32_t>(clusters * entriesPerCluster);
  // A subdirectory must begin with "." and "..", both marked as directories, and "." must name the
  // cluster it was opened by. This catches an id that leads to file data. The root has no such
  // entries and skips the test.
  if (directoryId != 0) {
    static const std::uint8_t kSelf[11] = {'.', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '};
    static const std::uint8_t kParent[11] = {'.', '.', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '};
    const std::uint8_t* self = Entry(0);
    const std::uint8_t* parent = Entry(1);
    const std::uint8_t dirBits = FatCodec::kAttrDirectory | FatCodec::kAttrVolumeLabel;
    if (std::memcmp(self, kSelf, 11) != 0 || (self[11] & dirBits) != FatCodec::kAttrDirectory ||
        EntryCluster(self) != directoryId || std::memcmp(parent, kParent, 11) != 0 ||
        (parent[11] & dirBits) != FatCodec::kAttrDirectory)
      RaiseCorrupted(CORVANE_HERE);
  }
}

Dir::~FATDirectory() = default;

// The index is split into buffer and place: with 64 entries per cluster, entry 70 is number 6 in
// the second buffer. There is no range check, so the caller must keep i below entryCount.
std::uint8_t* Dir::Entry(std::uint32_t i) const {
  return clusterBuffers[i / entriesPerCluster].Data() + (i % entriesPerCluster) * kEntryBytes;
}

// Preparing the first buffer stands for the whole directory, so methods that alter entries call
// this before their first store and then MarkDirty for each entry they touched.
void Dir::BeginChange() { clusterBuffers.front().PrepareToWrite(); }

void Dir::MarkDirty(std::uint32_t i) { clusterBuffers[i / entriesPerCluster].SetDirty(); }

std::uint64_t Dir::EntrySector(std::uint32_t i) const { return clusterBuffers[i / entriesPerCluster].Sector(); }

std::uint32_t Dir::EntryCluster(const std::uint8_t* e) const {
  return ShortEntry(e).FirstCluster(fat->rootCluster != 0);
}

// ---------------------------------------------------------------------------
// Names of entries

bool Dir::IsVisibleEntry(const std::uint8_t* e) const {
  if (e[0] == FatCodec::kEntryDeleted || e[0] == kDotByte) return false;
  if (e[FatCodec::kEntryAttributesAt] & FatCodec::kAttrVolumeLabel) return false;
  return !fat->FilteredOut(e);
}

// Walks backwards from the short entry, because the piece with sequence number 1 lies directly
// before it. Each piece must carry the expected number and the checksum of the short name. A
// 20-character name has 0x01 at i - 1 and 0x42 at i - 2, and the last-piece flag in 0x42 ends the
// walk with n = 2. On any mismatch the result is 0 and `name` is left untouched.
std::uint32_t Dir::GetLongName(std::uint32_t i, std::u16string* name) const {
  const std::uint8_t sum = FATDriver::ShortNameChecksum(Entry(i));
  std::uint32_t n = 0;
  for (std::uint32_t j = 1;; ++j) {
    // The first test keeps i - j from wrapping below entry 0; the second bounds the walk when no
    // piece carries the last flag.
    if (j > i || j > FatCodec::kMaxLongNameEntries) return 0;
    const std::uint8_t* e = Entry(i - j);
    if (!IsLongNameEntry(e) || (e[0] & ~FatCodec::kLongNameLast) != j || LongEntry(e).Checksum() != sum) return 0;
    if (e[0] & FatCodec::kLongNameLast) {
      n = j;
      break;
    }
  }
  if (name) {
    name->clear();
    for (std::uint32_t j = 1; j <= n; ++j) {
      const auto e = LongEntry(Entry(i - j));
      for (std::size_t unit = 0; unit < FatCodec::kLongNameUnits; ++unit) {
        const char16_t c = static_cast<char16_t>(e.Unit(unit));
        // The terminator is present only when the name does not fill its last piece, so a name of
        // exactly 13 or 26 characters ends through the loop bounds instead.
        if (c == 0) return n;
        name->push_back(c);
      }
    }
  }
  return n;
}

// Scans up to the end mark and rebuilds the index from nothing, which also drops stale positions.
// firstFree starts at entryCount, which stands for a directory without a free entry.
void Dir::UseNames() {
  if (names.built) return;
  names = NameIndex{};
  names.firstFree = entryCount;
  for (std::uint32_t i = 0; i < entryCount; ++i) {
    const std::uint8_t first = Entry(i)[0];
    if (first == FatCodec::kEntryEnd || first == FatCodec::kEntryDeleted) {
      names.firstFree = std::min(names.firstFree, i);
      // Whatever lies behind the end mark is leftover data and must not be indexed.
      if (first == FatCodec::kEntryEnd) break;
      continue;
    }
    IndexNames(i);
  }
  names.built = true;
}

// The raw 11 bytes are stored for every entry, long-name pieces included; FindShortName later
// rejects those through IsVisibleEntry. A long name is filed in upper case under the index of its
// short entry, so its pieces must already be in place when the short entry is indexed.
void Dir::IndexNames(std::uint32_t i) {
  const std::uint8_t* e = Entry(i);
  names.shortNames[std::string(reinterpret_cast<const char*>(e), FatCodec::kShortNameBytes)].push_back(i);
  if (IsLongNameEntry(e) || (e[FatCodec::kEntryAttributesAt] & FatCodec::kAttrVolumeLabel)) return;
  std::u16string longName;
  if (GetLongName(i, &longName) == 0) return;
  fat->UpcaseName(longName);
  names.longNames[longName].push_back(i);
}

// Returns the lowest matching index, as a scan from the start would. List order cannot be relied
// on, because a reused position is appended behind higher ones. The bytes are compared again since
// a listed entry may have been deleted or overwritten meanwhile.
std::uint32_t Dir::FindShortName(const std::uint8_t* name11, std::uint32_t ignored) {
  UseNames();
  const auto it = names.shortNames.find(std::string(reinterpret_cast<const char*>(name11), FatCodec::kShortNameBytes));
  if (it == names.shortNames.end()) return kNoIndex;
  std::uint32_t found = kNoIndex;
  for (std::uint32_t i : it->second) {
    if (i >= found || i == ignored || i >= entryCount) continue;
    const std::uint8_t* e = Entry(i);
    if (IsVisibleEntry(e) && std::memcmp(e, name11, FatCodec::kShortNameBytes) == 0) found = i;
  }
  return found;
}

// Tries the name as a short name first and falls back to the long names, so a short-name match
// wins over a long-name one. Raises FileNotFound rather than returning kNoIndex; Create, CreateDir
// and Rename use that exception to learn that a name is free.
std::uint32_t Dir::FindEntry(const std::u16string& name) {
  std::uint8_t shortName[FatCodec::kShortNameBytes];
  if (FATDriver::ToShortName(name, shortName)) {
    const std::uint32_t i = FindShortName(shortName, kNoIndex);
    if (i != kNoIndex) return i;
  }
  UseNames();
  std::u16string wanted = name;
  fat->UpcaseName(wanted);
  std::uint32_t found = kNoIndex;
  if (const auto it = names.longNames.find(wanted); it != names.longNames.end()) {
    std::u16string longName;
    for (std::uint32_t i : it->second) {
      if (i >= found || i >= entryCount || !IsVisibleEntry(Entry(i))) continue;
      // The entry may have been reused since it was indexed, so its present long name is read and
      // compared again.
      if (GetLongName(i, &longName) == 0) continue;
      fat->UpcaseName(longName);
      if (longName == wanted) found = i;
    }
  }
  if (found == kNoIndex) RaiseNotFound(CORVANE_HERE);
  return found;
}

std::uint32_t Dir::FindEntry(const std::uint8_t* name11) {
  const std::uint32_t i = FindShortName(name11, kNoIndex);
  if (i == kNoIndex) RaiseNotFound(CORVANE_HERE);
  return i;
}

// Puts 1 to 9 at `position` and keeps the first digit that gives an unused short name. The basis
// is changed only on success, so a caller can try another form after false.
bool Dir::PickTailDigit(ShortNameBasis& basis, std::uint32_t position, std::uint32_t ignored) {
  std::uint8_t candidate[FatCodec::kShortNameBytes];
  std::memcpy(candidate, basis.name.data(), sizeof candidate);
  for (int digit = 1; digit <= 9; ++digit) {
    candidate[position] = static_cast<std::uint8_t>('0' + digit);
    if (FindShortName(candidate, ignored) != kNoIndex) continue;
    basis.name[position] = candidate[position];
    return true;
  }
  return false;
}

// A short name that holds the long name without loss is returned without a search for a clash: the
// methods that create entries have looked the name up before. Otherwise a "~digit" tail is tried,
// then a tail of four random hex digits and one digit.
FATDriver::ShortNameBasis Dir::MakeShortName(const std::u16string& longName, std::uint32_t ignored) {
  ShortNameBasis basis = FATDriver::GetShortNameForCreate(longName);
  if (basis.exact) return basis;
  std::uint8_t* name = basis.name.data();
  // With tailBase6 = 6 the "~" goes to byte 6 and the digit to byte 7, the last byte of the 8-byte
  // base. When this base is no longer than the other, the step is skipped.
  if (basis.tailBase6 > basis.tailBase2) {
    std::memset(name + basis.tailBase6, ' ', 8 - basis.tailBase6);
    name[basis.tailBase6] = '~';
    if (PickTailDigit(basis, basis.tailBase6 + 1, ignored)) return basis;
  }
  // The shorter base has to be blanked again, because the first attempt left its "~" further
  // right. With tailBase2 = 2 and the number 0x1F3C, the bytes from 2 on become "~1F3C" and the
  // digit goes to byte 7.
  std::memset(name + basis.tailBase2, ' ', 8 - basis.tailBase2);
  name[basis.tailBase2] = '~';
  for (std::uint32_t tries = 0; tries < kRandomTailTries; ++tries) {
    // snprintf needs a fifth byte for its terminator; only the four digits are copied into the
    // name.
    char hex[5];
    std::snprintf(hex, sizeof hex, "%04X", static_cast<unsigned>(fat->NextTailNumber()));
    std::memcpy(name + basis.tailBase2 + 1, hex, 4);
    if (PickTailDigit(basis, basis.tailBase2 + 5, ignored)) return basis;
  }
  filesys::Raise(CORVANE_HERE, Msg::Id::FileCreateError);
}

// ---------------------------------------------------------------------------
// Creating and removing entries

std::uint32_t Dir::CreateEntries(const std::uint8_t* entries, std::uint32_t count) {
  UseNames();
  // Before firstFree every entry is in use: a free run starts there at the earliest.
  std::uint32_t run = 0;
  std::uint32_t position = names.firstFree;
  bool atEndMarker = false;
  for (; position < entryCount; ++position) {
    const std::uint8_t first = Entry(position)[0];
    if (first == FatCodec::kEntryEnd) {
      atEndMarker = true;
      break;
    }
    if (first != FatCodec::kEntryDeleted) {
      run = 0;
      continue;
    }
    if (++run == count) {
      ++position;
      break;
    }
  }
  // Deleted entries directly before the end mark are used too. With entries 5 and 6 deleted, the
  // mark at 7 and count = 3, run is 2, so start = 5 and last = 7.
  const std::uint32_t start = position - run;
  const std::uint64_t last = std::uint64_t{start} + count - 1;
  if (last >= entryCount && lastCluster == 0) filesys::Raise(CORVANE_HERE, Msg::Id::FileCreateError);
  BeginChange();
  // Each new cluster is zeroed in its buffer before it is linked, so its unused entries read as
  // end marks. Clusters are appended one at a time until the last wanted entry fits.
  while (last >= entryCount) {
    if (std::uint64_t{entryCount} + entriesPerCluster > std::numeric_limits<std::uint32_t>::max())
      filesys::Raise(CORVANE_HERE, Msg::Id::FileCreateError);
    const std::uint32_t c = fat->AllocateCluster();
    FileSystemDriver::Buffer cluster = fat->GetBuffer(fat->ClusterSector(c), fat->sectorsPerCluster, true);
    std::memset(cluster.Data(), 0, cluster.Bytes().size());
    cluster.SetDirty();
    fat->Handler().SetEntry(lastCluster, c);
    clusterBuffers.push_back(std::move(cluster));
    lastCluster = c;
    entryCount += entriesPerCluster;
  }
  const std::uint32_t lastIndex = static_cast<std::uint32_t>(last);
  for (std::uint32_t k = 0; k < count; ++k) {
    std::memcpy(Entry(start + k), entries + std::size_t{k} * kEntryBytes, kEntryBytes);
    MarkDirty(start + k);
  }
  StampNow(Entry(lastIndex));
  // The old end mark was overwritten, and the bytes behind it may be leftovers that would now read
  // as entries. The mark is therefore set again right after the new ones; at the end of the last
  // cluster none is needed.
  if (atEndMarker && lastIndex + 1 < entryCount) {
    Entry(lastIndex + 1)[0] = FatCodec::kEntryEnd;
    MarkDirty(lastIndex + 1);
  }
  // Runs after all the copies, because indexing the short entry reads the long-name pieces before
  // it.
  for (std::uint32_t k = 0; k < count; ++k) IndexNames(start + k);
  // Moves on only when the lowest free entry was the one used. If the run began further on, the
  // gap at firstFree was too small for it but is still free.
  if (start == names.firstFree) {
    std::uint32_t& next = names.firstFree;
    while (next < entryCount && Entry(next)[0] != FatCodec::kEntryEnd && Entry(next)[0] != FatCodec::kEntryDeleted) {
      ++next;
    }
  }
  return lastIndex;
}

// Builds the entries in memory in disk order and lets CreateEntries place them. The short entry
// gets only its name here: attributes, first cluster and size stay 0 until the caller or the file
// object sets them. `ignored` is an entry whose short name may be taken again.
std::uint32_t Dir::CreateEntry(const std::u16string& name, std::uint32_t ignored) {
  if (name.empty() || name.size() > kMaxNameLength) filesys::Raise(CORVANE_HERE, Msg::Id::FileCreateError);
  const ShortNameBasis basis = MakeShortName(name, ignored);
  if (!basis.needsLongName) {
    std::uint8_t entry[kEntryBytes] = {};
    std::memcpy(entry, basis.name.data(), FatCodec::kShortNameBytes);
    return CreateEntries(entry, 1);
  }
  // Rounds up to whole pieces of 13 characters: 20 characters need (20 + 12) / 13 = 2, and the
  // limit of 255 needs 20.
  const std::uint32_t n = static_cast<std::uint32_t>((name.size() + kLongNameChars - 1) / kLongNameChars);
  std::vector<std::uint8_t> entries(std::size_t{n + 1} * kEntryBytes, 0);
  const std::uint8_t sum = FATDriver::ShortNameChecksum(basis.name.data());
  for (std::uint32_t k = 1; k <= n; ++k) {
    // Piece k goes to place n - k, so the highest number comes first and piece 1 ends up next to
    // the short entry, the order GetLongName walks back through.
    const auto e = LongEntry(entries.data() + std::size_t{n - k} * kEntryBytes);
    e.SetSequence(static_cast<std::uint8_t>(k | (k == n ? FatCodec::kLongNameLast : 0)));
    e.SetAttributes(FatCodec::kAttrLongName);
    e.SetChecksum(sum);
    for (std::uint32_t j = 0; j < kLongNameChars; ++j) {
      const std::size_t at = std::size_t{k - 1} * kLongNameChars + j;
      // After the text comes one 0 unit and then 0xFFFF padding. For 20 characters, piece 2 holds
      // units 13 to 19, a 0 at 20 and 0xFFFF from 21 to 25.
      const std::uint16_t unit = at < name.size() ? name[at] : (at == name.size() ? 0 : 0xFFFF);
      e.SetUnit(j, unit);
    }
  }
  std::memcpy(entries.data() + std::size_t{n} * kEntryBytes, basis.name.data(), FatCodec::kShortNameBytes);
  return CreateEntries(entries.data(), n + 1);
}

// Marks the short entry and its long-name pieces deleted. The pieces are counted first, because
// the checksum that ties them to the short entry covers the byte overwritten here. The cluster
// chain is not touched: a caller that deletes the file frees it, while Rename keeps it for the new
// entry.
void Dir::RemoveEntries(std::uint32_t i) {
  const std::uint32_t n = GetLongName(i, nullptr);
  BeginChange();
  for (std::uint32_t j = i - n; j <= i; ++j) {
    Entry(j)[0] = FatCodec::kEntryDeleted;
    MarkDirty(j);
  }
  names.firstFree = std::min(names.firstFree, i - n);
}

// The checksum in each long-name piece must change along with the short name, or GetLongName would
// no longer accept the pieces. The range [firstLong, shortIndex) has to be the one GetLongName
// found under the old name.
void Dir::SetShortNameEntries(std::uint32_t firstLong, std::uint32_t shortIndex, const std::uint8_t* name11) {
  const std::uint8_t sum = FATDriver::ShortNameChecksum(name11);
  ForgetNames();
  BeginChange();
  for (std::uint32_t j = firstLong; j < shortIndex; ++j) {
    LongEntry(Entry(j)).SetChecksum(sum);
    MarkDirty(j);
  }
  std::memcpy(Entry(shortIndex), name11, FatCodec::kShortNameBytes);
  MarkDirty(shortIndex);
}

// An entry that is already open yields the same object, so all its users share one size and one
// cached chain position.
FATDriver::FATFile* Dir::OpenFileAt(std::uint32_t i) {
  auto it = openFiles.find(i);
  if (it != openFiles.end()) return it->second;
  return new FATFile(this, i);
}

// Keeps the map key and the file's own entryIndex equal after an entry changed place. The target
// slot must not belong to another open file, since it is overwritten.
void Dir::EntryMoved(std::uint32_t from, std::uint32_t to) {
  if (from == to) return;
  ForgetNames();
  auto it = openFiles.find(from);
  if (it == openFiles.end()) return;
  FATFile* file = it->second;
  openFiles.erase(it);
  openFiles[to] = file;
  file->entryIndex = to;
}

// ---------------------------------------------------------------------------
// Directory-object operations

FileSystemDriver::IteratorObject* Dir::GetIterator(const file_identifier* entry) {
  const auto* the = dynamic_cast<const the_identifier*>(entry);
  if (!the || the->KeyLength() != FatCodec::kShortNameBytes) filesys::Raise(CORVANE_HERE, Msg::Id::FileOpenError);
  return new FATIterator(this, FindEntry(the->Key()));
}

FileSystemDriver::IteratorObject* Dir::GetIterator(const std::u16string& name) {
  return new FATIterator(this, FindEntry(name));
}

// Returns null for a directory without visible entries. The temporary owner then destroys the
// iterator, which drops its reference to the directory.
FileSystemDriver::IteratorObject* Dir::GetIterator() {
  auto it = std::make_unique<FATIterator>(this, FATIterator::kBefore);
  if (!it->Next()) return nullptr;
  return it.release();
}

std::uint64_t Dir::FindSubdir(const std::u16string& name) {
  const std::uint8_t* e = Entry(FindEntry(name));
  if (!(e[FatCodec::kEntryAttributesAt] & FatCodec::kAttrDirectory))
    filesys::Raise(CORVANE_HERE, Msg::Id::FileOpenError);
  const std::uint32_t c = EntryCluster(e);
  // A subdirectory without a cluster would stand for the root and make the
  // tree a loop.
  if (c == 0) RaiseCorrupted(CORVANE_HERE);
  // The FAT32 root goes by id 0 everywhere, so its cluster number is turned into 0 here; otherwise
  // the root could be opened under two ids.
  return c == fat->rootCluster ? 0 : c;
}

FileSystemDriver::FileObject* Dir::Open(const file_identifier* entry) {
  const auto* the = dynamic_cast<const the_identifier*>(entry);
  if (!the || the->KeyLength() != FatCodec::kShortNameBytes) filesys::Raise(CORVANE_HERE, Msg::Id::FileOpenError);
  return OpenFileAt(FindEntry(the->Key()));
}

// An index means something only within its own directory, so an iterator of another one is
// refused, as is one that stands before the first or after the last entry.
FileSystemDriver::FileObject* Dir::Open(IteratorObject* entry) {
  auto* it = dynamic_cast<FATIterator*>(entry);
  if (!it || it->directory != this) filesys::Raise(CORVANE_HERE, Msg::Id::FileOpenError);
  if (it->index == FATIterator::kEnded || it->index == FATIterator::kBefore)
    filesys::Raise(CORVANE_HERE, Msg::Id::FileOpenError);
  return OpenFileAt(it->index);
}

FileSystemDriver::FileObject* Dir::Open(const std::u16string& name) { return OpenFileAt(FindEntry(name)); }

// An existing file is opened with its content kept. Only FileNotFound leads to a new entry; other
// errors from the lookup pass through.
FileSystemDriver::FileObject* Dir::Create(const std::u16string& name) {
  std::uint32_t i = 0;
  try {
    i = FindEntry(name);
  } catch (const FileNotFound&) {
    i = CreateEntry(name, kNoIndex);
  }
  return OpenFileAt(i);
}

void Dir::CreateDir(const std::u16string& name) {
  try {
    static_cast<void>(FindEntry(name));
    filesys::Raise(CORVANE_HERE, Msg::Id::FileExists);
  } catch (const FileNotFound&) {
    // The name is free.
  }
  // The new directory's cluster is filled before an entry refers to it, so a failure up to then
  // leaves nothing pointing at a half-built directory.
  const std::uint32_t c = fat->AllocateCluster();
  try {
    FileSystemDriver::Buffer cluster = fat->GetBuffer(fat->ClusterSector(c), fat->sectorsPerCluster, true);
    cluster.PrepareToWrite();
    std::uint8_t* d = cluster.Data();
    std::memset(d, 0, cluster.Bytes().size());
    std::memset(d, ' ', FatCodec::kShortNameBytes);
    d[0] = '.';
    d[FatCodec::kEntryAttributesAt] = FatCodec::kAttrDirectory;
    FatCodec::StoreEntryFirstCluster(std::span<std::uint8_t>(d, kEntryBytes), c, true);
    std::uint8_t* parent = d + kEntryBytes;
    std::memset(parent, ' ', FatCodec::kShortNameBytes);
    parent[0] = parent[1] = '.';
    parent[FatCodec::kEntryAttributesAt] = FatCodec::kAttrDirectory;
    // The parent is stored as its id, so a directory made in the root gets 0 in "..", on FAT32 as
    // well.
    FatCodec::StoreEntryFirstCluster(std::span<std::uint8_t>(parent, kEntryBytes), static_cast<std::uint32_t>(id),
                                     true);
    cluster.SetDirty();
    const std::uint32_t e = CreateEntry(name, kNoIndex);
    std::uint8_t* entry = Entry(e);
    entry[FatCodec::kEntryAttributesAt] = FatCodec::kAttrDirectory;
    FatCodec::StoreEntryFirstCluster(std::span<std::uint8_t>(entry, kEntryBytes), c, true);
    MarkDirty(e);
  } catch (const Common::Error&) {
    // If there is no room for the entry or its name is refused, the cluster taken above goes back
    // to the free ones.
    fat->FreeClusterChain(c);
    throw;
  }
}

void Dir::Remove(const std::u16string& name) {
  const std::uint32_t i = FindEntry(name);
  const std::uint8_t* e = Entry(i);
  if (e[FatCodec::kEntryAttributesAt] & FatCodec::kAttrDirectory)
    filesys::Raise(CORVANE_HERE, Msg::Id::FileDeleteError);
  // An open file still reads and writes its clusters: freeing them would
  // hand them to the next file while it does.
  if (openFiles.count(i)) filesys::Raise(CORVANE_HERE, Msg::Id::FileDeleteError);
  const std::uint32_t first = EntryCluster(e);
  RemoveEntries(i);
  // An empty file has first cluster 0. ValidCluster computes 0 - 2, which wraps to a huge unsigned
  // number and fails the range test, so nothing is freed.
  if (fat->ValidCluster(first)) fat->FreeClusterChain(first);
}

void Dir::RemoveDir(const std::u16string& name) {
  const std::uint32_t i = FindEntry(name);
  const std::uint32_t first = EntryCluster(Entry(i));
  RemoveEntries(i);
  if (fat->ValidCluster(first)) fat->FreeClusterChain(first);
}

// Creates the new entry, copies the old one's data into it and then deletes the old one; the
// clusters stay where they are. The checks for an open file and a taken name come before the first
// change.
void Dir::Rename(const std::u16string& name, DirectoryObject* target, const std::u16string& newName) {
  auto* to = dynamic_cast<FATDirectory*>(target);
  if (!to) filesys::Raise(CORVANE_HERE, Msg::Id::FileRenameError);
  const std::uint32_t a = FindEntry(name);
  // An open file refers to its directory object and is listed in that object's map, so it can
  // follow a rename within the directory but not a move to another.
  if (to != this && openFiles.count(a)) filesys::Raise(CORVANE_HERE, Msg::Id::FileRenameError);
  try {
    const std::uint32_t found = to->FindEntry(newName);
    // Finding the entry itself is allowed, which makes a change of letter case alone possible,
    // such as "readme.txt" to "ReadMe.txt".
    if (to != this || found != a) filesys::Raise(CORVANE_HERE, Msg::Id::FileExists);
  } catch (const FileNotFound&) {
    // The new name is free.
  }
  // A directory that moves is opened before any entry changes, so a damaged one raises its error
  // while the old entry is still intact.
  std::unique_ptr<FileSystemDriver::DirectoryHold> moved;
  if (to != this && (Entry(a)[FatCodec::kEntryAttributesAt] & FatCodec::kAttrDirectory))
    moved = std::make_unique<FileSystemDriver::DirectoryHold>(fat->GetDirectory(EntryCluster(Entry(a))));
  const std::uint32_t e = to->CreateEntry(newName, to == this ? a : kNoIndex);
  const std::uint8_t* from = Entry(a);
  std::uint8_t* made = to->Entry(e);
  made[FatCodec::kEntryAttributesAt] = from[FatCodec::kEntryAttributesAt];
  // The case flags described the old short name. The bytes from 13 on hold the times, first
  // cluster and size, so the copy also replaces the fresh stamps of the new entry with the old
  // ones.
  made[FatCodec::kEntryCaseAt] = 0;
  std::memcpy(made + 13, from + 13, kEntryBytes - 13);
  to->MarkDirty(e);
  RemoveEntries(a);
  if (to == this) EntryMoved(a, e);
  if (moved) {
    auto* child = static_cast<FATDirectory*>(moved->get());
    child->BeginChange();
    // Entry 1 is "..", as the constructor verified; it must name the new parent, with 0 for the
    // root.
    FatCodec::StoreEntryFirstCluster(std::span<std::uint8_t>(child->Entry(1), kEntryBytes),
                                     static_cast<std::uint32_t>(to->id), true);
    child->MarkDirty(1);
  }
}

void Dir::CreateHardLink(const std::u16string&, DirectoryObject*, const std::u16string&) {
  filesys::Raise(CORVANE_HERE, Msg::Id::FileNotSupported);
}

void Dir::CreateSymLink(const std::u16string&, const std::u16string&) {
  filesys::Raise(CORVANE_HERE, Msg::Id::FileNotSupported);
}

void Dir::SetDOSAttributes(const std::u16string& name, std::uint32_t attributes) {
  const std::uint32_t i = FindEntry(name);
  std::uint8_t* e = Entry(i);
  const std::uint8_t old = e[FatCodec::kEntryAttributesAt];
  const auto now = static_cast<std::uint8_t>((old & ~kChangeableAttributes) | (attributes & kChangeableAttributes));
  if (now == old) return;
  BeginChange();
  e[FatCodec::kEntryAttributesAt] = now;
  MarkDirty(i);
}

// Gives an entry with a long name another short name. If a second entry holds the wanted name,
// that entry gets a generated one, provided its own long name allows it; otherwise the call fails
// with FileExists before anything is written.
void Dir::SetShortName(const std::u16string& name, const std::u16string& shortName) {
  const std::uint32_t a = FindEntry(name);
  std::uint8_t wanted[FatCodec::kShortNameBytes];
  if (!FATDriver::ToShortName(shortName, wanted)) filesys::Raise(CORVANE_HERE, Msg::Id::FileRenameError);
  if (std::memcmp(Entry(a), wanted, sizeof wanted) == 0) return;
  std::u16string longName;
  const std::uint32_t c = GetLongName(a, &longName);
  if (c == 0) filesys::Raise(CORVANE_HERE, Msg::Id::FileRenameError);
  // When the long name fits 8.3 without loss, its short name is fixed by it and cannot be chosen.
  if (FATDriver::GetShortNameForCreate(longName).exact) filesys::Raise(CORVANE_HERE, Msg::Id::FileRenameError);
  std::uint32_t d = kNoIndex;
  try {
    d = FindEntry(wanted);
  } catch (const FileNotFound&) {
    // Nobody has the short name yet.
  }
  if (d != kNoIndex) {
    std::u16string otherLong;
    const std::uint32_t dc = GetLongName(d, &otherLong);
    if (dc == 0) filesys::Raise(CORVANE_HERE, Msg::Id::FileExists);
    // Entry d still holds the wanted name during this search, so the search cannot pick it again.
    // Passing `a` as ignored lets d receive the name that a is about to give up.
    const ShortNameBasis other = MakeShortName(otherLong, a);
    if (other.exact) filesys::Raise(CORVANE_HERE, Msg::Id::FileExists);
    SetShortNameEntries(d - dc, d, other.name.data());
  }
  SetShortNameEntries(a - c, a, wanted);
}

// ---------------------------------------------------------------------------
// Putting files first in the root

void FATDriver::MakeFilesFirst(const char16_t* first, const char16_t* second) {
  if (!first) RaiseNotFound(CORVANE_HERE);
  DirectoryHold held(GetDirectory(0));
  auto* root = static_cast<FATDirectory*>(held.get());
  std::uint8_t name[FatCodec::kShortNameBytes];
  if (!ToShortName(first, name)) RaiseNotFound(CORVANE_HERE);
  const std::uint32_t a = root->FindEntry(name);
  std::uint32_t b = a;
  if (second) {
    if (!ToShortName(second, name)) RaiseNotFound(CORVANE_HERE);
    b = root->FindEntry(name);
  }
  // The files are at the front already: either the first alone, or the second right behind it.
  if (a == 0 && b < 2) return;

  // The short entry with the case of its long name kept in the case flags;
  // the entry and its long-name entries are then marked deleted.
  auto dropLongName = [&](std::uint32_t i, std::uint8_t* copy) {
    std::memcpy(copy, root->Entry(i), kEntryBytes);
    std::u16string longName;
    if (root->GetLongName(i, &longName) != 0) {
      // Without its long name only the case flags keep the letter case, one for the base and one
      // for the extension. "Setup.EXE" gets just the base flag and is then shown as "setup.EXE".
      copy[FatCodec::kEntryCaseAt] = 0;
      auto differsFromUpper = [&](const std::u16string& text) {
        std::u16string upper = text;
        UpcaseName(upper);
        return upper != text;
      };
      const std::size_t dot = longName.find(u'.');
      if (dot != std::u16string::npos) {
        if (differsFromUpper(longName.substr(dot + 1))) copy[FatCodec::kEntryCaseAt] |= FatCodec::kCaseLowerExtension;
        longName.resize(dot);
      }
      if (differsFromUpper(longName)) copy[FatCodec::kEntryCaseAt] |= FatCodec::kCaseLowerBase;
    }
    root->RemoveEntries(i);
  };
  std::uint8_t copyA[kEntryBytes], copyB[kEntryBytes];
  dropLongName(a, copyA);
  if (b != a) dropLongName(b, copyB);
  const std::uint32_t k = a == b ? 1 : 2;

  // Files open on the two entries follow them to their new places.
  FATFile* fileA = nullptr;
  FATFile* fileB = nullptr;
  // Taken out of the map before entries move, because another open file may be shifted onto index
  // a or b.
  if (auto it = root->openFiles.find(a); it != root->openFiles.end()) {
    fileA = it->second;
    root->openFiles.erase(it);
  }
  if (auto it = root->openFiles.find(b); b != a && it != root->openFiles.end()) {
    fileB = it->second;
    root->openFiles.erase(it);
  }

  // Finds the k-th deleted entry from the start. It may lie before the places just vacated if the
  // directory had older gaps, which keeps the shift short.
  std::uint32_t i = 0, deleted = 0;
  for (; i < root->entryCount; ++i)
    if (root->Entry(i)[0] == FatCodec::kEntryDeleted && ++deleted == k) break;
  if (i == root->entryCount) RaiseCorrupted(CORVANE_HERE);
  std::uint32_t p = i;
  // Going downwards, each live entry lands on a place that is deleted or already moved away, so
  // nothing is lost. With k = 1 and the first gap at 3, entries 2, 1, 0 go to 3, 2, 1 and entry 0
  // becomes free. The order is kept, so long-name pieces stay before their short entry.
  for (std::uint32_t j = i; j-- > 0;) {
    if (root->Entry(j)[0] == FatCodec::kEntryDeleted) continue;
    std::memcpy(root->Entry(p), root->Entry(j), kEntryBytes);
    root->EntryMoved(j, p);
    --p;
  }
  std::memcpy(root->Entry(0), copyA, kEntryBytes);
  if (k == 2) std::memcpy(root->Entry(1), copyB, kEntryBytes);
  for (std::uint32_t j = 0; j <= i; ++j) root->MarkDirty(j);
  // The two copies were stored directly, without CreateEntries, so the index knows nothing of
  // their new places.
  root->ForgetNames();
  if (fileA) {
    root->openFiles[0] = fileA;
    fileA->entryIndex = 0;
  }
  if (fileB) {
    root->openFiles[1] = fileB;
    fileB->entryIndex = 1;
  }
}

// ---------------------------------------------------------------------------
// Iterators

Iter::FATIterator(FATDirectory* dir, std::uint32_t at) : directory(dir), index(at) { directory->AddReference(); }

Iter::~FATIterator() { directory->DropReference(); }

const std::uint8_t* Iter::Current() const {
  if (index == kEnded || index == kBefore) return nullptr;
  return directory->Entry(index);
}

// Drops the cached names first, since they belong to the old position. Once the end is reached the
// iterator stays there, and further calls return false.
bool Iter::Next() {
  nameState_ = 0;
  name_.clear();
  shortText_.clear();
  if (index == kEnded) return false;
  // kBefore is the largest 32-bit value, so the increment wraps to 0.
  ++index;  // from kBefore to 0
  for (; index < directory->entryCount; ++index) {
    const std::uint8_t* e = directory->Entry(index);
    if (e[0] == FatCodec::kEntryEnd) break;
    if (directory->IsVisibleEntry(e)) return true;
  }
  index = kEnded;
  return false;
}

// Reads both names once per position. FileName and ShortName share the result until Next resets
// nameState_; without a long name the short text serves as the file name.
void Iter::LoadNames() {
  if (nameState_ != 0 || !Current()) return;
  shortText_ = FATDriver::ShortNameText(Current());
  nameState_ = directory->GetLongName(index, &name_) ? 2 : 1;
  if (nameState_ == 1) name_ = shortText_;
}

file_identifier* Iter::GetIdentifier() {
  const std::uint8_t* e = Current();
  if (!e) return nullptr;
  const bool isDir = e[FatCodec::kEntryAttributesAt] & FatCodec::kAttrDirectory;
  const std::u16string name = isDir ? FileName() : std::u16string();
  return new the_identifier(name.c_str(), e, FatCodec::kShortNameBytes);
}

std::u16string Iter::FileName() {
  LoadNames();
  return name_;
}

std::u16string Iter::ShortName() {
  LoadNames();
  // Empty when the entry has no long name, because FileName then already returns the short one.
  return nameState_ == 2 ? shortText_ : std::u16string();
}

std::uint64_t Iter::Size() {
  const std::uint8_t* e = Current();
  return e ? ShortEntry(e).Size() : 0;
}

// A file is rounded up to whole clusters from its size: 5000 bytes with 4096-byte clusters give
// 8192. A directory entry records no size, so its chain is walked and counted, with the volume's
// cluster count as the limit against loops.
std::uint64_t Iter::SizeOnDisk() {
  const std::uint8_t* e = Current();
  if (!e) return 0;
  FATDriver* fat = directory->fat;
  const std::uint64_t c = fat->ClusterBytes();
  if (!(e[FatCodec::kEntryAttributesAt] & FatCodec::kAttrDirectory)) return (Size() + c - 1) / c * c;
  ChainRun run;
  run.next = directory->EntryCluster(e);
  std::uint64_t clusters = 0;
  while (fat->Handler().NextRun(run)) {
    clusters += run.end - run.start;
    if (clusters > fat->clusterCount) RaiseCorrupted(CORVANE_HERE);
  }
  return clusters * c;
}

int Iter::FileType() {
  const std::uint8_t* e = Current();
  return e && (e[FatCodec::kEntryAttributesAt] & FatCodec::kAttrDirectory) ? FileType::kDirectory
                                                                            : FileType::kRegular;
}

std::int64_t Iter::ModificationTime() {
  const std::uint8_t* e = Current();
  // The write time has no 10 ms field, so it is exact to two seconds only; the creation time below
  // does have one.
  return e ? FATDriver::FromFatTime(ShortEntry(e).WriteDate(), ShortEntry(e).WriteTime(), 0) : 0;
}

std::int64_t Iter::CreationTime() {
  const std::uint8_t* e = Current();
  if (!e) return 0;
  const auto entry = ShortEntry(e);
  return FATDriver::FromFatTime(entry.CreateDate(), entry.CreateTime(), entry.CreateTenths());
}

std::int64_t Iter::AccessTime() {
  const std::uint8_t* e = Current();
  // FAT stores only a date for the last access, hence the time of 0.
  return e ? FATDriver::FromFatTime(ShortEntry(e).AccessDate(), 0, 0) : 0;
}

bool Iter::IsHidden() {
  const std::uint8_t* e = Current();
  return !e || (e[FatCodec::kEntryAttributesAt] & FatCodec::kAttrHidden);
}

// Uses the byte position of the entry as its number. With 64 entries per cluster and 512-byte
// sectors, entry 66 in a buffer at sector 100 gives 51200 + 2 * 32 = 51264. The number changes
// when the entry moves, as in a rename.
std::uint64_t Iter::InodeId() {
  if (!Current()) return 0;
  return directory->EntrySector(index) * directory->fat->SectorSize() +
         std::uint64_t{index % directory->entriesPerCluster} * kEntryBytes;
}

std::uint64_t Iter::StartSector() {
  const std::uint8_t* e = Current();
  if (!e) return 0;
  const std::uint32_t c = directory->EntryCluster(e);
  // An empty file has no valid first cluster and reports sector 0.
  return directory->fat->ValidCluster(c) ? directory->fat->ClusterSector(c) : 0;
}

int Iter::DOSAttributes() {
  const std::uint8_t* e = Current();
  return e ? e[FatCodec::kEntryAttributesAt] : -1;
}
