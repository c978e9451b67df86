// GRUB 2 core images as grub-mkimage writes them: the three layouts of the
// boot information, the compressed part found behind its marker, decoded and
// encoded again to grub-mkimage's own bytes, the prefix in the module area,
// and the limits on sizes that come from the disk.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "core/codec/grub2_bios_codec.h"
#include "core/products/zarn/cfg_os/grub_supp/grub2.h"
#include "core/products/zarn/cfg_os/grub_supp/grub2_internal.h"
#include "core/products/zarn/cfg_os/grub_supp/grub2_v200_internal.h"
#include "testing/fixture_cache.h"
#include "testing/testkit.h"

namespace grub2_core_image_test {

namespace fs = std::filesystem;
using zarn::Grub2::BootInformation;

// Serves both as the -p argument and as the expected result. It has 22 characters, so sizeof
// counts 23 bytes with the closing zero.
constexpr char kPrefix[] = "(hd0,msdos2)/boot/grub";

// A core.img of grub-mkimage for BIOS disks, made once.
std::vector<std::uint8_t> CoreImage() {
  // The static local runs grub-mkimage through its lambda on the first call in the process; later
  // calls copy the stored bytes. Returning a copy lets a test patch the image without changing
  // what the next one gets.
  static const std::vector<std::uint8_t> image = [] {
    const fs::path folder = testkit::SharedFixture("grub2_core_img", "1", [](const fs::path& out) {
      testkit::RunOk({"grub-mkimage", "-O", "i386-pc", "-o", (out / "core.img").string(), "-p", kPrefix, "biosdisk",
                      "part_msdos", "ext2"});
    });
    return testkit::ReadFile(folder / "core.img");
  }();
  return image;
}

// Does no bounds check: the caller must have at least four bytes from `at` on. memcpy is used
// because the offset need not be aligned for a 32-bit read.
std::uint32_t Le32(const std::vector<std::uint8_t>& bytes, std::size_t at) {
  std::uint32_t value = 0;
  std::memcpy(&value, bytes.data() + at, 4);  // the test machine is little-endian
  return value;
}

TEST(Grub2BootInformation, LayoutsByTheirFirstBytes) {
  struct Case {
    std::uint8_t b0, b1, b2;
    int version;
  };
  // With 0xEA in front, the second byte picks the layout: 0x5C gives version 0, 0x5B and 0x20 mark
  // the two ends of version 1, and 0x1F falls to version 2. 0xE9 is taken for version 0 as well,
  // while 0xEB gives -1. The third byte varies between 0x82 and 0 without changing the answer.
  for (const Case& c : {Case{0xEA, 0x5C, 0x82, 0}, Case{0xEA, 0x1C, 0x82, 2}, Case{0xEA, 0x40, 0x82, 1},
                        Case{0xE9, 0x5C, 0x82, 0}, Case{0xEA, 0x5B, 0x00, 1}, Case{0xEA, 0x20, 0x00, 1},
                        Case{0xEA, 0x1F, 0x00, 2}, Case{0xEB, 0x5C, 0x00, -1}}) {
    // 100 bytes exceed the largest minimum below, 92, so a refusal by Create comes from the first
    // bytes and not from the length.
    std::vector<std::uint8_t> header(100, 0);
    header[0] = c.b0;
    header[1] = c.b1;
    header[2] = c.b2;
    // The casts make gtest print numbers; a std::uint8_t would be streamed as a character.
    EXPECT_EQ(BootInformation::CheckVersion(header.data()), c.version) << int(c.b0) << " " << int(c.b1);
    if (c.version < 0) {
      EXPECT_THROW(BootInformation::Create(header.data(), header.size(), false), Common::Error);
    }
  }
  // Each layout's smallest header.
  struct Size {
    std::uint8_t b1;
    std::size_t minimum;
  };
  // 92 is the prefix offset 0x1C plus its 64-byte field. A buffer of exactly the minimum must be
  // accepted, and the same buffer announced as one byte shorter must throw.
  for (const Size& s : {Size{0x5C, 92}, Size{0x40, 32}, Size{0x1C, 28}}) {
    std::vector<std::uint8_t> header(s.minimum, 0);
    header[0] = 0xEA;
    header[1] = s.b1;
    EXPECT_NE(BootInformation::Create(header.data(), header.size(), false), nullptr);
    // Caught by hand instead of with EXPECT_THROW, because the code and the text are checked too;
    // ADD_FAILURE reports a call that returns normally.
    try {
      (void)BootInformation::Create(header.data(), header.size() - 1, false);
      ADD_FAILURE() << s.minimum;
    } catch (const Common::Error& e) {
      EXPECT_EQ(e.GetCode(), 0x390007u);
      EXPECT_EQ(e.GetText(), u"File 'core.img' is invalid.");
    }
  }
  // These bytes name the version 2 layout, but two bytes are fewer than its 28, so the length
  // alone must lead to a refusal.
  std::uint8_t two[2] = {0xEA, 0x1C};
  EXPECT_THROW(BootInformation::Create(two, 2, false), Common::Error);
}

TEST(Grub2BootInformation, OldestLayoutKeepsPrefixAndPartitionInline) {
  std::vector<std::uint8_t> header(512, 0);
  header[0] = 0xEA;
  header[1] = 0x70;
  // The record works on the caller's buffer: the setters below show up directly in `header`, so
  // the buffer must outlive the record and must not be reallocated while it is in use.
  auto record = BootInformation::Create(header.data(), header.size(), false);
  record->SetInstallPartition(3);
  // The partition is a little-endian 32-bit number at 0x14, and setting it also fills the four
  // bytes at 0x18 with 0xFF.
  EXPECT_EQ(std::vector<std::uint8_t>(header.begin() + 0x14, header.begin() + 0x1C),
            (std::vector<std::uint8_t>{3, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF}));
  EXPECT_EQ(record->GetInstallPartition(), 3);
  EXPECT_TRUE(record->SetPrefix("/boot/grub"));
  EXPECT_EQ(record->GetPrefix(), "/boot/grub");
  EXPECT_EQ(std::string(reinterpret_cast<char*>(header.data()) + 0x1C), "/boot/grub");
  // 63 characters and the zero fit the field; 64 would overrun it.
  EXPECT_TRUE(record->SetPrefix(std::string(63, 'a')));
  // A refused prefix must leave the former one whole, not cut to fit. The closing zero stays at
  // 0x1C + 63 = 0x5B, the field's last byte.
  EXPECT_FALSE(record->SetPrefix(std::string(64, 'b')));
  EXPECT_EQ(record->GetPrefix(), std::string(63, 'a'));
  EXPECT_EQ(header[0x1C + 63], 0);
  EXPECT_FALSE(record->IsCompressed());
  try {
    (void)record->FindCompressedData(header.data(), header.size());
    ADD_FAILURE();
  } catch (const Common::Error& e) {
    EXPECT_EQ(e.GetCode(), 0x4000Eu);
  }
  EXPECT_EQ(record->GetDeviceNameFlags(), 3);
  EXPECT_FALSE(record->NeedsPrefixDevice());
}

// Version 2's uncompressed size is A + B - 3280, from the disk: it may wrap
// or be huge, and is refused before anything is allocated.
TEST(Grub2BootInformation, SecondLayoutSizes) {
  struct Case {
    std::uint32_t a, b, compressed;
    bool valid;
    std::uint32_t uncompressed;
  };
  // The first case works out as 4096 + 32768 - 3280 = 33584. The second has the same sum and fails
  // solely for its compressed size of 0. In the last, 3280 + 100 - 3280 = 100 is one less than the
  // 101 compressed bytes.
  for (const Case& c : {Case{0x1000, 0x8000, 0x4000, true, 33584}, Case{0x1000, 0x8000, 0, false, 0},
                        Case{100, 100, 10, false, 0},                   // A + B below 3280
                        Case{0xFFFFFFFF, 0xFFFFFFFF, 10, false, 0},     // past 32 bits
                        Case{(4u << 20) + 3280, 0, 10, true, 4u << 20},  // the cap itself
                        Case{(4u << 20) + 3281, 0, 10, false, 0},
                        Case{3280, 100, 101, false, 0}}) {               // smaller than compressed
    std::vector<std::uint8_t> header(64, 0);
    header[0] = 0xEA;
    header[1] = 0x40;
    // In this layout A lies at 8, B at 12 and the compressed size at 16; version 2 of the code's
    // own numbering keeps its two sizes at 8 and 12 instead.
    std::memcpy(header.data() + 8, &c.a, 4);
    std::memcpy(header.data() + 12, &c.b, 4);
    std::memcpy(header.data() + 16, &c.compressed, 4);
    auto record = BootInformation::Create(header.data(), header.size(), true);
    if (!c.valid) {
      try {
        (void)record->FindCompressedData(header.data(), header.size());
        ADD_FAILURE() << c.a << " " << c.b;
      } catch (const Common::Error& e) {
        EXPECT_EQ(e.GetCode(), 0x4000Du);
        EXPECT_EQ(e.GetText(), u"The file is corrupted.");
      }
      continue;
    }
    // Just 64 bytes are handed in, yet a part at 3280 with 0x4000 bytes comes back: the sizes are
    // judged against each other and the cap, not against the length given. DecompressGrub2Data
    // does the check against the real data.
    const zarn::Grub2::CompressedPart part = record->FindCompressedData(header.data(), header.size());
    EXPECT_EQ(part.offset, 3280u);
    EXPECT_EQ(part.compressedSize, c.compressed);
    EXPECT_EQ(part.uncompressedSize, c.uncompressed);
  }
}

TEST(Grub2BootInformation, SecondLayoutPrefixInTheDecompressedPart) {
  std::vector<std::uint8_t> header(64, 0);
  header[0] = 0xEA;
  header[1] = 0x40;
  auto record = BootInformation::Create(header.data(), header.size(), false);
  // One byte less than the 64-byte prefix field: reading gives an empty prefix, and writing is
  // refused without touching the part, even though "/grub" itself would fit.
  std::vector<std::uint8_t> shortPart(63, 'x');
  record->SetDecompressedData(shortPart.data(), shortPart.size(), false);
  EXPECT_EQ(record->GetPrefix(), "");
  EXPECT_FALSE(record->SetPrefix("/grub"));
  EXPECT_EQ(shortPart, std::vector<std::uint8_t>(63, 'x'));

  std::vector<std::uint8_t> part(100, 'x');
  record->SetDecompressedData(part.data(), part.size(), false);
  // With no zero in the field, the prefix ends at 64 characters and does not run on into the other
  // 36 bytes.
  EXPECT_EQ(record->GetPrefix(), std::string(64, 'x'));
  EXPECT_TRUE(record->SetPrefix(std::string(64, 'p')));  // exactly 64: no zero
  // The byte after the field must survive, which a terminator written behind 64 characters would
  // overwrite.
  EXPECT_EQ(part[64], 'x');
  EXPECT_FALSE(record->SetPrefix(std::string(65, 'q')));
  EXPECT_TRUE(record->SetPrefix("/grub"));
  EXPECT_EQ(record->GetPrefix(), "/grub");
  EXPECT_EQ(part[5], 0);
  // The partition goes to the header even when the prefix lives in the decompressed part. The four
  // bytes from 0x1C on, where the oldest layout has its prefix, stay zero.
  record->SetInstallPartition(1);
  EXPECT_EQ(std::vector<std::uint8_t>(header.begin() + 0x14, header.begin() + 0x20),
            (std::vector<std::uint8_t>{1, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0}));
  record->SetCompressedSize(0x1234);
  EXPECT_EQ(Le32(header, 0x10), 0x1234u);
}

TEST(Grub2BootInformation, MarkerGivesTheNext16ByteBoundary) {
  // The marker has 11 bytes, and the part starts at its end rounded up to 16. From 0x3F0 it ends
  // at 0x3FB, giving 0x400; from 0x3F6 it ends at 0x401, giving 0x410.
  for (auto [at, start] : {std::pair<std::size_t, std::size_t>{0x3F0, 0x400}, {0x3F6, 0x410}, {0, 0x10}}) {
    std::vector<std::uint8_t> bytes(0x600, 0);
    bytes[0] = 0xEA;
    bytes[1] = 0x1C;
    bytes[8] = 10;   // compressed
    bytes[12] = 20;  // uncompressed
    std::copy(std::begin(Codec::Grub2::kV3Marker), std::end(Codec::Grub2::kV3Marker), bytes.begin() + 0x100 + at);
    auto record = BootInformation::Create(bytes.data(), 512, false);
    // The search runs over other bytes than the header the record was made from, and the offset
    // counts from the pointer passed here, not from the start of the header.
    const auto part = record->FindCompressedData(bytes.data() + 0x100, bytes.size() - 0x100);
    EXPECT_EQ(part.offset, start) << at;
  }
  // A marker cut by the end of the bytes is not found; nor is the misprinted one.
  std::vector<std::uint8_t> bytes(0x100, 0);
  bytes[0] = 0xEA;
  bytes[1] = 0x1C;
  // Places the marker so that its last byte is the last of the buffer; announcing one byte less
  // then cuts it.
  std::copy(std::begin(Codec::Grub2::kV3Marker), std::end(Codec::Grub2::kV3Marker), bytes.end() - 11);
  EXPECT_TRUE(zarn::Grub2::FindV3Marker(bytes.data(), bytes.size()));
  EXPECT_FALSE(zarn::Grub2::FindV3Marker(bytes.data(), bytes.size() - 1));
  bytes[bytes.size() - 11 + 3] = 0x2C;
  EXPECT_FALSE(zarn::Grub2::FindV3Marker(bytes.data(), bytes.size()));
  auto record = BootInformation::Create(bytes.data(), 64, false);
  try {
    (void)record->FindCompressedData(bytes.data(), bytes.size());
    ADD_FAILURE();
  } catch (const Common::Error& e) {
    EXPECT_EQ(e.GetCode(), 0x4000Eu);
  }
}

// grub-mkimage's core.img: the header's sizes, the compressed part behind the
// marker, the prefix given with -p, and the payload encoded again to the very
// bytes grub-mkimage wrote.
TEST(Grub2CoreImage, GrubMkimagePayloadRecompressesByteForByte) {
  std::vector<std::uint8_t> image = CoreImage();
  ASSERT_GT(image.size(), 1024u);
  // The boot information begins in the second sector of core.img. The pointer looks into `image`,
  // so the vector must not be resized from here on.
  std::uint8_t* second = image.data() + 512;
  auto record = BootInformation::Create(second, 512, false);
  EXPECT_TRUE(record->IsCompressed());
  EXPECT_TRUE(record->NeedsPrefixDevice());
  EXPECT_EQ(record->GetDeviceNameFlags(), 15);
  EXPECT_EQ(record->GetInstallPartition(), -1);
  // part.offset counts from `second`; an index into the whole image needs another 512, as in the
  // checks and the decoder call below.
  const auto part = record->FindCompressedData(second, image.size() - 512);
  EXPECT_EQ(part.offset, 0xB20u);
  EXPECT_EQ(part.compressedSize, Le32(image, 512 + 8));
  EXPECT_EQ(part.uncompressedSize, Le32(image, 512 + 12));
  // The compressed part reaches exactly to the end of the file, so `original` below can be taken
  // up to image.end().
  EXPECT_EQ(512 + part.offset + part.compressedSize, image.size());

  std::vector<std::uint8_t> payload =
      zarn::Grub2::DecompressGrub2Data(image, 512 + part.offset, part.compressedSize, part.uncompressedSize);
  ASSERT_EQ(payload.size(), part.uncompressedSize);
  EXPECT_EQ(record->GetPrefix(), "");  // not known before the payload is
  record->SetDecompressedData(payload.data(), payload.size(), false);
  EXPECT_EQ(record->GetPrefix(), kPrefix);

  const std::vector<std::uint8_t> again = zarn::Grub2::Grub2Compress(payload);
  const std::vector<std::uint8_t> original(image.begin() + 512 + part.offset, image.end());
  // Compared inside EXPECT_TRUE so that a mismatch prints the two sizes and not both byte arrays.
  EXPECT_TRUE(again == original) << again.size() << " vs " << original.size();

  // The prefix module holds as many bytes as its data; a longer prefix
  // leaves the old one and the header as they were.
  const auto module = zarn::Grub2::FindPrefixModule(payload.data(), payload.size());
  ASSERT_TRUE(module);
  EXPECT_GE(module->length, sizeof(kPrefix));
  // These 32 bytes cover the sizes at 8 and 12 and the word at 0x10, so a refused or unchanged
  // prefix that still touched them would be noticed.
  const std::vector<std::uint8_t> header(second, second + 32);
  EXPECT_FALSE(record->SetPrefix(std::string(module->length + 1, 'x')));
  EXPECT_EQ(record->GetPrefix(), kPrefix);
  EXPECT_TRUE(record->SetPrefix(kPrefix));  // the same prefix: nothing changes
  EXPECT_TRUE(std::equal(header.begin(), header.end(), second));
  // A prefix may fill the module to its last byte without a closing zero; the reader then stops at
  // the module's length.
  EXPECT_TRUE(record->SetPrefix(std::string(module->length, 'y')));
  EXPECT_EQ(record->GetPrefix(), std::string(module->length, 'y'));
  // After a real change the word at 0x10 must be 0. It is not the compressed size here, as it is
  // in version 1; that one lies at 8.
  EXPECT_EQ(Le32(image, 512 + 0x10), 0u);
  EXPECT_TRUE(record->SetPrefix("(,2)/boot/grub"));
  EXPECT_EQ(record->GetPrefix(), "(,2)/boot/grub");
  // The new prefix has 14 characters, and the rest of the module is zeroed, so none of the earlier
  // 'y' bytes remain behind it.
  EXPECT_TRUE(std::all_of(payload.begin() + static_cast<std::ptrdiff_t>(module->offset + 14),
                          payload.begin() + static_cast<std::ptrdiff_t>(module->offset + module->length),
                          [](std::uint8_t b) { return b == 0; }));
}

// Damaged payloads: sizes past the data, a stream that does not decode.
TEST(Grub2CoreImage, DamagedPayloadsAreRefused) {
  const std::vector<std::uint8_t> image = CoreImage();
  const std::uint32_t compressed = Le32(image, 512 + 8);
  const std::uint32_t uncompressed = Le32(image, 512 + 12);
  const std::size_t at = 512 + 0xB20;
  // The part ends with the file, so a single extra byte already reaches past the data and is
  // refused as bad metadata before decoding.
  try {
    (void)zarn::Grub2::DecompressGrub2Data(image, at, compressed + 1, uncompressed);
    ADD_FAILURE();
  } catch (const Common::Error& e) {
    EXPECT_EQ(e.GetText(), u"File 'core.img' contains an inconsistent compression metadata.");
  }
  // One byte above the 4 MiB cap, the same limit the second layout's sizes are held to.
  EXPECT_THROW((void)zarn::Grub2::DecompressGrub2Data(image, at, compressed, (4u << 20) + 1), Common::Error);
  // Output and input both short of their sizes.
  EXPECT_THROW((void)zarn::Grub2::DecompressGrub2Data(image, at, compressed - 100, uncompressed + 100),
               Common::Error);
  std::vector<std::uint8_t> broken = image;
  broken[at] = 0xFF;  // a range coder's first byte must be 0
  try {
    (void)zarn::Grub2::DecompressGrub2Data(broken, at, compressed, uncompressed);
    ADD_FAILURE();
  } catch (const Common::Error& e) {
    EXPECT_EQ(e.GetText(), u"Failed to decompress file 'core.img'.");
    EXPECT_EQ(e.Head()->reserved, 1u);  // the SDK's "data error"
  }
  // Noise does not shrink: the encoder's output does not fit the input's size.
  try {
    (void)zarn::Grub2::Grub2Compress(testkit::NoiseBytes(4096, 7));
    ADD_FAILURE();
  } catch (const Common::Error& e) {
    EXPECT_EQ(e.GetText(), u"Failed to compress file 'core.img'.");
    // `reserved` carries the SDK's result code: 7 stands for output that ran out of room, as 1 did
    // for bad data above.
    EXPECT_EQ(e.Head()->reserved, 7u);
  }
}

TEST(Grub2BootImage, RecognisedByJumpSignatureAndName) {
  std::vector<std::uint8_t> sector(512, 0);
  sector[0] = 0xEB;
  sector[1] = 0x63;
  sector[2] = 0x90;
  sector[0x1FE] = 0x55;
  sector[0x1FF] = 0xAA;
  struct Case {
    std::size_t at;
    bool recognised;
  };
  // The name is accepted from 0x65, where the jump lands (2 + 0x63), up to 0x1B9, where its five
  // bytes end right before the partition table at 0x1BE. One byte earlier or later is refused.
  for (const Case& c : {Case{0x65, true}, Case{0x1B9, true}, Case{0x1BA, false}, Case{0x64, false}}) {
    std::vector<std::uint8_t> s = sector;
    std::memcpy(s.data() + c.at, "GRUB ", 5);
    EXPECT_EQ(zarn::Grub2::IsGrub2BootImage(s), c.recognised) << c.at;
  }
  std::vector<std::uint8_t> s = sector;
  std::memcpy(s.data() + 0x100, "GRUB ", 5);
  // The name at 0x100 lies well within the range, so the changed jump distance alone must turn the
  // sector down.
  s[1] = 0x48;
  EXPECT_FALSE(zarn::Grub2::IsGrub2BootImage(s));
}

}  // namespace grub2_core_image_test
