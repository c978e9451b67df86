/*
 * Gives one partition's root folder, label, file system UUID, kind and names, reading each when
 * first asked for and keeping it in the helper. How the root is opened depends on the mounter
 * passed to CreatePartitionHelper: the read-only and read-write mounters differ only in the flag
 * they hand to the partition. FsUuidText turns the raw serial into text, in a form chosen by the
 * kind of file system and the serial's length.
 */
#include "core/products/zarn/os_enum/partition_helper.h"

#include <algorithm>
#include <cctype>
#include <cstdio>

#include "core/common/checksum.h"
#include "core/common/message_catalog.h"
#include "core/file/control_blocks.h"
#include "core/products/zarn/os_enum/file_readers.h"
#include "core/products/zarn/zarn_da/lookups.h"
#include "messages/core_products_zarn.h"

namespace zarn {
namespace {

constexpr std::uint32_t kKindHfsPlus = 7;
constexpr std::uint32_t kKindHfsx = 8;
constexpr std::uint32_t kKindApfs = 23;

// Namespace of the name-based UUIDs of HFS+ volumes.
constexpr std::uint8_t kHfsUuidNamespace[16] = {0xB3, 0xE2, 0x0F, 0x39, 0xF2, 0x92, 0x11, 0xD6,
                                                0x97, 0xA4, 0x00, 0x30, 0x65, 0x43, 0xEC, 0xAC};

// Writes two upper-case digits a byte, high half first, in the order given; callers that need
// another order pass single bytes or reverse them first.
std::string UuidHex(const std::uint8_t* bytes, std::size_t count) {
  static const char digits[] = "0123456789ABCDEF";
  std::string text;
  for (std::size_t i = 0; i < count; ++i) {
    text += digits[bytes[i] >> 4];
    text += digits[bytes[i] & 15];
  }
  return text;
}

std::string UuidLower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

class PartitionHelperImpl final : public PartitionHelper {
 public:
  // The mounter is kept by reference and must outlive the helper; the partition is shared.
  PartitionHelperImpl(std::shared_ptr<partition_info> partition, PartitionMounter& mounter)
      : partition_(std::move(partition)), mounter_(mounter) {}

  std::shared_ptr<computer_info> GetComputer() override {
    std::shared_ptr<disk_info> disk = partition_->GetDisk();
    return disk ? disk->GetComputer() : nullptr;
  }

  // Throws instead of returning null. The pointer belongs to the helper.
  i_dir* GetRootDirectory() override {
    if (root_) return root_.get();
    std::unique_ptr<i_dir> root = mounter_.Mount(partition_.get());
    bool usable = false;
    if (root) {
      // A root that opened but gives no iterator for itself counts as not mounted.
      std::unique_ptr<i_dir::iterator> self(root->GetSelfIterator());
      usable = self != nullptr;
    }
    if (!usable) {
      // Not kept: the next call mounts again.
      throw MakeErrorWithWideArg(CORVANE_HERE, Msg::Id::ZarnVolumeNotMounted,
                                 Common::LocalizeText(Msg::ZarnVolumeNotMounted), partition_->GetStrid());
    }
    root_ = std::move(root);
    return root_.get();
  }

  std::u16string GetLabel() override {
    // Empty stands for not read yet, here and in the text getters below, so a partition without a
    // label is asked again on every call.
    if (label_.empty()) label_ = partition_->GetLabel();
    return label_;
  }

  std::string GetFsUuid() override {
    if (uuid_.empty()) uuid_ = FsUuidText(partition_->GetFsSerial(), GetKind());
    return uuid_;
  }

  std::uint32_t GetKind() override {
    if (kind_ == kKindNotRead) kind_ = partition_->GetKind();
    return kind_;
  }

  std::string GetDeviceName() override {
    if (deviceName_.empty()) deviceName_ = GetPartitionDeviceName(partition_);
    return deviceName_;
  }

  std::string GetSystemName() override {
    if (systemName_.empty()) systemName_ = GetPartitionSystemName(partition_);
    return systemName_;
  }

  // Mounts a root of its own, read-only, whatever mounter the helper has, and leaves root_ alone.
  // A partition that cannot be mounted gives false, where GetRootDirectory would throw.
  bool HasEtcIssue() override {
    std::unique_ptr<i_dir> root = partition_->OpenRootDirectory(false);
    if (!root) return false;
    bool found = false;
    {
      // The inner block closes the file before the root it came from is released.
      std::unique_ptr<ri_file> file(root->OpenI(u"etc/issue", false));
      found = file != nullptr;
    }
    static_cast<void>(ReleaseMountedRoot(root));  // read only
    return found;
  }

  Common::Error SetLabel(const std::u16string& label) override { return partition_->SetLabel(label); }

  bool IsSwap() override { return GetKind() == kKindSwap; }

 private:
  std::shared_ptr<partition_info> partition_;
  PartitionMounter& mounter_;
  std::unique_ptr<i_dir> root_;
  std::u16string label_;
  std::string uuid_;
  std::uint32_t kind_ = kKindNotRead;
  std::string deviceName_;
  std::string systemName_;
};

}  // namespace

PartitionMounter& ROPartitionMounter::Instance() {
  // Allocated and never deleted, so helpers holding the reference can still use it while static
  // objects are being destroyed at exit.
  static ROPartitionMounter* instance = new ROPartitionMounter;
  return *instance;
}

std::unique_ptr<i_dir> ROPartitionMounter::Mount(partition_info* partition) {
  return partition ? partition->OpenRootDirectory(false) : nullptr;
}

PartitionMounter& RWPartitionMounter::Instance() {
  static RWPartitionMounter* instance = new RWPartitionMounter;
  return *instance;
}

std::unique_ptr<i_dir> RWPartitionMounter::Mount(partition_info* partition) {
  return partition ? partition->OpenRootDirectory(true) : nullptr;
}

std::unique_ptr<PartitionHelper> CreatePartitionHelper(std::shared_ptr<partition_info> partition,
                                                       PartitionMounter& mounter) {
  return std::make_unique<PartitionHelperImpl>(std::move(partition), mounter);
}

// Takes the serial as raw bytes, not text. An empty serial gives an empty string.
std::string FsUuidText(const std::string& serial, std::uint32_t kind) {
  std::vector<std::uint8_t> bytes(serial.begin(), serial.end());
  const bool hfs = kind == kKindHfsPlus || kind == kKindHfsx;
  // Noted before the hash below replaces the bytes: an HFS+ serial that came with 16 bytes is
  // printed in GUID order, a hashed one in plain order.
  const bool sixteenFromStart = bytes.size() == 16;
  if (hfs && bytes.size() == 8) {
    Common::Md5 md5;
    md5.Update(kHfsUuidNamespace, sizeof kHfsUuidNamespace);
    std::uint8_t reversed[8];
    std::reverse_copy(bytes.begin(), bytes.end(), reversed);
    md5.Update(reversed, sizeof reversed);
    std::uint8_t digest[16];
    md5.Final(digest);
    // Marks the digest as a name-based MD5 UUID: the version half becomes 3 and the top two bits
    // of byte 8 become 10. For example, 0xAB turns into 0x3B and 0xFF into 0xBF.
    digest[6] = static_cast<std::uint8_t>((digest[6] & 0x0F) | 0x30);
    digest[8] = static_cast<std::uint8_t>((digest[8] & 0x3F) | 0x80);
    bytes.assign(digest, digest + 16);
  }
  if (bytes.size() == 16) {
    std::string text;
    if (kind == kKindApfs || (hfs && sixteenFromStart)) {
      // GUID form: the first three fields little-endian.
      const std::uint8_t order[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
      // Bytes 00 01 02 up to 0F come out as 03020100-0504-0706-0809-0a0b0c0d0e0f; the other branch
      // would start with 00010203-0405.
      for (int i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
        text += UuidHex(&bytes[order[i]], 1);
      }
    } else {
      for (int i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
        text += UuidHex(&bytes[static_cast<std::size_t>(i)], 1);
      }
    }
    return UuidLower(text);
  }
  // The serial is stored lowest byte first: 78 56 34 12 gives 1234-5678. Unlike the 16-byte forms,
  // this and the ones below stay in upper case.
  if (bytes.size() == 4 && (kind == kKindFat16 || kind == kKindFat32)) {
    return UuidHex(&bytes[3], 1) + UuidHex(&bytes[2], 1) + "-" + UuidHex(&bytes[1], 1) + UuidHex(&bytes[0], 1);
  }
  if (kind == kKindNtfs) {
    // Also lowest byte first, but printed without a dash: EF CD AB 89 67 45 23 01 gives
    // 0123456789ABCDEF.
    std::reverse(bytes.begin(), bytes.end());
    return UuidHex(bytes.data(), bytes.size());
  }
  // Other kinds and lengths are printed in stored order, without dashes.
  return UuidHex(bytes.data(), bytes.size());
}

}  // namespace zarn
