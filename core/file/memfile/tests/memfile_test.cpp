/*
 * Pins down the edges of the memory file through its public interface: gaps, reads at or past the
 * end, truncation and the size limit. The tests use both forms of Read and Write: the one that
 * returns a count, and the exact one, which turns a short write into a stored error.
 */
#include "core/file/memfile/memfile.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace {

using Common::MemoryFile;

std::unique_ptr<MemoryFile> Make() { return std::unique_ptr<MemoryFile>(Common::CreateMemoryFile()); }

TEST(MemoryFileTest, WriteAfterEndFillsGapWithZeros) {
  auto f = Make();
  EXPECT_EQ(f->GetData(), nullptr);
  f->SeekSet(10);
  f->Write("abc", 3);
  ASSERT_EQ(f->GetSize(), 13u);
  const std::uint8_t* d = f->GetData();
  for (int i = 0; i < 10; ++i) EXPECT_EQ(d[i], 0) << i;
  EXPECT_EQ(d[10], 'a');
  EXPECT_EQ(f->GetPosition(), 13u);
}

TEST(MemoryFileTest, ReadAtEndGivesNothingWithoutError) {
  auto f = Make();
  f->Write("xy", 2);
  char buf[4];
  std::uint32_t done = 9;
  f->Read(buf, 4, done);
  EXPECT_EQ(done, 0u);
  EXPECT_FALSE(f->Failed());
  // Cut to 32 bits this position would be 0, and the read would wrongly return data.
  f->SeekSet(0x100000000LL);
  f->Read(buf, 4, done);
  EXPECT_EQ(done, 0u);
  f->SeekSet(1);
  f->Read(buf, 4, done);
  EXPECT_EQ(done, 1u);
  EXPECT_EQ(buf[0], 'y');
}

TEST(MemoryFileTest, TruncateLimits) {
  auto f = Make();
  f->Write("abcd", 4);
  f->Truncate(4);
  EXPECT_FALSE(f->Failed());
  f->Truncate(2);
  EXPECT_EQ(f->GetSize(), 2u);
  EXPECT_EQ(f->GetPosition(), 4u) << "truncation leaves the position";
  f->Truncate(6);
  EXPECT_EQ(f->GetData()[5], 0);
  // One byte over the limit is refused before anything is resized, so the size stays 6 below.
  f->Truncate(MemoryFile::kMaxSize + 1);
  EXPECT_EQ(f->LastError().GetCode(), 0x40003u);
  // After a stored error nothing changes any more.
  f->SeekSet(0);
  // Starts at 7 so that the check proves Write itself sets the count to 0.
  std::uint32_t done = 7;
  f->Write("zz", 2, done);
  EXPECT_EQ(done, 0u);
  char c;
  f->Read(&c, 1, done);
  EXPECT_EQ(done, 0u);
  f->Truncate(1);
  EXPECT_EQ(f->GetSize(), 6u);
  EXPECT_EQ(f->GetData()[0], 'a');
}

TEST(MemoryFileTest, WritesStopAtOneGibibyte) {
  auto f = Make();
  // Leaves room for two of the four bytes.
  f->SeekSet(MemoryFile::kMaxSize - 2);
  std::uint32_t done = 0;
  f->Write("wxyz", 4, done);
  EXPECT_EQ(done, 2u);
  EXPECT_FALSE(f->Failed());
  EXPECT_EQ(f->GetPosition(), MemoryFile::kMaxSize);
  f->Write("a", 1, done);
  EXPECT_EQ(done, 0u);
  f->Write("a", 1);  // the exact form reports the shortfall
  EXPECT_EQ(f->LastError().GetCode(), 0x40004u);
}

}  // namespace
