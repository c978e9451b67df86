/*
 * Converts between linear sector numbers and cylinder/head/sector addresses, and moves an address
 * to a neighbouring or aligned position. One type serves both as address and as geometry: in a
 * geometry, sector is the sectors per track, head the highest head and cylinder the inclusive
 * upper bound for cylinders. AlignSector shows the usual path: FromSector splits the number, Step
 * moves the address, ToSector joins it again. For partition table entries, SetChsFromSector splits
 * a number with the disk's geometry and EncodeChs packs the result.
 */
#include "core/include/fdisk/ver2c/advanced_locus.h"

#include "core/codec/mbr_codec.h"
#include "core/include/fdisk/ver2/simpdisk.h"

namespace Fdisk {

AdvancedLocus AdvancedLocus::FromGeometry(std::uint8_t sectorsPerTrack, std::uint8_t highestHead,
                                          std::uint64_t size) {
  AdvancedLocus g;
  g.sector = sectorsPerTrack;
  g.head = highestHead;
  g.size = size;
  // Heads count from 0, hence the + 1: 63 sectors, highest head 254 and size 160650 give 10. A
  // zero track length yields 0 instead of a division by zero.
  g.cylinder = sectorsPerTrack ? size / (std::uint64_t{highestHead} + 1) / sectorsPerTrack : 0;
  return g;
}

AdvancedLocus AdvancedLocus::FromGeometry(const DiskGeometry& g, std::uint64_t size) {
  return FromGeometry(g.sectorsPerTrack, g.highestHead, size);
}

AdvancedLocus GeometryOf(const DiskGeometry& g) {
  AdvancedLocus a;
  a.sector = g.sectorsPerTrack;
  a.head = g.highestHead;
  a.cylinder = g.cylinders;
  return a;
}

AdvancedLocus AdvancedLocus::FromSector(std::uint64_t n, const AdvancedLocus& g) {
  AdvancedLocus a;
  const std::uint32_t perCylinder = std::uint32_t{g.sector} * (std::uint32_t{g.head} + 1);
  if (perCylinder == 0) return a;  // no geometry: outside the domain, answer the zero address
  // With 63 sectors and highest head 254 a cylinder has 16065 sectors, so n = 32230 gives cylinder
  // 2, remainder 100, head 1 and sector 38. Sectors count from 1, the other two from 0.
  a.cylinder = n / perCylinder;
  const std::uint32_t r = static_cast<std::uint32_t>(n % perCylinder);
  a.head = static_cast<std::uint8_t>(r / g.sector);
  a.sector = static_cast<std::uint8_t>(r % g.sector + 1);
  return a;
}

// Inverse of FromSector under the same geometry: 2/1/38 gives (2 * 255 + 1) * 63 + 37 = 32230. The
// address needs a sector of at least 1, as 0/0/0 would wrap around.
std::uint64_t AdvancedLocus::ToSector(const AdvancedLocus& a, const AdvancedLocus& g) {
  return (a.cylinder * (std::uint64_t{g.head} + 1) + a.head) * g.sector + a.sector - 1;
}

bool AdvancedLocus::IsWithin(const AdvancedLocus& a, const AdvancedLocus& g) {
  return a.head <= g.head && a.sector >= 1 && a.sector <= g.sector && a.cylinder <= g.cylinder;
}

namespace {
// The head is reset even when the last cylinder stops the move, so a false result leaves the
// address changed.
bool Carry(AdvancedLocus& a, const AdvancedLocus& g) {
  a.head = 0;
  if (a.cylinder >= g.cylinder) return false;
  ++a.cylinder;
  return true;
}
bool Borrow(AdvancedLocus& a, const AdvancedLocus& g) {
  a.head = g.head;
  if (a.cylinder == 0) return false;
  --a.cylinder;
  return true;
}
bool NextTrack(AdvancedLocus& a, const AdvancedLocus& g) {
  if (a.head < g.head) {
    ++a.head;
    return true;
  }
  return Carry(a, g);
}
bool PreviousTrack(AdvancedLocus& a, const AdvancedLocus& g) {
  if (a.head > 0) {
    --a.head;
    return true;
  }
  return Borrow(a, g);
}
}  // namespace

// Moves the address in place and returns false when the move would leave the geometry. Some cases
// have already altered sector or head by then, so the address must be dropped after a failure.
bool AdvancedLocus::Step(ChsStep kind, AdvancedLocus& a, const AdvancedLocus& g) {
  switch (kind) {
    case ChsStep::NextCylinderStart:
      if (a.cylinder >= g.cylinder) return false;
      a.sector = 1;
      a.head = 0;
      ++a.cylinder;
      return true;
    case ChsStep::CylinderStartAtOrBefore:
      a.sector = 1;
      a.head = 0;
      return true;
    case ChsStep::CylinderStartAtOrAfter:
      if (a.sector == 1 && a.head == 0) return true;
      return Step(ChsStep::NextCylinderStart, a, g);
    case ChsStep::CylinderEndAtOrBefore:
      if (a.sector == g.sector && a.head == g.head) return true;
      if (a.cylinder == 0) return false;
      a.sector = g.sector;
      a.head = g.head;
      --a.cylinder;
      return true;
    case ChsStep::NextTrackStart:
      a.sector = 1;
      return NextTrack(a, g);
    case ChsStep::TrackStartAtOrAfter:
      if (a.sector == 1) return true;
      return Step(ChsStep::NextTrackStart, a, g);
    case ChsStep::CylinderEndAtOrAfter:
      a.sector = g.sector;
      a.head = g.head;
      return true;
    case ChsStep::TrackEndAtOrBefore:
      if (a.sector == g.sector) return true;
      a.sector = g.sector;
      return PreviousTrack(a, g);
    case ChsStep::PreviousCylinder:
      if (a.cylinder == 0) return false;
      --a.cylinder;
      return true;
    case ChsStep::NextCylinder:
      if (a.cylinder >= g.cylinder) return false;
      ++a.cylinder;
      return true;
    case ChsStep::NextTrack:
      return NextTrack(a, g);
    case ChsStep::PreviousTrack:
      return PreviousTrack(a, g);
    case ChsStep::NextSector:
      if (a.sector < g.sector) {
        ++a.sector;
        return true;
      }
      a.sector = 1;
      return NextTrack(a, g);
    // An address inside a cylinder goes back to that cylinder's own start; one already at a start
    // goes to the cylinder before.
    case ChsStep::PreviousCylinderStart: {
      const bool atStart = a.sector == 1 && a.head == 0;
      a.sector = 1;
      a.head = 0;
      if (!atStart) return true;
      if (a.cylinder == 0) return false;
      --a.cylinder;
      return true;
    }
  }
  return false;
}

bool AdvancedLocus::AlignSector(ChsStep kind, std::uint64_t& n, const AdvancedLocus& g) {
  if (g.sector == 0) return false;  // no geometry: nothing to align to
  AdvancedLocus a = FromSector(n, g);
  // Returning before the write keeps n unchanged when the step fails.
  if (!Step(kind, a, g)) return false;
  n = ToSector(a, g);
  return true;
}

std::uint64_t AdvancedLocus::GetTrackAlignedEnd() const {
  // Treats size as a sector number and uses this object as the geometry. With 63 sectors per
  // track, 1000 lies at head 15, sector 56 and moves back to 944; 50 lies in the very first track,
  // so size itself is returned.
  std::uint64_t m = size;
  if (!AlignSector(ChsStep::TrackEndAtOrBefore, m, *this)) return size;
  return m;
}

void AdvancedLocus::DecodeChs(AdvancedLocus& out, const std::uint8_t* group, bool standard) {
  const Codec::Chs chs = Codec::DecodeChsTriple(group + 1, standard);
  out.sector = static_cast<std::uint8_t>(chs.sector);
  out.head = static_cast<std::uint8_t>(chs.head);
  out.cylinder = chs.cylinder;
}

void AdvancedLocus::EncodeChs(std::uint8_t* triple, const AdvancedLocus& a, const SimpleDisk& disk) {
  const AdvancedLocus g = GeometryOf(*disk.GetGeometry());
  std::uint64_t c = a.cylinder;
  // The cylinder field of a partition entry has 10 bits, so 1023 is its limit. A head or sector
  // outside the geometry also forces 1023.
  if (!IsWithin(a, g) || c > 1023) c = 1023;
  // The address keeps its own head and sector even when its cylinder is capped.
  Codec::EncodeChsTriple(Codec::Chs{static_cast<std::uint32_t>(c), a.head, a.sector}, g.head, g.sector, triple);
}

void AdvancedLocus::SetChsFromSector(std::uint8_t* group, std::uint64_t n, const SimpleDisk& disk) {
  const AdvancedLocus a = FromSector(n, GeometryOf(*disk.GetGeometry()));
  EncodeChs(group + 1, a, disk);
}

}  // namespace Fdisk
