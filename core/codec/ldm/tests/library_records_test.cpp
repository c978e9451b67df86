// The library record bodies: the volume's two layouts read alike, the GUID
// goes from the Windows in-memory layout to text order, every kind's fields
// survive an encode and decode, and short bodies are refused.
#include <gtest/gtest.h>

#include "core/codec/ldm/library_records.h"

namespace library_records_test {

using Codec::Ldm::DecodeLibraryBody;
using Codec::Ldm::EncodeLibraryBody;
using Codec::Ldm::Kind;
using Codec::Ldm::LibraryRecord;

// A volume with a distinct value in nearly every field, so a field read from the wrong place shows
// up in a comparison. `lowLayout` stays false, so encoding it gives the 520-byte layout unless a
// test sets the flag.
LibraryRecord Volume() {
  LibraryRecord v;
  v.kind = Kind::kVolume;
  v.rid = 0x1122334455667788ull;
  v.name = "Volume7";
  v.volTypeText = "gen";
  // Six letters fill the first six of the 15 state bytes and the rest stay zero.
  v.volState = {'A', 'C', 'T', 'I', 'V', 'E'};
  v.volTypeCode = 3;
  v.volFlags = 0x108;
  v.volNumber = 7;
  v.numChild = 2;
  v.commitId = 0x40;
  v.id = 0x99;
  v.volSize = 4096;
  v.partType = 7;
  v.guid = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF};
  return v;
}

TEST(LibraryRecords, VolumeGuidIsStoredInTextOrder) {
  const auto bytes = EncodeLibraryBody(Volume());
  // The library holds the GUID in the Windows in-memory layout.
  const std::vector<std::uint8_t> windows(bytes.begin() + 504, bytes.begin() + 520);
  // Groups 00 11 22 33, 44 55 and 66 77 come out reversed one by one, while 88 to FF keep their
  // order. All 16 bytes differ, so a wrong swap cannot go unnoticed.
  EXPECT_EQ(windows, (std::vector<std::uint8_t>{0x33, 0x22, 0x11, 0x00, 0x55, 0x44, 0x77, 0x66, 0x88, 0x99, 0xAA,
                                                0xBB, 0xCC, 0xDD, 0xEE, 0xFF}));
  const auto decoded = DecodeLibraryBody(Kind::kVolume, bytes);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->guid, Volume().guid);
}

TEST(LibraryRecords, LowVolumeLayoutReadsAsTheOther) {
  LibraryRecord low = Volume();
  // The name must not be empty in this layout: its first letter lands at 144 - 8 = 136, the byte
  // the decoder tests to choose the layout.
  low.lowLayout = true;
  const auto lowBytes = EncodeLibraryBody(low);
  const auto highBytes = EncodeLibraryBody(Volume());
  ASSERT_EQ(lowBytes.size() + 8, highBytes.size());
  EXPECT_EQ(lowBytes[392 - 8], 0x88);  // the RID's lowest byte, 8 bytes down
  EXPECT_EQ(lowBytes[136], 'V');  // the name, which marks the layout
  const auto a = DecodeLibraryBody(Kind::kVolume, lowBytes);
  const auto b = DecodeLibraryBody(Kind::kVolume, highBytes);
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(a->lowLayout);
  EXPECT_FALSE(b->lowLayout);
  Codec::Ldm::Record ra, rb;
  Codec::Ldm::FillFromLibrary(*a, ra, true);
  Codec::Ldm::FillFromLibrary(*b, rb, true);
  // The decoded bodies differ in `lowLayout`, so they are compared through the database records
  // filled from them. The literal checks below catch a mistake that both layouts share.
  EXPECT_EQ(Codec::Ldm::EncodeRecord(ra), Codec::Ldm::EncodeRecord(rb));
  EXPECT_EQ(ra.rid, 0x1122334455667788ull);
  EXPECT_EQ(ra.revision, 5);
  EXPECT_EQ(ra.vol_size, 4096u);
  EXPECT_EQ(ra.id2, 0x99u);
  EXPECT_EQ(ra.vol_state[5], 'E');
}

// Covers plex, subdisk, disk and group; the volume has its own tests above.
TEST(LibraryRecords, EveryKindSurvivesEncodeAndDecode) {
  LibraryRecord plex;
  plex.kind = Kind::kPlex;
  plex.rid = 12, plex.parent = 11, plex.name = "Volume1-01", plex.layout = 2, plex.stripe = 128, plex.columns = 3;
  plex.plexFlags = 0x2, plex.numChild = 3, plex.commitId = 9, plex.plexState = {'A', 'C', 'T'};
  LibraryRecord sd;
  sd.kind = Kind::kSubdisk;
  sd.rid = 13, sd.plexRid = 12, sd.diskRid = 5, sd.start = 100, sd.volOffset = 200, sd.size = 300, sd.plexIndex = 2;
  // Index 3 is the text at offset 208; the other four stay empty.
  sd.flags = 8, sd.name = "Disk1-01", sd.commitId = 10, sd.subdiskTexts[3] = "x";
  LibraryRecord disk;
  disk.kind = Kind::kDisk;
  disk.rid = 5, disk.name = "Disk1", disk.deviceName = "Harddisk2", disk.flags = 4, disk.commitId = 3;
  disk.identifier = std::string(36, 'a');
  LibraryRecord group;
  group.kind = Kind::kDiskGroup;
  group.rid = 1, group.name = "HostDg0", group.serverId = 77, group.commitId = 2;
  for (const LibraryRecord& r : {plex, sd, disk, group}) {
    SCOPED_TRACE(static_cast<int>(r.kind));
    const auto bytes = EncodeLibraryBody(r);
    const auto back = DecodeLibraryBody(r.kind, bytes);
    ASSERT_TRUE(back);
    // Encoding again compares the whole body, so a non-zero field that the decoder drops shows as
    // a difference. A field the encoder leaves out would still match, which is why RID and name
    // are also compared with the source.
    EXPECT_EQ(EncodeLibraryBody(*back), bytes);
    EXPECT_EQ(back->rid, r.rid);
    EXPECT_EQ(back->name, r.name);
    // One byte short of the last field is refused.
    EXPECT_FALSE(DecodeLibraryBody(r.kind, std::span(bytes).first(bytes.size() - 1)));
  }
  // The values differ from each other, so swapped offsets or RIDs would fail here; `plexIndex`
  // arrives as `column`.
  Codec::Ldm::Record raw;
  Codec::Ldm::FillFromLibrary(*DecodeLibraryBody(Kind::kSubdisk, EncodeLibraryBody(sd)), raw, true);
  EXPECT_EQ(raw.kind, Kind::kSubdisk);
  EXPECT_EQ(raw.revision, 3);
  EXPECT_EQ(raw.start, 100u);
  EXPECT_EQ(raw.vol_offset, 200u);
  EXPECT_EQ(raw.size, 300u);
  EXPECT_EQ(raw.plex_rid, 12u);
  EXPECT_EQ(raw.disk_rid, 5u);
  EXPECT_EQ(raw.column, 2u);
  EXPECT_EQ(raw.sd_flags, 8u);
}

TEST(LibraryRecords, ShortOrUnknownBodiesDecodeToNothing) {
  EXPECT_FALSE(DecodeLibraryBody(Kind::kVolume, {}));
  std::vector<std::uint8_t> low(300, 0);
  // 300 bytes reach the layout mark, but this layout needs 520 - 8 = 512.
  low[136] = 1;  // the lower layout, but far too short for it
  EXPECT_FALSE(DecodeLibraryBody(Kind::kVolume, low));
  // 800 bytes exceed the largest body, a disk's 740, so only the unknown kind can cause the
  // refusal.
  EXPECT_FALSE(DecodeLibraryBody(static_cast<Kind>(9), std::vector<std::uint8_t>(800, 0)));
}

}  // namespace library_records_test
