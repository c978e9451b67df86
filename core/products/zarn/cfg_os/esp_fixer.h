// The fixers of the EFI system partition and the firmware load options they
// share.
//
// After partitions move, a UEFI machine starts a loader on the ESP only
// through a firmware boot entry whose hard-drive node still names the right
// partition, or through the firmware's default removable-media loader
// \EFI\Boot\bootx64.efi. ESPFixer is the interface of every fixer (Windows
// boot manager, OEM recovery loader, GRUB and ELILO); ESPFixerBase holds the
// ESP and runs the common sequence, and a derived class says whether its
// loader is there, how its boot entry looks and how it becomes the default
// loader.
//
// The free functions build the load option of a partition (the 42-byte
// hard-drive node: number = table index + 1, start, size, MBR signature or
// partition GUID), create or move a firmware boot entry for a loader on the
// ESP, and find the partition a load option names. Firmware entries exist
// only on the running machine: on any other computer, or one that does not
// boot by UEFI, CreateLoaderBootEntry changes nothing.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/common/error.h"
#include "core/file/dir.h"
#include "core/include/zarn/disk_model.h"

namespace Uefi {
class LoadOptions;
}

namespace zarn {

// Where CreateLoaderBootEntry puts the entry's number in BootOrder.
inline constexpr std::uint32_t kBootFirst = 1;
inline constexpr std::uint32_t kBootSecond = 2;

class ESPFixer {
 public:
  virtual ~ESPFixer() = default;
  // Runs the whole fix.
  [[nodiscard]] virtual Common::Error Fix() = 0;
  // Whether this fixer's loader is present on the ESP.
  [[nodiscard]] virtual Common::Error IsFixAvailable(bool& available) = 0;
};

class ESPFixerBase : public ESPFixer {
 public:
  explicit ESPFixerBase(std::shared_ptr<partition_info> esp) : esp_(std::move(esp)) {}

  // Without the loader there is nothing to fix. The boot entry is refreshed
  // but its failure never fails the fix; then either the loader becomes the
  // default one, or (a default loader is there already) the extra step runs,
  // whose failure is not reported either.
  Common::Error Fix() override;

  // Create or refresh the firmware boot entry of the loader.
  [[nodiscard]] virtual Common::Error CreateBootEntry() = 0;
  // Make the loader reachable as the default removable-media loader.
  [[nodiscard]] virtual Common::Error FixDefaultBootPlacement() = 0;
  // A fixer's own extra step; nothing here.
  [[nodiscard]] virtual Common::Error AdditionalFix() { return {}; }
  // The removable-media loader's name in EFI\Boot the fixer's loader is
  // placed as; 32-bit firmware starts bootia32.efi, never bootx64.efi.
  virtual std::u16string DefaultLoaderName() { return u"bootx64.efi"; }

  // The ESP's root, owned by the caller and ended with ReleaseMountedRoot;
  // null when it does not mount.
  std::unique_ptr<i_dir> OpenEspRootDir();
  // True when EFI\Boot holds no file of DefaultLoaderName on the ESP
  // (0x39000E when the ESP does not mount).
  [[nodiscard]] Common::Error IsDefaultPlacementFixNeeded(bool& needed);

  const std::shared_ptr<partition_info>& Esp() const { return esp_; }

 private:
  std::shared_ptr<partition_info> esp_;
};

// Opens EFI\Boot below the root, making "Boot" when it is missing, and hands
// it to `holder` (whose previous directory is released). 0x39000E when "EFI"
// or "Boot" cannot be opened.
[[nodiscard]] Common::Error OpenDefaultEfiBootDir(i_dir& root, std::unique_ptr<i_dir>& holder);

// A firmware boot entry for the loader at `path` (from the ESP's root, with
// backslashes and a leading one) on the ESP, made when no entry with the
// same load option exists and put first (kBootFirst) or second (kBootSecond)
// in BootOrder. Does nothing on a computer that is not the running one or
// does not boot by UEFI. 0x39000E when the ESP or the loader cannot be
// opened; 0x390012 with the cause when a firmware step fails (what was
// written before stays).
[[nodiscard]] Common::Error CreateLoaderBootEntry(const std::shared_ptr<partition_info>& esp,
                                                  const std::u16string& path, const std::u16string& description,
                                                  const std::vector<std::uint8_t>& optionalData,
                                                  std::uint32_t placement);

// Fills the hard-drive node of `options` for the partition (a new load
// option when the pointer is empty). 0x39000C with the cause: a GPT
// partition without a GUID, a disk neither MBR nor GPT (cause 0x39000B).
[[nodiscard]] Common::Error CreateLoadOptionFromPartition(const std::shared_ptr<partition_info>& partition,
                                                          std::shared_ptr<Uefi::LoadOptions>& options);

// The partition of the computer that the load option's hard-drive node
// names: by its GUID, or by disk signature and partition number. 0x39001F on
// a computer that is not the running one, 0x39000A when nothing matches;
// other errors of the load option are returned as they are.
[[nodiscard]] Common::Error GetPartitionByLoadOptions(const std::shared_ptr<computer_info>& computer,
                                                      const std::shared_ptr<Uefi::LoadOptions>& options,
                                                      std::shared_ptr<partition_info>& partition);

// Opens the file at `path` below `root` for reading, the path's parts
// separated by backslashes or slashes (a leading one is ignored). Null on
// failure, with the failing directory's error in `failure`.
std::unique_ptr<ri_file> OpenFileBelow(i_dir& root, const std::u16string& path, Common::Error& failure);
// True when the failure says that the file or a folder on its way is not
// there (as opposed to a failing read).
bool IsNotFoundFailure(const Common::Error& failure);

}  // namespace zarn
