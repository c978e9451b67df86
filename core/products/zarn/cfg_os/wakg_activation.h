// The maker's recovery loader around a commit: whether a computer carries
// an intact activation before the operations, and its re-activation after
// them when the loader's files moved.
//
// The loader finds its files through sector maps inside its activation file
// ("wakg.bin" in a directory normally named "bramble"), not through the file
// system; the MBR of the computer's first BIOS disk names its boot record.
// When the partition that holds them moves, every stored number is stale.
// Reading those maps and rebuilding them is the activator's work
// (core/activator, a layer above this one): the program installs it at
// start-up as a WakgActivator. Without one nothing is recorded or repaired.
#pragma once

#include <memory>
#include <string>

#include "core/include/zarn/disk_model.h"
#include "core/products/zarn/cfg_os/boot_restore.h"

namespace zarn {

// The activation of one computer, recorded before the operations.
struct WakgActivation {
  // The partition that holds the loader directory; none: no activation.
  std::shared_ptr<partition_identifier> partition;
  // The directory's name as the file system stores it, and the file's.
  std::u16string directory;
  std::u16string file = u"wakg.bin";
  // The disk whose MBR held the loader's record; its MBR is the one a
  // re-activation rewrites.
  std::shared_ptr<disk_identifier> mbrDisk;
};

// What the activator layer does for this one.
class WakgActivator {
 public:
  virtual ~WakgActivator() = default;
  // The partition that holds the loader's boot record and the disk whose
  // MBR names it; throws Common::Error when the computer has no loader MBR
  // or the boot record is not on any of its partitions.
  virtual void FindBootPartition(const std::shared_ptr<computer_info>& computer,
                                 std::shared_ptr<partition_info>& partition,
                                 std::shared_ptr<disk_info>& mbrDisk) = 0;
  // True when the loader of the kind (0: the recovery loader) reaches its
  // files through its own maps; may throw Common::Error.
  virtual bool CheckActivation(const std::shared_ptr<computer_info>& computer, std::uint32_t kind) = 0;
  // Rebuilds the maps of the activation file `file` (opened read-write in
  // `directory`) and re-points the MBR of `mbrDisk`.
  virtual Common::Error RecoverActivation(const std::shared_ptr<computer_info>& computer, rio_dir& directory,
                                          std::unique_ptr<rio_file> file,
                                          const std::shared_ptr<disk_info>& mbrDisk) = 0;
};

void InstallWakgActivator(std::shared_ptr<WakgActivator> activator);
std::shared_ptr<WakgActivator> InstalledWakgActivator();

// The computer's intact activation; an empty record (no partition) when
// there is none or anything fails.
WakgActivation FindWakgActivation(const std::shared_ptr<computer_info>& computer);
// CheckWakgActivation with any error taken as false.
bool IsWakgActivationValid(const std::shared_ptr<computer_info>& computer);
// Throws what the activator throws; false without an activator.
bool CheckWakgActivation(const std::shared_ptr<computer_info>& computer, std::uint32_t kind);
// Re-activates the record's loader on `partition` (the current model's
// partition the record names): the maps are rebuilt from where its file lies
// now, also when the loader still reaches its files (old copies of them may
// outlive a move), writing only what changed. 0x39000E (the directory),
// 0x390015 (the file), the activator's error, or 0x390022 when no activator
// is installed or the record's MBR disk is not found.
Common::Error FixWakgActivation(const std::shared_ptr<computer_info>& computer,
                                const std::shared_ptr<partition_info>& partition, const WakgActivation& record);

// The driver's passes: the scan of every computer before the commit, and the
// re-activation of one computer after it. Each recorded activation is
// re-activated once; each failure is traced and recorded on its own
// (0x390022 with the cause), whatever becomes of the others.
Activations ScanWakgActivations(const std::shared_ptr<computers_workspace>& workspace);
Common::Error RestoreWakgActivation(boot_restore_impl& driver, const std::shared_ptr<computer_info>& computer);

}  // namespace zarn
