#include "core/resizer/library/bitmap.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <random>
#include <string>

#include "core/resizer/library/errors.h"

namespace resizer {
namespace {

std::u16string InternalText(const std::function<void()>& f) {
  try {
    f();
  } catch (const Common::Error& e) {
    EXPECT_EQ(e.GetCode(), Msg::Id::ResizerInternalError);
    return e.GetText();
  }
  ADD_FAILURE() << "no error";
  return {};
}

TEST(ResizerBitmap, RangesAndBounds) {
  Bitmap b;
  b.Create(100);
  EXPECT_EQ(b.WordBytes(), 16u);
  b.SetRange(5, 5, true);
  EXPECT_EQ(b.CountUsed(0, 100), 0u);
  b.SetRange(3, 70, true);
  EXPECT_EQ(b.CountUsed(0, 100), 67u);
  EXPECT_TRUE(b.IsSet(3));
  EXPECT_FALSE(b.IsSet(70));
  EXPECT_FALSE(b.IsSet(1000));  // past the count: clear, no error
  // A range past the count is refused before any bit changes.
  EXPECT_EQ(InternalText([&] { b.SetRange(0, 101, false); }), u"Internal error: invalid bitmap index");
  EXPECT_EQ(b.CountUsed(0, 100), 67u);
  // The first clear bit from 3 is 70; positions past the count count as free.
  EXPECT_EQ(b.FindNthFree(3, 0, 100), 70u);
  b.SetRange(70, 100, true);
  EXPECT_EQ(b.FindNthFree(3, 0, 100), kNone32);
  EXPECT_EQ(b.FindNthFree(3, 0, 105), 100u);
  EXPECT_EQ(b.FindNthUsed(0, 0, 100), 3u);
}

// The range count takes partial bytes and words by masks: every start and
// end around the byte and word boundaries against one bit at a time, on
// random bits.
TEST(ResizerBitmap, RangeCountsAgreeWithABitByBitCount) {
  std::mt19937 rng(5);
  std::vector<std::uint8_t> bits(40);
  for (auto& byte : bits) byte = static_cast<std::uint8_t>(rng());
  auto slow = [&](std::uint32_t first, std::uint32_t last) {
    std::uint32_t count = 0;
    for (std::uint32_t i = first; i < last; ++i) count += (bits[i >> 3] >> (i & 7)) & 1;
    return count;
  };
  const std::uint32_t total = static_cast<std::uint32_t>(bits.size() * 8);
  for (std::uint32_t first = 0; first <= total; ++first)
    for (std::uint32_t last = 0; last <= total; ++last)
      ASSERT_EQ(CountSetBitsInRange(bits.data(), first, last), first < last ? slow(first, last) : 0u)
          << first << " " << last;
}

TEST(ResizerBitmap, ShrinkClearsTheTailOfTheLastWord) {
  Bitmap b;
  b.Create(40);
  b.SetRange(0, 40, true);
  b.Shrink(33);
  EXPECT_EQ(b.BitCount(), 33u);
  EXPECT_EQ(b.Bits()[4], 0x01);  // bits 32 kept, 33..39 cleared
  EXPECT_EQ(InternalText([&] { b.Shrink(34); }), u"Internal error: Bitmap::Shrink only shrinks");
}

TEST(ResizerNumberArray, WidthsValuesAndStraddling) {
  NumberArray a;
  a.Create(100, 5);
  EXPECT_EQ(a.BitsPerValue(), 3);
  EXPECT_EQ(InternalText([&] { a.Set(1, 6); }), u"Internal error: invalid array value to set");
  // Width 3: element 10 occupies bits 30..32 and straddles two words.
  a.Set(10, 5);
  a.Set(11, 3);
  a.Set(9, 4);
  EXPECT_EQ(a.Get(10), 5u);
  EXPECT_EQ(a.Get(11), 3u);
  EXPECT_EQ(a.Get(9), 4u);
  EXPECT_EQ(InternalText([&] { a.Get(100); }), u"Internal error: invalid array index to get");
  EXPECT_EQ(InternalText([&] { a.Set(100, 1); }), u"Internal error: invalid array index to set");
  EXPECT_EQ(InternalText([&] { a.Shrink(101); }), u"Internal error: NumberArray::Shrink only shrinks");
  NumberArray empty;
  EXPECT_EQ(InternalText([&] { empty.Get(0); }), u"Internal error: attempt to get element from empty array");
  EXPECT_EQ(InternalText([&] { empty.Set(0, 0); }), u"Internal error: attempt to set element in empty array");
  // Random values of a 17-bit width read back exactly.
  std::mt19937 rng(7);
  NumberArray wide;
  wide.Create(1000, 100000);
  std::vector<std::uint32_t> values(1000);
  for (auto& v : values) v = rng() % 100001;
  for (std::uint32_t i = 0; i < 1000; ++i) wide.Set(i, values[i]);
  for (std::uint32_t i = 0; i < 1000; ++i) ASSERT_EQ(wide.Get(i), values[i]) << i;
}

TEST(ResizerCompactMap, ChunkingAndBounds) {
  CompactMap m(1000, 1023, 1023);
  EXPECT_EQ(m.EntriesPerChunk(), 25u);
  EXPECT_EQ(m.ChunkCount(), 40u);
  for (std::uint32_t i = 0; i < 1000; ++i) m.Append(i, 1023 - i);
  for (std::uint32_t i = 0; i < 1000; ++i) {
    ASSERT_EQ(m.GetKey(i), i);
    ASSERT_EQ(m.GetValue(i), 1023 - i);
  }
  EXPECT_EQ(InternalText([&] { m.Append(1, 1); }), u"Internal error: size limit exceeded");
  EXPECT_EQ(InternalText([&] { m.GetValue(1000); }), u"Internal error: index out of bounds");
  EXPECT_EQ(InternalText([&] { m.Set(0, 1024, 0); }), u"Internal error: value out of range");
  // Entries wider than 32 bits keep key and value apart.
  CompactMap wide(10, 0xFFFFFFFF, 0xFFFFF);
  wide.Append(0xDEADBEEF, 0xABCDE);
  wide.Append(1, 2);
  EXPECT_EQ(wide.GetKey(0), 0xDEADBEEFu);
  EXPECT_EQ(wide.GetValue(0), 0xABCDEu);
  EXPECT_EQ(wide.GetValue(1), 2u);
  // A failed append leaves the size alone.
  CompactMap small(4, 3, 3);
  EXPECT_THROW(small.Append(4, 0), Common::Error);
  EXPECT_EQ(small.Size(), 0u);
}

TEST(ResizerBuffers, SquareRootAlignmentAndGrowth) {
  EXPECT_EQ(IntegerSquareRoot(0), 0u);
  EXPECT_EQ(IntegerSquareRoot(15), 3u);
  EXPECT_EQ(IntegerSquareRoot(16), 4u);
  EXPECT_EQ(IntegerSquareRoot(0xFFFFFFFF), 65535u);
  AlignedBuffer a(1000, 4096);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(a.Data()) % 4096, 0u);
  GrowableBuffer g;
  g.Reserve(0, 10);
  std::memcpy(g.Data(), "0123456789", 10);
  g.Reserve(10, 12);
  EXPECT_EQ(g.Capacity(), 20u);  // at least twice what is used
  EXPECT_EQ(std::string(reinterpret_cast<char*>(g.Data()), 10), "0123456789");
}

// Sector buffers keep their alignment on both sides of the huge-page size,
// and every byte asked for is there (the last byte of each is written and
// read back; the sanitizers catch a short allocation).
TEST(ResizerBuffers, AlignmentAboveAndBelowTheHugePageSize) {
  struct Case {
    std::size_t bytes;
    std::size_t alignment;
  };
  const Case cases[] = {{0, 512},          {1, 0},        {4095, 4096},           {kHugePageBytes - 1, 4096},
                        {kHugePageBytes, 512}, {(16u << 20) + 4, 4096}, {kHugePageBytes + 1, 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    AlignedBuffer buffer(c.bytes, c.alignment);
    EXPECT_EQ(buffer.Size(), c.bytes);
    const std::size_t wanted = c.bytes >= kHugePageBytes ? kHugePageBytes : std::max<std::size_t>(c.alignment, 1);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(buffer.Data()) % wanted, 0u);
    if (c.bytes == 0) continue;
    buffer.Data()[0] = 0x5A;
    buffer.Data()[c.bytes - 1] = 0xA5;
    EXPECT_EQ(buffer.Span().back(), 0xA5);
    EXPECT_EQ(buffer.Span().front(), c.bytes == 1 ? 0xA5 : 0x5A);
  }
  // A buffer allocated again takes the new size and alignment.
  AlignedBuffer again(100, 512);
  again.Allocate(3u << 20, 4096);
  EXPECT_EQ(again.Size(), 3u << 20);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(again.Data()) % kHugePageBytes, 0u);
}

}  // namespace
}  // namespace resizer
