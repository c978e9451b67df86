// The computer group of the property rows: what the current computer
// answers, and the edits of a computer.
#include "core/da_api/archive_computer.h"
#include "core/da_api/context.h"
#include "core/da_api/emulated_computer.h"
#include "core/da_api/errors.h"
#include "core/da_api/property_table.h"
#include "core/da_api/strid.h"
#include "core/fdisk/comput_l.h"
#include "core/fdisk/computer.h"
#include "core/fdisk/stage.h"
#include "core/fdisk/stddisk.h"
#include "properties/property_ids.h"

namespace DaProperty {

using namespace DaProp;

namespace {

// Archive index of a computer that is no archive computer (50).
constexpr std::uint64_t kNoArchiveIndex = 0xFFFFFFFF;

}  // namespace

std::uint64_t GetComputerArchive(const GetCall& call) { return Flag(AsArchiveComputer(call.computer) != nullptr); }

std::uint64_t GetComputerEmulated(const GetCall& call) { return Flag(AsEmulatedComputer(call.computer) != nullptr); }

std::uint64_t GetComputerLocal(const GetCall& call) { return Flag(IsLocalComputer(call.computer)); }

// Read in the context group: without an archive computer the answer is
// 0xFFFFFFFF with "No current machine." left as the last error.
std::uint64_t GetArchivePitCur(const GetCall& call) {
  DaContext& ctx = call.ctx;
  if (!AsArchiveComputer(DaCurrentComputer(call.ctx))) {
    ctx.lastError = GetError(Msg::Id::DaNoCurrentMachine);
    return kNoArchiveIndex;
  }
  return SignExtend(ctx.archiveIndex);
}

// 51, 232, 234, 235: the archive part under the archive index, as its reader
// describes it.
std::uint64_t GetArchivePit(const GetCall& call) {
  const DaContext& ctx = call.ctx;
  archive_computer* archive = AsArchiveComputer(call.computer);
  if (!archive || !archive->Reader() || ctx.archiveIndex == -1) DaFail(Msg::Id::DaNoCurrentMachine);
  DaArchiveReader& reader = *archive->Reader();
  const auto pit = static_cast<std::uint32_t>(ctx.archiveIndex);
  if (call.number == kArchivePitUuid) return Address(reader.GetPitGuid(pit));
  if (call.number == kArchivePitDesc) return Address(DaNewWideText(reader.GetPitDescription(pit)));
  if (call.number == kArchivePitTime) return reader.GetPitTime(pit);
  return reader.GetPitType(pit);
}

std::uint64_t GetEmulatedComputerReader(const GetCall& call) {
  emulated_computer* emulated = AsEmulatedComputer(call.computer);
  if (!emulated) DaFail(Msg::Id::DaNoCurrentMachine);
  return Address(emulated->Reader());
}

std::uint64_t GetStridComputer(const GetCall& call) {
  return Address(FormatComputerStrId(call.computer, call.ctx.archiveIndex));
}

std::uint64_t GetComputerOs(const GetCall& call) { return call.ctx.computerOs; }

std::uint64_t GetArchiveComputerReader(const GetCall& call) {
  archive_computer* archive = AsArchiveComputer(call.computer);
  return archive ? Address(archive->Reader()) : 0;
}

std::uint64_t GetArchivePitRaw(const GetCall& call) {
  const DaContext& ctx = call.ctx;
  return Flag(!DaArchiveRawDisks(AsArchiveComputer(call.computer), ctx.archiveIndex, ctx.includeDynamic).empty());
}

std::uint64_t GetCanSetLetter(const GetCall& call) { return Flag((call.computer->Options() & kOptCanSetLetter) != 0); }

// 242 and 243: the firmware type of the local or an emulated computer.
std::uint64_t GetFirmwareType(const GetCall& call) {
  auto* local = dynamic_cast<local_computer*>(call.computer);
  emulated_computer* emulated = AsEmulatedComputer(call.computer);
  const std::uint32_t type = local ? local->BootFirmwareWord() : emulated ? emulated->FirmwareType() : 0;
  return call.number == kComputerIsUefi ? Flag(type == 1 || type == 2) : type;
}

std::uint64_t GetDisks(const GetCall& call) {
  std::uint64_t count = 0;
  for (stddisk* d = call.computer->FirstDisk(); d; d = d->NextDisk()) count += d->IsDynamic() ? 0 : 1;
  return count;
}

std::uint64_t GetFreeLetters(const GetCall& call) {
  std::uint32_t mask = 0;
  if (Common::Error error = call.computer->SbGetFreeLetters(mask); error.HasError()) throw error;
  return mask;
}

void SetComputerOs(SetCall& call) { call.ctx.computerOs = static_cast<std::uint32_t>(call.value); }

// Storage pools are never available here; the call is journalled all the same.
void SetAddPhysicalDisk(SetCall& call) {
  if (!FindDiskByNumber(static_cast<std::uint32_t>(call.value))) DaFail(Msg::Id::DaNoCurrentDisk);
  call.ctx.lastError = SetError(Msg::Id::DaNoStoragePool);
}

// The pool is made on the computer's virtual stage, which records it in
// memory: the façade never creates pools on the live system. The stage's own
// failure is the call's.
void SetCreatePool(SetCall& call) {
  const std::shared_ptr<VirtualStage>& stage = call.computer->GetVirtualStage();
  if (!stage) DaFail(Msg::Id::DaNoStoragePool);
  if (Common::Error error = stage->CreateStoragePool(call.text); error.HasError()) throw error;
}

}  // namespace DaProperty
