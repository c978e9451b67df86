#include "core/resizer/library/bitmap_index.h"

#include <gtest/gtest.h>

#include <random>

namespace resizer {
namespace {

// Plain scans that the index must agree with.
std::uint32_t SlowCountUsed(const Bitmap& b, std::uint32_t first, std::uint32_t last) {
  std::uint32_t c = 0;
  for (std::uint32_t i = first; i < std::min(last, b.BitCount()); ++i) c += b.IsSet(i);
  return c;
}
std::uint32_t SlowFindNthUsed(const Bitmap& b, std::uint32_t start, std::uint32_t n, std::uint32_t end) {
  for (std::uint32_t i = start; i < std::min(end, b.BitCount()); ++i)
    if (b.IsSet(i) && n-- == 0) return i;
  return kNone32;
}
std::uint32_t SlowFindNthFree(const Bitmap& b, std::uint32_t start, std::uint32_t n) {
  for (std::uint32_t i = start;; ++i)
    if (!b.IsSet(i) && n-- == 0) return i;
}

TEST(ResizerBitmapIndex, EdgeCases) {
  Bitmap empty;
  empty.Create(0);
  BitmapIndex e(empty);
  EXPECT_EQ(e.PrefixCount(), 2u);
  EXPECT_EQ(e.CountUsed(0, 100), 0u);
  EXPECT_EQ(e.FindNthUsed(0, 0, 100), kNone32);
  EXPECT_EQ(e.FindNthFree(7, 3), 10u);

  Bitmap b;
  b.Create(200);
  b.SetRange(3, 10, true);
  b.SetRange(128, 200, true);
  BitmapIndex x(b);
  EXPECT_EQ(x.Prefix(1), 7u);
  EXPECT_EQ(x.Prefix(2), 7u + 128u);  // the wholly used partial chunk counts as full
  EXPECT_EQ(x.CountUsed(128, 200), 72u);
  EXPECT_EQ(x.CountUsed(128, 5000), 72u);
  EXPECT_EQ(x.CountUsed(50, 50), 0u);
  EXPECT_EQ(x.FindNthUsed(128, 71, 1000), 199u);
  EXPECT_EQ(x.FindNthUsed(128, 72, 1000), kNone32);
  EXPECT_EQ(x.FindNthFree(128, 0), 200u);

  Bitmap full;
  full.Create(256);
  full.SetRange(0, 256, true);
  BitmapIndex f(full);
  EXPECT_EQ(f.Prefix(2), f.Prefix(3));  // a multiple of 128: the last entry repeats
  EXPECT_EQ(f.FindNthUsed(0, 255, 256), 255u);
  EXPECT_EQ(f.FindNthUsed(0, 256, 256), kNone32);
  EXPECT_EQ(f.FindNthFree(0, 4), 260u);
}

TEST(ResizerBitmapIndex, AgreesWithAPlainScan) {
  std::mt19937 rng(11);
  for (std::uint32_t bits : {1u, 127u, 128u, 129u, 1000u, 4096u}) {
    Bitmap b;
    b.Create(bits);
    // Runs of used and free blocks of random lengths, as file systems have.
    for (std::uint32_t i = 0; i < bits;) {
      const std::uint32_t run = 1 + rng() % 300;
      if (rng() % 2) b.SetRange(i, std::min(bits, i + run), true);
      i += run;
    }
    BitmapIndex index(b);
    for (int trial = 0; trial < 300; ++trial) {
      const std::uint32_t a = rng() % (bits + 50), c = rng() % (bits + 50), n = rng() % 200;
      ASSERT_EQ(index.CountUsed(a, c), SlowCountUsed(b, a, c)) << bits << " " << a << " " << c;
      ASSERT_EQ(index.IsUsed(a), SlowCountUsed(b, a, a + 1) != 0) << bits << " " << a;
      ASSERT_EQ(index.FindNthUsed(a, n, c), SlowFindNthUsed(b, a, n, c)) << bits << " " << a << " " << n;
      ASSERT_EQ(index.FindNthFree(a, n), SlowFindNthFree(b, a, n)) << bits << " " << a << " " << n;
    }
  }
}

// Each bit stands for `factor` positions: the scaled index must answer as
// the index of the bitmap with every bit repeated `factor` times, also for
// ranges that start or end inside a bit and for the unlimited end.
TEST(ResizerScaledBitmapIndex, AgreesWithTheExpandedBitmap) {
  std::mt19937 rng(21);
  for (const std::uint32_t factor : {1u, 2u, 8u}) {
    for (const std::uint32_t bits : {1u, 130u, 700u}) {
      Bitmap b;
      b.Create(bits);
      for (std::uint32_t i = 0; i < bits;) {
        const std::uint32_t run = 1 + rng() % 40;
        if (rng() % 2) b.SetRange(i, std::min(bits, i + run), true);
        i += run;
      }
      Bitmap wide;
      wide.Create(bits * factor);
      for (std::uint32_t i = 0; i < bits; ++i) wide.SetRange(i * factor, (i + 1) * factor, b.IsSet(i));
      BitmapIndex index(b);
      const ScaledBitmapIndex scaled(index, factor);
      const std::uint32_t span = bits * factor + 50;
      for (int trial = 0; trial < 400; ++trial) {
        const std::uint32_t a = rng() % span, c = rng() % span, n = rng() % 300;
        const std::uint32_t end = trial % 5 == 0 ? kNone32 : c;
        ASSERT_EQ(scaled.CountUsed(a, c), SlowCountUsed(wide, a, c)) << factor << " " << a << " " << c;
        ASSERT_EQ(scaled.FindNthUsed(a, n, end), SlowFindNthUsed(wide, a, n, end)) << factor << " " << a << " " << n;
        ASSERT_EQ(scaled.FindNthFree(a, n), SlowFindNthFree(wide, a, n)) << factor << " " << a << " " << n;
      }
    }
  }
}

TEST(ResizerBitmapPair, WindowRules) {
  Bitmap one, two;
  one.Create(300);
  two.Create(150);
  one.SetRange(100, 150, true);
  two.SetRange(140, 150, true);
  one.SetRange(150, 200, true);
  BitmapPair pair{&one, &two, 100, 200};
  EXPECT_EQ(pair.FindNthFree(90, 5), 95u);
  EXPECT_EQ(pair.FindNthFree(90, 10), 200u);  // the first free position at or after 100
  EXPECT_EQ(pair.FindNthFree(150, 3), 203u);  // every position of the window used
  EXPECT_EQ(pair.CountUsed(0, 1000), 100u);
  EXPECT_EQ(pair.FindNthUsed(0, 0, 1000), 100u);
  EXPECT_TRUE(pair.Test(250) == false);
}

}  // namespace
}  // namespace resizer
