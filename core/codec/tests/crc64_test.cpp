// CRC-64/NVME against its check values and against crcmod.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "core/codec/crc64.h"
#include "testing/python.h"
#include "testing/testkit.h"

namespace Codec {
namespace {

std::span<const std::uint8_t> Bytes(const char* text) {
  return {reinterpret_cast<const std::uint8_t*>(text), std::strlen(text)};
}

TEST(Crc64, CheckValues) {
  EXPECT_EQ(Crc64(Bytes("123456789")), 0xAE8B14860A799888ull);
  EXPECT_EQ(Crc64(Bytes("abc")), 0x05E5CABB3FC1FAEBull);
  EXPECT_EQ(Crc64({}), 0u);
}

TEST(Crc64, AgreesWithCrcmod) {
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

}  // namespace
}  // namespace Codec
