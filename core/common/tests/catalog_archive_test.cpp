// Catalogues read through the resource library from an archive appended to a
// program file, with language changes while texts are in use.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/common/error.h"
#include "core/common/message_catalog.h"
#include "core/platform/resources/program_file.h"
#include "core/platform/resources/resource_api.h"
#include "messages/core_common.h"
#include "testing/archives.h"
#include "testing/testkit.h"

namespace {

void PutU32(std::string& s, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) s[at + i] = static_cast<char>(v >> (8 * i));
}

// The built-in catalogue with the text of one slot replaced by `text`
// (appended after the other texts, the slot pointed at it).
std::string CatalogWith(std::uint32_t slot, const std::u16string& text) {
  std::string block(reinterpret_cast<const char*>(Common::BuiltinCatalog()), Common::BuiltinCatalogSize());
  std::size_t at = block.size();
  for (char16_t c : text) block.push_back(static_cast<char>(c & 0xFF)), block.push_back(static_cast<char>(c >> 8));
  block.append(2, '\0');
  PutU32(block, 8 + 4 * slot, static_cast<std::uint32_t>(static_cast<std::int32_t>(at - (8 + 4 * slot))));
  PutU32(block, 0, static_cast<std::uint32_t>(block.size()));
  return block;
}

std::u16string Text() { return Common::LocalizeText(Msg::NullReference); }

TEST(CatalogArchive, RejectedFilesLeaveEnglishAndOldTextsStayReadable) {
  const std::u16string english = u"Attempt to use null reference.";
  const std::u16string marked = u"[de test] null reference";
  std::string good = CatalogWith(Msg::NullReference.slot, marked);
  std::string wrongSize = good;
  PutU32(wrongSize, 0, static_cast<std::uint32_t>(good.size() + 4));
  std::string wrongLayout = good;
  PutU32(wrongLayout, 4, 3979);
  // Right size word and layout, but a slot that points past the end, a text
  // without its terminator, or a slot table cut short.
  std::string pastEnd = good;
  PutU32(pastEnd, 8 + 4 * 7, static_cast<std::uint32_t>(good.size()));
  std::string unterminated = good.substr(0, good.size() - 2);
  PutU32(unterminated, 0, static_cast<std::uint32_t>(unterminated.size()));
  std::string shortTable = good.substr(0, 8 + 4 * 100);
  PutU32(shortTable, 0, static_cast<std::uint32_t>(shortTable.size()));

  testkit::TempDir dir;
  testkit::MakeFileWithArchive(dir / "program", "program image",
                               {{"ombrik_size.msg", ""},
                                {"de/ombrik_size.msg", good},
                                {"fr/ombrik_size.msg", wrongSize},
                                {"cs/ombrik_size.msg", wrongLayout},
                                {"ja/ombrik_size.msg", good.substr(0, 6)},
                                {"it/ombrik_size.msg", pastEnd},
                                {"ko/ombrik_size.msg", unterminated},
                                {"pl/ombrik_size.msg", shortTable}});
  auto path = (dir / "program").string();
  Platform::SetProgramFilePathForTesting(std::u16string(path.begin(), path.end()));
  ASSERT_TRUE(ResourceApi::SetLanguage("en"));

  EXPECT_EQ(Text(), english);  // the empty English file is rejected

  ASSERT_TRUE(ResourceApi::SetLanguage("de"));
  const char16_t* translated = Common::LocalizeText(Msg::NullReference);
  EXPECT_EQ(std::u16string(translated), marked);
  // An error raised now refers to the catalogue text instead of copying it.
  Common::Error raised(CORVANE_HERE, 0x10001, translated);
  EXPECT_EQ(raised.Head()->Text(), translated);

  for (const char* rejected : {"fr", "cs", "ja", "it", "ko", "pl", "en"}) {
    ASSERT_TRUE(ResourceApi::SetLanguage(rejected));
    EXPECT_EQ(Text(), english) << rejected;
  }
  // The German catalogue stays allocated: its text and the error still read.
  EXPECT_EQ(std::u16string(translated), marked);
  EXPECT_EQ(raised.GetText(), marked);

  ASSERT_TRUE(ResourceApi::SetLanguage("de"));
  EXPECT_EQ(Text(), marked);
  ASSERT_TRUE(ResourceApi::SetLanguage("en"));
  EXPECT_EQ(Text(), english);
  Platform::SetProgramFilePathForTesting(u"");
}

// The resource library announces the language already set when the catalogue
// subscribes, so the first lookup of a process reads the chosen language and
// later lookups need not subscribe again.
TEST(CatalogArchive, FirstLookupReadsTheLanguageChosenBeforeIt) {
  const std::u16string marked = u"[de test] first lookup";
  testkit::TempDir dir;
  testkit::MakeFileWithArchive(dir / "program", "program image",
                               {{"ombrik_size.msg", ""},
                                {"de/ombrik_size.msg", CatalogWith(Msg::NullReference.slot, marked)}});
  auto path = (dir / "program").string();
  Platform::SetProgramFilePathForTesting(std::u16string(path.begin(), path.end()));
  ASSERT_TRUE(ResourceApi::SetLanguage("de"));
  EXPECT_EQ(Text(), marked);
  EXPECT_EQ(Text(), marked);
  ASSERT_TRUE(ResourceApi::SetLanguage("en"));
  EXPECT_EQ(Text(), u"Attempt to use null reference.");
  Platform::SetProgramFilePathForTesting(u"");
}

}  // namespace
