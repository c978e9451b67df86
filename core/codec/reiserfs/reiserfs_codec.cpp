/*
 * Recognises ReiserFS magics, maps a transaction's entry numbers to home blocks, and decodes tree
 * keys of both formats. The home block list runs through the description block and continues in
 * the commit block, so reader and writer split the index the same way. A key stored without an
 * item head goes through KeyIsFormat36 first, whose answer DecodeKey takes as `format36`.
 */
#include "core/codec/reiserfs/reiserfs_codec.h"

#include <cstring>

#include "core/codec/le.h"

namespace Codec::Reiserfs {

bool MagicIs(std::span<const std::uint8_t, 10> field, std::string_view magic) {
  if (magic.size() > field.size()) return false;
  return std::memcmp(field.data(), magic.data(), magic.size()) == 0;
}

bool HasDescriptionMagic(std::span<const std::uint8_t> block) {
  if (block.size() < 24) return false;
  // In a 4096-byte block the magic starts at byte 4084, exactly where the 1018 home block numbers
  // from byte 12 end.
  return std::memcmp(block.data() + block.size() - 12, kDescriptionMagic.data(), kDescriptionMagic.size()) == 0;
}

void SetDescriptionMagic(std::span<std::uint8_t> block) {
  if (block.size() < 24) return;
  std::memcpy(block.data() + block.size() - 12, kDescriptionMagic.data(), kDescriptionMagic.size());
}

std::uint32_t HomeBlock(std::span<const std::uint8_t> description, std::span<const std::uint8_t> commit,
                        std::uint32_t i) {
  const std::uint32_t half = EntriesPerHalf(static_cast<std::uint32_t>(description.size()));
  if (i < half) return LoadLe32(description.data() + kDescriptionEntriesAt + std::size_t{i} * 4);
  i -= half;
  // With 4096-byte blocks, index 1018 becomes commit entry 0. An index past both halves, or a
  // commit shorter than the description, gives all ones.
  if (i >= half || commit.size() < description.size()) return 0xFFFFFFFFu;
  return LoadLe32(commit.data() + kCommitEntriesAt + std::size_t{i} * 4);
}

void SetHomeBlock(std::span<std::uint8_t> description, std::span<std::uint8_t> commit, std::uint32_t i,
                  std::uint32_t home) {
  const std::uint32_t half = EntriesPerHalf(static_cast<std::uint32_t>(description.size()));
  if (i < half) {
    StoreLe32(description.data() + kDescriptionEntriesAt + std::size_t{i} * 4, home);
    return;
  }
  i -= half;
  if (i < half && commit.size() >= description.size()) StoreLe32(commit.data() + kCommitEntriesAt + std::size_t{i} * 4, home);
}

namespace {
ItemType TypeOfUniqueness(std::uint32_t uniqueness) {
  switch (uniqueness) {
    case 0: return ItemType::kStatData;
    case 0xFFFFFFFEu: return ItemType::kIndirect;
    case 0xFFFFFFFFu: return ItemType::kDirect;
    case 500: return ItemType::kDirectory;
    default: return ItemType::kAny;
  }
}
}  // namespace

bool KeyIsFormat36(std::span<const std::uint8_t, kKeySize> bytes) {
  // The top four bits of a 3.5 uniqueness are 0 or 15 for the known types, so 1 to 3 mark format
  // 3.6. Stat data has type 0 and reads as 3.5, which decodes alike while the offset fits 32 bits.
  const unsigned type = bytes[15] >> 4;
  return type == 1 || type == 2 || type == 3;
}

Key DecodeKey(std::span<const std::uint8_t, kKeySize> bytes, bool format36) {
  Key key;
  key.dirId = LoadLe32(bytes.data());
  key.objectId = LoadLe32(bytes.data() + 4);
  if (format36) {
    const std::uint64_t v = LoadLe64(bytes.data() + 8);
    key.offset = v & ((std::uint64_t{1} << 60) - 1);
    const auto type = static_cast<unsigned>(v >> 60);
    // Types 4 to 15 have no item type of their own and become kAny.
    key.type = type <= 3 ? static_cast<ItemType>(type) : ItemType::kAny;
  } else {
    key.offset = LoadLe32(bytes.data() + 8);
    key.type = TypeOfUniqueness(LoadLe32(bytes.data() + 12));
  }
  return key;
}

}  // namespace Codec::Reiserfs
