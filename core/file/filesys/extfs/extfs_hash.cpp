// The directory-name hashes of the hashed index: half-MD4 and TEA over the
// name's UTF-8 bytes, each with the bytes taken as signed or unsigned.
#include <algorithm>
#include <bit>

#include "core/file/filesys/extfs/extfs.h"
#include "core/file/filesys/filesys_errors.h"

namespace extfs {
namespace {

// Each unsigned variant lies three above its signed form (1 and 4, 2 and 5), and ChooseHashVersion
// counts on that distance when it adds 3 to the root's version.
constexpr std::uint32_t kHalfMd4 = 1, kTea = 2, kLegacyUnsigned = 3, kHalfMd4Unsigned = 4, kTeaUnsigned = 5;

// Packs the next num * 4 bytes of the name into exactly num words, first byte highest, and fills
// what the name does not reach with the length repeated in every byte. For "ab" the pad is
// 0x02020202, the first word becomes 0x02026162 and the remaining words are plain pad.
void StringToHashBuffer(const std::uint8_t* bytes, std::size_t len, std::uint32_t* out, int num, bool isSigned) {
  std::uint32_t pad = static_cast<std::uint32_t>(len) | (static_cast<std::uint32_t>(len) << 8);
  pad |= pad << 16;
  std::uint32_t value = pad;
  const std::size_t used = std::min<std::size_t>(len, static_cast<std::size_t>(num) * 4);
  for (std::size_t i = 0; i < used; ++i) {
    // A byte from 0x80 up differs between the two forms: 0xE9 is added as 0xFFFFFFE9 when signed,
    // which also lowers the bytes above it. ASCII names hash alike either way.
    const std::uint32_t c = isSigned ? static_cast<std::uint32_t>(static_cast<std::int32_t>(static_cast<std::int8_t>(bytes[i])))
                                     : bytes[i];
    value = c + (value << 8);
    if (i % 4 == 3) {
      *out++ = value;
      value = pad;
      --num;
    }
  }
  // Stores the word in progress, which is still plain pad if the bytes ended on a word boundary.
  // With all num words written already, num is 0 here and nothing more is stored.
  if (--num >= 0) *out++ = value;
  while (--num >= 0) *out++ = pad;
}

void HalfMd4Transform(std::uint32_t buf[4], const std::uint32_t in[8]) {
  std::uint32_t a = buf[0], b = buf[1], c = buf[2], d = buf[3];
  auto F = [](std::uint32_t x, std::uint32_t y, std::uint32_t z) { return z ^ (x & (y ^ z)); };
  // The two terms have no bit in common, so the addition cannot carry and yields the bitwise
  // majority of x, y and z.
  auto G = [](std::uint32_t x, std::uint32_t y, std::uint32_t z) { return (x & y) + ((x ^ y) & z); };
  auto H = [](std::uint32_t x, std::uint32_t y, std::uint32_t z) { return x ^ y ^ z; };
  constexpr std::uint32_t K2 = 0x5A827999, K3 = 0x6ED9EBA1;
  auto step = [](auto f, std::uint32_t& w, std::uint32_t x, std::uint32_t y, std::uint32_t z, std::uint32_t v,
                 int s) { w = std::rotl(w + f(x, y, z) + v, s); };
  // Each step updates a, d, c, b in turn.
  static constexpr int kOrder[3][8] = {{0, 1, 2, 3, 4, 5, 6, 7}, {1, 3, 5, 7, 0, 2, 4, 6}, {3, 7, 2, 6, 1, 5, 0, 4}};
  static constexpr int kShift[3][4] = {{3, 7, 11, 19}, {3, 5, 9, 13}, {3, 9, 11, 15}};
  for (int i = 0; i < 8; i += 4) {
    step(F, a, b, c, d, in[kOrder[0][i]], kShift[0][0]);
    step(F, d, a, b, c, in[kOrder[0][i + 1]], kShift[0][1]);
    step(F, c, d, a, b, in[kOrder[0][i + 2]], kShift[0][2]);
    step(F, b, c, d, a, in[kOrder[0][i + 3]], kShift[0][3]);
  }
  for (int i = 0; i < 8; i += 4) {
    step(G, a, b, c, d, in[kOrder[1][i]] + K2, kShift[1][0]);
    step(G, d, a, b, c, in[kOrder[1][i + 1]] + K2, kShift[1][1]);
    step(G, c, d, a, b, in[kOrder[1][i + 2]] + K2, kShift[1][2]);
    step(G, b, c, d, a, in[kOrder[1][i + 3]] + K2, kShift[1][3]);
  }
  for (int i = 0; i < 8; i += 4) {
    step(H, a, b, c, d, in[kOrder[2][i]] + K3, kShift[2][0]);
    step(H, d, a, b, c, in[kOrder[2][i + 1]] + K3, kShift[2][1]);
    step(H, c, d, a, b, in[kOrder[2][i + 2]] + K3, kShift[2][2]);
    step(H, b, c, d, a, in[kOrder[2][i + 3]] + K3, kShift[2][3]);
  }
  // The result is added to the old state, so the chunks of a long name chain: each one starts from
  // what the chunks before it left.
  buf[0] += a;
  buf[1] += b;
  buf[2] += c;
  buf[3] += d;
}

// Runs 16 TEA rounds with the four input words as the key. Just the first two state words take
// part, so the seed's last two have no effect on this hash.
void TeaTransform(std::uint32_t buf[4], const std::uint32_t in[4]) {
  std::uint32_t sum = 0, b0 = buf[0], b1 = buf[1];
  for (int n = 0; n < 16; ++n) {
    sum += 0x9E3779B9;
    b0 += ((b1 << 4) + in[0]) ^ (b1 + sum) ^ ((b1 >> 5) + in[1]);
    b1 += ((b0 << 4) + in[2]) ^ (b0 + sum) ^ ((b0 >> 5) + in[3]);
  }
  buf[0] += b0;
  buf[1] += b1;
}

}  // namespace

// Turns the volume's default in hashType into the version to hash with, so it must run before
// GetDirEntryHash. A root version of 1 with a default of 5 gives 4; a root version of 0 ends as 0
// or 3, which is refused.
void ChooseHashVersion(HashParameters& parameters, std::uint32_t rootVersion) {
  if (rootVersion > 2) filesys::Raise(CORVANE_HERE, Msg::Id::FileCorrupted);
  // A volume whose default version names an unsigned variant, or whose flags
  // mark unsigned hashing, hashes with the unsigned form of the root's.
  const bool unsignedHash = parameters.hashType > 2 || parameters.unsignedFlag;
  parameters.hashType = unsignedHash ? rootVersion + 3 : rootVersion;
  if (parameters.hashType == 0 || parameters.hashType == kLegacyUnsigned)
    filesys::Raise(CORVANE_HERE, Msg::Id::FileNotSupported);
}

std::pair<std::uint32_t, std::uint32_t> GetDirEntryHash(std::string_view name, const HashParameters& parameters) {
  std::uint32_t buf[4] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476};
  if (parameters.seed[0] | parameters.seed[1] | parameters.seed[2] | parameters.seed[3])
    for (int i = 0; i < 4; ++i) buf[i] = parameters.seed[i];
  const auto* p = reinterpret_cast<const std::uint8_t*>(name.data());
  std::size_t len = name.size();
  std::uint32_t major = 0, minor = 0;
  switch (parameters.hashType) {
    case kHalfMd4:
    case kHalfMd4Unsigned: {
      const bool isSigned = parameters.hashType == kHalfMd4;
      std::uint32_t in[8];
      // The whole remaining length is passed, not the chunk's, because it decides the padding: a
      // 40-byte name is hashed as 32 bytes and then 8 bytes padded with 0x08.
      for (; len > 0; len -= std::min<std::size_t>(len, 32), p += 32) {
        StringToHashBuffer(p, len, in, 8, isSigned);
        HalfMd4Transform(buf, in);
      }
      major = buf[1];
      minor = buf[2];
      break;
    }
    case kTea:
    case kTeaUnsigned: {
      const bool isSigned = parameters.hashType == kTea;
      std::uint32_t in[4];
      for (; len > 0; len -= std::min<std::size_t>(len, 16), p += 16) {
        StringToHashBuffer(p, len, in, 4, isSigned);
        TeaTransform(buf, in);
      }
      major = buf[0];
      minor = buf[1];
      break;
    }
    default:
      filesys::Raise(CORVANE_HERE, Msg::Id::FileNotSupported);
  }
  // The hashed index uses the low bit of a stored hash to mark a run of equal hashes that
  // continues in the next block, so it cannot be part of the value.
  major &= ~1u;
  // The largest hash is kept free as the end-of-directory mark.
  if (major == 0xFFFFFFFE) major = 0xFFFFFFFC;
  return {major, minor};
}

}  // namespace extfs
