// The façade calls of the live model's files: property reads and sets, and
// the copies of what the façade hands out by address.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "core/da_api/da_api.h"
#include "properties/property_ids.h"
#include "core/include/zarn/disk_model.h"

namespace zarn::da1 {

inline std::uint64_t Get(std::uint32_t property) { return DaGetProperty(property); }
// A set answers a journal id or a command's result; the live model reads
// back what it needs, so the answer is not looked at.
inline void Set(std::uint32_t property, std::uint64_t value) { (void)DaSetProperty(property, value); }
// A set whose failure the caller looks at: true when the façade took it.
inline bool SetChecked(std::uint32_t property, std::uint64_t value) {
  (void)DaSetProperty(property, value);
  return DaGetLastError().IsOk();
}

template <typename T>
T* Pointer(std::uint64_t address) {
  return reinterpret_cast<T*>(static_cast<std::uintptr_t>(address));
}
inline std::uint64_t AddressOf(const void* pointer) {
  return static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(pointer));
}

// 16 bytes at the address, zero for none; the façade keeps the buffer.
inline Guid CopyGuid(std::uint64_t address) {
  Guid guid{};
  if (const auto* bytes = Pointer<const std::uint8_t>(address)) std::memcpy(guid.data(), bytes, guid.size());
  return guid;
}

// A NUL-terminated wide text the façade keeps (empty for none).
inline std::u16string CopyWide(std::uint64_t address) {
  const char16_t* text = Pointer<const char16_t>(address);
  return text ? std::u16string(text) : std::u16string();
}

// A wide text handed out as new: copied and freed.
inline std::u16string TakeWide(std::uint64_t address) {
  char16_t* text = Pointer<char16_t>(address);
  if (!text) return {};
  std::u16string copy(text);
  delete[] text;
  return copy;
}

// A narrow text handed out as new: copied and freed.
inline std::string TakeNarrow(std::uint64_t address) {
  char* text = Pointer<char>(address);
  if (!text) return {};
  std::string copy(text);
  delete[] text;
  return copy;
}

// The façade's volume-location records: 24 bytes each, the disk number in
// the first 32 bits, the first sector at byte 8 and the length at byte 16.
struct LocationRecord {
  std::uint32_t disk = 0;
  std::uint64_t start = 0;
  std::uint64_t length = 0;
};
inline std::vector<LocationRecord> SelectedLocations() {
  const std::uint64_t count = Get(DaProp::kVolLocationCnt);
  const auto* bytes = Pointer<const std::uint8_t>(Get(DaProp::kVolLocations));
  std::vector<LocationRecord> records;
  if (!bytes) return records;
  for (std::uint64_t i = 0; i < count; ++i) {
    const std::uint8_t* r = bytes + i * 24;
    LocationRecord record;
    std::memcpy(&record.disk, r, 4);
    std::memcpy(&record.start, r + 8, 8);
    std::memcpy(&record.length, r + 16, 8);
    records.push_back(record);
  }
  return records;
}

// Dynamic volumes of an easy-volume disk carry this scheme code.
inline constexpr std::uint64_t kDynamicScheme = 0x42;

}  // namespace zarn::da1
