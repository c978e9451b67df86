#include "core/common/registry/raw/file_pro.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <string>

#include "core/common/message_catalog.h"
#include "core/common/registry/raw/hive_log.h"
#include "core/common/registry/reg_key.h"
#include "core/common/trace.h"
#include "core/file/control_blocks.h"
#include "messages/core_common_registry.h"

namespace Common {

using namespace hive;

namespace {

constexpr MessageId kInconsistent = RegistryMessageId(0x4F);
constexpr MessageId kBaseBlockSaveFailed = RegistryMessageId(0x50);
constexpr MessageId kDirty = RegistryMessageId(0x52);
constexpr MessageId kInUse = RegistryMessageId(0x54);
constexpr MessageId kCorrupt = RegistryMessageId(0x55);
constexpr MessageId kLogUnusable = RegistryMessageId(0x57);
constexpr MessageId kLogNotSetAside = RegistryMessageId(0x58);

// Base block fields.
constexpr std::size_t kPrimarySeq = 0x04, kSecondarySeq = 0x08, kWriteTime = 0x0C, kMajor = 0x14, kMinor = 0x18,
                      kFormat = 0x20, kRootCell = 0x24, kDataSize = 0x28, kChecksum = 0x1FC;
// A whole-file lock range.
constexpr std::uint64_t kWholeFile = 0;

void LogText(int level, WideMessage text) { Trace::Log(level, kRegistryFacility, 0, LocalizeText(text)); }

std::uint32_t CellSize(const std::uint8_t* p) {
  const std::int32_t raw = static_cast<std::int32_t>(Get32(p));
  return raw < 0 ? static_cast<std::uint32_t>(-static_cast<std::int64_t>(raw)) : static_cast<std::uint32_t>(raw);
}
bool IsFree(const std::uint8_t* p) { return static_cast<std::int32_t>(Get32(p)) > 0; }

constexpr const char16_t* kLogSuffixes[] = {u".LOG1", u".LOG2", u".LOG"};

// Whether `name` is in `dir`: false only when the directory says it is not
// found; an entry that cannot be opened for another reason counts as there.
bool Present(i_dir& dir, const std::u16string& name) {
  std::unique_ptr<ri_file> file(dir.OpenI(name.c_str(), false));
  if (file) return true;
  const MessageId why = dir.LastError().GetCode();
  dir.ClearError();
  return why != Msg::Id::FileNotFound && why != Msg::Id::FilePathNotFound;
}

// The logs of hive `base` that lie in `dir`.
std::vector<std::u16string> PresentLogs(i_dir& dir, const std::u16string& base) {
  std::vector<std::u16string> found;
  for (const char16_t* suffix : kLogSuffixes)
    if (Present(dir, base + suffix)) found.push_back(base + suffix);
  return found;
}

}  // namespace

bool hive::SetAsideLogs(i_dir& dir, o_dir& out, const std::vector<std::u16string>& logs) {
  for (const std::u16string& log : logs) {
    if (!Present(dir, log)) continue;  // moved by an earlier try
    bool moved = false;
    for (int n = 1; n <= 99 && !moved; ++n) {
      std::u16string target = log + u".old";
      if (n > 1)
        for (char c : std::to_string(n)) target += static_cast<char16_t>(c);
      if (Present(dir, target)) continue;
      out.Rename(log.c_str(), target.c_str());
      if (out.Failed()) {
        out.ClearError();
        return false;
      }
      moved = true;
    }
    if (!moved) return false;
  }
  // The renames (also those of an earlier try whose flush failed) are on
  // the disk before the hive is touched.
  out.ClearError();
  ControlBlock flush{ControlCode::kDismount};
  out.IOCTL(&flush);
  const Error flushed = out.TakeError();
  return !flushed.HasError() || flushed.GetCode() == Msg::Id::FileNotSupported;
}

MessageId hive::DirtyHiveId() { return kDirty; }
MessageId hive::HiveInUseId() { return kInUse; }
MessageId hive::CorruptHiveId() { return kCorrupt; }

std::uint32_t hive::BaseBlockChecksum(const std::uint8_t* block) {
  std::uint32_t sum = 0;
  for (int i = 0; i < 127; ++i) sum ^= Get32(block + 4 * i);
  if (sum == 0xFFFFFFFF) return 0xFFFFFFFE;
  if (sum == 0) return 1;
  return sum;
}

hive_provider::hive_provider(std::unique_ptr<ri_file> file, ro_file* writer)
    : file_(std::move(file)), writer_(writer), readOnly_(writer == nullptr) {}

Error hive_provider::Create(i_dir& directory, const char16_t* name, bool readOnly,
                            std::shared_ptr<hive_provider>& provider, std::uint64_t& rootCell) {
  provider.reset();
  rootCell = 0;
  std::unique_ptr<ri_file> file;
  ro_file* writer = nullptr;
  if (readOnly) {
    file.reset(directory.OpenI(name, false));
  } else if (auto* rw = dynamic_cast<rio_dir*>(&directory)) {
    rio_file* f = rw->OpenIO(name, false);
    file.reset(f);
    writer = f;
  } else {
    return MakeFileError(CORVANE_HERE, Msg::Id::FileNotSupported);
  }
  if (!file) return directory.LastError();
  const std::u16string base(name);
  const LogReader logs = [&directory, base]() {
    std::vector<std::vector<std::uint8_t>> found;
    for (const char16_t* suffix : kLogSuffixes) {
      const std::u16string logName = base + suffix;
      std::unique_ptr<ri_file> log(directory.OpenI(logName.c_str(), false));
      directory.ClearError();  // a missing log is no failure
      if (!log) continue;
      log->ClearError();
      const std::uint64_t size = log->GetSize();
      if (log->Failed() || size > kMaxLogBytes) continue;
      std::vector<std::uint8_t> bytes;
      try {
        bytes.resize(size);
      } catch (const std::bad_alloc&) {
        continue;
      }
      log->SeekSet(0);
      if (size != 0) log->Read(bytes.data(), static_cast<std::uint32_t>(size));
      if (!log->Failed()) found.push_back(std::move(bytes));
    }
    return found;
  };
  if (!writer) return Open(std::move(file), writer, provider, rootCell, logs);
  // Logs found now are moved at the first write of the session's changes,
  // through a handle on the directory that the provider keeps (the caller's
  // may be gone by then); a directory that gives no such handle has them
  // moved at once.
  const std::vector<std::u16string> present = PresentLogs(directory, base);
  LogSetAside setAside;
  if (!present.empty()) {
    std::shared_ptr<i_dir> self(directory.OpenSelf());
    directory.ClearError();
    if (auto* out = dynamic_cast<o_dir*>(self.get()))
      setAside = [self, out, present] { return SetAsideLogs(*self, *out, present); };
  }
  if (Error e = Open(std::move(file), writer, provider, rootCell, logs, setAside); !e.IsEmpty()) return e;
  if (!present.empty() && !setAside &&
      !SetAsideLogs(directory, *dynamic_cast<rio_dir*>(&directory), present)) {
    provider.reset();
    rootCell = 0;
    return Error(CORVANE_HERE, kLogNotSetAside, Msg::RegHiveLogNotSetAside);
  }
  return Error();
}

Error hive_provider::Open(std::unique_ptr<ri_file> file, ro_file* writer, std::shared_ptr<hive_provider>& provider,
                          std::uint64_t& rootCell, const LogReader& logs, LogSetAside setAside) {
  provider.reset();
  rootCell = 0;
  if (!file) return MakeFileError(CORVANE_HERE, Msg::Id::FileOpenError);
  if (writer) {
    // One writer at a time: a second one would write back over the first
    // one's changes. A file layer without locks leaves it to the caller.
    writer->ClearError();
    writer->LockExclusive(kWholeFile, kWholeFile, false);
    if (writer->Failed()) {
      const MessageId why = writer->LastError().GetCode();
      writer->ClearError();
      if (why != MakeFileError(CORVANE_HERE, Msg::Id::FileNotSupported).GetCode()) {
        Error e(CORVANE_HERE, kInUse, Msg::RegHiveInUse);
        e.AddError(MakeFileError(CORVANE_HERE, why));
        return e;
      }
    }
  }
  std::shared_ptr<hive_provider> p(new hive_provider(std::move(file), writer));
  std::uint64_t root = 0;
  if (Error e = p->Load(root, logs); !e.IsEmpty()) {
    p->readOnly_ = true;  // nothing of a refused hive is written back
    p->bins_.clear();
    return e;
  }
  // Installed only now: a recovery's write-back at the open still has the
  // log it came from, should it be cut short.
  if (writer) p->setAsideLogs_ = std::move(setAside);
  provider = std::move(p);
  rootCell = root;
  return Error();
}

Error hive_provider::Load(std::uint64_t& rootCell, const LogReader& logs) {
  const Error refused(CORVANE_HERE, kInconsistent, Msg::RegInconsistent);
  file_->ClearError();
  const std::uint64_t fileSize = file_->GetSize();
  if (file_->Failed() || fileSize < kBaseBlockSize) return refused;
  file_->SeekSet(0);
  file_->Read(base_.data(), kBaseBlockSize);
  if (file_->Failed()) return refused;
  const std::uint8_t* block = base_.data();
  if (BaseBlockChecksum(block) != Get32(block + kChecksum) || std::memcmp(block, "regf", 4) != 0 ||
      Get32(block + kMajor) != 1 || Get32(block + kMinor) < 1 || Get32(block + kMinor) > 5 ||
      Get32(block + kFormat) != 1)
    return refused;
  const std::uint32_t dataSize = Get32(block + kDataSize);
  if (dataSize == 0 || dataSize % kBinUnit != 0 || dataSize > kMaxCellOffset) return refused;
  // Sequence numbers that differ: a write of the hive was cut short (or the
  // system that owns it keeps newer data in its logs). Its bins may hold any
  // mix of old and new cells; only a log can tell which.
  const bool dirty = Get32(block + kPrimarySeq) != Get32(block + kSecondarySeq);
  if (!dirty && fileSize - kBaseBlockSize < dataSize) return refused;
  // Every bin is read and checked before anything is changed, so a truncated
  // or damaged hive is refused whole instead of being "repaired" into a worse
  // state.
  const std::uint64_t readable = std::min<std::uint64_t>(dataSize, (fileSize - kBaseBlockSize) / kBinUnit * kBinUnit);
  std::vector<std::uint8_t> all;
  try {
    all.resize(readable);
  } catch (const std::bad_alloc&) {
    return refused;
  }
  if (readable != 0) file_->Read(all.data(), static_cast<std::uint32_t>(readable));
  if (file_->Failed()) return refused;
  std::vector<bool> recovered;
  if (dirty) {
    if (Error e = Recover(all, readable, logs, recovered); !e.IsEmpty()) return e;
  }
  const auto size = static_cast<std::uint32_t>(all.size());
  std::uint32_t offset = 0;
  while (offset < size) {
    const std::uint8_t* header = all.data() + offset;
    const std::uint32_t binSize = Get32(header + 8);
    if (size - offset < kBinHeaderSize || std::memcmp(header, "hbin", 4) != 0 || Get32(header + 4) != offset ||
        binSize < kBinUnit || binSize % kBinUnit != 0 || binSize > size - offset)
      return refused;
    Bin bin;
    bin.offset = offset;
    bin.data.assign(header, header + binSize);
    bin.dirty.assign(binSize / kBinUnit, false);
    for (std::size_t page = 0; page < bin.dirty.size(); ++page) {
      const std::size_t index = offset / kBinUnit + page;
      bin.dirty[page] = index < recovered.size() && recovered[index];
    }
    bins_.push_back(std::move(bin));
    offset += binSize;
  }
  dataSize_ = size;
  minor_ = Get32(block + kMinor);
  rootCell = Get32(block + kRootCell);
  if (!readOnly_) {
    if (!IndexFreeCells()) return Error(CORVANE_HERE, kCorrupt, Msg::RegHiveCorrupt);
    // Bytes behind the last bin are not part of the hive.
    writer_->ClearError();
    if (fileSize != GetHiveSize()) writer_->Truncate(GetHiveSize());
    if (writer_->Failed()) return refused;
    if (dirty) {
      // The recovered pages go down now, before any change of this session
      // joins them: the close's order raises the primary number to the log's
      // last write, writes the pages and only then lets the secondary one
      // catch up, so a cut in between leaves a hive the log recovers again.
      const std::uint32_t last = Get32(block + kSecondarySeq);
      Put32(base_.data() + kPrimarySeq, last - 1);
      Put32(base_.data() + kSecondarySeq, onDiskSecondary_);
      changed_ = true;
      if (!FlushBins()) return Error(CORVANE_HERE, kBaseBlockSaveFailed, Msg::RegFlushFailed);
    }
  }
  return Error();
}

Error hive_provider::Recover(std::vector<std::uint8_t>& bins, std::uint64_t readable, const LogReader& logs,
                             std::vector<bool>& touched) {
  const std::uint32_t primary = Get32(base_.data() + kPrimarySeq);
  const std::uint32_t secondary = Get32(base_.data() + kSecondarySeq);
  const std::vector<std::vector<std::uint8_t>> files = logs ? logs() : std::vector<std::vector<std::uint8_t>>{};
  auto refuse = [&files]() {
    Error e(CORVANE_HERE, kDirty, Msg::RegHiveDirty);
    if (!files.empty()) e.AddError(Error(CORVANE_HERE, kLogUnusable, Msg::RegHiveLogUnusable));
    return e;
  };

  // The log to use: its writes follow the hive's last complete one without a
  // gap and reach the write the hive was in the middle of; of two such logs,
  // the one that goes furthest.
  std::optional<HiveLog> best;
  std::size_t bestFirst = 0;
  for (const std::vector<std::uint8_t>& bytes : files) {
    std::optional<HiveLog> log = ParseHiveLog(bytes);
    if (!log || log->writes.empty()) continue;
    std::size_t first = 0;
    while (first < log->writes.size() && log->writes[first].sequence < secondary) ++first;
    if (first == log->writes.size() || log->writes[first].sequence > secondary + 1) continue;
    const std::uint32_t last = log->writes.back().sequence;
    if (last < primary) continue;
    if (best && best->writes.back().sequence >= last) continue;
    best = std::move(log);
    bestFirst = first;
  }
  if (!best) return refuse();

  // Pages in write order over the file's bins; every byte of the final size
  // must come from the file or from a log page.
  const std::uint32_t finalSize = best->writes.back().dataSize;
  std::uint32_t largest = finalSize;
  for (std::size_t i = bestFirst; i < best->writes.size(); ++i) largest = std::max(largest, best->writes[i].dataSize);
  std::vector<bool> covered;
  try {
    bins.resize(largest, 0);
    covered.assign(largest / kLogSector, false);
    touched.assign(largest / kBinUnit, false);
  } catch (const std::bad_alloc&) {
    return refuse();
  }
  std::fill(covered.begin(), covered.begin() + static_cast<std::ptrdiff_t>(std::min<std::uint64_t>(readable, largest) / kLogSector), true);
  for (std::size_t i = bestFirst; i < best->writes.size(); ++i) {
    for (const LogPage& page : best->writes[i].pages) {
      std::memcpy(bins.data() + page.offset, page.bytes.data(), page.bytes.size());
      for (std::uint64_t s = page.offset / kLogSector; s < (page.offset + page.bytes.size()) / kLogSector; ++s)
        covered[s] = true;
      for (std::uint64_t p = page.offset / kBinUnit; p <= (page.offset + page.bytes.size() - 1) / kBinUnit; ++p)
        touched[p] = true;
    }
  }
  if (!std::all_of(covered.begin(), covered.begin() + finalSize / kLogSector, [](bool c) { return c; }))
    return refuse();
  bins.resize(finalSize);
  touched.resize(finalSize / kBinUnit);

  // The hive now is the state of the log's last write. The number the file
  // still holds as complete is kept for the writable open's write-back.
  onDiskSecondary_ = secondary;
  const std::uint32_t last = best->writes.back().sequence;
  Put32(base_.data() + kPrimarySeq, last);
  Put32(base_.data() + kSecondarySeq, last);
  Put32(base_.data() + kDataSize, finalSize);
  return Error();
}

bool hive_provider::IndexFreeCells() {
  free_.clear();
  for (Bin& bin : bins_) {
    std::uint32_t pos = kBinHeaderSize;
    const auto end = static_cast<std::uint32_t>(bin.data.size());
    while (pos < end) {
      if (end - pos < 8) return false;
      const std::uint32_t size = CellSize(bin.data.data() + pos);
      if (size < 8 || size % 8 != 0 || size > end - pos) return false;
      if (IsFree(bin.data.data() + pos)) free_.insert({size, bin.offset + pos});
      pos += size;
    }
  }
  return true;
}

hive_provider::Bin* hive_provider::FindBin(std::uint64_t cell) {
  if (cell >= dataSize_) return nullptr;
  auto it = std::upper_bound(bins_.begin(), bins_.end(), cell,
                             [](std::uint64_t c, const Bin& b) { return c < b.offset; });
  if (it == bins_.begin()) return nullptr;
  --it;
  if (cell >= std::uint64_t{it->offset} + it->data.size()) return nullptr;
  return &*it;
}

bool hive_provider::HiveReadFromCache(std::uint64_t fileOffset, void* buffer, std::uint64_t length) {
  if (fileOffset < kBaseBlockSize) {
    if (length > kBaseBlockSize - fileOffset) return false;
    std::memcpy(buffer, base_.data() + fileOffset, length);
    return true;
  }
  Bin* bin = FindBin(fileOffset - kBaseBlockSize);
  if (!bin) return false;
  const std::uint64_t at = fileOffset - kBaseBlockSize - bin->offset;
  if (length > bin->data.size() - at) {
    Trace::LogError(3, Error(CORVANE_HERE, kInconsistent, Msg::RegInconsistent));
    return false;
  }
  std::memcpy(buffer, bin->data.data() + at, length);
  return true;
}

bool hive_provider::WriteDirect(std::uint64_t fileOffset, const void* buffer, std::uint64_t length) {
  if (readOnly_ || !writer_ || length > 0xFFFFFFFFu || fileOffset > static_cast<std::uint64_t>(INT64_MAX))
    return false;
  writer_->ClearError();
  writer_->SeekSet(static_cast<std::int64_t>(fileOffset));
  if (writer_->Failed()) return false;
  writer_->Write(buffer, static_cast<std::uint32_t>(length));
  return !writer_->Failed();
}

std::uint8_t* hive_provider::CellData(std::uint64_t cell, std::uint64_t length, Bin** where) {
  if (cell > kMaxCellOffset) return nullptr;
  Bin* bin = FindBin(cell);
  if (!bin) return nullptr;
  const std::uint64_t at = cell - bin->offset;
  if (at < kBinHeaderSize || at + 4 > bin->data.size()) return nullptr;
  std::uint8_t* p = bin->data.data() + at;
  if (IsFree(p) || Get32(p) == 0) return nullptr;  // a free cell holds no data
  const std::uint64_t size = CellSize(p);
  // The cell must fit in its bin and hold the bytes asked for.
  if (at + size > bin->data.size() || length + 4 > size) return nullptr;
  if (where) *where = bin;
  return p + 4;
}

void hive_provider::MarkDirty(Bin& bin, std::uint64_t at, std::uint64_t length) {
  if (length == 0) return;
  for (std::uint64_t page = at / kBinUnit; page <= (at + length - 1) / kBinUnit && page < bin.dirty.size(); ++page)
    bin.dirty[page] = true;
  changed_ = true;
}

std::uint32_t hive_provider::CellCapacity(std::uint64_t cell) {
  std::uint8_t* data = CellData(cell, 0);
  return data ? CellSize(data - 4) - 4 : 0;
}

bool hive_provider::ReadCell(std::uint64_t cell, void* buffer, std::uint64_t length) {
  return ReadCellAt(cell, 0, buffer, length);
}

bool hive_provider::WriteCell(std::uint64_t cell, const void* buffer, std::uint64_t length) {
  return WriteCellAt(cell, 0, buffer, length);
}

bool hive_provider::ReadCellAt(std::uint64_t cell, std::uint64_t offset, void* buffer, std::uint64_t length) {
  if (length == 0) return true;
  if (offset > 0xFFFFFFFFu || length > 0xFFFFFFFFu) return false;
  const std::uint8_t* data = CellData(cell, offset + length);
  if (!data) return false;
  std::memcpy(buffer, data + offset, length);
  return true;
}

bool hive_provider::WriteCellAt(std::uint64_t cell, std::uint64_t offset, const void* buffer, std::uint64_t length) {
  if (length == 0) return true;
  if (offset > 0xFFFFFFFFu || length > 0xFFFFFFFFu) return false;
  Bin* bin = nullptr;
  std::uint8_t* data = CellData(cell, offset + length, &bin);
  // A read-only hive changes only cells of bins made since it was opened.
  if (!data || (readOnly_ && !bin->isNew)) return false;
  std::memcpy(data + offset, buffer, length);
  if (!readOnly_) MarkDirty(*bin, cell - bin->offset + 4 + offset, length);
  return true;
}

std::uint8_t* hive_provider::AllocateCell(std::uint32_t length, std::uint64_t& cell) {
  cell = 0;
  if (length > kMaxCellOffset - 64) return nullptr;
  const std::uint32_t need = (length + 11) / 8 * 8;
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto it = free_.lower_bound({need, 0});
    if (it == free_.end()) {
      if (!NewBin(length)) return nullptr;
      continue;
    }
    const auto [size, at] = *it;
    free_.erase(it);
    Bin* bin = FindBin(at);
    if (!bin) return nullptr;
    std::uint8_t* p = bin->data.data() + (at - bin->offset);
    if (size - need < 9) {
      Put32(p, static_cast<std::uint32_t>(-static_cast<std::int32_t>(size)));
    } else {
      Put32(p, static_cast<std::uint32_t>(-static_cast<std::int32_t>(need)));
      Put32(p + need, size - need);
      free_.insert({size - need, at + need});
    }
    MarkDirty(*bin, at - bin->offset, size);
    sessionCells_.insert(at);
    cell = at;
    return p + 4;
  }
  return nullptr;
}

bool hive_provider::NewBin(std::uint32_t length) {
  LogText(1, Msg::RegNewBin);
  const std::uint64_t need = (std::uint64_t{length} + 11) / 8 * 8;
  std::uint64_t size = (std::uint64_t{length} + 4063) / 4064 * kBinUnit;
  if (size < kBinHeaderSize + need) size += kBinUnit;
  const std::uint64_t offset = dataSize_;
  if (offset + size > kMaxCellOffset) return false;
  Bin bin;
  try {
    bin.data.assign(size, 0);
    bin.dirty.assign(size / kBinUnit, true);
  } catch (const std::bad_alloc&) {
    return false;
  }
  std::uint8_t* h = bin.data.data();
  std::memcpy(h, "hbin", 4);
  Put32(h + 4, static_cast<std::uint32_t>(offset));
  Put32(h + 8, static_cast<std::uint32_t>(size));
  Put64(h + 0x14, 0);
  Put32(h + 0x1C, static_cast<std::uint32_t>(size));
  Put32(h + kBinHeaderSize, static_cast<std::uint32_t>(size - kBinHeaderSize));
  bin.offset = static_cast<std::uint32_t>(offset);
  bin.isNew = true;
  bins_.push_back(std::move(bin));
  dataSize_ = static_cast<std::uint32_t>(offset + size);
  free_.insert({static_cast<std::uint32_t>(size - kBinHeaderSize), static_cast<std::uint32_t>(offset + kBinHeaderSize)});
  changed_ = true;
  return true;
}

bool hive_provider::FreeCell(std::uint64_t cell, bool atClose) {
  Bin* bin = nullptr;
  if (!CellData(cell, 0, &bin)) return false;
  const auto at = static_cast<std::uint32_t>(cell);
  if (!atClose && sessionCells_.erase(at) != 0) {
    // Nothing in the file refers to a cell made in this session.
    Release(*bin, at - bin->offset);
    return true;
  }
  if (readOnly_) return false;
  sessionCells_.erase(at);
  return pendingFree_.insert(at).second;
}

void hive_provider::Release(Bin& bin, std::uint32_t at) {
  std::uint8_t* d = bin.data.data();
  std::uint32_t size = CellSize(d + at);
  // Free cells right behind join this one.
  while (at + size + 8 <= bin.data.size() && IsFree(d + at + size)) {
    const std::uint32_t next = CellSize(d + at + size);
    if (next < 8 || at + size + next > bin.data.size()) break;
    free_.erase({next, bin.offset + at + size});
    size += next;
  }
  Put32(d + at, size);
  free_.insert({size, bin.offset + at});
  MarkDirty(bin, at, 4);
}

void hive_provider::MergeFree(Bin& bin) {
  std::uint8_t* d = bin.data.data();
  const auto end = static_cast<std::uint32_t>(bin.data.size());
  std::uint32_t pos = kBinHeaderSize;
  while (pos + 8 <= end) {
    const std::uint32_t size = CellSize(d + pos);
    if (size < 8 || pos + size > end) return;
    if (IsFree(d + pos)) {
      std::uint32_t joined = size;
      while (pos + joined + 8 <= end && IsFree(d + pos + joined)) {
        const std::uint32_t next = CellSize(d + pos + joined);
        if (next < 8 || pos + joined + next > end) break;
        free_.erase({next, bin.offset + pos + joined});
        joined += next;
      }
      if (joined != size) {
        free_.erase({size, bin.offset + pos});
        free_.insert({joined, bin.offset + pos});
        Put32(d + pos, joined);
        MarkDirty(bin, pos, 4);
      }
      pos += joined;
    } else {
      pos += size;
    }
  }
}

bool hive_provider::WriteBase() {
  Put32(base_.data() + kChecksum, BaseBlockChecksum(base_.data()));
  if (!WriteDirect(0, base_.data(), kBaseBlockSize)) {
    Trace::LogError(4, Error(CORVANE_HERE, kBaseBlockSaveFailed, Msg::RegBaseBlockSaveFailed));
    return false;
  }
  return true;
}

bool hive_provider::Sync() {
  writer_->ClearError();
  writer_->Flush();
  if (writer_->Failed()) {
    LogText(4, Msg::RegFlushFailed);
    return false;
  }
  return true;
}

bool hive_provider::FlushBins() {
  if (readOnly_ || !writer_) return true;
  // Cells of the file freed in this session are released now, joined with
  // their free neighbours.
  std::vector<Bin*> touched;
  for (std::uint32_t cell : pendingFree_) {
    Bin* bin = FindBin(cell);
    if (!bin) continue;
    Put32(bin->data.data() + (cell - bin->offset), CellSize(bin->data.data() + (cell - bin->offset)));
    free_.insert({CellSize(bin->data.data() + (cell - bin->offset)), cell});
    MarkDirty(*bin, cell - bin->offset, 4);
    if (touched.empty() || touched.back() != bin) touched.push_back(bin);
  }
  pendingFree_.clear();
  for (Bin* bin : touched) MergeFree(*bin);
  if (!changed_) return true;

  // 0. No log may seem to complete this write if it is cut short: they are
  // moved out of the way, and the move is down before the hive is touched.
  if (setAsideLogs_) {
    if (!setAsideLogs_()) {
      Trace::LogError(4, Error(CORVANE_HERE, kLogNotSetAside, Msg::RegHiveLogNotSetAside));
      return false;
    }
    setAsideLogs_ = nullptr;
    if (!Sync()) return false;
  }
  // 1. The hive is marked as being written before any bin is touched.
  const std::uint32_t sequence = Get32(base_.data() + kPrimarySeq) + 1;
  Put32(base_.data() + kPrimarySeq, sequence);
  if (!WriteBase() || !Sync()) return false;
  // 2. The bins: new ones whole, changed pages of the others.
  for (Bin& bin : bins_) {
    const std::size_t pages = bin.dirty.size();
    for (std::size_t page = 0; page < pages;) {
      if (!bin.dirty[page]) {
        ++page;
        continue;
      }
      std::size_t last = page;
      while (last + 1 < pages && bin.dirty[last + 1]) ++last;
      const std::uint64_t at = std::uint64_t{page} * kBinUnit;
      const std::uint64_t length = std::uint64_t{last - page + 1} * kBinUnit;
      if (!WriteDirect(kBaseBlockSize + bin.offset + at, bin.data.data() + at, length)) {
        LogText(4, Msg::RegFlushFailed);
        return false;
      }
      page = last + 1;
    }
  }
  if (!Sync()) return false;
  // 3. The new size and the matching secondary number make the hive whole again.
  Put32(base_.data() + kSecondarySeq, sequence);
  Put32(base_.data() + kDataSize, dataSize_);
  const std::uint64_t written = Get64(base_.data() + kWriteTime);
  if (written != 0) Put64(base_.data() + kWriteTime, written + 1);
  if (!WriteBase() || !Sync()) return false;
  for (Bin& bin : bins_) {
    std::fill(bin.dirty.begin(), bin.dirty.end(), false);
    bin.isNew = false;
  }
  sessionCells_.clear();
  changed_ = false;
  return true;
}

Error hive_provider::Flush() {
  if (FlushBins()) return Error();
  return Error(CORVANE_HERE, kBaseBlockSaveFailed, Msg::RegFlushFailed);
}

hive_provider::~hive_provider() {
  // A failed close leaves the hive marked dirty; the failure is logged.
  if (!readOnly_ && writer_) (void)FlushBins();
  bins_.clear();
}

}  // namespace Common
