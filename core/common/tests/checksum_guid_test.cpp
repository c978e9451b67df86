// Hashes, checksums and GUIDs checked against md5sum and Python's zlib and uuid.
#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "core/common/checksum.h"
#include "core/common/guid.h"
#include "testing/python.h"
#include "testing/testkit.h"

namespace {

// Gives two lower-case digits per byte, the form md5sum and Python's bytes.hex() print, so results
// compare as plain strings. The buffer holds two digits and the terminator.
std::string Hex(const std::uint8_t* p, std::size_t n) {
  std::string s;
  char b[3];
  for (std::size_t i = 0; i < n; ++i) {
    std::snprintf(b, sizeof b, "%02x", p[i]);
    s += b;
  }
  return s;
}

// The standard fixes the output sequence of mt19937, so a given seed yields the same bytes on each
// run and a failure can be repeated. Each byte is the low eight bits of one 32-bit output.
std::vector<std::uint8_t> RandomBytes(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::vector<std::uint8_t> v(n);
  for (auto& b : v) b = static_cast<std::uint8_t>(gen());
  return v;
}

std::string Trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

TEST(Crc32cTest, KnownVectors) {
  // This is the published CRC-32C check value. It comes out with a start value of 0, so the
  // inversions before and after are done inside the call, and a finished result can be passed back
  // in as the next start value.
  EXPECT_EQ(Common::Crc32cUpdate("123456789", 9, 0), 0xE3069283u);
  // Continuing over a second piece gives the same value as one pass.
  EXPECT_EQ(Common::Crc32cUpdate("6789", 4, Common::Crc32cUpdate("12345", 5, 0)), 0xE3069283u);
  // The iSCSI test vectors (32 bytes of zeros, of 0xFF, ascending, descending).
  std::uint8_t zeros[32] = {}, ones[32], up[32], down[32];
  for (int i = 0; i < 32; ++i) {
    ones[i] = 0xFF;
    up[i] = static_cast<std::uint8_t>(i);
    down[i] = static_cast<std::uint8_t>(31 - i);
  }
  EXPECT_EQ(Common::Crc32cUpdate(zeros, 32, 0), 0x8A9136AAu);
  EXPECT_EQ(Common::Crc32cUpdate(ones, 32, 0), 0x62A8AB43u);
  EXPECT_EQ(Common::Crc32cUpdate(up, 32, 0), 0x46DD794Eu);
  EXPECT_EQ(Common::Crc32cUpdate(down, 32, 0), 0x113FDB5Cu);
  // With no bytes to read the start value comes back unchanged, and the null pointer is not an
  // error.
  EXPECT_EQ(Common::Crc32cUpdate(nullptr, 0, 0x1234u), 0x1234u);
}

TEST(Crc32cTest, TableAndInstructionAgreeOnEveryLengthAndSplit) {
  auto data = RandomBytes(1000, 7);
  // The lengths sit on both sides of 8 and 64, where code that works in larger units has to switch
  // to handling leftover bytes.
  for (std::size_t n : {0u, 1u, 7u, 8u, 9u, 63u, 64u, 65u, 999u, 1000u}) {
    const std::uint32_t whole = Common::Crc32cUpdate(data.data(), n, 0);
    EXPECT_EQ(whole, Common::detail::Crc32cUpdateSoftware(data.data(), n, 0)) << n;
    // A third puts the second piece at an uneven address offset: 1000 splits into 333 and 667. For
    // lengths 0 and 1 the first piece is empty.
    const std::size_t half = n / 3;
    EXPECT_EQ(whole, Common::Crc32cUpdate(data.data() + half, n - half, Common::Crc32cUpdate(data.data(), half, 0)))
        << n;
  }
}

// The outside tools read every input file in one run each: md5sum takes them
// all at once, Python prints one Adler-32 per file.
TEST(Md5AndAdlerTest, AgreeWithOutsideToolsOnRandomInputs) {
  testkit::TempDir dir;
  // MD5 padding needs 9 bytes, so 55 still fits one 64-byte block and 56 spills into a second.
  // 5552 is the longest run Adler-32 can sum in 32 bits before it must reduce, and 5553 goes one
  // past it.
  const std::vector<std::size_t> sizes = {0u, 1u, 55u, 56u, 64u, 65u, 5552u, 5553u, 100000u};
  std::vector<std::string> md5Args = {"md5sum"};
  std::vector<std::string> adlerArgs = {
      testkit::kPython, "-c",
      "import sys, zlib\nfor name in sys.argv[1:]: print(zlib.adler32(open(name, 'rb').read()))"};
  std::vector<std::string> ourMd5, ourAdler;
  for (std::size_t size : sizes) {
    auto data = RandomBytes(size, static_cast<unsigned>(size) + 1);
    const auto file = dir / ("in" + std::to_string(size));
    testkit::WriteFile(file, data.data(), data.size());
    md5Args.push_back(file.string());
    adlerArgs.push_back(file.string());

    // MD5 in uneven pieces.
    Common::Md5 md5;
    // Piece sizes grow 1, 4, 13, 40, 121 and so on, so they do not line up with the 64-byte
    // blocks. Size 65 is fed as 1, 4, 13, 40 and a last 7. Size 0 makes no Update call, which
    // tests Final on a fresh object.
    std::size_t at = 0, step = 1;
    while (at < size) {
      std::size_t n = std::min(step, size - at);
      md5.Update(data.data() + at, n);
      at += n;
      step = step * 3 + 1;
    }
    std::uint8_t digest[16];
    md5.Final(digest);
    ourMd5.push_back(Hex(digest, 16));

    // Adler-32 continued over two pieces.
    const std::size_t cut = size / 2;
    // Adler-32 starts from 1, not 0; the second call takes the first result as its start value.
    std::uint32_t adler = Common::Adler32(data.data(), cut, 1);
    adler = Common::Adler32(data.data() + cut, size - cut, adler);
    ourAdler.push_back(std::to_string(adler));
  }
  std::istringstream md5sum(testkit::RunOk(md5Args));
  std::istringstream py(testkit::RunOk(adlerArgs));
  // Both tools answer in argument order, so line i belongs to sizes[i]. An md5sum line starts with
  // the 32 digest digits and goes on with the file name, which is cut off.
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    std::string md5Line, adlerLine;
    ASSERT_TRUE(std::getline(md5sum, md5Line)) << sizes[i];
    ASSERT_TRUE(std::getline(py, adlerLine)) << sizes[i];
    EXPECT_EQ(ourMd5[i], md5Line.substr(0, 32)) << sizes[i];
    EXPECT_EQ(ourAdler[i], Trim(adlerLine)) << sizes[i];
  }
  std::uint8_t digest[16];
  Common::ComputeStringMd5("abc", digest);
  EXPECT_EQ(Hex(digest, 16), "900150983cd24fb0d6963f7d28e17f72");
}

// Python's uuid reads all our GUIDs in one run and makes one of its own.
TEST(GuidTest, TextAndByteOrderAgreeWithPythonUuid) {
  std::vector<std::string> args = {
      testkit::kPython, "-c",
      "import sys, uuid\n"
      "for t in sys.argv[1:]:\n"
      "    u = uuid.UUID(t)\n"
      "    print(u.bytes_le.hex(), u.version, u.variant == uuid.RFC_4122, str(u).upper())\n"
      "u = uuid.uuid4()\n"
      "print(str(u).upper(), u.bytes_le.hex())"};
  std::vector<Common::Guid> ours(5);
  for (auto& g : ours) {
    ASSERT_TRUE(Common::GenerateGuid(g));
    args.push_back(Common::GuidToString(g));
  }
  std::istringstream py(testkit::RunOk(args));
  std::string line;
  for (const auto& g : ours) {
    ASSERT_TRUE(std::getline(py, line));
    const std::string text = Common::GuidToString(g);
    const auto bytes = g.ToBytes();
    // ToBytes must match bytes_le, where the first three fields are little-endian and the last
    // eight bytes keep their text order. The 4 and True require the version and variant bits of a
    // random GUID, and the text must be upper case.
    EXPECT_EQ(Trim(line), Hex(bytes.data(), 16) + " 4 True " + text);
    EXPECT_EQ(Common::Guid::FromBytes(bytes.data()), g);
  }
  // A GUID made by Python reads back to the same bytes.
  ASSERT_TRUE(std::getline(py, line));
  line = Trim(line);
  // Text, one space and 32 hex digits; the fixed cuts at 36 and 37 below rely on this shape.
  ASSERT_EQ(line.size(), 36u + 1u + 32u) << line;
  Common::Guid g;
  ASSERT_TRUE(Common::StringToGuid(g, line.substr(0, 36).c_str()));
  auto bytes = g.ToBytes();
  EXPECT_EQ(Hex(bytes.data(), 16), line.substr(37));
}

TEST(GuidTest, TextFormsAndOrdering) {
  Common::Guid g;
  g.Data1 = 0x0A;
  EXPECT_EQ(Common::GuidToString(g), "0000000A-0000-0000-0000-000000000000");
  // The text alone takes 36 characters, so this buffer is one short for the terminator and the
  // call must refuse it.
  char small[36];
  EXPECT_EQ(Common::GuidToBuffer(small, sizeof small, g), nullptr);
  EXPECT_EQ(Common::GuidToBuffer(nullptr, 64, g), nullptr);

  Common::Guid out;
  EXPECT_TRUE(Common::StringToGuid(out, "c12a7328-f81f-11d2-ba4b-00a0c93ec93b"));
  EXPECT_EQ(Common::GuidToString(out), "C12A7328-F81F-11D2-BA4B-00A0C93EC93B");
  // In order: braces, one digit too few, empty text, the first hyphen missing, the last hyphen
  // missing.
  for (const char* bad : {"{C12A7328-F81F-11D2-BA4B-00A0C93EC93B}", "C12A7328-F81F-11D2-BA4B-00A0C93EC93", "",
                          "C12A7328F81F-11D2-BA4B-00A0C93EC93B", "C12A7328-F81F-11D2-BA4B00A0C93EC93B"})
    EXPECT_FALSE(Common::StringToGuid(out, bad)) << bad;
  EXPECT_FALSE(Common::StringToGuid(out, nullptr));

  // Data4 compares as a big-endian number: byte 0 decides first.
  Common::Guid a, b;
  // The trailing 0xFF would make a the larger value if the bytes were read as a little-endian
  // number.
  a.Data4 = {1, 0, 0, 0, 0, 0, 0, 0xFF};
  b.Data4 = {2, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_TRUE(GuidLess(a, b));
  EXPECT_FALSE(GuidLess(b, a));
  a.Data1 = 0x80000000u;  // unsigned comparison of Data1
  // Data1 outranks Data4: a still has the smaller Data4, yet b now sorts first. As a signed number
  // 0x80000000 would be negative and a would stay first.
  EXPECT_TRUE(GuidLess(b, a));
  EXPECT_FALSE(GuidLess(a, a));
}

TEST(GuidTest, RandomSourceGivesDistinctValues) {
  Common::Guid a, b;
  Common::GenerateGuid(a);
  Common::GenerateGuid(b);
  EXPECT_NE(a, b);
  std::uint8_t buffer[64] = {};
  EXPECT_TRUE(Common::GenerateRandomBytes(buffer, sizeof buffer, true));
  EXPECT_NE(std::string(reinterpret_cast<char*>(buffer), 64), std::string(64, '\0'));
}

}  // namespace
