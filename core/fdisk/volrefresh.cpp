/*
 * Keeps volumes, drive letters and holder lists in step when the disks of a computer are read
 * again. RefreshVolumesHooked gives holders their volumes and, if asked, letters in a fixed order:
 * ordinary partitions first, then dynamic volumes, then Linux partitions. For dynamic disks, a
 * DynamicListsKeeper copies the holder lists before a rebuild, and its Merge afterwards reconciles
 * the rebuilt lists with the copies and numbers the volumes. Volume handlers are reference
 * counted: a handler given to a holder brings one reference with it, so sharing one needs an
 * AddRef first.
 */
#include "core/fdisk/volrefresh.h"

#include <algorithm>
#include <cstdio>

#include "core/common/text_convert.h"
#include "core/common/trace.h"
#include "core/fdisk/computer.h"
#include "core/fdisk/holder_ev.h"
#include "core/fdisk/refresh.h"
#include "core/fdisk/stddisk.h"
#include "core/fdisk/volume.h"

namespace {

zarn::SingleOsLetterSetter* g_letterSetter = nullptr;

// Bit 0 is C and bit 23 is Z; A and B have no bit.
constexpr std::uint32_t kAllLetters = 0xFFFFFF;  // C to Z
constexpr std::uint8_t kMbrTypeLinux = 0x83;

bool IsDriveLetter(std::uint8_t c) { return c >= 'A' && c <= 'Z'; }
bool IsMaskLetter(std::uint8_t c) { return c >= 'C' && c <= 'Z'; }
// Takes C to Z only, as a smaller letter would give a negative shift; callers test with
// IsMaskLetter first.
std::uint32_t LetterBit(std::uint8_t c) { return 1u << (c - 'C'); }

std::uint8_t FirstFreeLetter(std::uint32_t mask) {
  // The lowest letter wins: mask 0x6 has D and E free and gives D.
  for (std::uint8_t c = 'C'; c <= 'Z'; ++c) {
    if (mask & LetterBit(c)) return c;
  }
  return kNoLetter;
}

// The platform's free letters, less those the setter reserves.
std::uint32_t FreeMask(da_computer* computer, zarn::SingleOsLetterSetter* setter) {
  std::uint32_t mask = 0;
  if (Common::Error error = computer->SbGetFreeLetters(mask); error.HasError()) {
    Common::Trace::LogError(3, error);
    // When the platform cannot tell, no letter counts as free, so none is handed out that may be
    // in use.
    mask = 0;
  }
  mask &= kAllLetters;
  if (setter) setter->RestrictMask(mask);
  return mask;
}

void RefreshMasks(da_computer* computer, zarn::SingleOsLetterSetter* setter) {
  const std::uint32_t mask = FreeMask(computer, setter);
  computer->SetFreeLetters(mask, mask);
}

// The free-letter rule: a letter that is taken gives way to the first free
// one; with no free letter there is none. The volume's own letter is free for
// it, so a volume that already holds its wanted letter keeps it.
std::uint8_t AdjustLetter(std::uint8_t wanted, std::uint32_t mask, std::uint8_t own) {
  // With own and wanted letter D and only E free, the mask grows from 0x4 to 0x6 and D is kept;
  // without this step the volume would move to E.
  if (IsMaskLetter(own)) mask |= LetterBit(own);
  if (mask == 0) return kNoLetter;
  // A wanted A or B passes unchanged, since the mask says nothing about them.
  if (IsMaskLetter(wanted) && (mask & LetterBit(wanted)) == 0) return FirstFreeLetter(mask);
  return wanted;
}

std::uint8_t Upper(std::uint8_t c) { return (c >= 'a' && c <= 'z') ? static_cast<std::uint8_t>(c - 'a' + 'A') : c; }

std::uint8_t VolumeLetter(vol_handler* volume) {
  std::uint8_t letter = kNoLetter;
  if (Common::Error error = volume->VolGetLetter(letter); error.HasError()) {
    Common::Trace::LogError(3, error);
    return kNoLetter;
  }
  return letter;
}

// The holder must have a volume handler; callers check that first.
void ApplyLetter(holder* h, std::uint8_t letter) {
  h->SetLetter(letter);
  std::uint8_t pending = 0;
  // The letter is the holder's; the platform's letter of the volume only follows it.
  Common::Error dropped = h->VolHandler()->VolSetLetter(letter, pending);
}

template <typename F>
void ForEachPresentPartition(da_computer* computer, F&& f) {
  ForEachPresentHolder(computer, [&](stddisk* disk, holder* h) {
    if (h->OccupiesSpace()) f(disk, h);
    return true;
  });
}

template <typename F>
void ForEachDynamicSavedHolder(da_computer* computer, F&& f) {
  for (stddisk* disk = computer->FirstDisk(); disk; disk = disk->NextDisk()) {
    if (!disk->IsDynamic()) continue;
    // The next holder is read after `f` returns, so `f` must not remove or delete the one it is
    // given.
    for (holder* h = disk->SavedHolders().first; h; h = h->Next()) f(disk, h);
  }
}

// Linux partitions and dynamic volumes lose their letters before the
// ordinary partitions are lettered, and get letters after them.
void StripSpecialLetters(da_computer* computer, zarn::SingleOsLetterSetter* setter) {
  std::uint8_t pending = 0;
  ForEachDynamicSavedHolder(computer, [&](stddisk*, holder* h) {
    // The holders' letters are what the lettering reads; the platform's
    // letters of their volumes only follow them.
    if (h->VolHandler()) Common::Error dropped = h->VolHandler()->VolSetLetter(0, pending);
  });
  ForEachPresentPartition(computer, [&](stddisk*, holder* h) {
    if (h->VolHandler() && h->GetMbrType() == kMbrTypeLinux) {
      Common::Error dropped = h->VolHandler()->VolSetLetter(0, pending);  // likewise
    }
  });
  // The letters just given up are now free, and the computer's masks have to show it.
  RefreshMasks(computer, setter);
}

// Gives the first free letter to the volume of `h` when it has none; false
// when no letter is free.
bool GiveFreeLetter(da_computer* computer, zarn::SingleOsLetterSetter* setter, stddisk* disk, holder* h) {
  // A holder without a volume, or one whose volume has a letter, needs nothing, and that counts as
  // success.
  if (!h->VolHandler() || IsDriveLetter(VolumeLetter(h->VolHandler()))) return true;
  // The mask is read anew for each holder, because the previous one may have taken a letter.
  const std::uint8_t letter = FirstFreeLetter(FreeMask(computer, setter));
  if (letter == kNoLetter) return false;
  h->SetLetterKeep(letter);
  if (disk && disk->IsDynamic()) {
    // `h` comes from the saved list here; the holder with the same id in the current list gets the
    // same letter, so that the two lists agree.
    if (holder* current = disk->CurrentHolders().FindById(h->GetId()); current && current != h) {
      current->SetLetterKeep(letter);
    }
  }
  std::uint8_t pending = 0;
  // The letter is the holder's; the platform's letter of the volume only follows it.
  Common::Error dropped = h->VolHandler()->VolSetLetter(letter, pending);
  return true;
}

void AssignSpecialLetters(da_computer* computer, zarn::SingleOsLetterSetter* setter) {
  // Dynamic volumes choose first and so get the lower letters. When the letters run out, the
  // remaining volumes go without, and nothing is reported.
  ForEachDynamicSavedHolder(computer, [&](stddisk* disk, holder* h) {
    if (!h->IsFreeSpace()) GiveFreeLetter(computer, setter, disk, h);
  });
  ForEachPresentPartition(computer, [&](stddisk*, holder* h) {
    if (h->GetMbrType() == kMbrTypeLinux) GiveFreeLetter(computer, setter, nullptr, h);
  });
  RefreshMasks(computer, setter);
}

holder* CloneHolder(holder* h) { return h->IsFreeSpace() ? CopyFreeSpaceHolder(h) : h->Clone(); }

void CloneList(const HolderList& from, HolderList& to) {
  // Keeps the order and skips holders that cannot be copied. The lists must be two different ones,
  // or the walk would follow its own additions without end.
  for (holder* h = from.first; h; h = h->Next()) {
    if (holder* copy = CloneHolder(h)) to.Append(copy);
  }
}

holder* FindSameId(const HolderList& list, holder* h) {
  for (holder* p = list.first; p; p = p->Next()) {
    // Free space is matched by kind alone: any free-space holder matches the first one in the
    // list. Others are matched by id.
    if (h->IsFreeSpace() ? p->IsFreeSpace() : (!p->IsFreeSpace() && p->GetId() == h->GetId())) return p;
  }
  return nullptr;
}

void TakeHandler(holder* target, holder* source) {
  if (!source || !source->VolHandler() || target->VolHandler() == source->VolHandler()) return;
  // The target gets a reference of its own, as the source keeps its one. Equal handlers were
  // turned away above, since they need no second reference.
  source->VolHandler()->AddRef();
  target->SetVolHandler(source->VolHandler());
}

std::string LocationsText(const std::vector<HolderLocation>& locations) {
  std::string text;
  char buffer[64];
  for (const HolderLocation& l : locations) {
    // Fixed-width digits make text order equal number order: disk 2 as 00000002 sorts before disk
    // 16 as 00000010, while a bare "10" would come before "2". One entry is 43 characters, which
    // fits the buffer.
    std::snprintf(buffer, sizeof buffer, "%08X:%016llX:%016llX;", l.diskNumber,
                  static_cast<unsigned long long>(l.firstSector), static_cast<unsigned long long>(l.sectorCount));
    text += buffer;
  }
  return text;
}

}  // namespace

void SetSingleOsLetterSetter(zarn::SingleOsLetterSetter* setter) { g_letterSetter = setter; }
zarn::SingleOsLetterSetter* GetSingleOsLetterSetter() { return g_letterSetter; }

std::uint32_t plain_computer::RefreshVolumesHooked(bool assignLetters) {
  Common::Trace::LogA(3, 0, 0, "Staring RefreshVolumesHooked.");
  SetOptions(Options() | kOptVolumesRefreshed);
  zarn::SingleOsLetterSetter* setter = nullptr;
  if (assignLetters) {
    if (zarn::SingleOsLetterSetter* candidate = GetSingleOsLetterSetter()) {
      // A setter that fails to initialise is left out, and the general free-letter rule decides
      // instead.
      if (Common::Error error = candidate->Init(this); error.HasError()) {
        Common::Trace::LogError(1, error);
      } else {
        setter = candidate;
      }
    }
    if (setter) {
      // Letters that the operating system reserves are taken away from the
      // volumes that hold them now.
      std::uint32_t reserved = kAllLetters;
      // Starts from all letters rather than the free ones. After the call a set bit is a letter
      // that volumes may use, and a cleared bit is a reserved one.
      setter->RestrictMask(reserved);
      ForEachPresentPartition(this, [&](stddisk*, holder* h) {
        if (!h->VolHandler()) return;
        const std::uint8_t letter = VolumeLetter(h->VolHandler());
        if (!IsDriveLetter(letter)) return;
        // A mask of 0 is not acted on, because it would take the letter from every volume on C to
        // Z.
        if (reserved != 0 && IsMaskLetter(letter) && (reserved & LetterBit(letter)) == 0) ApplyLetter(h, kNoLetter);
      });
    } else {
      Common::Trace::LogA(3, 0, 0, "Unable to find os or more than one os is found.");
    }
    // Must come before the main walk, so that ordinary partitions can choose among the letters
    // given up here.
    StripSpecialLetters(this, setter);
  }

  ForEachPresentPartition(this, [&](stddisk*, holder* h) {
    // Read again for each partition, as the partitions before it may have taken letters.
    const std::uint32_t mask = FreeMask(this, setter);
    if (vol_handler* volume = h->VolHandler()) {
      if (!assignLetters) return;
      const std::uint8_t current = VolumeLetter(volume);
      // The holder's own letter goes before the one from its scheme.
      std::uint8_t wanted = IsDriveLetter(h->GetLetter()) ? h->GetLetter() : Upper(h->GetSchemeLetter(7));
      if (!IsDriveLetter(wanted)) wanted = kNoLetter;
      wanted = AdjustLetter(wanted, mask, current);
      std::uint8_t chosen = 0;
      // A letter from the setter overrides the adjusted one and is applied as it is.
      if (setter && setter->GetHolderLetter(h, chosen).IsOk()) {
        ApplyLetter(h, chosen);
        return;
      }
      // A volume that already has the right letter is left alone, which saves the platform a call.
      if (IsDriveLetter(current) && current == wanted) return;
      ApplyLetter(h, wanted);
      return;
    }
    vol_handler* fresh = CreateVolumeHandler();
    if (!fresh) return;
    if (assignLetters) {
      std::uint8_t letter = kNoLetter;
      if (!setter || setter->GetHolderLetter(h, letter).HasError()) {
        letter = Upper(h->GetSchemeLetter(7));
        // The new volume has no letter yet, so no own letter is added to the mask.
        letter = AdjustLetter(IsDriveLetter(letter) ? letter : kNoLetter, mask, kNoLetter);
      }
      // Set before VolCreate, which is given the holder and can find the letter there.
      if (IsDriveLetter(letter)) h->SetLetter(letter);
    }
    // The new volume stands for the holder even when the platform refuses it.
    Common::Error dropped = fresh->VolCreate(h);
    dropped = fresh->ReleaseLockFlags(2);
    // The holder takes over the reference from the creation, hence no AddRef here.
    h->SetVolHandler(fresh);
  });

  if (assignLetters) {
    AssignSpecialLetters(this, setter);
    LettersApplied();
  }
  // The special volumes have taken letters since the last reading, so the mask is computed once
  // more.
  const std::uint32_t mask = FreeMask(this, setter);
  SetFreeLetters(mask, mask);
  return mask;
}

Common::Error plain_computer::Refresh(std::uint32_t& changes) {
  RefreshVolumesHooked(true);
  // A caller that has bit 0 set already knows of a change, so the comparison is skipped; the
  // volumes are refreshed all the same.
  if ((changes & 1) != 0) return {};
  for (stddisk* disk = FirstDisk(); disk; disk = disk->NextDisk()) {
    if (!disk->IsPresent()) continue;
    for (holder* h = disk->CurrentHolders().first; h; h = h->Next()) {
      if (!h->OccupiesSpace()) continue;
      auto it = holderLetters_.find(h->GetId());
      // A holder with no recorded letter counts as changed too. The first difference settles the
      // answer and ends the search.
      if (it == holderLetters_.end() || it->second != h->GetLetter()) {
        changes |= 3;
        return {};
      }
    }
  }
  return {};
}

void plain_computer::RestoreDynamicVolumes() {
  if (!UsesSchemeEngine()) return;
  // Each remembered handler keeps a reference of its own through the step.
  std::vector<std::pair<GuidBytes, vol_handler*>> remembered;
  ForEachDynamicSavedHolder(this, [&](stddisk*, holder* h) {
    const GuidBytes identifier = PartitionIdentifierOf(h);
    if (identifier == GuidBytes{} || !h->VolHandler()) return;
    // The step below may replace or delete holders; this reference keeps the handler alive
    // meanwhile.
    h->VolHandler()->AddRef();
    remembered.emplace_back(identifier, h->VolHandler());
  });
  SchemeVolumeStep(this);
  // The lists are walked afresh and matched by partition identifier, because holder pointers from
  // before the step may no longer be valid.
  ForEachDynamicSavedHolder(this, [&](stddisk*, holder* h) {
    if (h->IsFreeSpace()) return;
    const GuidBytes identifier = PartitionIdentifierOf(h);
    for (auto& [id, volume] : remembered) {
      if (id != identifier || h->VolHandler() == volume) continue;
      volume->AddRef();
      h->SetVolHandler(volume);
      break;
    }
  });
  // Drops the references taken for the step; a handler that went back to a holder lives on through
  // the one added for it.
  for (auto& [id, volume] : remembered) volume->ReleaseRef();
}

bool HolderMatchesIdentity(holder* h, const GuidBytes* identifier, std::uint32_t locationCount,
                           const HolderLocation* locations, std::uint32_t kind) {
  if (!h || h->IsFreeSpace()) return false;
  // A null or all-zero identifier matches anything, and kind 256 does not compare identifiers at
  // all.
  if (kind != 256 && identifier && *identifier != GuidBytes{} && PartitionIdentifierOf(h) != *identifier) {
    return false;
  }
  const std::uint32_t diskKind = h->Disk() ? h->Disk()->GetTableKind(kRecordCurrent) : 0;
  // Kinds contradict each other only when they differ and neither is 0 or 8: 1 against 2 fails,
  // while 8 against 2 passes.
  if (diskKind != kind && diskKind != 0 && diskKind != 8 && kind != 0 && kind != 8) return false;
  const std::vector<HolderLocation> own = LocationsOf(h);
  // The counts must agree before the comparison below, which reads as many entries of `locations`
  // as the holder has.
  if (own.size() != locationCount) return false;
  return std::equal(own.begin(), own.end(), locations);
}

holder* FindHolderByIdentity(const HolderList& list, const GuidBytes* identifier,
                             const std::vector<HolderLocation>& locations, std::uint32_t kind, std::uint64_t size,
                             const std::u16string& name) {
  for (holder* h = list.first; h; h = h->Next()) {
    if (!HolderMatchesIdentity(h, identifier, static_cast<std::uint32_t>(locations.size()), locations.data(), kind)) {
      continue;
    }
    vol_handler* volume = h->VolHandler();
    // Without a volume there is no name or size to compare, so the identity alone decides.
    if (!volume) return h;
    // For kind 256 the name decides, regardless of case, and the size is not looked at. A volume
    // whose name cannot be read is passed over.
    if (kind == 256 && !name.empty()) {
      const char16_t* own = nullptr;
      if (volume->GetName(own).HasError() || !own) continue;
      std::u16string a = own, b = name;
      Common::ToUpperW(a);
      Common::ToUpperW(b);
      if (a == b) return h;
      continue;
    }
    // A size of 0 on either side means unknown and excludes nothing.
    if (volume->GetSize() != 0 && size != 0 && volume->GetSize() != size) continue;
    return h;
  }
  return nullptr;
}

bool SameHolderIdentity(holder* h, holder* other) {
  if (!h || !other) return false;
  if (h->GetSchemeLetter(8) != other->GetSchemeLetter(8)) return false;
  // The identity is taken from `other`, and so is the kind; `h` is then tested against both.
  const GuidBytes identifier = PartitionIdentifierOf(other);
  const std::vector<HolderLocation> locations = LocationsOf(other);
  const std::uint32_t kind = other->Disk() ? other->Disk()->GetTableKind(kRecordCurrent) : 0;
  return HolderMatchesIdentity(h, &identifier, static_cast<std::uint32_t>(locations.size()), locations.data(), kind);
}

void ReleaseGoneVolumes(da_computer* computer) {
  for (stddisk* disk = computer->FirstDisk(); disk; disk = disk->NextDisk()) {
    if (!disk->IsPresent() || !disk->IsGone()) continue;
    for (holder* h = disk->CurrentHolders().first; h; h = h->Next()) {
      // The disk is gone: its volumes go whether or not the platform answers.
      if (h->OccupiesSpace() && h->VolHandler()) Common::Error dropped = h->VolHandler()->VolDelete();
    }
  }
}

Common::Error ComputerRefreshStep(da_computer* computer) {
  // With this option set, the step leaves the volumes of gone disks untouched.
  if ((computer->Options() & kOptNativeVolumeRefresher) == 0) ReleaseGoneVolumes(computer);
  return {};
}

void DeleteHolderList(HolderList& list) {
  while (holder* h = list.last) {
    // Unlinked before it is deleted, so the list does not point to a freed holder when the next
    // one is taken.
    list.Remove(h);
    delete h;
  }
}

DynamicListsKeeper::DynamicListsKeeper(plain_computer* computer) : computer_(computer) {
  for (stddisk* disk = computer->FirstDisk(); disk; disk = disk->NextDisk()) {
    if (!disk->IsDynamic()) continue;
    disk->SavedHolders().DeleteFreeSpace();
    disk->CurrentHolders().DeleteFreeSpace();
    // Marks the holders known before the rebuild. Step 3 of MergeDynamicLists keeps a known volume
    // only if its saved holder then has mark 0.
    for (holder* h = disk->SavedHolders().first; h; h = h->Next()) h->SetSecondMark(1);
    Kept& kept = kept_[disk];
    CloneList(disk->SavedHolders(), kept.saved);
    CloneList(disk->CurrentHolders(), kept.current);
  }
}

DynamicListsKeeper::~DynamicListsKeeper() {
  // The copies belong to the keeper and go with it, whether or not Merge was called.
  for (auto& [disk, kept] : kept_) {
    DeleteHolderList(kept.saved);
    DeleteHolderList(kept.current);
  }
}

void DynamicListsKeeper::Merge() {
  if (!computer_->UsesSchemeEngine()) return;
  for (stddisk* disk = computer_->FirstDisk(); disk; disk = disk->NextDisk()) {
    auto it = kept_.find(disk);
    // A disk with no copies, for instance one that was not dynamic when the keeper was made, is
    // left as it is.
    if (it != kept_.end()) MergeDynamicLists(disk, it->second.saved, it->second.current);
  }
  // Runs once after all disks are merged, since the numbers count on across disks.
  NumberEasyVolumes(computer_);
}

void MergeDynamicLists(stddisk* disk, HolderList& keptSaved, HolderList& keptCurrent) {
  HolderList& saved = disk->SavedHolders();
  HolderList& current = disk->CurrentHolders();
  // 1. The saved list anew from the holders that found their volume.
  DeleteHolderList(saved);
  for (holder* h = current.first; h; h = h->Next()) {
    // A holder without a volume is left out of the saved list, but free space stays.
    if (!h->VolHandler() && !h->IsFreeSpace()) continue;
    if (holder* copy = CloneHolder(h)) saved.Append(copy);
  }
  // 2. Holders known before keep their place unless their identity changed;
  // new ones join the current list.
  for (holder* s = saved.first; s; s = s->Next()) {
    if (FindSameId(keptSaved, s)) {
      holder* c = FindSameId(current, s);
      if (!c || SameHolderIdentity(c, s)) continue;
      holder* copy = CloneHolder(s);
      if (!copy) continue;
      // The copy goes in while the old holder still marks the place; removing that one first would
      // lose the position.
      current.InsertAfter(c, copy);
      current.Remove(c);
      delete c;
    } else if (!FindSameId(current, s)) {
      if (holder* copy = CloneHolder(s)) current.Append(copy);
    }
  }
  // 3. Volumes not found again leave both lists.
  for (holder* k = keptSaved.first; k; k = k->Next()) {
    if (k->IsFreeSpace()) continue;
    holder* alive = saved.FindById(k->GetId());
    // A volume missing from the saved list, or still marked there, counts as gone.
    if (alive && alive->SecondMark() == 0) continue;
    if (holder* c = current.FindById(k->GetId())) {
      current.Remove(c);
      delete c;
    }
    if (alive) {
      saved.Remove(alive);
      delete alive;
    }
  }
  // 4. The volume handlers kept through the rebuild.
  for (holder* c = current.first; c; c = c->Next()) {
    // Comes last, so that only holders that stay take a handler. One without a kept counterpart
    // gets null here and keeps what it has.
    if (!c->IsFreeSpace()) TakeHandler(c, keptCurrent.FindById(c->GetId()));
  }
  for (holder* s = saved.first; s; s = s->Next()) {
    if (!s->IsFreeSpace()) TakeHandler(s, keptSaved.FindById(s->GetId()));
  }
}

void NumberEasyVolumes(da_computer* computer) {
  std::vector<std::pair<std::string, holder_easy_vol*>> byLocation;
  std::vector<std::pair<GuidBytes, holder_easy_vol*>> byIdentifier;
  std::vector<holder_easy_vol*> rest;
  for (stddisk* disk = computer->FirstDisk(); disk; disk = disk->NextDisk()) {
    if (!disk->IsDynamic()) continue;
    for (holder* h = disk->CurrentHolders().first; h; h = h->Next()) {
      auto* easy = dynamic_cast<holder_easy_vol*>(h);
      // Holders of other types and those without a volume get no number and leave no gap.
      if (!easy || !easy->VolHandler()) continue;
      if (!easy->Locations().empty()) {
        byLocation.emplace_back(LocationsText(easy->Locations()), easy);
      } else if (const std::optional<GuidBytes> guid = easy->GetPartitionGuid()) {
        byIdentifier.emplace_back(*guid, easy);
      } else {
        rest.push_back(easy);
      }
    }
  }
  auto byKey = [](const auto& a, const auto& b) { return a.first < b.first; };
  // Only the key is compared, and the stable sort leaves equal keys in disk and list order, so the
  // numbering does not depend on pointer values.
  std::stable_sort(byLocation.begin(), byLocation.end(), byKey);
  std::stable_sort(byIdentifier.begin(), byIdentifier.end(), byKey);
  std::uint32_t number = 1;
  // One counter runs through the three groups: two volumes with locations, one with only a GUID
  // and one with neither get 1 and 2, 3, and 4.
  for (auto& [text, h] : byLocation) h->SetNumberInScheme(0, number++);
  for (auto& [guid, h] : byIdentifier) h->SetNumberInScheme(0, number++);
  for (holder_easy_vol* h : rest) h->SetNumberInScheme(0, number++);
}
