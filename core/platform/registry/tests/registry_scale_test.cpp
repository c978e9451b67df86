// Registry files of real size: tens of thousands of values and keys load,
// answer under any letter case and enumerate in file order. How fast they load
// is measured by bench/registry_load.cpp, and the fuzz target's per-input
// time limit turns a slow load of its large seeds into a finding.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "core/platform/registry/registry_api.h"
#include "testing/testkit.h"

namespace {

using namespace PlatformReg;

constexpr int kValues = 20000;
constexpr int kKeys = 40000;

std::u16string Wide(const std::string& s) { return std::u16string(s.begin(), s.end()); }

class RegistryScaleTest : public ::testing::Test {
 protected:
  void SetUp() override { ::setenv("CORVANE_REGISTRY", (dir_ / "registry.reg").c_str(), 1); }
  void TearDown() override { ::unsetenv("CORVANE_REGISTRY"); }
  void Write(const std::string& text) { testkit::WriteFile(dir_ / "registry.reg", text); }
  testkit::TempDir dir_;
};

// 20,000 values, then every even one deleted again by the same file: the
// rest is found under any letter case and enumerates in file order.
TEST_F(RegistryScaleTest, TwentyThousandValuesAndTheirDeletion) {
  std::string text = "Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\Software\\Many]\n";
  for (int i = 0; i < kValues; ++i) text += "\"Value" + std::to_string(i) + "\"=dword:" + std::to_string(i % 10) + "\n";
  for (int i = 0; i < kValues; i += 2) text += "\"VALUE" + std::to_string(i) + "\"=-\n";
  Write(text);

  HKEY key = nullptr;
  ASSERT_EQ(OpenKeyEx(LocalMachine(), u"software\\MANY", 0, kKeyRead, &key), kSuccess);
  std::uint32_t subkeys = 0, values = 0;
  ASSERT_EQ(QueryInfoKey(key, &subkeys, &values), kSuccess);
  EXPECT_EQ(values, static_cast<std::uint32_t>(kValues / 2));
  for (int i = 0; i < kValues; ++i) {
    std::uint32_t data = 99, size = 4;
    const long rc = QueryValueEx(key, Wide("vALUE" + std::to_string(i)), nullptr, reinterpret_cast<std::uint8_t*>(&data), &size);
    if (i % 2 == 0) {
      ASSERT_EQ(rc, kFileNotFound) << i;
    } else {
      ASSERT_EQ(rc, kSuccess) << i;
      ASSERT_EQ(data, static_cast<std::uint32_t>(i % 10)) << i;
    }
  }
  for (std::uint32_t index = 0; index < values; ++index) {
    char16_t name[32];
    std::uint32_t chars = 32;
    ASSERT_EQ(EnumValue(key, index, name, &chars, nullptr, nullptr), kSuccess);
    ASSERT_EQ(std::u16string(name, chars), Wide("Value" + std::to_string(2 * index + 1))) << index;
  }
  CloseKey(key);
}

// 40,000 subkeys of one key, written as the registry editor exports them
// (UTF-16LE, CRLF, one section per key).
TEST_F(RegistryScaleTest, FortyThousandKeysOfAnExport) {
  std::u16string text = u"Windows Registry Editor Version 5.00\r\n\r\n";
  for (int i = 0; i < kKeys; ++i)
    text += u"[HKEY_CURRENT_USER\\Keys\\K" + Wide(std::to_string(i)) + u"]\r\n\"N\"=\"" + Wide(std::to_string(i)) + u"\"\r\n\r\n";
  std::string bytes = "\xFF\xFE";
  for (char16_t c : text) bytes.push_back(static_cast<char>(c & 0xFF)), bytes.push_back(static_cast<char>(c >> 8));
  Write(bytes);

  HKEY keys = nullptr;
  ASSERT_EQ(OpenKeyEx(CurrentUser(), u"Keys", 0, kKeyRead, &keys), kSuccess);
  std::uint32_t subkeys = 0;
  ASSERT_EQ(QueryInfoKey(keys, &subkeys, nullptr), kSuccess);
  EXPECT_EQ(subkeys, static_cast<std::uint32_t>(kKeys));
  for (int i = 0; i < kKeys; i += 997) {
    HKEY one = nullptr;
    ASSERT_EQ(OpenKeyEx(keys, Wide("k" + std::to_string(i)), 0, kKeyRead, &one), kSuccess) << i;
    char16_t value[16] = {};
    std::uint32_t size = sizeof value;
    ASSERT_EQ(QueryValueEx(one, u"n", nullptr, reinterpret_cast<std::uint8_t*>(value), &size), kSuccess);
    EXPECT_EQ(std::u16string(value), Wide(std::to_string(i)));
    CloseKey(one);
  }
  char16_t name[32];
  std::uint32_t chars = 32;
  ASSERT_EQ(EnumKeyEx(keys, kKeys - 1, name, &chars), kSuccess);
  EXPECT_EQ(std::u16string(name, chars), Wide("K" + std::to_string(kKeys - 1)));
  CloseKey(keys);
}

}  // namespace
