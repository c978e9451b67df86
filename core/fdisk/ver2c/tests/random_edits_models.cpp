#include "core/fdisk/ver2c/tests/random_edits_models.h"

#include <algorithm>
#include <cstring>

#include "core/common/text_convert.h"
#include "core/fdisk/computer.h"
#include "core/fdisk/gpt.h"
#include "core/fdisk/layouts.h"
#include "core/fdisk/mbr.h"
#include "core/fdisk/parttypes.h"
#include "core/fdisk/rebuild.h"
#include "core/fdisk/refresh.h"
#include "core/fdisk/ver2c/gpt/ps_gpt_driver.h"
#include "core/fdisk/ver2c/master.h"
#include "core/fdisk/ver2c/mbr/ps_mbr_driver.h"
#include "core/fdisk/ver2c/operation/format.h"
#include "core/fdisk/ver2c/sector_buffer.h"
#include "core/include/fdisk/ver2c/guid.h"
#include "core/include/fdisk/ver2c/named_var_keys.h"
#include "messages/core_fdisk.h"
#include "messages/core_fdisk_ver2c.h"
#include "testing/fake_classic.h"

namespace randomedits {

namespace {

using testkit::edits::Config;
using testkit::edits::Edit;
using testkit::edits::ModelUnderTest;
using testkit::edits::Op;
using testkit::edits::Outcome;
using testkit::edits::Part;

// Whether a transfer of the image failed since the runner cleared its record.
bool TransferFailed(testkit::ImageFile& image) {
  for (const auto& t : image.Transfers())
    if (t.failed) return true;
  return false;
}

std::u16string NameOf(const Edit& e) {
  const auto& names = testkit::edits::Names();
  return Common::NarrowToWide(names[e.name % names.size()]);
}

std::string NameText(const char16_t* units, std::size_t count) {
  std::size_t length = 0;
  while (length < count && units[length] != 0) ++length;
  return Common::WideToUtf8(std::u16string(units, length));
}

std::string GuidText(const GuidBytes& bytes) {
  Fdisk::Guid g;
  g.bytes = bytes;
  return Fdisk::FormatGuid(g);
}

// Whether the image was asked to write since the runner cleared its record.
bool Wrote(testkit::ImageFile& image) {
  for (const auto& t : image.Transfers())
    if (t.op == Fdisk::kIoWrite) return true;
  return false;
}

// ---- the classic model ------------------------------------------------------

class Classic : public ModelUnderTest {
 public:
  Classic(const std::filesystem::path& image, const Config& config)
      : image_(image), config_(config), disk_(MakeDisk()) {
    computer_.AppendDisk(disk_.get());
    da_computer::Register(&computer_);
    RescanHoldersWithFlags(&computer_, false, disk_.get(), 0, nullptr);
    ReconcileTableRecords(disk_.get());
  }
  ~Classic() override { computer_.UnlinkDisk(disk_.get()); }

  bool Offers(Op op) override {
    switch (op) {
      case Op::kMove:
      case Op::kConvert:
        return false;
      case Op::kMoveSlot:
        return !config_.gpt;
      case Op::kSetName:
      case Op::kSetAttr:
        return false;
      default:
        return true;
    }
  }
  // Sector 0 of an MBR gets an active entry when it has none; a partition
  // made active takes the flag from the others of sector 0 (of the GPT).
  Traits Behaviour() const override {
    return Traits{.picksActive = !config_.gpt, .activeClearsOthers = true, .activeOnlyPrimary = true};
  }

  Outcome Apply(const Edit& e, const Part& at) override {
    if (e.op == Op::kHeal) return Outcome::kDone;  // what failed stays pending for the next write-back
    if (e.op == Op::kReread) {
      // The model forgets its layout and reads the disk; a read that fails
      // leaves the layout it had (edits not yet written included).
      disk_->RescanHolders();
      RescanHoldersWithFlags(&computer_, false, disk_.get(), 0, nullptr);
      if (!disk_->LayoutUnread()) trial_ = failed_ = false;
      return Outcome::kDone;
    }
    const bool notify = !e.trial;
    // The model reports a table it could not write on that table's holder.
    for (holder* h = disk_->CurrentHolders().first; h; h = h->Next()) h->ClearStateBits(kHolderWriteFailed);
    Outcome outcome = Outcome::kDone;
    holder* h = Find(at);
    switch (e.op) {
      case Op::kCreate: {
        HolderInfoRecord record;
        record.primary = e.primary;
        record.mbrType = static_cast<std::uint8_t>(e.type);
        if (config_.gpt) record.typeGuid = *ParseGuidText(testkit::edits::TypeGuids()[e.type % 4]);
        if (config_.gpt && e.name) record.name = NameOf(e);
        holder* table = Table();
        const std::uint64_t relative = e.primary ? e.start : e.gap;
        if (!table || !table->CreatePartition(e.start, relative, e.size, record, notify)) outcome = Outcome::kRefused;
        break;
      }
      case Op::kDelete:
        if (!h || !h->DeletePartition(notify ? 1 : 0, nullptr)) outcome = Outcome::kRefused;
        break;
      case Op::kSetType:
        if (!h) {
          outcome = Outcome::kNotApplicable;
        } else if (config_.gpt) {
          auto* partition = dynamic_cast<GptPartitionHolder*>(h);
          if (!partition || !partition->SetGptType(*ParseGuidText(testkit::edits::TypeGuids()[e.type % 4]), notify))
            outcome = Outcome::kRefused;
        } else if (!h->SetType(static_cast<std::uint8_t>(e.type), notify)) {
          outcome = Outcome::kRefused;
        }
        break;
      case Op::kSetActive:
        if (h) h->SetActive(notify);
        break;
      case Op::kSetHidden:
        if (h) h->SetHiddenState(static_cast<std::uint32_t>(e.type), notify);
        break;
      case Op::kMoveSlot:
        if (h) h->MoveToSlot(static_cast<std::uint32_t>(e.type), notify);
        break;
      case Op::kClear: {
        Common::Error cleared = config_.gpt ? ClearToGpt(disk_.get(), nullptr, notify, false)
                                            : ClearToMbr(disk_.get(), 0, notify);
        if (cleared.HasError()) outcome = Outcome::kRefused;
        RescanHoldersWithFlags(&computer_, notify, disk_.get(), 0, nullptr);
        break;
      }
      case Op::kSave:
        SaveAllDiskLayouts();
        break;
      case Op::kRestore:
        RestoreAllDiskLayouts();
        trial_ = false;
        break;
      case Op::kWriteBack:
        RescanHoldersWithFlags(&computer_, true, disk_.get(), 0, nullptr);
        break;
      default:
        return Outcome::kNotApplicable;
    }
    if (e.trial) trial_ = true;
    const bool writes = notify && e.op != Op::kSave && e.op != Op::kRestore;
    if (writes && outcome == Outcome::kDone) {
      // An edit that wrote wrote everything the model held as changed: all of
      // it is on the disk unless the model says a table could not be written
      // (the runner holds that against the transfers). A failed read also
      // leaves the edit pending; an edit that wrote nothing (it changed
      // nothing) leaves an earlier failed write pending.
      if (WriteFailed()) {
        failed_ = true;
        outcome = Outcome::kFailed;
      } else if (TransferFailed(disk_->Image())) {
        failed_ = true;
      } else if (Wrote(disk_->Image())) {
        failed_ = false;
      }
    }
    return outcome;
  }

  std::vector<Part> View() override { return ViewOf(*disk_); }
  std::vector<Part> FreshRead() override {
    auto fresh = MakeDisk();
    WalkDisk(fresh.get(), kWalkBuildList | kWalkUpdateRecord);
    return ViewOf(*fresh);
  }
  bool Pending() override { return trial_ || failed_; }
  testkit::ImageFile& Image() override { return disk_->Image(); }

 private:
  std::unique_ptr<testkit::ImagePlainDisk> MakeDisk() const {
    return std::make_unique<testkit::ImagePlainDisk>(image_, config_.sectorSize, config_.sectorsPerTrack,
                                                     config_.highestHead);
  }
  holder* Table() {
    PartitionTableRecord* record = disk_->GetTableRecord(kRecordCurrent);
    if (!record) return nullptr;
    if (auto* gpt = dynamic_cast<GptTableHolder*>(record->schemeHolder)) return gpt;
    return config_.gpt ? nullptr : record->mbrHolder;
  }
  bool WriteFailed() {
    for (holder* h = disk_->CurrentHolders().first; h; h = h->Next())
      if (h->IsTableHolder() && (h->StateFlags() & kHolderWriteFailed) != 0) return true;
    return false;
  }
  holder* Find(const Part& at) {
    for (holder* h = disk_->CurrentHolders().first; h; h = h->Next())
      if (h->OccupiesSpace() && h->FirstSector() == at.start && h->SectorCount() == at.size) return h;
    return nullptr;
  }
  // Partitions as other tools see them (hidden by a cleared type, one is
  // not), with what the model will write of them.
  static std::vector<Part> ViewOf(stddisk& disk) {
    std::vector<Part> out;
    for (holder* h = disk.CurrentHolders().first; h; h = h->Next()) {
      const bool reserved = h->IsTableHolder() && h->Parent() && !h->IsMbrScheme();
      if (!(h->OccupiesSpace() && !(h->IsMbrScheme() && h->GetHiddenState() == 2)) && !reserved) continue;
      Part p{.start = h->FirstSector(), .size = h->SectorCount()};
      if (auto* mbr = dynamic_cast<MbrBaseHolder*>(h)) {
        if (const MbrEntryRecord* entry = mbr->Entry()) {
          p.type = entry->Type();
          p.bootable = (entry->raw[0] & 0x80) != 0;
        }
        p.hidden = h->GetHiddenState() == 1 ? 1 : 0;
        p.logical = !mbr->IsPrimary();
      } else {
        p.guid = GuidText(h->GetGptTypeGuid());
        p.attrs = h->GetGptAttributes();
        p.bootable = (p.attrs & kGptAttrLegacyBootable) != 0;
        std::u16string name;
        if (h->GetPartitionName(name).IsOk()) p.name = Common::WideToUtf8(name);
      }
      out.push_back(p);
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  std::filesystem::path image_;
  Config config_;
  plain_computer computer_;
  std::unique_ptr<testkit::ImagePlainDisk> disk_;
  bool trial_ = false;
  bool failed_ = false;
};

// ---- the partition-scheme engine --------------------------------------------

using Fdisk::GptLocation;
using Fdisk::MbrLocation;
using Fdisk::NamedVars::Bag;
using Fdisk::NamedVars::ULong;

constexpr Fdisk::ObjectId kDisk = 2;

class Engine : public ModelUnderTest {
 public:
  Engine(const std::filesystem::path& image, const Config& config) : config_(config) {
    stageId_ = Fdisk::Master::Acquire();
    Fdisk::Stage* stage = Fdisk::Master::Instance()->GetStage(stageId_);
    computer_ = stage->GetComputer(stage->CreateLocalComputer());
    freshComputer_ = stage->GetComputer(stage->CreateLocalComputer());
    for (testkit::FakeClassicDisk* d : {&disk_, &freshDisk_}) {
      d->device =
          std::make_unique<testkit::ImageDisk>(image, config.sectorSize, config.sectorsPerTrack, config.highestHead);
      d->number = kDisk;
      d->handle = kDisk + 1;
    }
    Fdisk::Operation::SetFormatPartition(Format);
    Refresh(*computer_, disk_);
  }
  ~Engine() override {
    Fdisk::Master::Release();
    Fdisk::Operation::SetFormatPartition(nullptr);
  }

  bool Offers(Op op) override {
    switch (op) {
      case Op::kCreate:
      case Op::kDelete:
      case Op::kMove:
      case Op::kSetType:
      case Op::kClear:
        return true;
      case Op::kSetActive:
      case Op::kSetHidden:
      case Op::kConvert:
        return !config_.gpt;
      case Op::kSetName:
      case Op::kSetAttr:
        return config_.gpt;
      case Op::kReread:
        return true;
      default:
        return false;
    }
  }

  Traits Behaviour() const override { return Traits{.stage = true, .rereadsPending = true}; }

  // The drive's return is not announced: the engine reads a disk it could
  // not read before the next edit of it.
  Outcome Apply(const Edit& e, const Part& at) override {
    if (e.op == Op::kHeal) return Outcome::kDone;
    if (e.op == Op::kReread) {
      try {
        Refresh(*computer_, disk_);
      } catch (const Common::Error&) {
        // A disk the refresh could not read keeps what the engine knew of it
        // (Pending says so); the refresh's report is that.
      }
      return Outcome::kDone;
    }
    Common::Error error;
    try {
      error = Request(e, at);
    } catch (const Common::Error& refused) {
      error = refused;
    }
    if (error.IsOk()) return Outcome::kDone;
    // A disk the engine cannot read refuses the edit before it writes.
    for (const Common::ErrorRecord* r = error.Head(); r; r = r->cause)
      if (r->messageId == Msg::Id::PsDriveNotReachable) return Outcome::kRefused;
    for (const Common::ErrorRecord* r = error.Head(); r; r = r->cause)
      if (r->messageId == testkit::kImageIoErrorId) return Outcome::kFailed;
    return Outcome::kRefused;
  }

  std::vector<Part> View() override { return ViewOf(*computer_); }
  std::vector<Part> FreshRead() override {
    Refresh(*freshComputer_, freshDisk_);
    return ViewOf(*freshComputer_);
  }
  // A disk the engine could not read after a failure shows the table it
  // last knew, which the disk may no longer hold.
  bool Pending() override {
    for (auto& [id, driver] : computer_->GetDriverFactory()->GetDrivers())
      if (driver->Unreachable(kDisk)) return true;
    return false;
  }
  testkit::ImageFile& Image() override { return static_cast<testkit::ImageDisk&>(*disk_.device).Image(); }

 private:
  static void Refresh(Fdisk::Computer& computer, testkit::FakeClassicDisk& disk) {
    Fdisk::ClearOldDiskList(computer);
    Fdisk::AddOldDisk(computer, disk.AsClassic());
    computer.Refresh();
  }

  // The formatter of a create through the stage: it marks the first and the
  // last sector of the region it is given, through the window it is given.
  static Common::Error Format(const Fdisk::Operation::PartitionParameters& p,
                              const Fdisk::Operation::TargetParameters&) {
    Fdisk::SectorBuffer sector(p.sectorSize, 1);
    std::memcpy(sector.data(), testkit::edits::kFormatMark, 16);
    for (std::uint64_t s : {p.start, p.start + p.length - 1}) {
      Common::Error e = p.disk->IoOp(Fdisk::kIoWrite, s, sector.data(), 1);
      if (e.HasError()) return e;
    }
    return Common::Error();
  }

  // The head-layer portion of the disk: a partition at `start`, or with
  // `start` none, a free region (any portion of the disk when it has none).
  Fdisk::ObjectId PortionAt(const Part* at) {
    Fdisk::ObjectId any = 0;
    for (auto& [id, portion] : computer_->GetPSManager()->GetHeadLayer()) {
      auto* mbr = dynamic_cast<MbrLocation*>(&portion.GetLocation());
      auto* gpt = dynamic_cast<GptLocation*>(&portion.GetLocation());
      if (!mbr && !gpt) {
        if (!at && !any) any = id;
        continue;
      }
      if ((mbr ? mbr->GetDiskId() : gpt->GetDiskId()) != kDisk) continue;
      const std::uint64_t start = mbr ? mbr->GetStart() : gpt->GetStart();
      if (!at && portion.IsFree()) return id;
      if (!at && !any) any = id;
      if (at && !portion.IsFree() && start == at->start) return id;
    }
    return any;
  }

  Common::Error Request(const Edit& e, const Part& at) {
    Fdisk::PSManager& manager = *computer_->GetPSManager();
    Fdisk::Stage& stage = *Fdisk::Master::Instance()->GetStage(stageId_);
    Bag p;
    // The first property the bag refuses is the request's answer: an edit
    // must not go ahead with a key left out.
    Common::Error refused;
    const auto set = [&](const auto& key, const auto& value) {
      if (refused.IsOk()) refused = p.Set(key, value);
    };
    if (e.stage || e.op == Op::kClear) {
      set(Fdisk::Keys::kStageID, ULong(stageId_));
      set(Fdisk::Keys::kComputerID, ULong(computer_->GetId()));
    }
    if (e.op == Op::kCreate) {
      set(Fdisk::Keys::kPortionID, ULong(PortionAt(nullptr)));
      set(Fdisk::Keys::kDiskID, ULong(kDisk));
      // A logical partition is asked for with its EBR in front of it.
      const std::uint64_t gap = e.primary ? 0 : std::min(e.gap, e.start);
      set(Fdisk::Keys::kStart, static_cast<unsigned long long>(e.start - gap));
      set(Fdisk::Keys::kSize, static_cast<unsigned long long>(e.size + gap));
      if (config_.gpt) {
        set(Fdisk::Keys::kPartitionType, Fdisk::GuidFromString(testkit::edits::TypeGuids()[e.type % 4]));
        if (e.name) set(Fdisk::Keys::kFriendlyName, NameOf(e));
      } else {
        set(Fdisk::Keys::kType, ULong(e.type));
        set(Fdisk::Keys::kPrimaryFlag, e.primary);
        set(Fdisk::Keys::kBeginAligned, e.aligned);
        set(Fdisk::Keys::kEndAligned, e.aligned);
      }
      if (!refused.IsOk()) return refused;
      if (e.stage) return stage.Create(p).error;
      return manager.CreatePortion(p).error;
    }
    if (e.op == Op::kClear) {
      set(Fdisk::Keys::kDiskID, ULong(kDisk));
      if (!refused.IsOk()) return refused;
      return stage.ClearDisk(p);
    }
    const Fdisk::ObjectId id = PortionAt(&at);
    if (!id) return Common::Error(CORVANE_HERE, Msg::Id::PsPartitionNotFound, Msg::PsPartitionNotFound);
    // The stage names a partition by its volume: one is made for the request
    // (a delete that succeeds takes it along).
    Fdisk::ObjectId volumeId = 0;
    if (e.stage) {
      auto volume = std::make_unique<Fdisk::Volume>();
      if (Common::Error made = volume->Properties().Set(Fdisk::Keys::kPortionID, ULong(id)); made.HasError())
        return made;
      volumeId = computer_->AddVolume(std::move(volume));
      set(Fdisk::Keys::kVolumeID, ULong(volumeId));
    } else {
      set(Fdisk::Keys::kPortionID, ULong(id));
    }
    struct DropVolume {
      Fdisk::Computer* computer;
      Fdisk::ObjectId id;
      ~DropVolume() {
        if (id) computer->RemoveVolume(id);
      }
    } drop{computer_, volumeId};
    switch (e.op) {
      case Op::kDelete:
        if (!refused.IsOk()) return refused;
        return e.stage ? stage.Delete(p) : manager.DeletePortion(p);
      case Op::kMove:
        set(Fdisk::Keys::kStart, static_cast<unsigned long long>(e.start));
        set(Fdisk::Keys::kSize, static_cast<unsigned long long>(e.size));
        break;
      case Op::kSetType:
        if (config_.gpt) {
          set(Fdisk::Keys::kPartitionType, Fdisk::GuidFromString(testkit::edits::TypeGuids()[e.type % 4]));
        } else {
          set(Fdisk::Keys::kType, ULong(e.type));
        }
        break;
      case Op::kSetActive:
        set(Fdisk::Keys::kActiveBootStatus, true);
        break;
      case Op::kSetHidden:
        set(Fdisk::Keys::kHiddenFlag, static_cast<Fdisk::Mbr::HiddenMode>(e.type));
        break;
      case Op::kConvert:
        set(Fdisk::Keys::kPrimaryFlag, e.primary);
        break;
      case Op::kSetName:
        set(Fdisk::Keys::kFriendlyName, NameOf(e));
        break;
      case Op::kSetAttr:
        set(Fdisk::Keys::kFlagPartitionAsHardwarePart, e.primary);
        break;
      default:
        return {};
    }
    if (!refused.IsOk()) return refused;
    return e.stage ? stage.Change(p) : manager.ChangePortion(p);
  }

  // The disk's partitions in the computer's head layer, as other tools see
  // them (one hidden by a cleared type is not), with what the engine's
  // tables hold of them.
  static std::vector<Part> ViewOf(Fdisk::Computer& computer) {
    std::vector<Part> out;
    Fdisk::PSMbrDriver* mbr = nullptr;
    Fdisk::PSGptDriver* gpt = nullptr;
    for (auto& [id, driver] : computer.GetDriverFactory()->GetDrivers()) {
      if (auto* m = dynamic_cast<Fdisk::PSMbrDriver*>(driver.get())) mbr = m;
      if (auto* g = dynamic_cast<Fdisk::PSGptDriver*>(driver.get())) gpt = g;
    }
    Fdisk::Mbr::Partitions* list = mbr ? mbr->GetList(kDisk) : nullptr;
    Fdisk::Gpt::GptPartitions* array = gpt ? gpt->GetArray(kDisk) : nullptr;
    for (auto& [id, portion] : computer.GetPSManager()->GetHeadLayer()) {
      if (portion.IsFree()) continue;
      if (auto* l = dynamic_cast<MbrLocation*>(&portion.GetLocation())) {
        if (l->GetDiskId() != kDisk) continue;
        Part p{.start = l->GetStart(), .size = l->GetEntryLength(), .type = static_cast<int>(l->GetType())};
        bool cleared = false;
        for (const auto& r : list ? list->Records() : std::vector<Fdisk::Mbr::PartitionInfo>{}) {
          if (r.start != p.start || r.IsChain()) continue;
          cleared = r.hiddenMode == Fdisk::Mbr::TypeCleared;
          p.type = r.realType;
          p.hidden = r.hiddenMode == Fdisk::Mbr::Hidden ? 1 : 0;
          p.bootable = (r.Status() & 0x80) != 0;
          p.logical = r.tableSector != 0;
        }
        if (!cleared) out.push_back(p);
      } else if (auto* g = dynamic_cast<GptLocation*>(&portion.GetLocation())) {
        if (g->GetDiskId() != kDisk) continue;
        Part p{.start = g->GetStart(), .size = g->GetSize(), .guid = Fdisk::FormatGuid(g->GetTypeGuid())};
        for (const auto& entry : array ? array->Entries() : std::vector<Fdisk::Gpt::GptEntry>{}) {
          if (entry.uniqueGuid != g->GetGuid().bytes) continue;
          p.guid = GuidText(entry.typeGuid);
          p.attrs = entry.attributes;
          p.bootable = (entry.attributes & kGptAttrLegacyBootable) != 0;
          p.name = NameText(entry.name.data(), entry.name.size());
        }
        out.push_back(p);
      }
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  Config config_;
  testkit::FakeClassicAccess access_;
  testkit::FakeClassicDisk disk_, freshDisk_;
  Fdisk::ObjectId stageId_ = 0;
  Fdisk::Computer* computer_ = nullptr;
  Fdisk::Computer* freshComputer_ = nullptr;
};

}  // namespace

testkit::edits::ModelFactory ClassicModel() {
  return [](const std::filesystem::path& image, const Config& config) -> std::unique_ptr<ModelUnderTest> {
    return std::make_unique<Classic>(image, config);
  };
}

testkit::edits::ModelFactory SchemeEngine() {
  return [](const std::filesystem::path& image, const Config& config) -> std::unique_ptr<ModelUnderTest> {
    return std::make_unique<Engine>(image, config);
  };
}

}  // namespace randomedits
