// GRUB loaders that are files on the EFI system partition.
//
// GRUB legacy for UEFI keeps grub.conf beside its loader: nothing in the
// loader names a partition, so activating it only repairs the ESP's default
// loader and firmware entry. GRUB 2 for UEFI carries its prefix (device and
// folder of grub.cfg) inside the image: the loader resolves the prefix to
// its boot partition; activating rewrites the prefix to reach the new boot
// partition from the ESP, then repairs the ESP. A prefix that does not fit
// the image fails the activation before anything is written; a signed image
// is left as it is.
#pragma once

#include <memory>
#include <string>

#include "core/products/zarn/cfg_os/grub_supp/uefi_common_loader.h"

namespace zarn {

namespace Grub1 {

class Grub1UefiLoader : public EspConfigLoader {
 public:
  using EspConfigLoader::EspConfigLoader;
};

class Grub1UefiActivator : public CommonUefiActivator {
 public:
  using CommonUefiActivator::CommonUefiActivator;
  // The Red Hat ESP fixer on the target.
  Common::Error Activate(const std::shared_ptr<partition_info>& target) override;
};

}  // namespace Grub1

namespace Grub2 {

class Grub2UefiImage;

class Grub2UefiLoader : public CommonUefiLoader {
 public:
  // Reads the image's prefix and finds its partition and grub.cfg. Throws
  // 0x4000E for a device that does not parse, names a disk above 127 or a
  // partition outside 1 to 128; 0x39001E when the partition does not mount or
  // has no grub.cfg at the prefix; the image's errors as they come. A device
  // that names no partition of the layout leaves the loader without boot
  // partition and configuration.
  Grub2UefiLoader(std::shared_ptr<GrubLayout> layout, std::shared_ptr<partition_info> esp, std::u16string loaderPath);
  std::shared_ptr<partition_info> GetBootPartition() override { return boot_; }
  std::string GetConfigPath() override;
  bool HasBootPartition() override { return boot_ != nullptr; }
  const std::string& Prefix() const { return prefix_; }

 private:
  std::shared_ptr<partition_info> esp_;
  std::u16string loaderPath_;
  std::shared_ptr<partition_info> boot_;
  std::u16string configPath_;
  std::shared_ptr<Grub2UefiImage> image_;
  std::string prefix_;
};

class Grub2UefiActivator : public CommonUefiActivator {
 public:
  // Builds its loader over the same values and throws what that throws.
  Grub2UefiActivator(std::shared_ptr<GrubLayout> layout, std::shared_ptr<partition_info> esp,
                     std::u16string loaderPath);
  // The prefix re-pointed at the target, then the GRUB 2 ESP fixer.
  Common::Error Activate(const std::shared_ptr<partition_info>& target) override;

 private:
  std::shared_ptr<GrubLayout> layout_;
  std::shared_ptr<partition_info> esp_;
  std::u16string loaderPath_;
};

}  // namespace Grub2

std::shared_ptr<GrubActivator> CreateGrub1UefiActivator(std::shared_ptr<GrubLayout> layout,
                                                        std::shared_ptr<partition_info> esp,
                                                        const std::u16string& configPath);
std::shared_ptr<GrubActivator> CreateGrub2UefiActivator(std::shared_ptr<GrubLayout> layout,
                                                        std::shared_ptr<partition_info> esp,
                                                        const std::u16string& loaderPath);

// The device part of a prefix that reaches `boot` from the ESP: empty for
// the ESP itself, "(,N)" on the ESP's disk, the GRUB 2 name of a RAID or LVM
// volume, else "(hdB,N)" by the disk's BIOS number. Throws "Invalid boot
// volume for GRUB2." when a partition, disk or identifier is missing or the
// other disk has no BIOS number.
std::string MakeGrubEFIPrefixDevice(const std::shared_ptr<partition_info>& esp,
                                    const std::shared_ptr<partition_info>& boot);

// The activation failure "Failed to activate … loader.\nDisk '{0}'\nVolume
// '{1}'" of the message `id`/`pattern` with the disk's and target's names.
Common::Error ActivationFailed(const Common::ErrorLocation& where, Common::MessageId id, const char16_t* pattern,
                               GrubLoader& loader, const std::shared_ptr<partition_info>& target,
                               const Common::Error& cause);

}  // namespace zarn
