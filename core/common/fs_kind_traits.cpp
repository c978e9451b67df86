/*
 * Answers questions about file-system kinds from one constant table whose index is the kind
 * number. Every query goes through Find, which gives null for numbers outside the table, so
 * unknown kinds end as 0 or false without reading past it. The family questions test one bit of a
 * row's families mask, while IsFsTypeCompatible follows the row's stand rule instead. Nothing here
 * changes at run time, so no call depends on an earlier one.
 */
#include "core/common/fs_kind_traits.h"

#include <array>

namespace {

enum Family : std::uint32_t {
  kExtNtfsOrFat = 1u << 0,
  kReiserExtOrHfs = 1u << 1,
  kReiserJfsExtOrVinum = 1u << 2,
  kExt = 1u << 3,
  kFatFamily = 1u << 4,
  kReadable = 1u << 5,
  kLinuxNative = 1u << 6,
  kWindowsNative = 1u << 7,
};

// How a kind takes the place of another: only itself, any of the ext kinds,
// either FAT, or nothing (not even itself).
enum class Stand { kSelf, kAnyExt, kAnyFat, kNone };

// A zero length or size is a real entry here, so callers cannot tell a kind without a label or
// serial from an unknown number.
struct Traits {
  std::uint32_t labelLength;
  std::uint32_t serialSize;
  std::uint32_t families;
  Stand stand;
};

// The families that ext2, ext3 and ext4 share. How they replace each other is set per row by
// stand, where ext4 differs from the other two.
constexpr std::uint32_t kExtKinds = kExtNtfsOrFat | kReiserExtOrHfs | kReiserJfsExtOrVinum | kExt | kReadable | kLinuxNative;
constexpr std::uint32_t kFatKinds = kExtNtfsOrFat | kFatFamily | kReadable | kWindowsNative;

// The position of a row is its kind number, so rows must not be reordered, and a new kind goes at
// the end with the size raised. A size larger than the list still compiles, and the extra rows are
// zero-filled, which means Stand::kSelf.
constexpr std::array<Traits, 24> kTraits = {{
    {0, 0, 0, Stand::kSelf},                                                    // 0 none
    {16, 16, kReadable | kLinuxNative, Stand::kNone},                           // 1 Reiser4
    {16, 16, kReiserExtOrHfs | kReiserJfsExtOrVinum | kReadable | kLinuxNative, Stand::kSelf},  // 2 ReiserFS
    {16, 16, kReiserJfsExtOrVinum | kReadable | kLinuxNative, Stand::kSelf},    // 3 JFS
    {16, 16, kExtKinds, Stand::kSelf},                                          // 4 ext4
    {16, 16, kExtKinds, Stand::kAnyExt},                                        // 5 ext3
    {16, 16, kExtKinds, Stand::kAnyExt},                                        // 6 ext2
    {32, 8, kReiserExtOrHfs | kReadable, Stand::kSelf},                         // 7 HFS+
    {32, 8, kReiserExtOrHfs | kReadable, Stand::kSelf},                         // 8 HFSX
    {12, 16, kReadable | kLinuxNative, Stand::kNone},                           // 9 XFS
    {32, 8, kExtNtfsOrFat | kReadable | kWindowsNative, Stand::kSelf},          // 10 NTFS
    {32, 8, kReadable | kWindowsNative, Stand::kNone},                          // 11 ReFS
    {32, 8, kReadable | kWindowsNative, Stand::kNone},                          // 12 ReFS version 1
    {11, 4, kWindowsNative, Stand::kNone},                                      // 13 HPFS
    {11, 4, kFatKinds, Stand::kAnyFat},                                         // 14 FAT12/16
    {11, 4, kFatKinds, Stand::kAnyFat},                                         // 15 FAT32
    {15, 4, kFatKinds, Stand::kNone},                                           // 16 exFAT
    {16, 16, 0, Stand::kSelf},                                                  // 17 Linux swap
    {0, 0, 0, Stand::kNone},                                                    // 18 GFS2
    {0, 16, 0, Stand::kNone},                                                   // 19 LVM physical volume
    {0, 0, 0, Stand::kNone},                                                    // 20 Oracle ASM
    {0, 16, kReiserJfsExtOrVinum, Stand::kNone},                                // 21 Vinum
    {0, 0, 0, Stand::kNone},                                                    // 22 BitLocker
    {32, 16, 0, Stand::kNone},                                                  // 23 APFS
}};

const Traits* Find(std::int32_t kind) {
  if (kind < 0 || static_cast<std::size_t>(kind) >= kTraits.size()) return nullptr;
  return &kTraits[static_cast<std::size_t>(kind)];
}

bool InFamily(std::int32_t kind, Family family) {
  const Traits* t = Find(kind);
  return t && (t->families & family) != 0;
}

}  // namespace

std::uint32_t GetFsMaxLabelLength(std::int32_t kind) {
  const Traits* t = Find(kind);
  return t ? t->labelLength : 0;
}

std::uint32_t GetFsSerialSize(std::int32_t kind) {
  const Traits* t = Find(kind);
  return t ? t->serialSize : 0;
}

bool FsKindIsExtNtfsOrFat(std::int32_t kind) { return InFamily(kind, kExtNtfsOrFat); }
bool FsKindIsReiserExtOrHfs(std::int32_t kind) { return InFamily(kind, kReiserExtOrHfs); }
bool FsKindIsReiserJfsExtOrVinum(std::int32_t kind) { return InFamily(kind, kReiserJfsExtOrVinum); }
bool FsKindIsExt(std::int32_t kind) { return InFamily(kind, kExt); }
bool FsKindIsFatFamily(std::int32_t kind) { return InFamily(kind, kFatFamily); }
bool IsFsTypeReadable(std::int32_t kind) { return InFamily(kind, kReadable); }
bool FsKindIsLinuxNative(std::int32_t kind) { return InFamily(kind, kLinuxNative); }
bool FsKindIsWindowsNative(std::int32_t kind) { return InFamily(kind, kWindowsNative); }

// Not symmetric, as the expected kind's rule decides: expected 5 (ext3) takes offered 4 (ext4),
// but expected 4 takes only 4. An expected kind with Stand::kNone, such as 9, refuses even itself.
bool IsFsTypeCompatible(std::int32_t expected, std::int32_t offered) {
  const Traits* t = Find(expected);
  if (!t) return false;
  switch (t->stand) {
    case Stand::kSelf: return offered == expected;
    case Stand::kAnyExt: return FsKindIsExt(offered);
    case Stand::kAnyFat: {
      // Looks at the stand rule, not at kFatFamily, because exFAT carries that bit too but does
      // not stand in for FAT12/16 or FAT32.
      const Traits* o = Find(offered);
      return o && o->stand == Stand::kAnyFat;
    }
    case Stand::kNone: return false;
  }
  return false;
}
