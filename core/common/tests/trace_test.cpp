/*
 * Checks which trace calls reach the registered callbacks and in what form their text arrives. The
 * callbacks append to two global vectors, which the fixture clears before each test.
 */
#include "core/common/trace.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

std::vector<std::u16string> g_texts;
std::vector<int> g_errorLevels;

void Text(void*, int, std::uint32_t, std::uint32_t, const char16_t* text) { g_texts.emplace_back(text); }
void Err(void*, int level, const Common::Error&) { g_errorLevels.push_back(level); }

class TraceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_texts.clear();
    g_errorLevels.clear();
    Common::Trace::SetCallbacks(&Text, nullptr, &Err);
  }
  void TearDown() override {
    // Detaches the callbacks and restores level 2, since both settings would otherwise outlast the
    // test.
    Common::Trace::SetCallbacks(nullptr, nullptr, nullptr);
    Common::Trace::SetLevel(2);
  }
};

TEST_F(TraceTest, ThresholdFiltersCallbacks) {
  Common::Trace::Log(1, 0, 0, u"below");
  // A message passes when its level equals the threshold; the test relies on a starting level of
  // 2.
  Common::Trace::Log(2, 0, 0, u"at");
  EXPECT_EQ(g_texts, std::vector<std::u16string>{u"at"});
  Common::Trace::SetLevel(6);
  Common::Trace::LogError(5, Common::Error(CORVANE_HERE, 1, u"e"));
  Common::Trace::LogError(6, Common::Error(CORVANE_HERE, 1, u"e"));
  EXPECT_EQ(g_errorLevels, std::vector<int>{6});
}

TEST_F(TraceTest, NarrowTextWidenedByteForByte) {
  // Byte 0xE9 arrives as U+00E9, not decoded as UTF-8.
  Common::Trace::LogA(3, 0, 0, "\xE9\x80");
  ASSERT_EQ(g_texts.size(), 1u);
  EXPECT_EQ(g_texts[0], std::u16string(u"\u00e9\u0080"));
}

}  // namespace
