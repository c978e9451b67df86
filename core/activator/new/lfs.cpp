/*
 * Rebuilds the tables that lead the recovery loader to its content inside the activation file,
 * then makes the MBR name the boot record in that file. Start comes first, since ProcessFiles
 * relies on its scratch buffer and zeroed patch record. ProcessFiles registers the entries one
 * behind the other, checks that they fit and writes the tables, each holding disk positions of the
 * data or table it describes. ProcessMbr comes last because it looks up the boot record entry that
 * ProcessFiles added. Failures leave as thrown Common::Error objects.
 */
#include "core/activator/new/lfs.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>

#include "core/activator/new/boot_objects.h"
#include "core/activator/new/errors.h"
#include "core/common/text_convert.h"
#include "core/file/replace_file.h"
#include "core/products/zarn/os_enum/mounted_partition.h"
#include "messages/core_file.h"

namespace LoaderActivator {

namespace L = Codec::Loader;

namespace {

constexpr std::uint32_t kRedundantCopies = 0x20000;
constexpr std::size_t kLevel2DataBytes = 4 * L::kLevel2Entries;
constexpr char16_t kMbrBackupName[] = u"wakg.mbr";
constexpr std::uint32_t kCopyChunk = 65536;
// Sources of 2 GiB or more are refused, so an accepted length fits the 32-bit entry size.
constexpr std::uint64_t kLargestSource = std::uint64_t{1} << 31;

// Rounds up: 4097 bytes in blocks of 4096 give 2, and 0 bytes give 0. `block` must not be zero.
std::uint32_t Blocks(std::uint64_t size, std::uint32_t block) {
  return static_cast<std::uint32_t>((size + block - 1) / block);
}

// Shared by the whole process, so the numbering goes on from one activation to the next.
std::atomic<std::uint32_t> gFileCounter{0};

// The tables the redundant-copy mode writes twice, each copy right behind
// the first.
bool IsTableType(std::uint32_t type) {
  return type == kBlockMap || type == kMapIndex || type == kLevel2Table || type == kSectorList;
}
// The redundant-copy mode's level-2 table entries and the patch record's
// groups: eight groups of level-2 tables, two of sector lists, two copies
// each.
constexpr int kRedundantLevel2Tables = 4;
constexpr std::uint32_t kLevel2Groups = 8;
constexpr std::uint32_t kSectorListGroups = 2;

// Where the patch record of a boot record block starts: its jump names a
// place the whole record fits before the end of the first sector, else
// 0x5F0012. A damaged block is never patched at a place outside it.
std::size_t PatchRecordStart(std::span<const std::uint8_t> block) {
  const std::size_t p = ActivateParams::GetPatchFieldsPosition(block);
  if (p < L::kPatchFieldsBefore + 2 || p + L::kPatchFieldsAfter > std::min<std::size_t>(block.size(), 512))
    Throw(MakeError(CORVANE_HERE, Msg::Id::ActInvalidBootCode, Msg::ActInvalidBootCode));
  return p - L::kPatchFieldsBefore;
}

// The reason goes to the trace only; the returned error carries the general text without it.
Common::Error LayoutError(const Common::ErrorLocation& where, const char* why) {
  TraceLine(why);
  return MakeError(where, Msg::Id::ActRecoverActivation, Msg::ActRecoverActivation);
}

}  // namespace

// Names an entry that came without a name. The stage file, the tables, the loader directory and
// the boot record stay unnamed, known data types get a fixed name, and other types get a numbered
// one.
std::string DefaultLoaderFileName(std::uint32_t type) {
  switch (type) {
    case kStageFile:
    case kBlockMap:
    case kMapIndex:
    case kLoaderDirectory:
    case kLevel2Table:
    case kSectorList:
    case kBootRecord:
      return {};
    case kBootManager:
      return "bramble.dat";
    case kKernel:
      return "kernel.dat";
    case kRamDisk:
      return "ramdisk.dat";
    case kConfigDisk:
      return "cfgdisk.dat";
    case kConfigFile:
      return "bramble.cfg";
    case kLanguage:
      return "i18n";
    default: {
      // A failed exchange reloads `previous`, so `next` is worked out again and two threads cannot
      // take the same step. Numbers run from 0001 to 9999 and then start over at 0001, so a name
      // can come back.
      std::uint32_t previous = gFileCounter.load();
      std::uint32_t next = 0;
      do {
        next = previous >= 9999 ? 1 : previous + 1;
      } while (!gFileCounter.compare_exchange_weak(previous, next));
      char name[16];
      std::snprintf(name, sizeof name, "file%04u.dat", next);
      return name;
    }
  }
}

// These types share one block numbering: ProcessFile derives firstBlock from them, and
// ProcessFiles lists their blocks in entry order in the block map. Adding a type here changes
// both.
bool IsContentType(std::uint32_t type) {
  switch (type) {
    case kBootManager:
    case kKernel:
    case kRamDisk:
    case kConfigDisk:
    case kOtherData7:
    case kOtherData10:
    case kConfigFile:
    case kLoaderDirectory:
    case kLanguage:
    case kOtherData17:
      return true;
    default:
      return false;
  }
}

void LfsImpl::Step() {
  if (callback_) callback_->Step();
}

// Resets what a run accumulates. scratch_ holds two blocks: the first is cleared here, the second
// is the working block of WriteTable and of the boot record check in ProcessFiles.
void LfsImpl::Start(std::uint32_t mode, ActivateParams& params) {
  Step();
  mode_ = mode;
  patch_.assign(L::PatchRecordView::kSize, 0);
  if (scratch_.empty()) scratch_.assign(2 * std::size_t{params.blockSize}, 0);
  std::fill(scratch_.begin(), scratch_.begin() + params.blockSize, 0);
  entries_.clear();
  highest_ = 0;
  blocksWritten_ = 0;
  mbrWritten_ = false;
}

// Only the tables count twice in redundant-copy mode; the content area, the stage file and the
// boot record count once.
std::uint32_t LfsImpl::Copies(const LfsEntry& entry) const {
  return (mode_ & kRedundantCopies) && IsTableType(entry.type) ? 2 : 1;
}

std::vector<const LfsEntry*> LfsImpl::AllOfType(std::uint32_t type) const {
  std::vector<const LfsEntry*> found;
  for (const LfsEntry& e : entries_) {
    if (e.type == type) found.push_back(&e);
  }
  return found;
}

const LfsEntry* LfsImpl::FirstOfType(std::uint32_t type) const {
  for (const LfsEntry& e : entries_) {
    if (e.type == type) return &e;
  }
  return nullptr;
}

// Assumes that the entries follow one another from the first one's offset, each rounded up to
// whole blocks. With blocks of 4096, a first entry at 4096 and sizes 10000 and 5000, that is 3 + 2
// blocks and offset 24576; redundant-copy mode doubles the 5 blocks and gives 45056.
std::uint32_t LfsImpl::NextFreeOffset(const ActivateParams& params) const {
  if (entries_.empty()) return 0;
  std::uint64_t blocks = 0;
  for (const LfsEntry& e : entries_) blocks += Blocks(e.size, params.blockSize);
  if (mode_ & kRedundantCopies) blocks *= 2;
  return static_cast<std::uint32_t>(entries_.front().offset + blocks * params.blockSize);
}

LfsEntry& LfsImpl::AddEntry(std::uint32_t type, std::uint32_t size, ActivateParams& params) {
  LfsEntry entry;
  entry.type = type;
  // Worked out before the push, so that the new entry does not count its own blocks.
  entry.offset = NextFreeOffset(params);
  entry.size = size;
  entries_.push_back(entry);
  return entries_.back();
}

// Opens the file on first use and keeps it in the record, which owns it; later calls return the
// same object. The result is null when there is no file and no directory with a name to open, so
// callers must check it.
ri_file* FileImpl::OpenI() {
  if (!file && directory && !fileName.empty()) file.reset(directory->OpenI(fileName.c_str(), true));
  return file.get();
}

// Registers one piece of the container as an entry. Offset and size both zero mean that the data
// must still be copied in from the record's source; other values name an area that already lies in
// the container.
void LfsImpl::ProcessFile(FileImpl& record, ActivateParams& params, std::uint32_t offset, std::uint32_t size) {
  Step();
  if (offset == 0 && size == 0 && !record.file && !(record.directory && !record.fileName.empty()))
    Throw(MakeError(CORVANE_HERE, Msg::Id::ActInvalidSourceFile, Msg::ActInvalidSourceFile));
  LfsEntry entry;
  entry.type = record.type;
  if (IsContentType(record.type)) {
    for (const LfsEntry& e : entries_) {
      // Earlier content entries of 3 and 2 blocks make this one start at block 5. Entries of other
      // types take no part in the numbering.
      if (IsContentType(e.type)) entry.firstBlock += Blocks(e.size, params.blockSize);
    }
  }
  entry.name = record.name;
  // Sets offset and size by reference, so it must run before both are stored in the entry.
  if (offset == 0 && size == 0) CopyFileToTargetFile(record, params, offset, size);
  entry.offset = offset;
  entry.size = size;
  if (entry.name.empty()) entry.name = DefaultLoaderFileName(record.type);
  entries_.push_back(entry);
}

// Appends the source at the container's end and hands back where it landed. A Common::Error raised
// on the way, also one from CopyFileToFile, leaves as the copy error with the original as its
// cause.
void LfsImpl::CopyFileToTargetFile(FileImpl& record, ActivateParams& params, std::uint32_t& offset,
                                   std::uint32_t& size) {
  const auto copyError = [&](const Common::ErrorLocation& where, const Common::Error& cause) {
    const std::string target = params.targetDir ? Common::WideToUtf8(params.targetDir->GetPath()) : std::string();
    return MakeError(where, Msg::Id::ActCopyFile, Msg::ActCopyFile, cause,
                     {Common::WideToUtf8(params.sourceText), target});
  };
  try {
    ri_file* source = record.OpenI();
    if (!source) {
      const Common::Error cause = record.directory ? record.directory->TakeError() : Common::Error();
      const std::string folder =
          record.directory ? Common::WideToUtf8(record.directory->GetPath()) : record.sourcePath;
      Throw(MakeError(CORVANE_HERE, Msg::Id::ActCannotOpenFile, Msg::ActCannotOpenFile, cause,
                      {Common::WideToUtf8(record.fileName), folder}));
    }
    const std::uint64_t length = source->GetSize();
    if (length >= kLargestSource)
      Throw(MakeError(CORVANE_HERE, Msg::Id::ActFileTooLarge, Msg::ActFileTooLarge, {std::to_string(length)}));
    rio_file& container = *params.container;
    const std::uint64_t end = container.SeekEnd(0);
    if (container.Failed()) Throw(FileError(CORVANE_HERE, container.TakeError()));
    // Entry offsets have 32 bits, so a copy cannot start beyond that range.
    if (end > 0xFFFFFFFFull) Throw(MakeError(CORVANE_HERE, Msg::Id::ActFileTooLarge, Msg::ActFileTooLarge,
                                             {std::to_string(end)}));
    offset = static_cast<std::uint32_t>(end);
    CopyFileToFile(*source, container, params.blockSize, size, record.type);
  } catch (const Common::Error& error) {
    Throw(copyError(CORVANE_HERE, error));
  }
}

// Writes at the container's current position, which the caller has moved to the end. `size`
// receives the length without the padding; the block count is derived from it where needed.
void LfsImpl::CopyFileToFile(ri_file& source, rio_file& container, std::uint32_t blockSize, std::uint32_t& size,
                             std::uint32_t type) {
  // A pending "not supported" error on the source is tolerated, but it has to be cleared: the read
  // loop below would take it for a failed read.
  if (source.Failed() && source.LastError().GetCode() != Msg::Id::FileNotSupported)
    Throw(FileError(CORVANE_HERE, source.TakeError()));
  source.ClearError();
  const std::uint64_t length = source.GetSize();
  if (length >= kLargestSource)
    Throw(MakeError(CORVANE_HERE, Msg::Id::ActFileTooLarge, Msg::ActFileTooLarge, {std::to_string(length)}));
  // In redundant-copy mode the second copy follows the padded first one directly. A boot record is
  // written once in either mode.
  const int copies = (mode_ & kRedundantCopies) && type != kBootRecord ? 2 : 1;
  std::vector<std::uint8_t> chunk(kCopyChunk);
  for (int copy = 0; copy < copies; ++copy) {
    source.SeekSet(0);
    std::uint64_t copied = 0;
    for (;;) {
      std::uint32_t got = 0;
      source.Read(chunk.data(), kCopyChunk, got);
      // Checked before the byte count, so that a failed read is not taken for the end of the file.
      if (source.Failed()) Throw(FileError(CORVANE_HERE, source.TakeError()));
      if (got == 0) break;
      container.Write(chunk.data(), got);
      if (container.Failed()) Throw(FileError(CORVANE_HERE, container.TakeError()));
      copied += got;
    }
    // The padding goes after the file's last byte only: every block but the
    // last is whole whatever the chunk and block sizes, so the file's blocks
    // follow one another as the block map counts them.
    const std::uint64_t padding = (blockSize - copied % blockSize) % blockSize;
    std::fill(chunk.begin(), chunk.end(), 0);
    for (std::uint64_t left = padding; left > 0;) {
      const auto part = static_cast<std::uint32_t>(std::min<std::uint64_t>(left, kCopyChunk));
      container.Write(chunk.data(), part);
      if (container.Failed()) Throw(FileError(CORVANE_HERE, container.TakeError()));
      left -= part;
    }
    // Catches a source that delivered more or fewer bytes than its size promised. No file object
    // holds an error here, so the empty cause selects the unknown file error.
    if (copied != length) Throw(FileError(CORVANE_HERE, Common::Error()));
  }
  container.Flush();
  if (container.Failed()) Throw(FileError(CORVANE_HERE, container.TakeError()));
  size = static_cast<std::uint32_t>(length);
}

// Translates an offset in the container into a disk sector, on the same scale as clusterAreaStart,
// from where the file lies on the disk.
std::uint64_t LfsImpl::DiskPosition(ActivateParams& params, std::uint64_t offset) {
  std::uint64_t sector = 0;
  const Common::Error error =
      zarn::GetFileDiskPosition(params.partitionStart, params.clusterAreaStart, *params.container, offset, sector);
  if (error.HasError()) Throw(MakeError(CORVANE_HERE, Msg::Id::ActGetFileSector, Msg::ActGetFileSector, error));
  return sector;
}

void LfsImpl::ProcessFiles(const ActivatorHeader& header, ActivateParams& params) {
  Step();
  const L::ConstActivationHeaderView h = header.View();
  // The header's areas lie in the container already: nothing is copied.
  FileImpl contentArea, stageFile;
  contentArea.type = kBootManager;
  stageFile.type = kStageFile;
  // The content area has to be registered first and the stage file next: NextFreeOffset counts on
  // from the first entry, so this order decides where the tables are expected.
  ProcessFile(contentArea, params, h.ContentOffset(), h.ContentSize());
  ProcessFile(stageFile, params, h.StageOffset(), h.StageSize());
  Step();

  // The whole layout first: nothing is written unless every table lies
  // inside the activation file as it is.
  const std::uint32_t b = params.blockSize;
  std::uint64_t contentBlocks = 0;
  for (const LfsEntry& e : entries_) {
    if (IsContentType(e.type)) contentBlocks += Blocks(e.size, b);
  }
  // Four bytes for each content block, rounded up to whole blocks. 10,000,000 bytes in blocks of
  // 4096 are 2442 blocks, so the map needs 9768 bytes and takes 12288; its 3 blocks then need 12
  // bytes of index, which takes one block.
  const std::uint32_t mapSize = Blocks(4 * contentBlocks, b) * b;
  AddEntry(kBlockMap, mapSize, params);
  const std::uint32_t indexSize = Blocks(4ull * Blocks(mapSize, b), b) * b;
  AddEntry(kMapIndex, indexSize, params);
  // The level-2 table holds one entry for each map index block, and no further table continues it.
  if (Blocks(indexSize, b) > L::kLevel2Entries)
    Throw(MakeError(CORVANE_HERE, Msg::Id::ActFileSystemOverflow, Msg::ActFileSystemOverflow));
  for (int i = (mode_ & kRedundantCopies) ? kRedundantLevel2Tables : 1; i > 0; --i)
    AddEntry(kLevel2Table, params.sectorSize, params);
  AddEntry(kSectorList, params.sectorSize, params);
  AddEntry(kBootRecord, params.sectorSize, params);
  const std::uint64_t fileSize = params.container->GetSize();
  if (params.container->Failed()) Throw(FileError(CORVANE_HERE, params.container->TakeError()));
  for (const LfsEntry& e : entries_) {
    if (std::uint64_t{e.offset} + std::uint64_t{Copies(e)} * Blocks(e.size, b) * b > fileSize)
      Throw(LayoutError(CORVANE_HERE, "Unable to recover activation: the tables do not lie inside the activation file"));
  }
  // The list is a single sector of 4-byte entries. Sectors of 512 bytes allow 128 entries, hence a
  // stage file of up to 65536 bytes.
  if (Blocks(h.StageSize(), params.sectorSize) > params.sectorSize / 4)
    Throw(LayoutError(CORVANE_HERE, "Unable to recover activation: the stage file is too long for its sector list"));
  // A boot record already there must name a place for its patch record.
  {
    const LfsEntry& boot = *FirstOfType(kBootRecord);
    std::uint8_t* block = scratch_.data() + b;
    params.container->SeekSet(boot.offset);
    std::uint32_t got = 0;
    params.container->Read(block, b, got);
    if (params.container->Failed()) Throw(FileError(CORVANE_HERE, params.container->TakeError()));
    // Called only for its throw: an unusable jump stops the run here, before the first table is
    // written.
    if (got == b) static_cast<void>(PatchRecordStart(std::span<const std::uint8_t>(block, b)));
  }

  // Block map, map index, level-2 table, its sector into the patch record,
  // sector list, its sector, boot record.
  highest_ = 0;
  std::vector<LfsEntry> content;
  for (const LfsEntry& e : entries_) {
    if (IsContentType(e.type)) content.push_back(e);
  }
  // The order matters: mapping the content, the block map and the map index each can raise
  // highest_, and the level-2 table, written by the third call, stores the final value plus one.
  ProcessFilesMapping(content, kBlockMap, b, params);
  ProcessFilesMapping({*FirstOfType(kBlockMap)}, kMapIndex, b, params);
  ProcessFilesMapping({*FirstOfType(kMapIndex)}, kLevel2Table, b, params);
  PatchLevel2TableSectors(params);
  if (const LfsEntry* stage = FirstOfType(kStageFile))
    ProcessFilesMapping({*stage}, kSectorList, params.sectorSize, params);
  PatchSectorListSectors(params);

  Step();
  const L::PatchRecordView patch = Codec::ViewOver<L::PatchRecordView>(patch_.data());
  DiskGeometry geometry;
  params.targetDisk->GetGeometry(geometry);
  // The geometry gives the highest head number, counted from zero, so 254 stands for 255 heads.
  patch.SetHeads(static_cast<std::uint16_t>(geometry.highestHead + 1));
  patch.SetSectorsPerTrack(geometry.sectorsPerTrack);
  // The patch record sits at the front of a block-sized buffer, as WriteTable takes whole blocks.
  // For a boot record it uses only these first bytes and finds their place in the block itself.
  std::vector<std::uint8_t> record(b, 0);
  std::copy(patch_.begin(), patch_.end(), record.begin());
  WriteTable(record, FirstOfType(kBootRecord)->offset, *FirstOfType(kBootRecord), params);
}

// A further copy starts after the entry's size rounded up to blocks: a 512-byte table at offset
// 8192 with blocks of 4096 has its second copy at 12288.
std::uint32_t LfsImpl::CopySector(ActivateParams& params, const LfsEntry& entry, std::uint32_t copy) {
  const std::uint64_t offset =
      std::uint64_t{entry.offset} + std::uint64_t{copy} * Blocks(entry.size, params.blockSize) * params.blockSize;
  return static_cast<std::uint32_t>(DiskPosition(params, offset));
}

void LfsImpl::PatchLevel2TableSectors(ActivateParams& params) {
  Step();
  const L::PatchRecordView patch = Codec::ViewOver<L::PatchRecordView>(patch_.data());
  const std::vector<const LfsEntry*> tables = AllOfType(kLevel2Table);
  // Group 0, copy 0 has a dword of its own. The formula below would give -1 for it, so the loop
  // skips that pair.
  patch.SetDword(L::kLevel2Dword, CopySector(params, *tables.front(), 0));
  if (!(mode_ & kRedundantCopies)) return;
  // Group g, copy c at dword 2g + c - 1; groups 2k and 2k + 1 lie in the
  // table entry k, so that either half of the record names all four.
  for (std::uint32_t g = 0; g < kLevel2Groups; ++g) {
    for (std::uint32_t c = 0; c < 2; ++c) {
      if (g == 0 && c == 0) continue;
      // Group 0, copy 1 lands in dword 0, and group 7, copy 1 in dword 14, taken from table entry
      // 3. This needs the four table entries that ProcessFiles adds in redundant-copy mode.
      patch.SetDword(2 * g + c - 1, CopySector(params, *tables.at(g / 2), c));
    }
  }
}

void LfsImpl::PatchSectorListSectors(ActivateParams& params) {
  Step();
  const L::PatchRecordView patch = Codec::ViewOver<L::PatchRecordView>(patch_.data());
  const LfsEntry& list = *FirstOfType(kSectorList);
  patch.SetDword(L::kSectorListDword, CopySector(params, list, 0));
  if (!(mode_ & kRedundantCopies)) return;
  // Group g, copy c at dword 14 + 2g + c; both groups name the one list.
  for (std::uint32_t g = 0; g < kSectorListGroups; ++g) {
    for (std::uint32_t c = 0; c < 2; ++c) {
      if (g == 0 && c == 0) continue;
      // Fills dwords 15 to 17, directly behind dword 14, the last one of the level-2 groups.
      patch.SetDword(14 + 2 * g + c, CopySector(params, list, c));
    }
  }
}

// Lists where each `unit` bytes of the sources lie on the disk, in order, as 32-bit little-endian
// values. A table is written as soon as it holds unit / 4 values and the remainder at the end;
// sources without data write nothing.
void LfsImpl::ProcessFilesMapping(const std::vector<LfsEntry>& sources, std::uint32_t tableType, std::uint32_t unit,
                                  ActivateParams& params) {
  Step();
  const std::vector<const LfsEntry*> targets = AllOfType(tableType);
  const std::uint32_t perTable = unit / 4;
  std::vector<std::uint8_t> table(params.blockSize, 0);
  std::uint32_t count = 0, written = 0;
  // Every table entry of the type gets the block, each copy of it too (the
  // second right behind the first); none: only the values are kept.
  const auto flush = [&] {
    Step();
    for (const LfsEntry* target : targets) {
      const std::uint32_t rounded = Blocks(target->size, params.blockSize) * params.blockSize;
      // Successive tables lie one unit apart inside the target, so with a unit of 4096 the second
      // goes to the copy's start plus 4096.
      for (std::uint32_t copy = 0; copy < Copies(*target); ++copy)
        WriteTable(table, target->offset + copy * rounded + unit * written, *target, params);
    }
    ++written;
    count = 0;
  };
  for (const LfsEntry& source : sources) {
    for (std::uint32_t k = 0; k < Blocks(source.size, unit); ++k) {
      const std::uint64_t position = DiskPosition(params, std::uint64_t{source.offset} + std::uint64_t{k} * unit);
      std::uint32_t value = 0;
      // Content, block map and map index are recorded as cluster numbers counted from
      // clusterAreaStart. Sector 10240 with the area at 2048, sectors of 512 and blocks of 4096
      // gives 8192 * 512 / 4096 = 1024. The other types keep the disk sector and leave highest_
      // alone.
      if (source.type != kStageFile && source.type != kLevel2Table && source.type != kSectorList &&
          source.type != kBootRecord) {
        value = static_cast<std::uint32_t>((position - params.clusterAreaStart) * params.sectorSize / params.blockSize);
        highest_ = std::max(highest_, value);
      } else {
        value = static_cast<std::uint32_t>(position);
      }
      // Removes the values of the table before, so that a partly filled last table ends in zeros.
      if (count == 0) std::fill(table.begin(), table.end(), 0);
      Codec::StoreField<std::uint32_t, Codec::ByteOrder::kLittle>(table.data() + 4 * count, value);
      if (++count == perTable) flush();
    }
  }
  if (count > 0) flush();
}

// Brings one block of the container up to date. A block that reads whole keeps the fields not set
// here, and when nothing differs it is neither written nor counted. A shorter read makes the block
// be built from nothing. `data` must hold a whole block for the plain tables.
void LfsImpl::WriteTable(const std::vector<std::uint8_t>& data, std::uint32_t offset, const LfsEntry& entry,
                         ActivateParams& params) {
  const std::uint32_t b = params.blockSize;
  rio_file& file = *params.container;
  std::uint8_t* block = scratch_.data() + b;
  file.SeekSet(offset);
  std::uint32_t got = 0;
  file.Read(block, b, got);
  if (file.Failed()) Throw(FileError(CORVANE_HERE, file.TakeError()));
  if (got == b) {
    if (entry.type == kLevel2Table) {
      const L::Level2TableView head = Codec::ViewOver<L::Level2TableView>(block);
      // Compared before the setters replace the old values. The limit is exclusive: one more than
      // the highest cluster number recorded.
      bool changed = head.ClusterAreaStart() != params.clusterAreaStart || head.ClusterLimit() != highest_ + 1;
      head.SetClusterAreaStart(params.clusterAreaStart);
      head.SetClusterLimit(highest_ + 1);
      std::uint8_t* entries = block + L::Level2TableView::kMapIndexClusterOffset;
      changed = changed || std::memcmp(entries, data.data(), kLevel2DataBytes) != 0;
      if (!changed) return;
      std::memcpy(entries, data.data(), kLevel2DataBytes);
    } else if (entry.type == kBootRecord) {
      const std::size_t at = PatchRecordStart(std::span<const std::uint8_t>(block, b));
      if (std::memcmp(block + at, data.data(), L::PatchRecordView::kSize) == 0) return;
      std::memcpy(block + at, data.data(), L::PatchRecordView::kSize);
    } else {
      if (std::memcmp(block, data.data(), b) == 0) return;
      std::memcpy(block, data.data(), b);
    }
  } else {
    std::memset(block, 0, b);
    if (entry.type == kLevel2Table) {
      const L::Level2TableView head = Codec::ViewOver<L::Level2TableView>(block);
      std::memcpy(head.Magic().data(), L::kLevel2Magic, 4);
      head.SetClusterAreaStart(params.clusterAreaStart);
      head.SetClusterLimit(highest_ + 1);
      const LfsEntry* map = FirstOfType(kBlockMap);
      const LfsEntry* dir = FirstOfType(kLoaderDirectory);
      // The map's size is already rounded to whole blocks, so this counts its room and not the
      // entries in use: 12288 bytes give 3072. Without a loader directory entry both directory
      // fields are zero.
      head.SetBlockMapDwords(map ? map->size / 4 : 0);
      head.SetDirFirstBlock(dir ? dir->firstBlock : 0);
      head.SetSectorsPerBlock(static_cast<std::uint16_t>(b / params.sectorSize));
      head.SetDirBlocks(static_cast<std::uint16_t>(dir ? Blocks(dir->size, b) : 0));
      std::memcpy(block + L::Level2TableView::kMapIndexClusterOffset, data.data(), kLevel2DataBytes);
    } else if (entry.type == kBootRecord) {
      const std::span<const std::uint8_t> boot = BootRecordTemplate();
      std::copy(boot.begin(), boot.end(), block);
      // The place comes from the template's own jump, as for a record already in the file, so
      // moving the patch record inside the program needs no change here.
      const std::size_t at = PatchRecordStart(boot);
      std::memcpy(block + at, data.data(), L::PatchRecordView::kSize);
    } else {
      std::memcpy(block, data.data(), b);
    }
  }
  // Runs on the patched block just before it is written. Type 0 leaves the bytes behind the jump
  // as they are.
  if (entry.type == kBootRecord && params.identification.type != 0) {
    const Common::Error id = WriteBiosLoaderIdentification(std::span<std::uint8_t>(block, b), b, params.identification);
    if (id.HasError())
      Throw(MakeError(CORVANE_HERE, Msg::Id::ActLoaderIdentification, Msg::ActLoaderIdentification, id));
  }
  Step();
  // The read above moved the file position, so it has to be set again.
  file.SeekSet(offset);
  file.Write(block, b);
  if (!file.Failed()) file.Flush();
  if (file.Failed()) Throw(FileError(CORVANE_HERE, file.TakeError()));
  ++blocksWritten_;
}

// Needs the boot record entry that ProcessFiles adds; without one it throws the file sector error.
std::uint64_t LfsImpl::GetMapFileStartSector(ActivateParams& params) {
  const LfsEntry* boot = FirstOfType(kBootRecord);
  if (!boot) Throw(MakeError(CORVANE_HERE, Msg::Id::ActGetFileSector, Msg::ActGetFileSector));
  return DiskPosition(params, boot->offset);
}

void LfsImpl::ProcessMbr(ActivateParams& params) {
  const std::uint64_t sector = GetMapFileStartSector(params);
  const std::shared_ptr<zarn::disk_info> disk = params.GetMbrDisk();
  MbrObject mbr;
  mbr.Init(disk);
  mbr.Read();
  // A record that sums to zero and already names this sector is left alone. Its sector field has
  // 32 bits, so the upper half is tested too: sector 0x100000800 would otherwise match a record
  // naming 0x800.
  if (mbr.GetChecksum() == 0 && mbr.GetBootRecordSector() == static_cast<std::uint32_t>(sector) && (sector >> 32) == 0)
    return;

  const auto activateError = [](const Common::ErrorLocation& where, const Common::Error& cause) {
    return MakeError(where, Msg::Id::ActActivateSector, Msg::ActActivateSector, cause);
  };
  // The sector as it will be, and the one it replaces, kept beside the
  // activation file before anything is written.
  std::vector<std::uint8_t> expected(512, 0);
  Common::Error error = disk->ActivateSector(params.targetDisk, sector, expected.data());
  if (error.HasError()) Throw(activateError(CORVANE_HERE, error));
  keptMbr_.assign(mbr.Image().begin(), mbr.Image().end());
  // A backup file given by the caller is used in place of the one in the target directory. If
  // either write fails, the run stops while the old sector is still on the disk.
  if (params.mbrBackup) {
    params.mbrBackup->Write(keptMbr_.data(), static_cast<std::uint32_t>(keptMbr_.size()));
    if (params.mbrBackup->Failed()) Throw(FileError(CORVANE_HERE, params.mbrBackup->TakeError()));
  } else {
    error = ReplaceFileContents(*params.targetDir, kMbrBackupName,
                                std::string_view(reinterpret_cast<const char*>(keptMbr_.data()), keptMbr_.size()));
    if (error.HasError()) Throw(FileError(CORVANE_HERE, error));
  }
  // The null buffer makes this the call that writes; the one above only filled `expected`.
  error = disk->ActivateSector(params.targetDisk, sector, nullptr);
  if (error.HasError()) Throw(activateError(CORVANE_HERE, error));
  // Set before the comparison, so that a mismatch still leaves it on record that the MBR was
  // written.
  mbrWritten_ = true;
  // A new object reads the sector back from the disk, and all 512 bytes must equal the expected
  // image.
  MbrObject written;
  written.Init(disk);
  written.Read();
  if (!std::equal(expected.begin(), expected.end(), written.Image().begin()))
    Throw(activateError(CORVANE_HERE, Common::Error()));
}

}  // namespace LoaderActivator
