/*
 * Lets the engine work on disks that a reader object supplies. Open subscribes to the reader's
 * change notices and starts the first refresh; a refresh opens disks through SbOpenDisk, which
 * stores the reader's disk id under the index before it constructs the disk, because the disk's
 * constructor looks its id up there. Sector transfers run from a bound volume, which adds its
 * first sector, to its device, and an emulated disk passes them on to the device it got from the
 * reader. Failures to open a disk are collected in the computer's error record.
 */
#include "core/da_api/emulated_computer.h"

#include <cstring>
#include <new>

#include "core/common/checksum.h"
#include "core/common/text_convert.h"
#include "core/common/trace.h"
#include "core/da_api/context.h"
#include "core/fdisk/disk_ev.h"
#include "core/fdisk/engine.h"
#include "core/fdisk/refresh.h"
#include "core/fdisk/scheme_link.h"
#include "messages/core_da_api.h"
#include "messages/core_fdisk.h"

namespace {

// The computer's state word once it is ready, its capability word and the
// operating-system kind it reports.
constexpr std::uint32_t kEmulatedReadyState = 3;
constexpr std::uint32_t kEmulatedCapabilities = 7;
constexpr std::uint32_t kEmulatedOsKind = 1;
constexpr std::uint32_t kEmulatedKindWord = 1;

// A reader's failure to give a disk's parameters, with the reader's error as
// cause.
Common::Error ParametersFailed(const Common::ErrorLocation& where, const Common::Error& cause) {
  return Common::Error(where, Msg::Id::DaEmuDiskParameters, Msg::DaEmuDiskParameters).AddError(cause);
}

// Length of a NUL-padded field's text.
template <std::size_t N>
std::size_t FieldLength(const char (&field)[N]) {
  // A field filled to its last byte has no terminator; the scan then stops at N and the whole
  // field counts as text.
  return strnlen(field, N);
}

// Upper case only: 'C' passes, while 'c' and 0 do not.
bool IsDriveLetter(std::uint8_t letter) { return letter >= 'A' && letter <= 'Z'; }

}  // namespace

// ---- The computer ----

emulated_computer::emulated_computer(std::unique_ptr<VirtualDisks::EmulatedComputerReader> reader)
    : reader_(std::move(reader)) {
  ResetLetterMasks();
}

emulated_computer::~emulated_computer() {
  // The reader holds a raw pointer to this object, so the notices stop before anything is torn
  // down. After Detach the flag is already false and this is skipped.
  if (reader_ && handlerRegistered_) reader_->UnregisterRefreshHandler(&OnReaderChanged, this);
  // The computer owns its disks; each owns the reader's device it reads.
  // The engine no longer lists them.
  SchemeEngineLink* link = GetSchemeEngineLink();
  // The disks have to go here rather than in a base class: reader_ is a member and is destroyed
  // before the base destructors run, while each disk still holds a device obtained from it. The
  // loop takes the first disk anew each time, since the current one is unlinked and deleted.
  while (stddisk* disk = FirstDisk()) {
    if (link) link->RemoveOldDisk(this, disk);
    UnlinkDisk(disk);
    delete disk;
  }
  diskIds_.clear();
}

void emulated_computer::Detach() {
  // Notices stop before the base class detaches, so none starts a refresh on a computer being
  // taken down. Clearing the flag keeps the destructor from unregistering a second time.
  if (reader_ && handlerRegistered_) {
    reader_->UnregisterRefreshHandler(&OnReaderChanged, this);
    handlerRegistered_ = false;
  }
  plain_computer::Detach();
}

void emulated_computer::OnReaderChanged(void* context) {
  // The context is the `this` that Open registered, so the cast returns to exactly the type that
  // was passed in.
  auto* computer = static_cast<emulated_computer*>(context);
  computer->OnDisksChanged();
}

vol_handler* emulated_computer::CreateVolumeHandler() { return new (std::nothrow) EmulatedVolHandler(this); }

Common::Error emulated_computer::Initialize(std::uint32_t argument) {
  std::uint32_t type = 0;
  if (!reader_) return Common::Error(CORVANE_HERE, Msg::Id::DaEmuDiskCount, Msg::DaEmuDiskCount);
  // A reader that cannot tell its firmware type ends the initialization here, before the state
  // word, capabilities and system kind are set; firmwareType_ keeps its earlier value.
  if (Common::Error error = reader_->GetFirmwareType(type); error.HasError()) return error;
  firmwareType_ = type;
  return RefreshStartupFlags(argument);
}

Common::Error emulated_computer::RefreshStartupFlags(std::uint32_t) {
  // Only a state of 0 is raised to ready; one that was already set is kept, so a repeated call
  // does not reset it.
  if (StateWord() == 0) SetStateWord(kEmulatedReadyState);
  // The kind the engine and the easy volumes know an emulated computer by.
  SetKindWord(kEmulatedKindWord);
  capabilities_ = kEmulatedCapabilities;
  osKind_ = kEmulatedOsKind;
  return {};
}

bool emulated_computer::RefreshDiskList(std::uint32_t argument) {
  // Disks the reader no longer answers for are gone; the plain refresh then
  // closes them and opens the indexes that are new.
  std::uint32_t number = 1;
  for (stddisk* d = FirstDisk(); d; d = d->NextDisk()) {
    auto* disk = dynamic_cast<emulated_disk*>(d);
    if (!disk) continue;
    const std::uint32_t index = number++;
    auto it = diskIds_.find(index);
    VirtualDisks::VirtualDiskParameters parameters;
    Common::Error error = it == diskIds_.end() || !reader_
                              ? Common::Error(CORVANE_HERE, Msg::Id::DaEmuDiskNotInitialized,
                                              Msg::DaEmuDiskNotInitialized)
                              : reader_->GetDiskParametersById(it->second, parameters);
    if (error.IsOk()) continue;
    disk->MarkGone();
    // With the id dropped, SbOpenDisk asks the reader again which disk stands at this index
    // instead of reusing a stale id.
    if (it != diskIds_.end()) diskIds_.erase(it);
    AddToErrorRecord(ParametersFailed(CORVANE_HERE, error));
  }
  return PlainRefreshDiskList(this, argument);
}

Common::Error emulated_computer::SbGetDiskCnt(std::uint32_t& count) {
  // Zeroed first, so a caller that gets the error still finds a defined count.
  count = 0;
  if (!reader_) return Common::Error(CORVANE_HERE, Msg::Id::DaEmuDiskCount, Msg::DaEmuDiskCount);
  count = reader_->GetDiskCount();
  return {};
}

Common::Error emulated_computer::SbOpenDisk(std::uint32_t index, stddisk*& disk) {
  disk = nullptr;
  if (!reader_) return Common::Error(CORVANE_HERE, Msg::Id::DaEmuDiskCount, Msg::DaEmuDiskCount);
  // The reader is asked for the id only once per index; later openings reuse the stored one until
  // a refresh drops it.
  if (diskIds_.count(index) == 0) {
    VirtualDisks::VirtualDiskParameters parameters;
    if (Common::Error error = reader_->GetDiskParameters(index, parameters); error.HasError()) {
      Common::Error failed = ParametersFailed(CORVANE_HERE, error);
      AddToErrorRecord(failed);
      return failed;
    }
    diskIds_[index] = parameters.diskId;
  }
  bool opened = false;
  auto* made = new (std::nothrow) emulated_disk(this, index, opened);
  if (!made) return Common::Error(CORVANE_HERE, Msg::Id::DaEmuDiskNoMemory, Msg::DaEmuDiskNoMemory);
  if (!opened) {
    // The constructor has already put the detailed reason in the computer's error record; the
    // caller gets only the general error.
    delete made;
    return Common::Error(CORVANE_HERE, Msg::Id::DaEmuDiskConstruction, Msg::DaEmuDiskConstruction);
  }
  // Without the partition-scheme engine the disk serves the classic model
  // alone: no dynamic-disk layer reads it then.
  if (Common::Error engine = made->OpenThroughFactory(this); engine.HasError()) Common::Trace::LogError(3, engine);
  disk = made;
  return {};
}

Common::Error emulated_computer::SbGetFreeLetters(std::uint32_t& mask) {
  mask = SavedFreeLetters();
  return {};
}

void emulated_computer::ResetLetterMasks() { SetFreeLetters(0xFFFFFFFFu, 0xFFFFFFFFu); }

bool emulated_computer::TakeLetter(std::uint8_t letter) {
  // Example: with all letters free, 'C' clears bit 0, the saved mask goes from 0xFFFFFFFF to
  // 0xFFFFFFFE and the result is true. A second 'C' finds the bit clear, changes nothing and
  // returns false.
  if (!IsDriveLetter(letter)) return false;
  const std::uint32_t bit = DaFreeLetterBit(letter);
  if ((SavedFreeLetters() & bit) == 0) return false;
  // Only the saved word changes, the one SbGetFreeLetters reports; the other is written back as it
  // was.
  SetFreeLetters(FreeLetters(), SavedFreeLetters() & ~bit);
  return true;
}

bool emulated_computer::DiskIdOf(std::uint32_t index, std::uint64_t& id) const {
  auto it = diskIds_.find(index);
  // `id` stays untouched for an unknown index.
  if (it == diskIds_.end()) return false;
  id = it->second;
  return true;
}

void emulated_computer::Open(std::uint32_t flags) {
  // Without a reader the computer is neither registered nor refreshed. Otherwise the handler is in
  // place before the first refresh, so a change during it is still announced.
  if (!reader_) return;
  reader_->RegisterRefreshHandler(&OnReaderChanged, this);
  handlerRegistered_ = true;
  AttachStage();
  RegisterAndRefresh(flags);
}

// ---- Its disks ----

emulated_disk::emulated_disk(emulated_computer* computer, std::uint32_t index, bool& opened) : index_(index) {
  // `opened` and gone_ change only at the very end. Every early return leaves the disk gone and
  // without a device, so it refuses transfers.
  opened = false;
  // The computer links the disk into its list (which also makes it the
  // disk's computer) once it opened.
  if (!computer || !computer->DiskIdOf(index, diskId_)) return;
  // A known id implies a reader: ids are stored only after SbOpenDisk has checked for one, and the
  // reader is not replaced afterwards.
  VirtualDisks::EmulatedComputerReader* reader = computer->Reader();
  VirtualDisks::VirtualDiskParameters parameters;
  if (Common::Error error = reader->GetDiskParametersById(diskId_, parameters); error.HasError()) {
    computer->AddToErrorRecord(ParametersFailed(CORVANE_HERE, error));
    return;
  }
  Common::Error error = reader->GetDiskById(diskId_, device_);
  // Success without a device counts as a failure too.
  if (error.HasError() || !device_) {
    computer->AddToErrorRecord(
        Common::Error(CORVANE_HERE, Msg::Id::DaEmuDiskNotInitialized, Msg::DaEmuDiskNotInitialized).AddError(error));
    device_.reset();
    return;
  }
  if (Common::Error sized = SetSectorSize(device_->GetSectorSize()); sized.HasError()) {
    computer->AddToErrorRecord(sized);
    device_.reset();
    return;
  }
  SetLastSector(device_->GetSize());
  if (const DiskGeometry* g = device_->GetGeometry()) SetCHSGeometry(g->sectorsPerTrack, g->highestHead);
  // Only the low byte is kept: 0x0181 becomes 0x81.
  const auto bios = static_cast<std::uint8_t>(parameters.biosNumber & 0xFF);
  // The number counts as a BIOS disk's from 0x80 up.
  SetReportedBiosNumber(bios);
  SetIdentity(parameters.busType, parameters.address[0], parameters.address[1], parameters.address[2]);
  SetModelName(parameters.model, FieldLength(parameters.model));
  SetReportedPhysicalSector(parameters.alignmentOffset, parameters.physicalSectorSize);
  name_.assign(parameters.idText, FieldLength(parameters.idText));
  // The id is plain ASCII ("Disk:1"); a byte that does not convert leaves
  // the disk without a display name, nothing else depends on it.
  std::u16string wide;
  if (Common::Utf8ToUtf16(wide, name_.data(), name_.size())) SetNames(wide, wide);
  SetPresent(true);
  gone_ = false;
  opened = true;
}

emulated_disk::~emulated_disk() {
  // A disk that goes while its computer still lists it leaves the engine's list too.
  if (SchemeEngineLink* link = GetSchemeEngineLink(); link && GetComputer()) link->RemoveOldDisk(GetComputer(), this);
}

Common::Error emulated_disk::OpenThroughFactory(emulated_computer* computer) {
  return DaOpenEmulatedDisk(nullptr, this, index_, computer);
}

Common::Error emulated_disk::OpInt(std::uint32_t op, std::uint64_t firstSector, void* buffer,
                                   std::uint64_t count) {
  // Only reads and writes need a buffer; other operations reach the device even with a null one.
  if ((op == Fdisk::kIoRead || op == Fdisk::kIoWrite) && !buffer) {
    return Common::Error(CORVANE_HERE, Msg::Id::DaEmuDiskNoBuffer, Msg::DaEmuDiskNoBuffer);
  }
  if (!device_) return Common::Error(CORVANE_HERE, Msg::Id::DaEmuDiskNotInitialized, Msg::DaEmuDiskNotInitialized);
  return device_->IoOp(op, firstSector, buffer, count);
}

bool emulated_disk::CanSnapshot() {
  emulated_computer* computer = AsEmulatedComputer(GetComputer());
  return !gone_ && device_ && computer && computer->Reader();
}

Fdisk::SnapshotVolume* emulated_disk::CreateSnapshotVolume() { return CreateSnapshotOf(0, SectorCount()).release(); }

std::unique_ptr<Fdisk::SnapshotVolume> emulated_disk::CreateSnapshotOf(std::uint64_t first, std::uint64_t count) {
  // The order of the tests prevents wrap-around: `first` is checked before it is subtracted, and
  // first + count is never formed. On a disk of 1000 sectors with first 900, a count of 100 passes
  // and 101 gives null.
  if (!CanSnapshot() || count == 0 || first > SectorCount() || count > SectorCount() - first) return nullptr;
  emulated_computer* computer = AsEmulatedComputer(GetComputer());
  // The view reads through the disk, which names itself to the tracker.
  return VirtualDisks::CreateCBTSnapshotVolume(*computer->Reader(), *this, first, count);
}

// ---- Its volumes ----

EmulatedVolHandler::EmulatedVolHandler(emulated_computer* computer) : vol_handler(2), computer_(computer) {}

EmulatedVolHandler::~EmulatedVolHandler() = default;

Common::Error EmulatedVolHandler::GetName(const char16_t*& out) {
  // The pointer leads into deviceName_ and is valid only until the name is set again or the
  // handler goes. A missing name is null with success, not an error.
  out = deviceName_.empty() ? nullptr : deviceName_.c_str();
  return {};
}

Common::Error EmulatedVolHandler::OpInt(std::uint32_t op, std::uint64_t firstSector, void* buffer,
                                        std::uint64_t count) {
  if (!device_) return vol_handler::OpInt(op, firstSector, buffer, count);
  // Callers count sectors from the volume's start, the device from its own: for a volume at 2048,
  // sector 10 becomes 2058. Both paths below add the same offset and differ only in the entry
  // point used.
  if (auto* smart = dynamic_cast<smart_op_disk*>(device_)) {
    return smart->OpInt(op, FirstSector() + firstSector, buffer, count);
  }
  return device_->IoOp(op, FirstSector() + firstSector, buffer, count);
}

bool EmulatedVolHandler::CanSnapshot() { return device_ && computer_ && computer_->Reader(); }

Fdisk::SnapshotVolume* EmulatedVolHandler::CreateSnapshotVolume() {
  if (!CanSnapshot()) return nullptr;
  return VirtualDisks::CreateCBTSnapshotVolume(*computer_->Reader(), *device_, FirstSector(), SectorCount()).release();
}

Common::Error EmulatedVolHandler::VolDelete() {
  // The device is borrowed, so it is only forgotten and nothing on it is erased. Afterwards
  // transfers go to the base class and no snapshot can be made.
  device_ = nullptr;
  return {};
}

Common::Error EmulatedVolHandler::VolGetGuid(GuidBytes& guid) {
  // A named volume gets the MD5 of its name, so the same name gives the same GUID each time. The
  // GUID from SetVolumeGuid counts only while the name is empty.
  if (name_.empty()) {
    guid = guid_;
    return {};
  }
  Common::ComputeStringMd5(name_, guid.data());
  return {};
}

Common::Error EmulatedVolHandler::VolSetLetter(std::uint8_t letter, std::uint8_t& assigned) {
  // The letter is only marked as used. The call succeeds even if it was taken or invalid, and
  // `assigned` is 0 either way.
  if (computer_) computer_->TakeLetter(letter);
  assigned = 0;
  return {};
}

Common::Error EmulatedVolHandler::VolCreateInt(stddisk* disk, std::uint64_t, std::uint64_t, std::uint8_t letter) {
  if (computer_) computer_->TakeLetter(letter);
  // Binds the volume without taking ownership. The sector range passed in is ignored; transfers
  // use the handler's own FirstSector().
  device_ = disk;
  return {};
}

emulated_computer* AsEmulatedComputer(da_computer* computer) { return dynamic_cast<emulated_computer*>(computer); }

emulated_computer* DaOpenEmulatedComputer(std::unique_ptr<VirtualDisks::EmulatedComputerReader> reader,
                                          std::uint32_t flags) {
  auto* computer = new (std::nothrow) emulated_computer(std::move(reader));
  if (!computer) return nullptr;
  // The computer is returned even if disks failed to open, so a non-null result says nothing about
  // them.
  computer->Open(flags);
  return computer;
}
