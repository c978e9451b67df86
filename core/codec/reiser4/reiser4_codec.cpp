/*
 * Reads and writes magic strings, log entries and the leading checksum of Reiser4 blocks directly
 * in the caller's bytes, which must be large enough for the access.
 */
#include "core/codec/reiser4/reiser4_codec.h"

#include <algorithm>
#include <cstring>

#include "core/codec/le.h"

namespace Codec::Reiser4 {

bool MagicIs(std::span<const std::uint8_t> field, std::string_view magic) {
  if (field.size() < magic.size() || std::memcmp(field.data(), magic.data(), magic.size()) != 0) return false;
  // An 8-byte magic may fill an 8-byte field exactly; a 7-byte one in 16 bytes needs byte 7 to be
  // zero.
  return field.size() == magic.size() || field[magic.size()] == 0;
}

void SetMagic(std::span<std::uint8_t> field, std::string_view magic) {
  std::fill(field.begin(), field.end(), 0);
  std::memcpy(field.data(), magic.data(), std::min(field.size(), magic.size()));
}

LogEntryViewT<const std::uint8_t> EntryOf(std::span<const std::uint8_t> block, std::uint32_t i) {
  return ViewOver<ConstLogEntryView>(block.data() + kLogEntriesAt + std::size_t{i} * LogEntryView::kSize);
}

LogEntryViewT<std::uint8_t> EntryOf(std::span<std::uint8_t> block, std::uint32_t i) {
  // `i` must stay below kEntriesPerRecord (254): entry 253 starts at byte 4080 and ends the block.
  return ViewOver<LogEntryView>(block.data() + kLogEntriesAt + std::size_t{i} * LogEntryView::kSize);
}

std::uint32_t StoredChecksum(std::span<const std::uint8_t> block) { return LoadLe32(block.data()); }

void SetStoredChecksum(std::span<std::uint8_t> block, std::uint32_t value) { StoreLe32(block.data(), value); }

}  // namespace Codec::Reiser4
