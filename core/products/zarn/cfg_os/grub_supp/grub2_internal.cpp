/*
 * Translates between GRUB 2 device names, Linux device names and partitions of a layout, and edits
 * the boot information of a core image. MakeGrubDeviceName goes from a partition to a name, guided
 * by flags that a BootInformation record supplies; FindPartitionByGrubDevice goes the other way,
 * trying UUID forms before Linux names. BootInformation::Create picks a record by the leading
 * bytes, and the two older layouts are implemented here. In the second of them the prefix lies in
 * the decompressed part, so SetDecompressedData has to come before the prefix calls.
 */
#include "core/products/zarn/cfg_os/grub_supp/grub2_internal.h"

#include <cctype>
#include <cstring>

#include "core/codec/grub2_bios_codec.h"
#include "core/common/checksum.h"
#include "core/common/format_message.h"
#include "core/common/guid.h"
#include "core/common/message_catalog.h"
#include "core/products/zarn/zarn_da/lookups.h"
#include "messages/core_file.h"
#include "messages/core_products_zarn_cfg_os_grub_supp.h"

namespace zarn::Grub2 {

namespace {

// Disk styles the names depend on.
constexpr std::uint32_t kStyleRaidArray = 32;

// Undoes Widen byte for byte. Where char is signed, byte 0xC3 widens to 0xFFC3, and the mask
// brings back 0xC3, so text that is not ASCII survives the trip through the message formatter.
std::string Narrow(const std::u16string& text) {
  std::string out;
  for (char16_t c : text) out.push_back(static_cast<char>(c & 0xFF));
  return out;
}

std::u16string Widen(const std::string& text) { return std::u16string(text.begin(), text.end()); }

// Empty text is no number, which keeps a name that merely ends in "p" from being split.
bool AllDigits(const std::string& text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

// The sentinel kGrubNotGiven picks the shorter template, and the third argument is added only when
// the template has a place for it. "md/", "0" and 2 give "(md/0,2)"; an empty kind with "vg-lv"
// gives "(vg-lv)".
std::string FormatGrubName(const std::string& kind, const std::string& name, std::uint64_t partition) {
  const bool withPartition = partition != kGrubNotGiven;
  Fdisk::FormatMessage text(withPartition ? u"({0}{1},{2})" : u"({0}{1})");
  text.AddArgumentW(Widen(kind));
  text.AddArgumentW(Widen(name));
  if (withPartition) text.AddArgumentW(Widen(std::to_string(partition)));
  return Narrow(text.Text());
}

// Only the first occurrence is judged. "md" in "/dev/md0" is found at 5, after a slash, while
// "mapper/" alone gives npos because nothing follows it.
std::size_t StartsWithDeviceComponent(const std::string& name, const std::string& component) {
  const std::size_t at = name.find(component);
  if (at == std::string::npos) return std::string::npos;
  if (at != 0 && name[at - 1] != '/') return std::string::npos;
  if (at + component.size() >= name.size()) return std::string::npos;
  return at;
}

// On kGrubNotGiven the text is left uncut, so the caller can still use it whole as the array's
// name.
std::uint64_t SplitMdPartitionSuffix(std::string& rest) {
  const std::size_t p = rest.rfind('p');
  if (p == std::string::npos || !AllDigits(rest.substr(p + 1))) return kGrubNotGiven;
  std::uint64_t number = 0;
  for (char c : rest.substr(p + 1)) {
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, so number * 10 + digit can neither overflow nor reach
    // kGrubNotGiven, which would read as "no partition".
    if (number > (kGrubNotGiven - 1 - digit) / 10) return kGrubNotGiven;  // no partition number is that large
    number = number * 10 + digit;
  }
  rest.erase(p);
  return number;
}

// "host:data" gives "data", and "host:" gives an empty string, which the caller has to handle.
std::string StripArrayHostName(const std::string& arrayName) {
  const std::size_t colon = arrayName.find(':');
  return colon == std::string::npos ? arrayName : arrayName.substr(colon + 1);
}

std::string GuidToGrubHex(const Guid& identifier) {
  std::string text = Common::GuidToString(Common::Guid::FromBytes(identifier.data()));
  std::string out;
  for (char c : text) {
    if (c != '-') out.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  }
  return out;
}

// An MD5 digest is 16 bytes and so fits a Guid, which lets a logical volume be looked up with the
// same GUID search as an array.
Guid LvmUuidDigest(const std::string& uuid) {
  std::string plain;
  for (char c : uuid) {
    if (c != '-') plain.push_back(c);
  }
  Guid digest{};
  Common::ComputeStringMd5(plain, digest.data());
  return digest;
}

// Device-mapper names are tried first, then RAID names. For "md0p2", an image without
// kNewNameForms gets "(md0p2)"; with it the text is split into "0" and 2 and becomes "(md/0,2)".
// With kMdUuidNames a non-zero identifier replaces the "0" and the kind turns into "mduuid/".
std::string MakeGrubDeviceName(const std::shared_ptr<partition_info>& partition, int flags) {
  if (!partition) return {};
  const std::string name = GetPartitionDeviceName(partition);
  if (name.empty()) return {};
  if (flags & kDeviceMapperNames) {
    const std::size_t p = StartsWithDeviceComponent(name, "mapper/");
    if (p != std::string::npos) {
      return FormatGrubName((flags & kNewNameForms) ? "lvm/" : "", name.substr(p + 7));
    }
  }
  if (!(flags & kRaidNames)) return {};
  // The longer component goes first: "md" would also match "md_d0" and leave "_d0" as the array's
  // name.
  std::size_t at = StartsWithDeviceComponent(name, "md_d");
  std::size_t length = 4;
  if (at == std::string::npos) {
    at = StartsWithDeviceComponent(name, "md");
    length = 2;
  }
  if (at == std::string::npos) return {};
  if (!(flags & kNewNameForms)) return "(" + name.substr(at) + ")";
  std::string kind = "md/";
  std::string rest = name.substr(at + length);
  // The suffix has to be split off before rest is replaced by the array's name or UUID, because
  // the partition number is taken from it.
  std::uint64_t number = SplitMdPartitionSuffix(rest);
  if (std::shared_ptr<disk_info> disk = partition->GetDisk()) {
    const std::uint32_t style = disk->GetPartitionStyle();
    // An array whose metadata holds a name ("host:name") is named by it,
    // without the host; one without a name (or with only a host) keeps its
    // number.
    if (style == kStyleRaidArray) {
      const std::string arrayName = disk->GetGroupName();
      if (!arrayName.empty() && arrayName.find('/') == std::string::npos) {
        const std::string name = StripArrayHostName(arrayName);
        if (!name.empty()) rest = name;
      }
    }
    // A suffix in the device name wins; the partition's own number is used only on an MBR or GPT
    // disk when the name had none.
    if (number == kGrubNotGiven && (style == kStyleMbr || style == kStyleGpt)) number = partition->GetNumber(0);
    if (flags & kMdUuidNames) {
      // For the RAID array style the identifier comes from the partition object, otherwise from
      // the disk's GPT GUID. A zero identifier keeps the "md/" form.
      const Guid identifier = style == kStyleRaidArray ? partition->GetPartitionGuid() : disk->GetGptGuid();
      if (!IsZeroGuid(identifier)) {
        kind = "mduuid/";
        rest = GuidToGrubHex(identifier);
      }
    }
  }
  return FormatGrubName(kind, rest, number);
}

bool TryMakeGrubDeviceName(const std::shared_ptr<partition_info>& partition, std::string& name, int flags) {
  name = MakeGrubDeviceName(partition, flags);
  return !name.empty();
}

// The prefixed forms are tried first, then BIOS disks are ruled out, and what remains may be a
// bare volume name. The text is taken up to the first ")", so a path after the device does no
// harm.
std::string GrubDeviceToLinuxName(const std::string& device) {
  const std::size_t close = device.find(')');
  if (close == std::string::npos) return {};
  static const struct {
    const char* grub;
    const char* system;
  } kRows[] = {{"md/", "md"}, {"lvm/", "mapper/"}};
  for (const auto& row : kRows) {
    const std::size_t p = device.find(row.grub);
    if (p == std::string::npos) continue;
    // A match behind the bracket belongs to the path and not to the device, so it names nothing
    // here.
    if (p >= close) return {};
    std::size_t q = p + std::string(row.grub).size();
    if (q >= close) return {};
    if (device[q] == '/') ++q;
    return std::string(row.system) + device.substr(q, close - q);
  }
  std::uint64_t disk = 0, partition = 0;
  if (ParseGrubDeviceName(device, disk, partition)) return {};
  const std::size_t open = device.find('(');
  if (open == std::string::npos || open + 1 >= close) return {};
  const std::string inside = device.substr(open + 1, close - open - 1);
  if (inside.find('/') != std::string::npos) return {};
  const std::size_t dash = inside.find('-');
  // A bare name counts as volume group and volume only with exactly one dash: "(vg-lv)" is
  // accepted, "(a-b-c)" is not.
  if (dash == std::string::npos || inside.find('-', dash + 1) != std::string::npos) return {};
  return "mapper/" + inside;
}

// The inverse of GuidToGrubHex behind its prefix: 7 + 32 = 39 characters. The digits are regrouped
// as 8-4-4-4-12 because StringToGuid is given the dashed form.
Guid ParseMdUuidName(const std::string& diskName) {
  static const std::string kPrefix = "mduuid/";
  if (diskName.size() != kPrefix.size() + 32 || diskName.compare(0, kPrefix.size(), kPrefix) != 0) return {};
  const std::string hex = diskName.substr(kPrefix.size());
  for (char c : hex) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return {};
  }
  const std::string text = hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" +
                           hex.substr(16, 4) + "-" + hex.substr(20);
  Common::Guid guid;
  if (!Common::StringToGuid(guid, text.c_str())) return {};
  return guid.ToBytes();
}

bool ParseLvmIdName(const std::string& diskName, Guid& volumeGroup, Guid& logicalVolume) {
  // The length is tested first, so index 44 exists. The prefix takes 6 characters, the group's
  // UUID 6 to 43, the slash 44 and the volume's UUID 45 to 82, which makes 83.
  if (diskName.size() != 83 || diskName.compare(0, 6, "lvmid/") != 0 || diskName[44] != '/') return false;
  volumeGroup = LvmUuidDigest(diskName.substr(6, 38));
  logicalVolume = LvmUuidDigest(diskName.substr(45, 38));
  return !IsZeroGuid(volumeGroup) && !IsZeroGuid(logicalVolume);
}

std::string MakeLvmGrubName(const std::string& name) { return FormatGrubName("lvm/", name); }
std::string MakeMdGrubName(std::uint64_t number) { return FormatGrubName("md/", std::to_string(number)); }
std::string MakeMdGrubPartitionName(std::uint64_t number, std::uint64_t partition) {
  return FormatGrubName("md/", std::to_string(number), partition);
}
std::string MakeMdUuidGrubName(const Guid& identifier) { return FormatGrubName("mduuid/", GuidToGrubHex(identifier)); }
std::string MakeMdUuidGrubPartitionName(const Guid& identifier, std::uint64_t partition) {
  return FormatGrubName("mduuid/", GuidToGrubHex(identifier), partition);
}

// Array UUIDs come first, then logical volume UUIDs, then names that translate to a Linux device.
// A recognised UUID that is not in the layout ends the search with an empty answer; the later
// forms are not tried.
std::shared_ptr<partition_info> FindPartitionByGrubDevice(const std::string& prefix, GrubLayout& layout) {
  const std::string device = ExtractGrubDevice(prefix);
  const std::string diskName = ExtractGrubDiskName(device);
  std::shared_ptr<partition_info> partition;
  const Guid array = ParseMdUuidName(diskName);
  if (!IsZeroGuid(array)) {
    std::uint64_t number = kGrubNotGiven;
    const std::string partitionName = ExtractGrubPartitionName(device);
    if (!partitionName.empty() && ParseGrubPartitionNumber(partitionName, number) && number != 0) {
      std::shared_ptr<disk_info> disk = layout.GetDiskByGuid(array);
      if (!disk) return nullptr;
      // GRUB numbers partitions from 1 and the index starts at 0, so "(mduuid/...,2)" asks for
      // index 1. Zero was excluded above, as it would wrap.
      return layout.GetPartitionByIndex(disk, number - 1);
    }
    if (layout.FindPartitionByGuid(array, partition).HasError()) return nullptr;
    return partition;
  }
  Guid volumeGroup{}, logicalVolume{};
  if (ParseLvmIdName(diskName, volumeGroup, logicalVolume)) {
    if (layout.FindPartitionByGuid(logicalVolume, partition).HasError()) return nullptr;
    return partition;
  }
  const std::string linuxName = GrubDeviceToLinuxName(device);
  if (linuxName.empty()) return nullptr;
  if (layout.FindPartitionByDeviceName(linuxName, partition).IsOk() && partition) return partition;
  partition.reset();
  // The layout may know the volume without the "mapper/" directory, so the name is tried again
  // without those 7 characters.
  if (linuxName.rfind("mapper/", 0) == 0) {
    if (layout.FindPartitionByDeviceName(linuxName.substr(7), partition).HasError()) return nullptr;
    return partition;
  }
  return nullptr;
}

// ---------------------------------------------------------------- boot information

std::string TextUpToZero(const std::uint8_t* bytes, std::size_t length) {
  // The length bounds the scan, so a field filled to its last byte comes back whole.
  std::size_t n = 0;
  while (n < length && bytes[n] != 0) ++n;
  return std::string(reinterpret_cast<const char*>(bytes), n);
}

void ThrowCoreImageInvalid() {
  throw Common::Error(CORVANE_HERE, Msg::Id::Grub2CoreImageInvalid, Common::LocalizeText(Msg::Grub2CoreImageInvalid));
}

namespace {

using Codec::ViewOver;

[[noreturn]] void ThrowNotSupported() {
  throw Common::Error(CORVANE_HERE, Msg::Id::FileNotSupported, Common::LocalizeText(Msg::FileNotSupported));
}

// The oldest layout: the prefix is a field of the header itself and nothing is compressed, so the
// setters for compressed data change nothing.
class BootInformationVer1 : public BootInformation {
 public:
  BootInformationVer1(std::uint8_t* bytes, std::size_t length, bool copy) { header_.Hold(bytes, length, copy); }
  std::int32_t GetInstallPartition() override { return View().InstallPartition(); }
  void SetInstallPartition(std::int32_t partition) override {
    View().SetInstallPartition(partition);
    View().SetInstallSubpartition(-1);
  }
  bool SetPrefix(const std::string& prefix) override {
    // The field keeps a terminating zero; a longer prefix would overrun it.
    auto field = View().Prefix();
    // A prefix that fills the field cannot be stored, but it may already be there without a
    // terminator; then the answer is still true and nothing is written.
    if (prefix.size() >= field.size()) return prefix == GetPrefix();
    std::memset(field.data(), 0, field.size());
    std::memcpy(field.data(), prefix.data(), prefix.size());
    return true;
  }
  std::string GetPrefix() override {
    auto field = View().Prefix();
    return TextUpToZero(field.data(), field.size());
  }
  bool IsCompressed() override { return false; }
  CompressedPart FindCompressedData(const std::uint8_t*, std::size_t) override { ThrowNotSupported(); }
  void SetDecompressedData(std::uint8_t*, std::size_t, bool) override {}
  void SetCompressedSize(std::uint32_t) override {}
  bool NeedsPrefixDevice() override { return false; }
  // Without kNewNameForms, MakeGrubDeviceName writes "(vg-lv)" and "(md0)" for this layout.
  int GetDeviceNameFlags() override { return kDeviceMapperNames | kRaidNames; }

 private:
  Codec::Grub2::BootInfoV1View View() const { return ViewOver<Codec::Grub2::BootInfoV1View>(header_.data()); }
  HeldBytes header_;
};

// The install partition and sizes are in the header, but the prefix occupies the first
// kV2PrefixSize bytes of the decompressed part. Until SetDecompressedData has supplied that many
// bytes, GetPrefix is empty and SetPrefix returns false.
class BootInformationVer2 : public BootInformation {
 public:
  BootInformationVer2(std::uint8_t* bytes, std::size_t length, bool copy) { header_.Hold(bytes, length, copy); }
  std::int32_t GetInstallPartition() override { return View().InstallPartition(); }
  void SetInstallPartition(std::int32_t partition) override {
    View().SetInstallPartition(partition);
    View().SetInstallSubpartition(-1);
    View().SetInstallTail(0);
  }
  bool SetPrefix(const std::string& prefix) override {
    // The area is checked as well because GetPrefix also answers with empty text when there is
    // none; an empty prefix would otherwise seem to be stored.
    if (prefix == GetPrefix() && HasPrefixArea()) return true;
    if (!HasPrefixArea() || prefix.size() > Codec::Grub2::kV2PrefixSize) return false;
    std::memset(decompressed_.data(), 0, Codec::Grub2::kV2PrefixSize);
    std::memcpy(decompressed_.data(), prefix.data(), prefix.size());
    return true;
  }
  std::string GetPrefix() override {
    if (!HasPrefixArea()) return {};
    return TextUpToZero(decompressed_.data(), Codec::Grub2::kV2PrefixSize);
  }
  bool IsCompressed() override { return true; }
  CompressedPart FindCompressedData(const std::uint8_t*, std::size_t) override {
    // A + B - 3280 comes from the disk and may wrap: computed wide.
    const std::uint64_t total = std::uint64_t{View().SizeA()} + View().SizeB();
    CompressedPart part;
    part.offset = Codec::Grub2::kV2CompressedAt;
    part.compressedSize = View().CompressedSize();
    // The lower bound comes first so that the subtraction cannot wrap, and the cap keeps the later
    // cast to 32 bits exact.
    const bool valid = total >= Codec::Grub2::kV2CompressedAt &&
                       total - Codec::Grub2::kV2CompressedAt <= kMaxDecompressedSize && part.compressedSize != 0;
    if (valid) part.uncompressedSize = static_cast<std::uint32_t>(total - Codec::Grub2::kV2CompressedAt);
    if (!valid || part.uncompressedSize < part.compressedSize) {
      throw Common::Error(CORVANE_HERE, Msg::Id::FileCorrupted, Common::LocalizeText(Msg::FileCorrupted));
    }
    return part;
  }
  void SetDecompressedData(std::uint8_t* bytes, std::size_t length, bool copy) override {
    decompressed_.Hold(bytes, length, copy);
  }
  void SetCompressedSize(std::uint32_t size) override { View().SetCompressedSize(size); }
  bool NeedsPrefixDevice() override { return false; }
  int GetDeviceNameFlags() override { return kDeviceMapperNames | kRaidNames | kNewNameForms | kMdUuidNames; }

 private:
  bool HasPrefixArea() const { return !decompressed_.empty() && decompressed_.size() >= Codec::Grub2::kV2PrefixSize; }
  Codec::Grub2::BootInfoV2View View() const { return ViewOver<Codec::Grub2::BootInfoV2View>(header_.data()); }
  HeldBytes header_;
  HeldBytes decompressed_;
};

}  // namespace

int BootInformation::CheckVersion(const std::uint8_t* bytes) {
  if (bytes[0] != 0xEA && bytes[2] != 0x82) return -1;
  // The second byte tells the layouts apart: 0x5C and above is 0, below 0x20 is 2, and the rest,
  // 0x20 to 0x5B, is 1.
  if (bytes[1] >= 0x5C) return 0;
  if (bytes[1] < 0x20) return 2;
  return 1;
}

// CheckVersion reads three bytes, hence the first length test. The record constructors check
// nothing, so the header's minimum size has to be established here for each layout. With copy
// false the caller's buffer must outlive the record.
std::shared_ptr<BootInformation> BootInformation::Create(std::uint8_t* bytes, std::size_t length, bool copy) {
  if (bytes == nullptr || length <= 2) ThrowCoreImageInvalid();
  switch (CheckVersion(bytes)) {
    case 0:
      if (length < Codec::Grub2::BootInfoV1View::kSize) ThrowCoreImageInvalid();
      return std::make_shared<BootInformationVer1>(bytes, length, copy);
    case 1:
      if (length < Codec::Grub2::BootInfoV2View::kSize) ThrowCoreImageInvalid();
      return std::make_shared<BootInformationVer2>(bytes, length, copy);
    case 2:
      if (length < Codec::Grub2::BootInfoV3View::kSize) ThrowCoreImageInvalid();
      return CreateBootInformationVer3(bytes, length, copy);
    default:
      ThrowCoreImageInvalid();
  }
}

}  // namespace zarn::Grub2
