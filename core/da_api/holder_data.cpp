/*
 * Keeps the façade's data on the holders of the disk model in step with file-system descriptions
 * that a separate list owns. Parameters are copied from the thinned copy or the description into
 * the holder's data, and a wanted label is laid over them afterwards. DaRefreshAllPartitions does
 * this for the whole model in two passes: it first drops data whose description is stale, then
 * fetches descriptions and fills in new data. The sorted holder list is rebuilt last.
 */
#include "core/da_api/holder_data.h"

#include <algorithm>
#include <vector>

#include "core/da_api/context.h"
#include "core/da_api/engine.h"
#include "core/da_api/fs_records.h"
#include "core/da_api/holder_query.h"
#include "core/da_api/kind_map.h"
#include "core/da_api/thinned_fs.h"
#include "core/fdisk/computer.h"
#include "core/fdisk/queries.h"
#include "core/fdisk/stddisk.h"

namespace {

// A letter the platform would give the partition by itself: FAT and NTFS
// type bytes and the GPT basic-data type.
bool TypeGetsLetter(holder* h) {
  return IsFatOrNtfsTypeByte(h->GetMbrType()) || IsBasicDataTypeGuid(h->GetGptTypeGuid());
}

bool IsLetter(std::uint8_t letter) { return letter >= 'A' && letter <= 'Z'; }

}  // namespace

void virt_fs::ResyncWriteCounter() {
  DaContext& ctx = DaCtx();
  if (thinned_fs* fs = Thinned()) fs->ResyncWriteCounter();
  ResyncDaFsCounter(ctx, Description());
}

void virt_fs::ResetWriteCounter() {
  DaContext& ctx = DaCtx();
  if (thinned_fs* fs = Thinned()) fs->ResetWriteCounter();
  ResetDaFsCounter(ctx, Description());
}

// The copy has weak links to the same description and thinned copy, so it does not keep them
// alive.
std::shared_ptr<user_holder_data> virt_fs::Copy() const {
  auto copy = std::make_shared<virt_fs>();
  DaCopyHolderData(*copy, *this);
  return copy;
}

std::shared_ptr<virt_fs> GetHolderUserData(holder* h) {
  if (!h) return nullptr;
  return std::dynamic_pointer_cast<virt_fs>(h->GetUserData());
}

void SetHolderUserData(holder* h, std::shared_ptr<virt_fs> data) {
  if (h) h->SetUserData(std::move(data));
}

void DaCopyPartitionParameters(resizer::PartitionParameters& to, const resizer::PartitionParameters& from) { to = from; }

// Copy() relies on this list of fields: a field added to virt_fs but not here would keep its
// default in the copy.
void DaCopyHolderData(virt_fs& to, const virt_fs& from) {
  DaCopyPartitionParameters(to.params, from.params);
  to.description = from.description;
  to.thinned = from.thinned;
  to.target = from.target;
  to.flagByte1 = from.flagByte1;
  to.flagByte2 = from.flagByte2;
  to.typeGuid = from.typeGuid;
  to.typeByte = from.typeByte;
  to.userValue = from.userValue;
  to.estimated = from.estimated;
  to.letter = from.letter;
  to.explicitLetter = from.explicitLetter;
  to.letterByte2 = from.letterByte2;
  to.fullFirst = from.fullFirst;
  to.fullCount = from.fullCount;
  to.alignValue = from.alignValue;
  to.alignKind = from.alignKind;
  to.unusableFs = from.unusableFs;
  to.noFsMark = from.noFsMark;
  to.restored = from.restored;
}

void DaHolderDataTakeDescription(virt_fs& data) {
  if (DaFsRecord* record = data.Description()) DaCopyPartitionParameters(data.params, record->params);
}

void DaHolderDataTakeThinned(virt_fs& data) {
  if (thinned_fs* fs = data.Thinned()) DaCopyPartitionParameters(data.params, *fs);
}

void DaHolderDataApplyLabel(virt_fs& data) {
  if (data.target.setLabel) std::copy(std::begin(data.target.label), std::end(data.target.label), data.params.label);
}

void DaHolderDataTakeType(virt_fs& data, holder* h) {
  if (!h) return;
  const std::uint8_t type = h->GetMbrType();
  // The type byte is recorded only when it differs from the one the mapping gives for the file
  // system's kind, the size and the FAT flags, so params must be filled in before this call.
  if (IsMovableTypeByte(type, true) &&
      type != DaMbrTypeForFsKind(data.params.kind, IsLbaTypeByte(type), h->SectorCount(), data.params.fatFlags)) {
    data.typeByte = type;
  }
  const GuidBytes guid = h->GetGptTypeGuid();
  if (!IsZeroGuid(guid) && IsOrdinaryGptType(guid) && !IsBasicDataTypeGuid(guid)) data.typeGuid = guid;
}

Common::Error DaPartitionDataRefreshFs(virt_fs& data, bool* changed) {
  if (changed) *changed = false;
  thinned_fs* thinned = data.Thinned();
  DaFsRecord* record = data.Description();
  if (!thinned && !record) return {};
  bool refreshed = false;
  Common::Error error = thinned ? thinned->Detect(0, refreshed) : RefreshDaFsRecord(record, 0, &refreshed);
  if (refreshed) {
    if (thinned)
      DaHolderDataTakeThinned(data);
    else
      DaHolderDataTakeDescription(data);
    // Taking the parameters has overwritten the label, so a pending one is put back here; applied
    // any earlier it would be lost.
    DaHolderDataApplyLabel(data);
  }
  if (changed) *changed = refreshed;
  return error;
}

Common::Error DaGetPartitionFsError() {
  DaContext& ctx = DaCtx();
  holder* h = DaCurrentHolder(ctx);
  if (h) {
    if (!h->OccupiesSpace()) return {};
    std::shared_ptr<virt_fs> data = GetHolderUserData(h);
    DaFsRecord* record = data ? data->Description() : nullptr;
    return record ? record->params.error : Common::Error();
  }
  // Without a current holder the error comes from the working parameters, provided they are not
  // tied to a partition.
  if (ctx.data && ctx.paramPartition.Empty()) return ctx.working.error;
  return {};
}

void DaRefreshAllPartitions(bool all, std::uint32_t holderId) {
  DetachAllDaFsRecords();
  // Without this engine flag every visited partition is analysed, whatever the arguments say; with
  // it, only the selected ones are. A holderId of 0 selects none.
  const bool forced = (DaCtx().engineFlags & kDaSpareUnaskedAnalysis) == 0;

  // Holders of partitions; those that need analysis lose a description
  // whose volume was written since it was taken.
  struct Visit {
    holder* h;
    bool analyse;
    bool counted;
  };
  std::vector<Visit> visits;
  for (holder* h = NextHolder(nullptr); h; h = NextHolder(h)) {
    if (!h->Disk() || !h->OccupiesSpace()) continue;
    const bool selected = (all && h->GetId() != 0) || (holderId != 0 && h->GetId() == holderId);
    visits.push_back({h, selected || forced, false});
  }

  // First pass: which holders keep their description.
  std::uint32_t counted = 0;
  for (Visit& v : visits) {
    std::shared_ptr<DaFsRecord> found = LookupDaFsRecord(v.h);
    if (found && v.analyse && DaPartitionDataIsModified(found.get(), 0)) found = nullptr;
    std::shared_ptr<virt_fs> data = GetHolderUserData(v.h);
    if (data && data->Description() != found.get()) {
      if (DaFsRecord* old = data->Description()) DeleteDaFsRecord(old);
      data->description.reset();
    }
    // Data left without a description is taken off the holder, so the second pass starts again
    // from defaults; wishes stored in it, such as target and alignment, go with it.
    if (data && !data->Description()) SetHolderUserData(v.h, nullptr);
    if (!found) {
      v.counted = true;
      ++counted;
    }
  }

  // Second pass: every holder gets its data and description.
  std::uint32_t announced = 0;
  for (Visit& v : visits) {
    // The total must be known before the first notice, hence the separate pass: with three
    // descriptions to fetch, the notices carry 0, 1 and 2 out of 3.
    if (v.counted) {
      DaNotify(v.h->GetId(), announced, counted);
      ++announced;
    }
    std::shared_ptr<virt_fs> data = GetHolderUserData(v.h);
    const bool isNew = !data;
    if (isNew) data = std::make_shared<virt_fs>();
    data->description = GetDaFsRecord(v.h, true);
    // Data that kept its description is not refilled, so changes already made to its parameters
    // survive the refresh.
    if (v.counted || isNew) DaHolderDataTakeDescription(*data);
    if (isNew) {
      data->target.kind = data->params.kind;
      const std::uint8_t letter = v.h->GetLetter();
      data->letter = IsLetter(letter) ? letter : 0;
      // The flag ends as 1 when the letter is not what the type leads to. An NTFS partition gets 1
      // without a letter and 0 with D; a type that gets no letter has 0 without one and, through
      // the flip below, 1 with D.
      data->explicitLetter = data->letter == 0 ? 1 : 0;
      if (!TypeGetsLetter(v.h)) data->explicitLetter ^= 1;
      data->fullFirst = v.h->FirstSector();
      data->fullCount = v.h->SectorCount();
      SetHolderUserData(v.h, data);
      DaHolderDataTakeType(*data, v.h);
    }
  }
  for (std::uint32_t i = announced; i < counted; ++i) DaNotify(0, i, counted);
  DaRunHolderQuery(true);
}
