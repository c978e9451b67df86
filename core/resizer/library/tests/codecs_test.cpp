#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "core/resizer/library/crc64.h"
#include "core/resizer/library/lznt1.h"
#include "core/resizer/library/system_names.h"
#include "testing/python.h"
#include "testing/testkit.h"

namespace resizer {
namespace {

std::span<const std::uint8_t> Bytes(const char* text) {
  return {reinterpret_cast<const std::uint8_t*>(text), std::strlen(text)};
}

TEST(ResizerCrc64, CheckValues) {
  EXPECT_EQ(Crc64(Bytes("123456789")), 0xAE8B14860A799888ull);
  EXPECT_EQ(Crc64(Bytes("abc")), 0x05E5CABB3FC1FAEBull);
  EXPECT_EQ(Crc64({}), 0u);
}

TEST(ResizerCrc64, AgreesWithCrcmod) {
  // crcmod's CRC-64/NVME: reflected polynomial with its top bit, initial 0 with
  // a final XOR of all ones (its way of stating the initial inversion).
  std::mt19937 rng(5);
  std::ostringstream script;
  script << "import crcmod, sys\n"
            "f = crcmod.mkCrcFun(0x1AD93D23594C93659, initCrc=0, rev=True, xorOut=0xFFFFFFFFFFFFFFFF)\n"
            "for line in sys.stdin:\n"
            "    print('%016x' % f(bytes.fromhex(line.strip())))\n";
  std::string input;
  std::vector<std::uint64_t> ours;
  for (std::size_t size : {1u, 7u, 64u, 1000u, 4096u}) {
    std::vector<std::uint8_t> data(size);
    for (auto& b : data) b = static_cast<std::uint8_t>(rng());
    static const char* hex = "0123456789abcdef";
    for (auto b : data) {
      input += hex[b >> 4];
      input += hex[b & 15];
    }
    input += '\n';
    ours.push_back(Crc64(data));
  }
  const std::string out = testkit::RunOk({testkit::kPython, "-c", script.str()}, input);
  std::istringstream lines(out);
  for (std::uint64_t value : ours) {
    std::string line;
    ASSERT_TRUE(std::getline(lines, line));
    EXPECT_EQ(std::stoull(line, nullptr, 16), value);
  }
}

// The output, and in `wellFormed` what the decoder said of the stream.
std::vector<std::uint8_t> Decompress(const std::vector<std::uint8_t>& input, std::size_t size,
                                     bool* wellFormed = nullptr) {
  std::vector<std::uint8_t> out(size, 0xCC);
  const bool ok = Lznt1Decompress(out, input);
  if (wellFormed) *wellFormed = ok;
  return out;
}

TEST(ResizerLznt1, Cases) {
  // A literal 'a' and a back-reference of displacement 1, length 10: eleven 'a'.
  // Header: compressed, 4 data bytes (size field 3).
  const std::vector<std::uint8_t> repeat = {0x03, 0xB0, 0x02, 'a', 0x07, 0x00};
  bool wellFormed = false;
  auto out = Decompress(repeat, 4096, &wellFormed);
  EXPECT_TRUE(wellFormed);
  EXPECT_EQ(std::string(out.begin(), out.begin() + 11), std::string(11, 'a'));
  // The chunk produced 11 bytes but the output moved by 4096: the rest is zero.
  EXPECT_EQ(std::count(out.begin() + 11, out.end(), 0), 4096 - 11);

  // A back-reference before the chunk start ends the chunk without copying,
  // and the stream is malformed.
  const std::vector<std::uint8_t> before = {0x03, 0xB0, 0x02, 'a', 0x07, 0x10};
  out = Decompress(before, 64, &wellFormed);
  EXPECT_FALSE(wellFormed);
  EXPECT_EQ(out[0], 'a');
  EXPECT_EQ(std::count(out.begin() + 1, out.end(), 0), 63);

  // A stored chunk must be a whole 4096 bytes; a shorter one stops decoding
  // as malformed.
  std::vector<std::uint8_t> stored = {0xFF, 0x3F};
  stored.insert(stored.end(), 4096, 'x');
  stored.insert(stored.end(), {0x02, 0x30, 'y', 'y', 'y'});
  out = Decompress(stored, 8192, &wellFormed);
  EXPECT_FALSE(wellFormed);
  EXPECT_EQ(std::count(out.begin(), out.begin() + 4096, 'x'), 4096);
  EXPECT_EQ(std::count(out.begin() + 4096, out.end(), 0), 4096);

  // Eight literals announced by a flag byte of 0.
  const std::vector<std::uint8_t> literals = {0x08, 0xB0, 0x00, '0', '1', '2', '3', '4', '5', '6', '7'};
  out = Decompress(literals, 10, &wellFormed);
  EXPECT_TRUE(wellFormed);
  EXPECT_EQ(std::string(out.begin(), out.begin() + 8), "01234567");
  EXPECT_EQ(out[8], 0);
  EXPECT_EQ(out[9], 0);

  // Empty input: all zero, and nothing wrong with it.
  out = Decompress({}, 100, &wellFormed);
  EXPECT_TRUE(wellFormed);
  EXPECT_EQ(std::count(out.begin(), out.end(), 0), 100);
}

// Streams that end early or lie about their chunks are malformed; one that
// ends with a zero header is not.
TEST(ResizerLznt1, MalformedStreamsAreTold) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> input;
    bool wellFormed;
  } cases[] = {
      {"end marker after a chunk", {0x03, 0xB0, 0x02, 'a', 0x07, 0x00, 0x00, 0x00, 0x00}, true},
      {"chunk longer than the input", {0x09, 0xB0, 0x02, 'a', 0x07, 0x00}, false},
      {"back-reference cut short", {0x02, 0xB0, 0x02, 'a', 0x07}, false},
      {"half a back-reference", {0x01, 0xB0, 0x01, 0x07}, false},
      {"last flag group cut after an item", {0x04, 0xB0, 0x02, 'a', 0x07, 0x00, 'b'}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bool wellFormed = !c.wellFormed;
    (void)Decompress(c.input, 4096, &wellFormed);
    EXPECT_EQ(wellFormed, c.wellFormed);
  }
}

TEST(ResizerLznt1, RandomStreamsStayInsideTheirBuffers) {
  std::mt19937 rng(3);
  for (int trial = 0; trial < 2000; ++trial) {
    std::vector<std::uint8_t> input(rng() % 600);
    for (auto& b : input) b = static_cast<std::uint8_t>(rng());
    if (input.size() >= 2 && rng() % 2) input[1] |= 0x80;  // mostly compressed chunks
    std::vector<std::uint8_t> out(rng() % 9000);
    Lznt1Decompress(out, input);  // ASan watches the bounds
  }
}

TEST(ResizerSpecialNames, RootAndEveryDirectory) {
  struct Case {
    const char16_t* name;
    bool root;
    bool special;
  };
  const Case cases[] = {
      {u"pagefile.sys", true, true},    {u"pagefile.sys", false, false}, {u"win386.swp", false, true},
      {u"WIN386.SWP", true, true},      {u"PAGEFILE.SYSX", true, false}, {u"PAGEFILE.SY\u00e9", true, false},
      {u"386spart.par", true, true},    {u"HYBERN8", true, true},        {u"DOS DATA.SF", true, true},
      {u"ABCDEFGHIJKLM", true, false},  {u"", true, false},              {u"vmmhiber.w9x", false, true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(IsSpecialSystemFileName(c.name, c.root), c.special) << std::string(c.name, c.name + 3);
  EXPECT_TRUE(FindSpecialSystemFileName("HIBERFIL.SYS", true));
  EXPECT_FALSE(FindSpecialSystemFileName("HIBERFIL.SYS", false));
}

}  // namespace
}  // namespace resizer
