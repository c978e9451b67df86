#include "core/fdisk/disk_ev.h"

#include <new>

#include "core/common/guid.h"
#include "core/common/text_convert.h"
#include "core/fdisk/computer.h"
#include "messages/core_fdisk.h"

namespace {

EmulatedDiskOpener g_emulatedOpener = nullptr;

bool IsLinked(da_computer* computer, const stddisk* disk) {
  for (stddisk* d = computer->FirstDisk(); d; d = d->NextDisk()) {
    if (d == disk) return true;
  }
  return false;
}

}  // namespace

disk_easy_vol::disk_easy_vol(da_computer* computer, std::string name, std::uint32_t kind)
    : name_(std::move(name)), kind_(kind) {
  SetComputer(computer);
  // The pseudo-disk has no geometry of its own.
  geometry_.cylinders = ~std::uint64_t{0};
}

disk_easy_vol::~disk_easy_vol() {
  // A disk that was made but never linked must not unlink itself from the
  // computer's list (that would cut the list).
  if (GetComputer() && !IsLinked(GetComputer(), this)) SetComputer(nullptr);
  // The volume holders belong to no table record: the pseudo-disk owns them.
  for (HolderList* list : {&CurrentHolders(), &SavedHolders()}) {
    while (holder* h = list->last) {
      list->Remove(h);
      delete h;
    }
  }
}

std::uint32_t disk_easy_vol::GetTableKind(int) { return kind_; }

Common::Error disk_easy_vol::IoOp(std::uint32_t op, std::uint64_t, void*, std::uint64_t) {
  if (op != Fdisk::kIoInvalidate) return Common::Error(CORVANE_HERE, Msg::Id::FdiskEasyVolAccess, Msg::FdiskEasyVolAccess);
  for (holder* h = CurrentHolders().first; h;) {
    holder* next = h->Next();
    // A volume that cannot be made again stays without one; the others are made.
    Common::Error ignored = h->DirectPartitionCreate();
    h = next;
  }
  return {};
}

EasyVolumeDescription disk_easy_vol::DescribeVolume() {
  EasyVolumeDescription d;
  d.computerKind = GetComputer() ? GetComputer()->KindWord() : 0;
  d.style = kind_;
  switch (kind_) {
    case kEasyVolDynamic: {
      Common::Guid guid;
      if (Common::StringToGuid(guid, name_.c_str())) d.volumeGuid = guid.ToBytes();
      d.dynamicName = Common::NarrowToWide(text_).substr(0, 31);
      break;
    }
    case kEasyVolSoftRaid:
    case kEasyVolLvm:
    case kEasyVolTwoName:
      d.groupName = name_.substr(0, 32);
      d.volumeName = text_.substr(0, 255);
      break;
    case kEasyVolOneName:
      d.name = name_.substr(0, 32);
      break;
    default:
      break;
  }
  return d;
}

disk_easy_vol* plain_computer::CreateEasyVolumeDisk(const std::string& name, std::uint32_t kind) {
  return new (std::nothrow) disk_easy_vol(this, name, kind);
}

disk_easy_vol* FindOrAddEasyVolumeDisk(plain_computer* computer, const std::string& name, std::uint32_t kind) {
  if (!computer) return nullptr;
  for (stddisk* d = computer->FirstDisk(); d; d = d->NextDisk()) {
    if (!d->IsDynamic() || d->GetTableKind(kRecordCurrent) != kind || d->GetEasyVolumeName() != name) continue;
    if (auto* easy = dynamic_cast<disk_easy_vol*>(d)) return easy;
  }
  disk_easy_vol* disk = computer->CreateEasyVolumeDisk(name, kind);
  if (!disk) return nullptr;
  // The list links only disks that do not name this computer yet.
  disk->SetComputer(nullptr);
  computer->AppendDisk(disk);
  return disk;
}

void SetEmulatedDiskOpener(EmulatedDiskOpener opener) { g_emulatedOpener = opener; }

Common::Error DaOpenEmulatedDisk(void* result, void* emulatedDisk, std::uint32_t word, void* object) {
  if (!g_emulatedOpener) return Common::Error(CORVANE_HERE, Msg::Id::CodeNotImplemented, Msg::CodeNotImplemented);
  return g_emulatedOpener(result, emulatedDisk, word, object, 0);
}
