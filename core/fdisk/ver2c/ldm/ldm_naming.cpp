// Names and volume numbers for new records of a disk group.
#include <cstdio>
#include <set>

#include "core/fdisk/ver2c/ldm/ldm_database.h"

namespace Fdisk {

using namespace Codec::Ldm;

namespace {
// Longest name given to a record; FreeName shortens the prefix to fit and keeps the number whole.
constexpr std::size_t kNameLength = 31;
}

// Tries 1, 2, 3 and so on against the names of all records, whatever their kind. With "Disk1" and
// "Disk3" taken, the prefix "Disk" gives "Disk2".
std::optional<std::string> LdmDgAccess::FreeName(const std::string& prefix, const char* format) const {
  std::set<std::string> taken;
  for (const auto& r : records_) taken.insert(r.fields.name);
  // Among records_.size() + 1 numbers one is always free.
  for (std::uint64_t n = 1; n <= records_.size() + 1; ++n) {
    char suffix[32] = {};
    std::snprintf(suffix, sizeof suffix, format, static_cast<unsigned long long>(n));
    const std::string tail(suffix);
    if (tail.size() >= kNameLength) return std::nullopt;
    // A 31-character prefix with the tail "-01" is cut to 28 characters, so the number survives.
    const std::string name = prefix.substr(0, kNameLength - tail.size()) + tail;
    if (!taken.count(name)) return name;
  }
  return std::nullopt;
}

void LdmDgAccess::NameDiskRecord(Record& disk) const {
  if (auto name = FreeName("Disk", "%llu")) disk.name = *name;
}

void LdmDgAccess::NameVolumeRecord(Record& volume, LdmVolumeKind kind) const {
  const char* prefix = nullptr;
  // Kinds outside 1 to 8 keep the name they have.
  switch (static_cast<int>(kind)) {
    case 4:
    case 8: prefix = "Stripe"; break;
    case 6:
    case 7: prefix = "Raid"; break;
    case 1:
    case 2:
    case 3:
    case 5: prefix = "Volume"; break;
    default: return;
  }
  if (auto name = FreeName(prefix, "%llu")) volume.name = *name;
}

void LdmDgAccess::NamePlexRecord(Record& plex) const {
  const LdmVblkRecord* volume = FindRecord(plex.parent);
  if (!volume || volume->fields.kind != Kind::kVolume) return;
  // Gives names such as "Volume1-01"; LdmPlexNumber reads the number back from behind the last
  // dash.
  if (auto name = FreeName(volume->fields.name, "-%02llu")) plex.name = *name;
}

// The caller must have set disk_rid, as the name is built from the disk's.
void LdmDgAccess::NameSubdiskRecord(Record& subdisk) const {
  const LdmVblkRecord* disk = FindRecord(subdisk.disk_rid);
  if (!disk || disk->fields.kind != Kind::kDisk) return;
  if (auto name = FreeName(disk->fields.name, "-%02llu")) subdisk.name = *name;
}

std::uint64_t LdmDgAccess::NextVolumeNumber() const {
  std::set<std::uint64_t> used;
  for (const auto& r : records_)
    if (r.fields.kind == Kind::kVolume) used.insert(r.fields.vol_number);
  // Numbers start at 5 and gaps are reused: with 5, 6 and 8 taken the result is 7.
  std::uint64_t n = 5;
  while (used.count(n)) ++n;
  return n;
}

}  // namespace Fdisk
