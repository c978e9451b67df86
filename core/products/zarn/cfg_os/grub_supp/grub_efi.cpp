/*
 * Connects GRUB loaders on the EFI system partition to the partition holding their configuration
 * and re-points them when another partition is activated. Building a GRUB 2 activator first builds
 * its loader, which opens the image, turns the stored prefix into a partition and checks that
 * grub.cfg opens there. Activation opens the image again from the stored partition and path, joins
 * a device computed for the target to the old folder, commits the image, then runs the ESP fixer.
 * Helpers report trouble by throwing; GRUB 2 activation catches those errors and returns them
 * wrapped, while constructors and factories let them through.
 */
#include "core/products/zarn/cfg_os/grub_supp/grub_efi.h"

#include "core/common/message_catalog.h"
#include "core/common/trace.h"
#include "core/common/format_message.h"
#include "core/products/zarn/cfg_os/esp_fixer.h"
#include "core/products/zarn/cfg_os/grub_supp/grub2_efi_image.h"
#include "core/products/zarn/cfg_os/grub_supp/grub2_internal.h"
#include "core/products/zarn/cfg_os/grub_supp/grub_efi_esp_fixer.h"
#include "core/products/zarn/os_enum/file_readers.h"
#include "messages/core_file.h"
#include "messages/core_products_zarn_cfg_os_grub_supp.h"

namespace zarn {

namespace {

// Limits for a numeric device such as "(hd127,128)". The disk limit follows from the BIOS base:
// 0x80 + 127 = 0xFF, the largest number that fits the one-byte argument of GetDiskByBiosNumber.
constexpr std::uint64_t kMaxPrefixPartition = 128;
constexpr std::uint64_t kMaxPrefixDisk = 127;
constexpr std::uint32_t kFirstBiosDisk = 0x80;

// This helper and the two after it take the location as a parameter so that the error carries the
// place of the check that failed, not the helper's own.
[[noreturn]] void ThrowPrefixNotSupported(const Common::ErrorLocation& where) {
  throw Common::Error(where, Msg::Id::FileNotSupported, Common::LocalizeText(Msg::FileNotSupported));
}

[[noreturn]] void ThrowInvalidBootVolume(const Common::ErrorLocation& where) {
  throw Common::Error(where, Msg::Id::Grub2InvalidBootVolume, Common::LocalizeText(Msg::Grub2InvalidBootVolume));
}

[[noreturn]] void ThrowNoConfig(const Common::ErrorLocation& where) {
  throw Common::Error::ErrorNoText(where, Msg::Id::Grub2NoConfiguration);
}

// Two missing identifiers do not count as equal, so unidentified disks or partitions are not
// mistaken for one another.
template <typename Id>
bool SameIdentifier(const std::shared_ptr<Id>& a, const std::shared_ptr<Id>& b) {
  return a && b && a->Equals(*b);
}

// A missing partition gives an empty name, so a failure message can still be built for it.
std::u16string StridOf(const std::shared_ptr<partition_info>& partition) {
  return partition ? partition->GetStrid() : std::u16string();
}

// What a signed loader's activation leaves in the trace.
void TraceSignedLoader(const std::u16string& path) {
  Fdisk::FormatMessage text(Common::LocalizeText(Msg::GrubEfiSignedLoaderKept));
  text.AddArgumentW(path);
  Common::Trace::Log(2, kGrubTraceCategory, 0, text.Text().c_str());
}

}  // namespace

Common::Error ActivationFailed(const Common::ErrorLocation& where, Common::MessageId id, const char16_t* pattern,
                               GrubLoader& loader, const std::shared_ptr<partition_info>& target,
                               const Common::Error& cause) {
  // The disk named is the loader's and the volume is the target's, so the two may belong together
  // or not. A missing disk leaves its place in the text empty, and the cause is attached beneath
  // the new error.
  std::shared_ptr<disk_info> disk = loader.GetDisk();
  Fdisk::FormatMessage text(pattern);
  text.AddArgumentW(disk ? disk->GetStrid() : std::u16string());
  text.AddArgumentW(StridOf(target));
  Common::Error error(where, id, text.Text().c_str());
  error.AddError(cause);
  return error;
}

// ---------------------------------------------------------------- GRUB legacy

namespace Grub1 {

Common::Error Grub1UefiActivator::Activate(const std::shared_ptr<partition_info>& target) {
  static_cast<void>(CommonUefiActivator::Activate(target));
  // The fixer is built on the target itself: for GRUB legacy the activated partition is also the
  // one that gets repaired, unlike GRUB 2, which holds its ESP separately.
  RhelEspFixer fixer(target);
  Common::Error error = fixer.Fix();
  if (error.IsOk()) return {};
  return ActivationFailed(CORVANE_HERE, Msg::Id::GrubEfiActivateFailed, Common::LocalizeText(Msg::GrubEfiActivateFailed),
                          *this, target, error);
}

}  // namespace Grub1

// ---------------------------------------------------------------- GRUB 2

namespace Grub2 {

Grub2UefiLoader::Grub2UefiLoader(std::shared_ptr<GrubLayout> layout, std::shared_ptr<partition_info> esp,
                                 std::u16string loaderPath)
    : CommonUefiLoader(std::move(layout)), esp_(std::move(esp)), loaderPath_(std::move(loaderPath)) {
  image_ = Grub2UefiImage::Open(esp_, loaderPath_);
  prefix_ = image_->GetPrefix();

  // A prefix without a device, such as "/EFI/grub", is relative to the partition the image came
  // from, so the ESP serves as boot partition.
  const std::string device = ExtractGrubDevice(prefix_);
  std::shared_ptr<partition_info> partition;
  if (device.empty()) {
    partition = esp_;
  } else {
    // The general device lookup goes first; the plain numeric reading below is the fallback for
    // names it does not resolve.
    partition = FindPartitionByGrubDevice(prefix_, *Layout());
    if (!partition) {
      std::uint64_t disk = 0, number = 0;
      if (!ParseGrubDeviceName(device, disk, number) || number == kGrubNotGiven || number == kGrubNoDevice ||
          number < 1 || number > kMaxPrefixPartition || disk == kGrubNotGiven)
        ThrowPrefixNotSupported(CORVANE_HERE);
      std::shared_ptr<disk_info> found;
      // "(,2)" gives no disk and means the layout's own disk; "(hd1,2)" becomes BIOS number 0x80 +
      // 1 = 0x81.
      if (disk == kGrubNoDevice) {
        found = Layout()->GetDisk();
      } else {
        if (disk > kMaxPrefixDisk) ThrowPrefixNotSupported(CORVANE_HERE);
        found = Layout()->GetDiskByBiosNumber(static_cast<std::uint8_t>(kFirstBiosDisk + disk));
      }
      // GRUB 2 counts partitions from 1 and the layout's index from 0, so "(hd1,2)" asks for index
      // 1. The range check above keeps the subtraction from wrapping.
      if (found) partition = Layout()->GetPartitionByIndex(found, number - 1);
      // Not an error: boot_ and configPath_ stay empty, and HasBootPartition answers false.
      if (!partition) return;  // a loader whose boot partition is not on this computer
    }
  }

  std::unique_ptr<i_dir> root = ROPartitionMounter::Instance().Mount(partition.get());
  if (!root) ThrowNoConfig(CORVANE_HERE);
  std::string directory = ExtractGrubPath(prefix_);
  // The leading slash goes because the path is opened below the mounted root: "(,2)/boot/grub"
  // gives "boot/grub", to which a separator and grub.cfg are added.
  if (!directory.empty() && directory.front() == '/') directory.erase(0, 1);
  std::u16string path = NarrowToWide(directory);
  // Emptiness is tested first because back() needs at least one character.
  if (path.empty() || !root->IsSeparator(path.back())) path += root->GetSeparator();
  path += u"grub.cfg";
  Common::Error failure;
  // The outcome is kept as a bool and the opened file is closed at the end of this statement,
  // before the root it belongs to is released.
  const bool opens = OpenFileBelow(*root, path, failure) != nullptr;
  static_cast<void>(ReleaseMountedRoot(root));  // looked only
  if (!opens) ThrowNoConfig(CORVANE_HERE);
  // Both members are set after the last check that can throw, so a boot partition is recorded
  // together with a configuration that opened.
  configPath_ = path;
  boot_ = partition;
}

std::string Grub2UefiLoader::GetConfigPath() { return WideToNarrow(configPath_); }

// The base is initialised before the members, so the loader gets copies of the three values while
// they are still whole; the moves into the members follow.
Grub2UefiActivator::Grub2UefiActivator(std::shared_ptr<GrubLayout> layout, std::shared_ptr<partition_info> esp,
                                       std::u16string loaderPath)
    : CommonUefiActivator(std::make_shared<Grub2UefiLoader>(layout, esp, loaderPath)),
      layout_(std::move(layout)),
      esp_(std::move(esp)),
      loaderPath_(std::move(loaderPath)) {}

Common::Error Grub2UefiActivator::Activate(const std::shared_ptr<partition_info>& target) {
  static_cast<void>(CommonUefiActivator::Activate(target));
  try {
    // The image is opened afresh, so the comparison below uses the prefix now in the file and not
    // the one the loader read at construction.
    std::shared_ptr<Grub2UefiImage> image = Grub2UefiImage::Open(esp_, loaderPath_);
    const std::string oldPrefix = image->GetPrefix();
    // The device changes and the folder stays: with partition 3 on the ESP's disk as target,
    // "(,gpt2)/boot/grub" becomes "(,3)/boot/grub". The target must therefore have its grub.cfg in
    // the same folder.
    const std::string newPrefix = MakeGrubEFIPrefixDevice(esp_, target) + ExtractGrubPath(oldPrefix);
    if (newPrefix != oldPrefix) {
      if (image->IsSigned()) {
        // Rewriting it would break the signature Secure Boot checks; a
        // signed loader's prefix rarely names a device anyway.
        TraceSignedLoader(loaderPath_);
      } else {
        // A false result means the prefix does not fit. The throw skips both the commit and the
        // fixer, and the message gives the capacity less one as the limit.
        if (!image->SetPrefix(newPrefix)) {
          Fdisk::FormatMessage text(Common::LocalizeText(Msg::Grub2EfiPrefixTooLong));
          text.AddArgument(newPrefix);
          text.AddArgumentW(NarrowToWide(std::to_string(image->GetPrefixCapacity() - 1)));
          throw Common::Error(CORVANE_HERE, Msg::Id::Grub2EfiPrefixTooLong, text.Text().c_str());
        }
        image->CommitChanges();
      }
    }
    // The ESP is repaired even when the prefix was already right or the signed image was kept. Its
    // error is thrown so that the handler below wraps it like the others.
    Grub2EspFixer fixer(esp_, loaderPath_);
    if (Common::Error e = fixer.Fix(); e.HasError()) throw e;
  } catch (const Common::Error& error) {
    return ActivationFailed(CORVANE_HERE, Msg::Id::Grub2EfiActivateFailed,
                            Common::LocalizeText(Msg::Grub2EfiActivateFailed), *this, target, error);
  }
  return {};
}

}  // namespace Grub2

std::shared_ptr<GrubActivator> CreateGrub1UefiActivator(std::shared_ptr<GrubLayout> layout,
                                                        std::shared_ptr<partition_info> esp,
                                                        const std::u16string& configPath) {
  auto loader = std::make_shared<Grub1::Grub1UefiLoader>(std::move(layout), std::move(esp), configPath);
  return std::make_shared<Grub1::Grub1UefiActivator>(std::move(loader));
}

// Construction already opens the image and looks for grub.cfg, so this factory can throw before
// any activation is asked for.
std::shared_ptr<GrubActivator> CreateGrub2UefiActivator(std::shared_ptr<GrubLayout> layout,
                                                        std::shared_ptr<partition_info> esp,
                                                        const std::u16string& loaderPath) {
  return std::make_shared<Grub2::Grub2UefiActivator>(std::move(layout), std::move(esp), loaderPath);
}

std::string MakeGrubEFIPrefixDevice(const std::shared_ptr<partition_info>& esp,
                                    const std::shared_ptr<partition_info>& boot) {
  if (!esp || !boot) ThrowInvalidBootVolume(CORVANE_HERE);
  std::shared_ptr<partition_identifier> espId = esp->GetIdentifier(), bootId = boot->GetIdentifier();
  std::shared_ptr<disk_info> espDisk = esp->GetDisk(), bootDisk = boot->GetDisk();
  if (!espId || !bootId || !espDisk || !bootDisk) ThrowInvalidBootVolume(CORVANE_HERE);
  std::shared_ptr<disk_identifier> espDiskId = espDisk->GetIdentifier(), bootDiskId = bootDisk->GetIdentifier();
  if (!espDiskId || !bootDiskId) ThrowInvalidBootVolume(CORVANE_HERE);

  // On a shared disk the disk number is left out, and GRUB completes "(,N)" with the disk it was
  // started from, so the prefix does not depend on the firmware's disk order.
  if (SameIdentifier(espDiskId, bootDiskId)) {
    if (SameIdentifier(espId, bootId)) return {};
    return FormatGrubDiskName(kGrubNoDevice, boot->GetNumber(0));
  }
  std::string name;
  // RAID and LVM names are tried before the BIOS number because such a volume is not reached
  // through one numbered disk.
  if (Grub2::TryMakeGrubDeviceName(boot, name, Grub2::kDeviceMapperNames | Grub2::kRaidNames | Grub2::kNewNameForms | Grub2::kMdUuidNames)) return name;
  const std::uint32_t bios = bootDisk->GetBiosNumber();
  // Numbers below 0x80 are no hard disks and would wrap in the subtraction below; 0x81 gives
  // "hd1".
  if (bios < kFirstBiosDisk) ThrowInvalidBootVolume(CORVANE_HERE);
  return FormatGrubDiskName(bios - kFirstBiosDisk, boot->GetNumber(0));
}

}  // namespace zarn
