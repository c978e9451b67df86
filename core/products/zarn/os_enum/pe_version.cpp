#include "core/products/zarn/os_enum/pe_version.h"

#include <array>
#include <cstring>
#include <memory>

namespace zarn {
namespace {

std::uint16_t Le16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }
std::uint32_t Le32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

constexpr std::uint32_t kVersionResourceType = 16;
constexpr std::uint32_t kFixedFileInfoSignature = 0xFEEF04BD;
constexpr std::uint32_t kHighBit = 0x80000000u;

// The state of one reading: reads are relative to a window base and must
// end inside the window and inside the file.
class PeReader {
 public:
  explicit PeReader(ri_file& file) : file_(file), fileSize_(file.GetSize()) {}

  bool Read(std::uint64_t offset, void* buffer, std::uint32_t length) {
    if (length == 0) return true;
    if (!buffer || file_.Failed()) return false;
    const std::uint64_t end = offset + length;
    if (end < offset || end > limit_) return false;
    const std::uint64_t at = base_ + offset;
    if (at < base_ || at > fileSize_ || fileSize_ - at < length) return false;
    file_.SeekSet(static_cast<std::int64_t>(at));
    file_.Read(buffer, length);
    return !file_.Failed();
  }

  // Window base and limit; the limit counts from the base.
  void SetWindow(std::uint64_t base, std::uint64_t limit) {
    base_ = base;
    limit_ = limit;
  }
  // The whole file from `base` on.
  void SetWindowToFileEnd(std::uint64_t base) { SetWindow(base, UINT64_MAX); }

  // Walks the entries of the resource directory at the current offset; a
  // candidate (any entry for id 0, else an id entry of that id) of the
  // wanted kind becomes the current offset. 0 when none is found.
  std::uint32_t FindResourceEntry(bool wantDirectory, std::uint32_t id) {
    std::uint8_t directory[16];
    const std::uint64_t at = current_;
    current_ = 0;
    if (!Read(at, directory, sizeof directory)) return 0;
    const std::uint32_t named = Le16(directory + 12);
    const std::uint32_t count = named + Le16(directory + 14);
    for (std::uint32_t i = 0; i < count; ++i) {
      std::uint8_t entry[8];
      if (!Read(at + 16 + 8ull * i, entry, sizeof entry)) return 0;
      const std::uint32_t nameOrId = Le32(entry);
      const std::uint32_t offset = Le32(entry + 4);
      const bool candidate = id == 0 || (i >= named && (nameOrId & ~kHighBit) == id);
      if (!candidate) continue;
      if (((offset & kHighBit) != 0) == wantDirectory) {
        current_ = offset & ~kHighBit;
        return nameOrId & ~kHighBit;
      }
    }
    return 0;
  }

  std::uint64_t current_ = 0;

 private:
  ri_file& file_;
  std::uint64_t fileSize_;
  std::uint64_t base_ = 0;
  std::uint64_t limit_ = UINT64_MAX;
};

struct Section {
  std::uint32_t virtualSize, virtualAddress, rawSize, rawPointer;
};

// The first section, in table order, whose virtual range holds `rva`.
bool FindSection(PeReader& reader, std::uint64_t table, std::uint32_t count, std::uint32_t rva, Section& found) {
  for (std::uint32_t i = 0; i < count; ++i) {
    std::uint8_t header[40];
    if (!reader.Read(table + 40ull * i, header, sizeof header)) return false;
    const Section s{Le32(header + 8), Le32(header + 12), Le32(header + 16), Le32(header + 20)};
    if (s.virtualAddress <= rva && rva - s.virtualAddress < s.virtualSize) {
      found = s;
      return true;
    }
  }
  return false;
}

}  // namespace

bool ReadPeFileVersion(ri_file& file, std::uint16_t& major, std::uint16_t& minor) {
  PeReader reader(file);
  std::uint8_t word[4];
  if (!reader.Read(0, word, 2) || Le16(word) != 0x5A4D) return false;
  if (!reader.Read(60, word, 4)) return false;
  const std::uint64_t h = Le32(word);
  if (!reader.Read(h, word, 2) || Le16(word) != 0x4550) return false;
  if (!reader.Read(h + 6, word, 2)) return false;
  const std::uint32_t sections = Le16(word);
  if (sections == 0) return false;
  if (!reader.Read(h + 20, word, 2)) return false;
  const std::uint64_t table = h + 24 + Le16(word);
  if (!reader.Read(h + 24, word, 2)) return false;
  const std::uint16_t magic = Le16(word);
  std::uint64_t directoryEntry;
  if (magic == 0x10B) {
    directoryEntry = h + 136;
  } else if (magic == 0x20B) {
    directoryEntry = h + 152;
  } else {
    return false;
  }
  if (!reader.Read(directoryEntry, word, 4)) return false;
  const std::uint32_t rva = Le32(word);
  if (rva == 0) return false;

  Section rsrc{};
  if (!FindSection(reader, table, sections, rva, rsrc)) return false;
  // The resource tree is read inside the resource section's raw data.
  const std::uint32_t into = rva - rsrc.virtualAddress;
  if (into >= rsrc.rawSize) return false;
  reader.SetWindow(std::uint64_t{rsrc.rawPointer} + into, rsrc.rawSize - into);
  reader.current_ = 0;
  // The version type, then the first name and the first language of it.
  reader.FindResourceEntry(true, kVersionResourceType);
  if (reader.current_ == 0) return false;
  reader.FindResourceEntry(true, 0);
  if (reader.current_ == 0) return false;
  reader.FindResourceEntry(false, 0);
  if (reader.current_ == 0) return false;
  std::uint8_t dataEntry[16];
  if (!reader.Read(reader.current_, dataEntry, sizeof dataEntry)) return false;
  const std::uint32_t dataRva = Le32(dataEntry);

  // The section table and the version data are read anywhere in the file:
  // a section table beyond the resource section's raw size still counts.
  reader.SetWindowToFileEnd(0);
  Section data{};
  if (!FindSection(reader, table, sections, dataRva, data)) return false;
  reader.SetWindowToFileEnd(std::uint64_t{data.rawPointer} + (dataRva - data.virtualAddress));
  std::array<std::uint8_t, 200> head{};
  if (!reader.Read(0, head.data(), head.size())) return false;
  std::uint64_t fixed = head.size();
  for (std::uint64_t at = 0; at < head.size(); at += 4) {
    if (Le32(head.data() + at) == kFixedFileInfoSignature) {
      fixed = at;
      break;
    }
  }
  if (fixed == head.size()) return false;
  std::uint8_t info[52];
  if (!reader.Read(fixed, info, sizeof info)) return false;
  const std::uint32_t versionMs = Le32(info + 8);
  major = static_cast<std::uint16_t>(versionMs >> 16);
  minor = static_cast<std::uint16_t>(versionMs & 0xFFFF);
  return true;
}

bool ReadPeFileVersion(i_dir* dir, const char16_t* name, std::uint16_t& major, std::uint16_t& minor) {
  if (!dir || !name) return false;
  std::unique_ptr<ri_file> file(dir->OpenI(name, true));
  dir->ClearError();
  if (!file) return false;
  return ReadPeFileVersion(*file, major, minor);
}

bool CompareFileVersions(i_dir* dir1, const char16_t* name1, i_dir* dir2, const char16_t* name2, int& result) {
  std::uint16_t major1 = 0, minor1 = 0, major2 = 0, minor2 = 0;
  if (!ReadPeFileVersion(dir1, name1, major1, minor1) || !ReadPeFileVersion(dir2, name2, major2, minor2)) return false;
  if (major1 != major2) {
    result = major1 > major2 ? 1 : -1;
  } else if (minor1 != minor2) {
    result = minor1 > minor2 ? 1 : -1;
  } else {
    result = 0;
  }
  return true;
}

}  // namespace zarn
