// Boot code, NT signature and scheme code of sector 0.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "core/codec/le.h"
#include "core/common/trace.h"
#include "core/fdisk/computer.h"
#include "core/fdisk/nt_signature.h"
#include "core/fdisk/walker.h"
#include "testing/image_disk.h"
#include "testing/images.h"
#include "testing/testkit.h"
#include "testing/trace_recorder.h"

namespace {

// A disk that is online, whose saved layout is its current one (as after a
// refresh), and that counts the times it was disabled.
class OnlineDisk : public testkit::ImagePlainDisk {
 public:
  using testkit::ImagePlainDisk::ImagePlainDisk;
  bool IsOnline() override { return true; }
  holder* GetTableHolder(int) override { return testkit::ImagePlainDisk::GetTableHolder(kRecordCurrent); }
  // Counts the call and reports success without doing anything else, so a test can tell from the
  // counter whether a refresh asked for this disk to be disabled.
  Common::Error Disable() override {
    ++disabled;
    return {};
  }
  int disabled = 0;
};

// sfdisk makes the images, and Open puts the disks made from them into one shared computer, which
// is what lets a signature on one disk count as a duplicate of another's. The test keeps ownership
// of each disk through the returned unique_ptr; the computer is handed only the raw pointer.
class NtSignature : public ::testing::Test {
 protected:
  // The default entries give a second partition of type EE, which the scheme code test relies on.
  // The duplicate test passes a single type 7 entry instead.
  std::filesystem::path MakeMbrImage(const std::string& name, const std::string& id,
                                     const std::string& entries = ",4M,7\n,4M,ee\n") {
    const auto image = dir_ / name;
    testkit::MakeSparseFile(image, 16 * testkit::kMiB);
    testkit::RunOk({testkit::FindTool("sfdisk"), "-q", image.string()},
                   "label: dos\nlabel-id: " + id + "\n" + entries);
    return image;
  }
  std::unique_ptr<OnlineDisk> Open(const std::filesystem::path& image) {
    auto disk = std::make_unique<OnlineDisk>(image);
    computer_.AppendDisk(disk.get());
    WalkDisk(disk.get(), kWalkBuildList | kWalkUpdateRecord);
    return disk;
  }
  plain_computer computer_;
  testkit::TempDir dir_;
};

// The filler 0xAB makes it visible which bytes of sector 0 came from the template and which were
// kept.
TEST_F(NtSignature, TemplateBytesGoWhereTheFlagsSay) {
  const auto image = MakeMbrImage("a.img", "0x11111111");
  testkit::ImagePlainDisk disk(image);
  const auto before = testkit::ReadBytes(image, 0, 512);
  std::vector<std::uint8_t> tpl(512, 0xAB);
  tpl[510] = 0x55;
  tpl[511] = 0xAA;
  // With neither a template nor a given signature the call has nothing to write: it answers false,
  // and no sector may have been written.
  EXPECT_FALSE(WriteMbrCode(nullptr, &disk, kMbrCodeTail, 0));
  EXPECT_TRUE(disk.Image().WrittenSectors().empty());
  ASSERT_TRUE(WriteMbrCode(tpl.data(), &disk, 0, 0));
  const auto after = testkit::ReadBytes(image, 0, 512);
  // With no flags only bytes 0 to 425 come from the template. Bytes 426 to 509 stay as they were,
  // which covers the signature at 440 and the four partition entries from 446 on.
  EXPECT_TRUE(std::equal(tpl.begin(), tpl.begin() + 426, after.begin()));
  EXPECT_TRUE(std::equal(before.begin() + 426, before.begin() + 510, after.begin() + 426));
  // A null template is accepted when the caller gives a signature. It lands at offset 440 in
  // little-endian order, 78 56 34 12, and the disk object must report the new value as well.
  ASSERT_TRUE(WriteMbrCode(nullptr, &disk, kMbrCodeGivenSig, 0x12345678));
  EXPECT_EQ(Codec::LoadLe32(testkit::ReadBytes(image, 440, 4).data()), 0x12345678u);
  EXPECT_EQ(disk.GetNtSignature(), 0x12345678u);
  EXPECT_TRUE(testkit::VerifyMbr(image).ok);
}

// The call answers false on a failed read or write of sector 0, and the cause
// of the failure reaches the trace instead of being lost.
TEST_F(NtSignature, FailedTransferIsFalseAndItsCauseIsLogged) {
  const auto image = MakeMbrImage("t.img", "0x33333333");
  testkit::ImagePlainDisk disk(image);
  const auto before = testkit::ReadBytes(image, 0, 512);
  testkit::TraceRecorder log;
  disk.Image().AddBadSector(0, -1, Fdisk::kIoRead);
  EXPECT_FALSE(WriteMbrCode(nullptr, &disk, kMbrCodeGivenSig, 0x44444444));
  // The recorder is not cleared between the two calls, so each failure must add exactly one error:
  // 1 here, then 2.
  EXPECT_EQ(log.errors.size(), 1u);
  disk.Image().AddBadSector(0, -1, Fdisk::kIoWrite);
  EXPECT_FALSE(WriteMbrCode(nullptr, &disk, kMbrCodeGivenSig, 0x44444444));
  // The recorder is a local of this test, so the logger is reset before the recorder goes out of
  // scope.
  Common::Trace::SetLogger(nullptr);
  EXPECT_EQ(log.errors.size(), 2u);
  for (const auto& e : log.errors) EXPECT_NE(e.error.GetCode(), 0u);
  // Sector 0 is compared with its copy from before both calls: a failed call leaves no part of the
  // new signature behind.
  EXPECT_EQ(testkit::ReadBytes(image, 0, 512), before);
}

TEST_F(NtSignature, SchemeCodeFromWholeDiskTypes) {
  const auto image = MakeMbrImage("b.img", "0x22222222");
  testkit::ImagePlainDisk disk(image);
  ASSERT_TRUE(RefreshStatusInfo(&disk, true).IsOk());
  EXPECT_EQ(disk.GetSchemeCode(), 0xEEu);
  const std::uint8_t fat = 0x0C;
  // The entries start at 446 and take 16 bytes each with the type at offset 4, so byte 466 is the
  // type of the second partition. The image is changed behind the disk object's back, so the
  // refresh has to read the sector again to see that EE is gone.
  testkit::WriteBytes(image, 446 + 16 + 4, &fat, 1);
  ASSERT_TRUE(RefreshStatusInfo(&disk, true).IsOk());
  EXPECT_EQ(disk.GetSchemeCode(), 0u);
  EXPECT_EQ(RefreshStatusInfo(nullptr, true).GetCode(), 0x10001Cu);
  // A failed read gets a code of its own, different from the one for a null disk, and the image's
  // I/O error must still be found inside the returned error.
  disk.Image().AddBadSector(0);
  Common::Error e = RefreshStatusInfo(&disk, true);
  EXPECT_EQ(e.GetCode(), 0x10001Du);
  EXPECT_FALSE(e.FindCode(testkit::kImageIoErrorId).IsEmpty());
}

TEST_F(NtSignature, DuplicateOnAnMbrDiskDisablesIt) {
  auto first = Open(MakeMbrImage("c.img", "0x33333333", ",4M,7\n"));
  auto second = Open(MakeMbrImage("d.img", "0x33333333", ",4M,7\n"));
  // Both images carry 0x33333333. The disk being refreshed is the one that gets disabled.
  ASSERT_TRUE(RefreshStatusInfo(second.get(), false).IsOk());
  EXPECT_EQ(second->disabled, 1);
  // Another signature of its own ends the duplicate.
  std::uint32_t signature = 0;
  ASSERT_TRUE(RegenerateNtSignature(second.get(), signature));
  EXPECT_NE(signature, 0x33333333u);
  EXPECT_NE(signature, 0u);
  EXPECT_EQ(Codec::LoadLe32(testkit::ReadBytes(dir_ / "d.img", 440, 4).data()), signature);
  EXPECT_FALSE(HasDuplicateNtSignature(second.get(), signature));
  EXPECT_TRUE(testkit::VerifyMbr(dir_ / "d.img").ok);
  // A GPT disk with a duplicate is not disabled.
  second->GetTableRecord(kRecordCurrent)->tableKind = kTableGpt;
  // This brings the duplicate back, now with the regenerated value. The counter stays at 1 because
  // the second disk's current record says GPT.
  first->SetNtSignature(signature);
  ASSERT_TRUE(RefreshStatusInfo(second.get(), false).IsOk());
  EXPECT_EQ(second->disabled, 1);
  // Zero must not be handed out as a signature. A single draw would say little about that, hence
  // the 200 rounds.
  for (int i = 0; i < 200; ++i) EXPECT_NE(GenerateUniqueNtSignature(second.get()), 0u);
}

}  // namespace
