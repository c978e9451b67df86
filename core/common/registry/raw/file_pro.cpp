#include "core/common/registry/raw/file_pro.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "core/common/message_catalog.h"
#include "core/common/registry/reg_key.h"
#include "core/common/trace.h"
#include "messages/core_common_registry.h"

namespace Common {

using namespace hive;

namespace {

constexpr MessageId kInconsistent = RegistryMessageId(0x4F);
constexpr MessageId kBaseBlockSaveFailed = RegistryMessageId(0x50);
constexpr MessageId kBaseBlockReadFailed = RegistryMessageId(0x51);

void LogText(int level, WideMessage text) { Trace::Log(level, kRegistryFacility, 0, LocalizeText(text)); }

}  // namespace

std::uint32_t hive::BaseBlockChecksum(const std::uint8_t* block) {
  std::uint32_t sum = 0;
  for (int i = 0; i < 127; ++i) sum ^= Get32(block + 4 * i);
  if (sum == 0xFFFFFFFF) return 0xFFFFFFFE;
  if (sum == 0) return 1;
  return sum;
}

hive_provider::hive_provider(std::unique_ptr<ri_file> file, ro_file* writer, bool readOnly)
    : file_(std::move(file)), writer_(writer), readOnly_(readOnly) {}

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
    return MakeFileError(CORVANE_HERE, FileMsg::kNotSupported);
  }
  if (!file) return directory.LastError();
  std::shared_ptr<hive_provider> p(new hive_provider(std::move(file), writer, readOnly));
  std::uint64_t root = 0;
  if (Error e = p->CheckBaseBlock(root); !e.IsEmpty()) {
    p->bins_.clear();
    p->readOnly_ = true;  // nothing of a refused hive is written back
    return e;
  }
  provider = std::move(p);
  rootCell = root;
  return Error();
}

std::uint64_t hive_provider::GetHiveSize() {
  std::uint8_t size[4];
  if (!ReadFromFile(0x28, size, 4)) return 0;
  return std::uint64_t{Get32(size)} + kBaseBlockSize;
}

Error hive_provider::CheckBaseBlock(std::uint64_t& rootCell) {
  const Error refused(CORVANE_HERE, kInconsistent, Msg::RegInconsistent);
  const std::uint64_t hiveSize = GetHiveSize();
  if (hiveSize == 0 || hiveSize % kBinUnit != 0) return refused;
  std::uint8_t block[kBaseBlockSize];
  if (!ReadFromFile(0, block, sizeof block)) return refused;
  if (BaseBlockChecksum(block) != Get32(block + 0x1FC) || std::memcmp(block, "regf", 4) != 0 ||
      Get32(block + 0x14) != 1 || Get32(block + 0x18) < 1 || Get32(block + 0x18) > 5 || Get32(block + 0x20) != 1)
    return refused;
  // Every bin is checked before anything is changed, so a truncated or damaged
  // hive is refused whole instead of being "repaired" into a worse state.
  const std::uint32_t dataSize = Get32(block + 0x28);
  if (dataSize == 0 || dataSize > kMaxCellOffset || !IndexBins(dataSize)) return refused;
  const std::uint32_t root = Get32(block + 0x24);
  if (!readOnly_) {
    writer_->Truncate(hiveSize);
    if (writer_->Failed()) return refused;
    if (Get32(block + 4) != Get32(block + 8) && !FixBaseBlockConsistency(block)) return refused;
  }
  minor_ = Get32(block + 0x18);
  rootCell = root;
  return Error();
}

bool hive_provider::IndexBins(std::uint32_t dataSize) {
  fileBins_.clear();
  std::uint64_t offset = 0;
  while (offset < dataSize) {
    std::uint8_t header[kBinHeaderSize];
    if (!ReadFromFile(offset + kBaseBlockSize, header, sizeof header)) return false;
    const std::uint32_t size = Get32(header + 8);
    if (std::memcmp(header, "hbin", 4) != 0 || Get32(header + 4) != offset || size < kBinUnit ||
        size % kBinUnit != 0 || size > dataSize - offset)
      return false;
    fileBins_.push_back({static_cast<std::uint32_t>(offset), size});
    offset += size;
  }
  // The file must really hold the last bin's bytes.
  std::uint8_t last;
  return ReadFromFile(kBaseBlockSize + std::uint64_t{dataSize} - 1, &last, 1);
}

bool hive_provider::ReadFromFile(std::uint64_t fileOffset, void* buffer, std::uint64_t length) {
  if (length > 0xFFFFFFFFu || fileOffset > static_cast<std::uint64_t>(INT64_MAX)) return false;
  file_->ClearError();
  file_->SeekSet(static_cast<std::int64_t>(fileOffset));
  if (file_->Failed()) return false;
  file_->Read(buffer, static_cast<std::uint32_t>(length));
  return !file_->Failed();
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

hive_provider::Bin* hive_provider::FindMemoryBin(std::uint64_t fileOffset) {
  for (auto& bin : bins_) {
    const std::uint64_t start = bin->offset + kBaseBlockSize;
    if (fileOffset >= start && fileOffset < start + bin->data.size()) return bin.get();
  }
  return nullptr;
}

bool hive_provider::HiveReadFromCache(std::uint64_t fileOffset, void* buffer, std::uint64_t length) {
  if (Bin* bin = FindMemoryBin(fileOffset)) {
    const std::uint64_t at = fileOffset - bin->offset - kBaseBlockSize;
    if (length > bin->data.size() - at) {
      Trace::LogError(3, Error(CORVANE_HERE, kInconsistent, Msg::RegInconsistent));
      return false;
    }
    std::memcpy(buffer, bin->data.data() + at, length);
    return true;
  }
  return ReadFromFile(fileOffset, buffer, length);
}

bool hive_provider::HiveWriteToCache(std::uint64_t fileOffset, const void* buffer, std::uint64_t length) {
  if (Bin* bin = FindMemoryBin(fileOffset)) {
    const std::uint64_t at = fileOffset - bin->offset - kBaseBlockSize;
    if (length > bin->data.size() - at) {
      Trace::LogError(3, Error(CORVANE_HERE, kInconsistent, Msg::RegInconsistent));
      return false;
    }
    // A write that starts inside the data of a cell must end within that cell.
    std::uint64_t pos = kBinHeaderSize;
    while (pos < bin->data.size()) {
      const std::int32_t raw = static_cast<std::int32_t>(Get32(bin->data.data() + pos));
      const std::uint64_t size = raw < 0 ? std::uint64_t(-std::int64_t{raw}) : std::uint64_t(raw);
      if (size == 0) return false;
      if (at >= pos + 4 && at < pos + size) {
        if (at + length > pos + size) return false;
        break;
      }
      if (at < pos + 4) break;
      pos += size;
    }
    std::memcpy(bin->data.data() + at, buffer, length);
    return true;
  }
  if (readOnly_) return false;
  Bin* bin = LoadFileBin(fileOffset);
  if (!bin) return false;
  return HiveWriteToCache(fileOffset, buffer, length);
}

hive_provider::Bin* hive_provider::LoadFileBin(std::uint64_t fileOffset) {
  if (fileOffset < kBaseBlockSize) return nullptr;
  const std::uint64_t cell = fileOffset - kBaseBlockSize;
  auto it = std::upper_bound(fileBins_.begin(), fileBins_.end(), cell,
                             [](std::uint64_t c, const FileBin& b) { return c < b.offset; });
  if (it == fileBins_.begin()) return nullptr;
  --it;
  if (cell >= std::uint64_t{it->offset} + it->size) return nullptr;
  auto bin = std::make_unique<Bin>();
  bin->offset = it->offset;
  bin->fromFile = true;
  try {
    bin->data.resize(it->size);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
  if (!ReadFromFile(std::uint64_t{it->offset} + kBaseBlockSize, bin->data.data(), it->size)) return nullptr;
  bins_.push_back(std::move(bin));
  return bins_.back().get();
}

bool hive_provider::FindBin(std::uint64_t cell, std::uint64_t& binStart, std::uint64_t& binSize) {
  if (Bin* bin = FindMemoryBin(cell + kBaseBlockSize)) {
    binStart = bin->offset;
    binSize = bin->data.size();
    return true;
  }
  auto it = std::upper_bound(fileBins_.begin(), fileBins_.end(), cell,
                             [](std::uint64_t c, const FileBin& b) { return c < b.offset; });
  if (it == fileBins_.begin()) return false;
  --it;
  if (cell >= std::uint64_t{it->offset} + it->size) return false;
  binStart = it->offset;
  binSize = it->size;
  return true;
}

bool hive_provider::CheckCell(std::uint64_t cell, std::uint64_t length) {
  if (cell > kMaxCellOffset) return false;
  std::uint64_t binStart, binSize;
  if (!FindBin(cell, binStart, binSize)) return false;
  if (cell < binStart + kBinHeaderSize || cell + 4 > binStart + binSize) return false;
  std::uint8_t raw[4];
  if (!HiveReadFromCache(cell + kBaseBlockSize, raw, 4)) return false;
  const std::int32_t size = static_cast<std::int32_t>(Get32(raw));
  if (size >= 0) return false;  // a free cell holds no data
  const std::uint64_t cellSize = std::uint64_t(-std::int64_t{size});
  // The cell must fit in its bin and hold the bytes asked for.
  return cell + cellSize <= binStart + binSize && length + 4 <= cellSize;
}

std::uint32_t hive_provider::CellCapacity(std::uint64_t cell) {
  if (!CheckCell(cell, 0)) return 0;
  std::uint8_t raw[4];
  HiveReadFromCache(cell + kBaseBlockSize, raw, 4);
  return static_cast<std::uint32_t>(-static_cast<std::int64_t>(static_cast<std::int32_t>(Get32(raw)))) - 4;
}

bool hive_provider::ReadCell(std::uint64_t cell, void* buffer, std::uint64_t length) {
  if (length == 0) return true;
  if (!CheckCell(cell, length)) return false;
  return HiveReadFromCache(cell + kBaseBlockSize + 4, buffer, length);
}

bool hive_provider::ReadCellAt(std::uint64_t cell, std::uint64_t offset, void* buffer, std::uint64_t length) {
  if (length == 0) return true;
  if (offset > 0xFFFFFFFFu || !CheckCell(cell, offset + length)) return false;
  return HiveReadFromCache(cell + kBaseBlockSize + 4 + offset, buffer, length);
}

bool hive_provider::WriteCell(std::uint64_t cell, const void* buffer, std::uint64_t length) {
  if (length == 0) return true;
  if (!CheckCell(cell, length)) return false;
  return HiveWriteToCache(cell + kBaseBlockSize + 4, buffer, length);
}

std::uint8_t* hive_provider::AllocateCell(std::uint32_t length, std::uint64_t& cell) {
  cell = 0;
  if (length > kMaxCellOffset - 64) return nullptr;
  const std::uint32_t need = (length + 11) / 8 * 8;
  for (int attempt = 0; attempt < 3; ++attempt) {
    for (auto it = bins_.rbegin(); it != bins_.rend(); ++it) {
      Bin& bin = **it;
      std::uint8_t* d = bin.data.data();
      std::uint64_t pos = kBinHeaderSize;
      while (pos + 4 <= bin.data.size()) {
        const std::int32_t raw = static_cast<std::int32_t>(Get32(d + pos));
        const std::uint64_t size = raw < 0 ? std::uint64_t(-std::int64_t{raw}) : std::uint64_t(raw);
        if (size < 8 || pos + size > bin.data.size()) break;  // damaged: search no further in this bin
        if (raw > 0 && size >= need) {
          if (size - need < 9) {
            Put32(d + pos, static_cast<std::uint32_t>(-static_cast<std::int32_t>(size)));
          } else {
            Put32(d + pos, static_cast<std::uint32_t>(-static_cast<std::int32_t>(need)));
            Put32(d + pos + need, static_cast<std::uint32_t>(size - need));
          }
          cell = bin.offset + pos;
          return d + pos + 4;
        }
        pos += size;
      }
    }
    if (bins_.empty() && !triedLastBin_) {
      triedLastBin_ = true;
      if (LoadLastBin()) continue;
    }
    if (!NewBin(length)) return nullptr;
  }
  return nullptr;
}

bool hive_provider::LoadLastBin() {
  const std::uint64_t hiveSize = GetHiveSize();
  if (hiveSize < kBaseBlockSize + kBinUnit) return false;
  const std::uint64_t fileOffset = hiveSize - kBinUnit;
  auto bin = std::make_unique<Bin>();
  bin->data.resize(kBinUnit);
  if (!ReadFromFile(fileOffset, bin->data.data(), kBinUnit)) return false;
  const std::uint8_t* h = bin->data.data();
  if (std::memcmp(h, "hbin", 4) != 0 || std::uint64_t{Get32(h + 4)} + kBaseBlockSize != fileOffset ||
      Get32(h + 8) > kBinUnit) {
    LogText(1, Msg::RegNotHbin);
    return false;
  }
  bin->offset = Get32(h + 4);
  bin->fromFile = true;
  bins_.push_back(std::move(bin));
  return true;
}

bool hive_provider::NewBin(std::uint32_t length) {
  LogText(1, Msg::RegNewBin);
  const std::uint64_t need = (std::uint64_t{length} + 11) / 8 * 8;
  std::uint64_t size = (std::uint64_t{length} + 4063) / 4064 * kBinUnit;
  if (size < kBinHeaderSize + need) size += kBinUnit;
  // Behind the hive's bins and behind every new bin made so far.
  const std::uint64_t hiveSize = GetHiveSize();
  if (hiveSize == 0) return false;
  std::uint64_t offset = hiveSize - kBaseBlockSize;
  for (const auto& b : bins_) offset = std::max<std::uint64_t>(offset, b->offset + b->data.size());
  if (offset + size > kMaxCellOffset) return false;
  auto bin = std::make_unique<Bin>();
  try {
    bin->data.assign(size, 0xFF);
  } catch (const std::bad_alloc&) {
    return false;
  }
  std::uint8_t* h = bin->data.data();
  std::memcpy(h, "hbin", 4);
  Put32(h + 4, static_cast<std::uint32_t>(offset));
  Put32(h + 8, static_cast<std::uint32_t>(size));
  Put32(h + 0x0C, 0xFFFFFFFF);
  Put32(h + 0x10, 0xFFFFFFFF);
  Put64(h + 0x14, 0);
  Put32(h + 0x1C, static_cast<std::uint32_t>(size));
  Put32(h + kBinHeaderSize, static_cast<std::uint32_t>(size - kBinHeaderSize));
  bin->offset = offset;
  bins_.push_back(std::move(bin));
  return true;
}

bool hive_provider::FreeCell(std::uint64_t cell) {
  if (cell > kMaxCellOffset) return false;
  std::uint64_t binStart, binSize;
  if (!FindBin(cell, binStart, binSize) || cell < binStart + kBinHeaderSize || cell + 4 > binStart + binSize)
    return false;
  std::uint8_t raw[4];
  if (!HiveReadFromCache(cell + kBaseBlockSize, raw, 4)) return false;
  const std::int32_t size = static_cast<std::int32_t>(Get32(raw));
  if (size >= 1) return false;  // already free
  Put32(raw, static_cast<std::uint32_t>(-static_cast<std::int64_t>(size)));
  return HiveWriteToCache(cell + kBaseBlockSize, raw, 4);
}

bool hive_provider::FixBaseBlockConsistency(std::uint8_t* block) {
  const std::uint32_t primary = Get32(block + 4);
  const std::uint32_t secondary = Get32(block + 8);
  const std::uint32_t next = (primary > secondary ? primary : secondary) + 1;
  Put32(block + 4, next);
  Put32(block + 8, next);
  Put32(block + 0x1FC, BaseBlockChecksum(block));
  if (!WriteDirect(0, block, kBaseBlockSize)) {
    Trace::LogError(4, Error(CORVANE_HERE, kBaseBlockSaveFailed, Msg::RegBaseBlockSaveFailed));
    return false;
  }
  return true;
}

bool hive_provider::WriteBins(bool fromFile) {
  bool all = true;
  std::vector<std::unique_ptr<Bin>> kept;
  for (auto& bin : bins_) {
    if (bin->fromFile != fromFile) {
      kept.push_back(std::move(bin));
      continue;
    }
    if (bin->offset >= 0xFFFFF000u || bin->offset + kBinUnit > kMaxCellOffset ||
        !WriteDirect(bin->offset + kBaseBlockSize, bin->data.data(), bin->data.size())) {
      LogText(4, Msg::RegFlushFailed);
      kept.push_back(std::move(bin));
      all = false;
      continue;
    }
    if (!fromFile)
      fileBins_.push_back({static_cast<std::uint32_t>(bin->offset), static_cast<std::uint32_t>(bin->data.size())});
  }
  bins_ = std::move(kept);
  std::sort(fileBins_.begin(), fileBins_.end(), [](const FileBin& a, const FileBin& b) { return a.offset < b.offset; });
  return all;
}

void hive_provider::FlushBins() {
  if (bins_.empty() || readOnly_) return;
  std::uint8_t block[kBaseBlockSize];
  if (!ReadFromFile(0, block, sizeof block)) {
    Trace::LogError(4, Error(CORVANE_HERE, kBaseBlockReadFailed, Msg::RegBaseBlockReadFailed));
    return;
  }
  // New bins go out first and the base block that makes them part of the hive
  // next; only then the changed bins of the file, whose cells may refer to
  // the new ones. A new bin that cannot be written keeps the changed bins
  // from being written at all.
  if (!WriteBins(false)) return;
  writer_->ClearError();
  const std::uint64_t fileSize = writer_->GetSize();
  if (writer_->Failed() || fileSize < kBaseBlockSize) {
    Trace::LogError(4, Error(CORVANE_HERE, kBaseBlockSaveFailed, Msg::RegBaseBlockSaveFailed));
    return;
  }
  Put32(block + 0x28, static_cast<std::uint32_t>(fileSize - kBaseBlockSize));
  const std::uint64_t written = Get64(block + 0x0C);
  if (written != 0) Put64(block + 0x0C, written + 1);
  Put32(block + 0x1FC, BaseBlockChecksum(block));
  if (!WriteDirect(0, block, kBaseBlockSize)) {
    Trace::LogError(4, Error(CORVANE_HERE, kBaseBlockSaveFailed, Msg::RegBaseBlockSaveFailed));
    return;
  }
  WriteBins(true);
}

hive_provider::~hive_provider() {
  if (!readOnly_ && writer_) {
    FlushBins();
    writer_->ClearError();
    writer_->Flush();
  }
  bins_.clear();
}

}  // namespace Common
