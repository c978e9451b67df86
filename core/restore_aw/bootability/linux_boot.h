// The editable model of one Linux boot configuration: a GRUB legacy, GRUB 2
// or ELILO configuration file with its companions (device.map, grubenv and the
// BLS entries a GRUB 2 "blscfg" loads), seen as a list of boot entries whose
// devices and kernel parameters the boot repair rewrites.
//
// Entries share the configuration's command objects: an edit lands in the
// model at once and reaches the disk only through LinuxBoot::Save, which
// writes a file only when its text changed. grub.cfg, menu.lst and elilo.conf
// are replaced through the safe file writer (a new file renamed over the old
// one), BLS entries likewise through their store, and grubenv is overwritten
// in place at its own size, because the loader finds it by its sectors.
//
// Locations handed to and taken from callers number partitions from 0; GRUB 2
// texts number them from 1. The conversion happens in one place
// (ToCallerNumbering, ToConfigNumbering).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/common/error.h"
#include "core/file/dir.h"
#include "core/grub_parser/bls.h"
#include "core/grub_parser/config.h"
#include "core/grub_parser/grubenv.h"
#include "core/include/zarn/disk_model.h"
#include "core/restore_aw/bootability/grub_search_command.h"
#include "core/restore_aw/bootability/grub_variables.h"
#include "core/restore_aw/bootability/location_parser.h"

namespace zarn {
class GrubLayout;
}

namespace RestoreAnywhere {

class PartitionInfo;
class PartitionMapping;

// The largest configuration file read.
inline constexpr std::uint64_t kMaxBootConfigurationSize = 8u << 20;

// A location as callers see it (partitions from 0) from one as the
// configuration of `dialect` writes it, and back. Only GRUB 2 differs, and
// not for a whole RAID array (it has no partition) or an empty location.
GrubDeviceLocation ToCallerNumbering(const GrubDeviceLocation& location, int dialect);
GrubDeviceLocation ToConfigNumbering(const GrubDeviceLocation& location, int dialect);

// A configuration's text as a wide text: UTF-8 where it is, otherwise byte
// for byte.
std::u16string DecodeConfigText(const std::string& text);

// One bootable entry of a configuration. Setters change the configuration
// model at once and throw the Common::Error of a write the model refuses.
// "Parameters" are the entry's kernel words; a parameter begins with a text
// when the text stands at its position 0, and the first such one is used.
class BootEntry {
 public:
  virtual ~BootEntry() = default;
  virtual std::u16string GetTitle() = 0;
  // Without the GRUB device and without one leading "/".
  virtual std::string GetKernelPath() = 0;
  // The device written before the kernel path; empty when it names none.
  virtual GrubDeviceLocation GetKernelLocation() = 0;
  virtual std::string GetInitrdPath() = 0;
  virtual GrubDeviceLocation GetInitrdLocation() = 0;
  // The device of the entry's "root" command; empty without one.
  virtual GrubDeviceLocation GetRootLocation() = 0;
  // The partition the entry's search commands make its root, in `layout`.
  virtual std::shared_ptr<zarn::partition_info> FindRootPartition(const std::shared_ptr<zarn::GrubLayout>& layout) = 0;
  // The text after "root=", "resume=", "console=" of the first parameter that
  // begins so; empty when none does.
  virtual std::string GetRootParameter() = 0;
  virtual std::string GetResumeParameter() = 0;
  virtual std::string GetConsoleParameter() = 0;
  virtual bool HasParameter(const std::string& prefix) = 0;
  // The kernel is a module of a hypervisor the entry starts.
  virtual bool IsKernelModule() = 0;
  virtual bool IsEliloEntry() = 0;
  // Rewrites the entry's search commands through the mapping; their
  // failures are dropped.
  virtual void FixSearchCommands(PartitionMapping& mapping) = 0;
  // Replace what follows "root=" / "resume="; no parameter is added.
  virtual void SetRootParameter(const std::string& value) = 0;
  virtual void SetResumeParameter(const std::string& value) = 0;
  // With a "console=" parameter and none equal to "console=tty0", appends it.
  virtual void AddConsoleTty0() = 0;
  virtual void SetRootLocation(const GrubDeviceLocation& location) = 0;
  virtual void SetKernelLocation(const GrubDeviceLocation& location) = 0;
  virtual void SetInitrdLocation(const GrubDeviceLocation& location) = 0;
  virtual void AddParameter(const std::string& text) = 0;
  // Removes every parameter that begins with the prefix.
  virtual void RemoveParameters(const std::string& prefix) = 0;
};

// The boot entries of one configuration, in the order they were found.
class BootEntriesList {
 public:
  virtual ~BootEntriesList() = default;
  // Offers every top-level menu entry, in file order, to ExtractOSBootEntry,
  // then adds the BLS entries.
  void Build(Grub::Config& config);
  virtual void ExtractOSBootEntry(Grub::MenuEntry& menu) = 0;
  virtual void AddBlsEntries() = 0;

  const std::vector<std::shared_ptr<BootEntry>>& Entries() const { return entries_; }

 protected:
  int dialect_ = Grub::kNoDialect;
  std::vector<std::shared_ptr<BootEntry>> entries_;
};

// A walk over a list; it keeps the list alive.
class BootEntriesIterator {
 public:
  explicit BootEntriesIterator(std::shared_ptr<BootEntriesList> list) : list_(std::move(list)) {}
  bool IsValid() const { return list_ && position_ < list_->Entries().size(); }
  std::shared_ptr<BootEntry> Get() const { return IsValid() ? list_->Entries()[position_] : nullptr; }
  void Next() { ++position_; }

 private:
  std::shared_ptr<BootEntriesList> list_;
  std::size_t position_ = 0;
};

// A command whose first parameter may start with a GRUB device: the command,
// a copy of its parameters and the device parsed (as the configuration
// numbers it). Edits change the copy and then write the whole list back.
struct CommandLocation {
  std::shared_ptr<Grub::Command> command;
  std::vector<std::string> parameters;
  GrubDeviceLocation location;
};

// Where the BLS entries of a GRUB 2 configuration are and the scope their
// options expand in.
struct BlsStore {
  std::shared_ptr<BLS::Config> config;
  std::shared_ptr<zarn::partition_info> partition;  // may be empty
};

// The list for the configuration's dialect (ELILO sections or GRUB menu
// entries followed by the BLS entries), built.
std::shared_ptr<BootEntriesList> CreateBootEntriesList(Grub::Config& config,
                                                       std::shared_ptr<GrubLocationParser> parser,
                                                       const UefiDeviceMap& deviceMap, const BlsStore& bls,
                                                       std::shared_ptr<GrubVariables> variables);

// One BLS entry file as a boot entry: its options expand through `variables`,
// and a parameter that lives in a variable ("kernelopts" of grubenv) is
// changed there.
std::shared_ptr<BootEntry> CreateBlsBootEntry(std::shared_ptr<BLS::Entry> entry,
                                              std::shared_ptr<GrubVariables> variables,
                                              std::shared_ptr<zarn::partition_info> partition);

// The GRUB device part of a kernel or RAM disk command, checked: the
// "(...)" that starts the first parameter, when a path follows it and the
// parser accepts it; empty otherwise. 0x1D033E when the parameters cannot be
// read.
[[nodiscard]] Common::Error ExtractRootDeviceFromParameter(Grub::Command& command, GrubLocationParser& parser,
                                                           std::string& device);

// A "device" command: the BIOS drive and the UEFI node of that drive; false
// when it does not read as one.
bool ParseDeviceCommand(Grub::Command& command, GrubLocationParser& parser, std::uint32_t& diskNumber,
                        UefiLocationParameters& parameters);

class LinuxBoot {
 public:
  // Opens a directory of a partition (the second AddBlsBoot form).
  using DirectoryOpener = std::function<std::unique_ptr<i_dir>(const std::shared_ptr<zarn::partition_info>&)>;

  // Reads the configuration `name` of `directory`. A file larger than
  // kMaxBootConfigurationSize is refused before it is read. Saving needs the
  // directory to be writable. Throws 0x1D0262 with the cause.
  static std::unique_ptr<LinuxBoot> Create(std::shared_ptr<i_dir> directory, const std::u16string& name);

  virtual ~LinuxBoot() = default;
  // A fresh list over the configuration as it is now; throws 0x1D0262.
  virtual std::unique_ptr<BootEntriesIterator> GetBootEntries() = 0;
  // The splash image's and "gfxmenu"'s devices, as written.
  virtual GrubDeviceLocation GetSplashImageLocation() = 0;
  virtual void SetSplashImageLocation(const GrubDeviceLocation& location) = 0;
  virtual GrubDeviceLocation GetGfxMenuLocation() = 0;
  virtual void SetGfxMenuLocation(const GrubDeviceLocation& location) = 0;
  // Points the "device" commands that named the old UEFI drive at the new
  // one; false when none did.
  virtual bool UpdateDeviceCommands(const GrubDeviceLocation& oldLocation, const GrubDeviceLocation& newLocation) = 0;
  virtual bool IsGrubLegacy() = 0;
  // Writes what changed; 0x1D032A with the cause. A failure leaves every
  // file whole (old or new).
  [[nodiscard]] virtual Common::Error Save() = 0;
  // device.map: Linux names of the BIOS drives. Only read.
  virtual void SetDeviceMap(std::unique_ptr<ri_file> file) = 0;
  // grubenv, open for reading and writing; its variables are looked up before
  // the configuration's "set" lines. Throws the read's error.
  virtual void SetEnvironmentBlock(std::unique_ptr<rio_file> file) = 0;
  // Opens the BLS entries a GRUB 2 "blscfg" loads, on the partition the
  // configuration's last "search ... --set=root" names; nothing to do without
  // "blscfg". Throws 0x1D0262.
  virtual void AddBlsBoot(PartitionMapping& mapping) = 0;
  virtual void AddBlsBoot(const std::shared_ptr<zarn::GrubLayout>& layout, const DirectoryOpener& opener) = 0;
};

}  // namespace RestoreAnywhere
