/*
 * Keeps a disk's signature in the model in step with its sector 0, and rewrites that sector's boot
 * code and signature. The reading, writing and refreshing steps share one static sector buffer: a
 * sector is read into it, patched there and written back, and the refresh then takes the signature
 * from the same bytes. A refresh is therefore only right while the buffer still holds this disk's
 * sector 0. Signatures are compared with those held by the other disk objects of the same
 * computer, not with the media.
 */
#include "core/fdisk/nt_signature.h"

#include <cstring>

#include "core/common/guid.h"
#include "core/common/trace.h"
#include "core/codec/mbr_codec.h"
#include "core/fdisk/computer.h"
#include "core/fdisk/engine.h"
#include "core/fdisk/parttypes.h"
#include "core/fdisk/stddisk.h"
#include "messages/core_fdisk.h"

namespace {

// The last test also guards OtherDiskHas, which follows the computer pointer without checking it.
bool SignatureMatters(stddisk* disk) {
  return disk && disk->IsOnlineInActiveComputer() && disk->GetTableHolder(kRecordSaved) && disk->GetComputer();
}

// Skips the disk by pointer, so its own stored signature never counts as a clash.
bool OtherDiskHas(stddisk* disk, std::uint32_t signature) {
  for (stddisk* d = disk->GetComputer()->FirstDisk(); d; d = d->NextDisk()) {
    if (d != disk && d->GetNtSignature() == signature) return true;
  }
  return false;
}

}  // namespace

// Draws until a value passes. Where uniqueness does not matter the first draw is returned as it
// is, even 0.
std::uint32_t GenerateUniqueNtSignature(stddisk* disk) {
  for (;;) {
    std::uint32_t value = 0;
    Common::GenerateRandomBytes(&value, sizeof value, false);
    if (!SignatureMatters(disk)) return value;
    if (value != 0 && !OtherDiskHas(disk, value)) return value;
  }
}

// Zero counts as a duplicate even when no other disk has it, and is decided before the computer is
// needed. An offline disk or one without a saved table holder never has a duplicate.
bool HasDuplicateNtSignature(stddisk* disk, std::uint32_t signature) {
  if (!disk || !disk->IsOnlineInActiveComputer() || !disk->GetTableHolder(kRecordSaved)) return false;
  if (signature == 0) return true;
  if (!disk->GetComputer()) return false;
  return OtherDiskHas(disk, signature);
}

// The signature is stored before the duplicate test, so the model has the new value even when
// disabling fails and an error is returned.
Common::Error RefreshNtSignatureInt(stddisk* disk) {
  const std::uint8_t* sector = stddisk::GetSectorBuffer();
  const std::uint32_t signature = ::Codec::ViewOver<Codec::ConstMbrSectorView>(sector).DiskSignature();
  disk->SetNtSignature(signature);
  if (HasDuplicateNtSignature(disk, signature) && disk->GetTableKind(kRecordCurrent) == kTableMbr) {
    Common::Error error = disk->Disable();
    if (error.HasError()) {
      Common::Error result(CORVANE_HERE, Msg::Id::FdiskNtSigCannotDisable, Msg::FdiskNtSigCannotDisable);
      result.AddError(error);
      return result;
    }
  }
  return {};
}

// Clears the old code first, so a disk that lost its whole-disk entry does not keep it. With entry
// types 0x07, 0x42, 0xEE, 0x00 the code becomes 0x42, as the search stops at the first match.
void UpdateSchemeCode(stddisk* disk) {
  disk->SetSchemeCode(0);
  const std::uint8_t* s = stddisk::GetSectorBuffer();
  for (int i = 0; i < 4; ++i) {
    const std::uint8_t type = Codec::MbrEntryAt(s + Codec::kMbrEntriesOffset, i).Type();
    if (IsWholeDiskTypeByte(type)) {
      disk->SetSchemeCode(type);
      return;
    }
  }
}

Common::Error RefreshStatusInfo(stddisk* disk, bool withSchemeCode) {
  if (!disk) return Common::Error(CORVANE_HERE, Msg::Id::FdiskNtSigNoDisk, Msg::FdiskNtSigNoDisk);
  Common::Error error = disk->IoOp(Fdisk::kIoRead, 0, stddisk::GetSectorBuffer(), 1);
  if (error.HasError()) {
    Common::Error result(CORVANE_HERE, Msg::Id::FdiskNtSigMbrReadError, Msg::FdiskNtSigMbrReadError);
    result.AddError(error);
    return result;
  }
  // Done before the signature, whose refresh can return an error; the scheme code is up to date
  // either way.
  if (withSchemeCode) UpdateSchemeCode(disk);
  return RefreshNtSignatureInt(disk);
}

Common::Error WriteMbrCodeChecked(const std::uint8_t* tpl, stddisk* disk, std::uint32_t flags,
                                  std::uint32_t signature) {
  if (!disk) return Common::Error(CORVANE_HERE, Msg::Id::FdiskNtSigNoDisk, Msg::FdiskNtSigNoDisk);
  // Every byte that comes from the template needs one.
  if (!tpl && (flags & (kMbrCodeTail | kMbrCodeTemplateSig | kMbrCodeReservedBytes)) != 0) {
    return Common::Error(CORVANE_HERE, Msg::Id::FdiskMbrCodeNoTemplate, Msg::FdiskMbrCodeNoTemplate);
  }
  std::uint8_t* s = stddisk::GetSectorBuffer();
  if (Common::Error error = disk->IoOp(Fdisk::kIoRead, 0, s, 1); error.HasError()) return error;
  using Codec::kBootRecordOffset;
  using Codec::kBootRecordSize;
  // Later setters on this view patch the buffer that is written back below.
  const auto sector = ::Codec::ViewOver<Codec::MbrSectorView>(s);
  // The loader's code up to the boot manager's record, then that record.
  if (tpl) std::memcpy(s, tpl, kBootRecordOffset);
  if (flags & kMbrCodeTail) std::memcpy(s + kBootRecordOffset, tpl + kBootRecordOffset, kBootRecordSize);
  auto templateSector = [&] { return ::Codec::ViewOver<Codec::ConstMbrSectorView>(tpl); };
  bool signatureTouched = true;
  // The first flag set wins: with kMbrCodeTemplateSig and kMbrCodeNewSig together the template's
  // signature is used and none is generated.
  if (flags & kMbrCodeTemplateSig) {
    sector.SetDiskSignature(templateSector().DiskSignature());
  } else if (flags & kMbrCodeNewSig) {
    sector.SetDiskSignature(GenerateUniqueNtSignature(disk));
  } else if (flags & kMbrCodeGivenSig) {
    sector.SetDiskSignature(signature);
  } else {
    signatureTouched = false;
  }
  if (flags & kMbrCodeReservedBytes) sector.SetReserved(templateSector().Reserved());
  if (tpl) sector.SetSignature(templateSector().Signature());
  if (Common::Error error = disk->IoOp(Fdisk::kIoWrite, 0, s, 1); error.HasError()) return error;
  // Sector 0 is written: the call has succeeded. A failure to take the new
  // signature into the model (a duplicate that cannot disable the disk) does
  // not undo that; it is logged, and the caller reads the signature back.
  if (signatureTouched) {
    if (Common::Error error = RefreshNtSignatureInt(disk); error.HasError()) Common::Trace::LogError(3, error);
  }
  return {};
}

bool WriteMbrCode(const std::uint8_t* tpl, stddisk* disk, std::uint32_t flags, std::uint32_t signature) {
  // The call answers only true or false: a failure is logged with its cause
  // so that the reason is not lost.
  if (Common::Error error = WriteMbrCodeChecked(tpl, disk, flags, signature); error.HasError()) {
    Common::Trace::LogError(3, error);
    return false;
  }
  return true;
}

// Returns true with the present signature when there is no duplicate, so true does not mean that
// the sector was written.
bool RegenerateNtSignature(stddisk* disk, std::uint32_t& signature) {
  signature = 0;
  if (!disk) return false;
  signature = disk->GetNtSignature();
  if (!HasDuplicateNtSignature(disk, signature)) return true;
  std::uint8_t flag = 0;
  Common::Error flagError = disk->GetFlag(flag);
  const PartitionTableRecord* saved = disk->GetTableRecord(kRecordSaved);
  // Refuses disks with the flag set or a non-zero disk GUID in the saved table; the caller then
  // gets false and the unchanged signature.
  if ((flagError.IsOk() && flag) || (saved && !IsZeroGuid(saved->diskGuid))) return false;
  (void)stddisk::LockWithPrompt(disk, 1);
  // No I/O-error prompt while the signature is rewritten.
  IoErrorPromptHook saved_hook = GetIoErrorPromptHook();
  SetIoErrorPromptHook(nullptr);
  // With no template and only this flag, the boot code, reserved bytes and end signature go back
  // as read.
  const bool written = WriteMbrCode(nullptr, disk, kMbrCodeNewSig, 0);
  SetIoErrorPromptHook(saved_hook);
  disk->ReleaseShared();
  // Read back from the model, which the write refreshed; if the write failed this is still the old
  // value.
  signature = disk->GetNtSignature();
  return written;
}
