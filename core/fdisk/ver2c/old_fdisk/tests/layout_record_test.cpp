// Volume layout records: the named variables of a volume creation survive a
// trip through a record (trailer flags included); records whose counts reach
// past their length word or their buffer are refused before anything is
// read.
#include <gtest/gtest.h>

#include "core/codec/le.h"
#include "core/fdisk/ver2c/old_fdisk/layout_record.h"
#include "core/include/fdisk/ver2c/named_var_keys.h"
#include "messages/core_fdisk_ver2c_old_fdisk.h"

namespace {

namespace Keys = Fdisk::Keys;
using Fdisk::LdmVolumeKind;

Fdisk::NamedVars::Bag CreationParameters(LdmVolumeKind kind, std::vector<Fdisk::LdmOpRequest> requests) {
  Fdisk::NamedVars::Bag params;
  EXPECT_TRUE(params.Set(Keys::kVolumeType, kind).IsOk());
  EXPECT_TRUE(params.Set(Keys::kVolumeSize, std::uint64_t{6144}).IsOk());
  EXPECT_TRUE(params.Set(Keys::kOpRequest, Fdisk::Old::OpRequestQueue(requests.begin(), requests.end())).IsOk());
  return params;
}

std::vector<std::tuple<std::uint64_t, std::uint64_t, std::uint64_t>> Requests(const Fdisk::NamedVars::Bag& params) {
  std::vector<std::tuple<std::uint64_t, std::uint64_t, std::uint64_t>> out;
  for (const auto& r : params.Get<Fdisk::Old::OpRequestQueue>(Keys::kOpRequest)) out.emplace_back(r.rid, r.size, r.reserved);
  return out;
}

TEST(LayoutRecord, ParametersSurviveARecord) {
  // A mirror: one plex per plex index, flags as given; a missing flag is false.
  auto params = CreationParameters(LdmVolumeKind::kMirrored, {{7, 6144, 0}, {9, 6144, 1}});
  ASSERT_TRUE(params.Set(Keys::kPrimaryFlag, true).IsOk());
  ASSERT_TRUE(params.Set(Keys::kRetainingVolume, true).IsOk());
  const auto record = ParametersToLayoutRecord(params);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->size(), 32u + 2 * 24 + 2 * 36 + 16);
  EXPECT_EQ(Codec::LoadLe32(record->data()), record->size());

  Fdisk::NamedVars::Bag back;
  ASSERT_TRUE(LayoutRecordToParameters(back, *record).IsOk());
  EXPECT_EQ(back.Get<LdmVolumeKind>(Keys::kVolumeType), LdmVolumeKind::kMirrored);
  EXPECT_EQ(back.Get<std::uint64_t>(Keys::kVolumeSize), 6144u);
  EXPECT_EQ(std::uint32_t(back.Get<Fdisk::NamedVars::ULong>(Keys::kNumberOfMirrors)), 2u);
  EXPECT_EQ(Requests(back), Requests(params));
  EXPECT_TRUE(back.Get<bool>(Keys::kPrimaryFlag));
  EXPECT_FALSE(back.Get<bool>(Keys::kActiveBootStatus));
  EXPECT_TRUE(back.Get<bool>(Keys::kRetainingVolume));
  EXPECT_FALSE(back.Get<bool>(Keys::kForceRawMode));

  // One plex of a RAID-5 volume keeps its kind and has no mirror count.
  const auto raid = ParametersToLayoutRecord(CreationParameters(LdmVolumeKind::kRaid5, {{1, 2048}, {2, 2048}, {3, 2048}}));
  ASSERT_TRUE(raid);
  Fdisk::NamedVars::Bag raidBack;
  ASSERT_TRUE(LayoutRecordToParameters(raidBack, *raid).IsOk());
  EXPECT_EQ(raidBack.Get<LdmVolumeKind>(Keys::kVolumeType), LdmVolumeKind::kRaid5);
  EXPECT_FALSE(raidBack.Has(Keys::kNumberOfMirrors));
  EXPECT_EQ(Requests(raidBack).size(), 3u);

  // A record whose length ends with its plexes carries no trailer flags.
  auto bare = *raid;
  bare.resize(bare.size() - 16);
  Codec::StoreLe32(bare.data(), static_cast<std::uint32_t>(bare.size()));
  Fdisk::NamedVars::Bag bareBack;
  ASSERT_TRUE(LayoutRecordToParameters(bareBack, bare).IsOk());
  EXPECT_FALSE(bareBack.Has(Keys::kPrimaryFlag));
  EXPECT_FALSE(bareBack.Has(Keys::kForceRawMode));

  // Without the three variables there is no record.
  Fdisk::NamedVars::Bag partial;
  ASSERT_TRUE(partial.Set(Keys::kVolumeType, LdmVolumeKind::kSimple).IsOk());
  EXPECT_FALSE(ParametersToLayoutRecord(partial));
}

struct Damage {
  const char* name;
  std::size_t word;   // the word patched
  std::uint32_t value;
  std::size_t cut = 0;   // bytes cut off the buffer's end
  std::size_t grow = 0;  // zero bytes added to it
};

class DamagedRecord : public ::testing::TestWithParam<Damage> {};

TEST_P(DamagedRecord, IsRefused) {
  // Two plexes of two members each, with the trailer.
  auto record = *ParametersToLayoutRecord(CreationParameters(LdmVolumeKind::kMirrored, {{1, 8, 0}, {2, 8, 0}, {3, 8, 1}, {4, 8, 1}}));
  const Damage& d = GetParam();
  record.resize(record.size() + d.grow);
  if (d.word != ~std::size_t{0}) Codec::StoreLe32(record.data() + 4 * d.word, d.value);
  record.resize(record.size() - d.cut);
  Fdisk::NamedVars::Bag params;
  EXPECT_EQ(LayoutRecordToParameters(params, record).GetCode(), Msg::Id::OldLayoutRecordDamaged);
  EXPECT_EQ(params.Size(), 0u);
}

// Word 3 counts plexes, word 8 + 2 the first plex's members; the first plex
// with two members ends at word 8 + 6 + 18 = 32, where the second begins.
INSTANTIATE_TEST_SUITE_P(Cases, DamagedRecord,
                         ::testing::Values(Damage{"plexes_past_length", 3, 3}, Damage{"plexes_huge", 3, 0xFFFFFFFF},
                                           Damage{"members_past_length", 10, 40},
                                           Damage{"members_huge", 10, 0x80000000},
                                           Damage{"second_plex_members_past_length", 34, 3},
                                           Damage{"length_past_buffer", ~std::size_t{0}, 0, 4},
                                           Damage{"length_below_header", 0, 28},
                                           Damage{"length_not_words", 0, 30},
                                           Damage{"five_trailer_words", 0, 32 + 2 * 24 + 4 * 36 + 20, 0, 4}),
                         [](const auto& info) { return std::string(info.param.name); });

// A record's plex words hold the composed volume's plex type and layout
// (striped 0, simple 1, RAID-5 5 with its parity layout), never the LDM
// volume kind: written from a creation's kind and read back into it.
TEST(LayoutRecord, PlexWordsHoldThePlexTypeBothWays) {
  struct Case {
    LdmVolumeKind kind;
    std::vector<Fdisk::LdmOpRequest> requests;
    std::uint32_t plexType;
    std::uint32_t layout;
  };
  const Case cases[] = {
      {LdmVolumeKind::kSimple, {{1, 2048, 0}}, 1, 0},
      {LdmVolumeKind::kSpanned, {{1, 2048, 0}, {2, 4096, 0}}, 1, 0},
      {LdmVolumeKind::kStriped, {{1, 2048, 0}, {2, 2048, 0}}, 0, 0},
      {LdmVolumeKind::kRaid5, {{1, 2048, 0}, {2, 2048, 0}, {3, 2048, 0}}, 5, 1},
      {LdmVolumeKind::kStripeSetWithParity, {{1, 2048, 0}, {2, 2048, 0}, {3, 2048, 0}}, 5, 2},
      {LdmVolumeKind::kMirrored, {{1, 2048, 0}, {2, 2048, 1}}, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.kind));
    const auto record = ParametersToLayoutRecord(CreationParameters(c.kind, c.requests));
    ASSERT_TRUE(record);
    const auto layout = Codec::DecodeVolumeLayout(*record).layout;
    ASSERT_TRUE(layout);
    for (const Codec::VolumeLayoutPlex& plex : layout->plexes) {
      EXPECT_EQ(plex.plexType, c.plexType);
      EXPECT_EQ(plex.layout, c.layout);
    }
    Fdisk::NamedVars::Bag back;
    ASSERT_TRUE(LayoutRecordToParameters(back, *record).IsOk());
    EXPECT_EQ(back.Get<LdmVolumeKind>(Keys::kVolumeType), c.kind);
  }

  // A plex type that no LDM volume has (RAID-4) cannot become a creation.
  auto raid4 = *Codec::DecodeVolumeLayout(
                    *ParametersToLayoutRecord(CreationParameters(LdmVolumeKind::kRaid5, cases[3].requests)))
                    .layout;
  raid4.plexes[0].plexType = 4;
  Fdisk::NamedVars::Bag refused;
  EXPECT_EQ(LayoutRecordToParameters(refused, *Codec::EncodeVolumeLayout(raid4)).GetCode(),
            Msg::Id::OldLayoutRecordDamaged);
}

TEST(LayoutRecord, DataColumns) {
  struct Case {
    std::uint32_t type;
    std::size_t members;
    std::uint32_t columns;
  };
  for (const Case c : {Case{1, 3, 1}, Case{0, 3, 3}, Case{4, 3, 2}, Case{5, 4, 3}, Case{5, 0, 0}, Case{6, 1, 0},
                       Case{6, 4, 2}, Case{9, 2, 2}})
    EXPECT_EQ(DataColumnCount(c.type, c.members), c.columns) << c.type << " " << c.members;
}

}  // namespace
