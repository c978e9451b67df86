/*
 * Moves or tests a sector position against track and cylinder boundaries, and converts between
 * sector numbers and CHS. ApplyAlignmentRule turns the setting and the disk into one
 * AlignmentGeometry, so that sector, unit and whole-disk alignment are all handled as cylinders of
 * a single head. RunEngine then splits the position, lets ApplyKind move or test it, and joins it
 * again. The position is shifted down before the engine and back up after it when physical sectors
 * are offset. The CHS functions at the end work from a DiskGeometry and do not use the engine.
 */
#include "core/fdisk/align.h"

#include <cstring>

#include "core/fdisk/stddisk.h"

namespace {

// Indexed by rule kind. Class 1 takes the CHS geometry in mixed mode, where the others take
// megabyte units, and class 0 alone gets the physical-sector correction.
constexpr std::uint8_t kKindClass[kAlignmentRuleKinds] = {0, 2, 0, 2, 1, 0, 0, 0, 0, 1, 0,
                                                          2, 0, 2, 0, 2, 0, 0, 2, 1, 0};

struct Position {
  std::uint64_t sector;  // 1-based within the track
  std::uint64_t head;
  std::uint64_t cylinder;
};

// Divides by both products, so sectorsPerTrack must not be 0; RunEngine checks that first. With 63
// sectors and highest head 254, sector 16065 becomes cylinder 1, head 0, sector 1.
Position Decompose(std::uint64_t lba, const AlignmentGeometry& g) {
  const std::uint64_t perCylinder = (g.highestHead + 1) * g.sectorsPerTrack;
  Position p;
  p.cylinder = lba / perCylinder;
  p.head = (lba % perCylinder) / g.sectorsPerTrack;
  p.sector = (lba % perCylinder) % g.sectorsPerTrack + 1;
  return p;
}

std::uint64_t Compose(const Position& p, const AlignmentGeometry& g) {
  return (p.cylinder * (g.highestHead + 1) + p.head) * g.sectorsPerTrack + p.sector - 1;
}

bool AtCylinderStart(const Position& p) { return p.sector == 1 && p.head == 0; }
bool AtCylinderEnd(const Position& p, const AlignmentGeometry& g) {
  return p.sector == g.sectorsPerTrack && p.head == g.highestHead;
}

// Moves to the start of the next track (kinds 6 and 7).
bool NextTrack(Position& p, const AlignmentGeometry& g) {
  if (p.head + 1 <= g.highestHead) {
    p.sector = 1;
    ++p.head;
    return true;
  }
  // g.cylinders is the highest cylinder number, not a count, so a position already in that
  // cylinder has no next one.
  if (p.cylinder >= g.cylinders) return false;
  p.sector = 1;
  p.head = 0;
  ++p.cylinder;
  return true;
}

bool ApplyKind(int kind, Position& p, const AlignmentGeometry& g) {
  switch (kind) {
    case 0:
    case 1:
      // Rounds down to the start of the cylinder. Kinds 2, 3 and 8 below round up instead: with
      // 2048-sector units 5000 lies in cylinder 2 and moves to 6144.
      p.sector = 1;
      p.head = 0;
      return true;
    case 2:
    case 3:
    case 8:
      if (AtCylinderStart(p)) return true;
      if (p.cylinder >= g.cylinders) return false;
      p.sector = 1;
      p.head = 0;
      ++p.cylinder;
      return true;
    case 4:
    case 5:
      // Rounds back to a cylinder end: a position already there stays, any other goes to the end
      // of the cylinder before, which cylinder 0 lacks.
      if (AtCylinderEnd(p, g)) return true;
      if (p.cylinder == 0) return false;
      --p.cylinder;
      p.sector = g.sectorsPerTrack;
      p.head = g.highestHead;
      return true;
    case 6:
      return NextTrack(p, g);
    case 7:
      if (p.sector == 1) return true;
      return NextTrack(p, g);
    case 9:
    case 10:
      // Rounds forward within the same cylinder, so this cannot fail.
      p.sector = g.sectorsPerTrack;
      p.head = g.highestHead;
      return true;
    case 11:
      if (p.sector == g.sectorsPerTrack) return true;
      // Goes back to the last sector of the preceding track, crossing into the previous cylinder
      // from head 0. The very first track has none before it.
      if (p.head == 0 && p.cylinder == 0) return false;
      if (p.head > 0) {
        --p.head;
      } else {
        p.head = g.highestHead;
        --p.cylinder;
      }
      p.sector = g.sectorsPerTrack;
      return true;
    case 12:
    case 13:
      // A position on a boundary goes back one whole cylinder, while one inside a cylinder only
      // drops to its start: with 2048-sector units 4096 gives 2048, and 4097 gives 4096.
      if (AtCylinderStart(p)) {
        if (p.cylinder == 0) return false;
        --p.cylinder;
      }
      p.sector = 1;
      p.head = 0;
      return true;
    case 14:
    case 15:
      // The kinds from here on only test: p is left as it is, so the caller's position comes back
      // unchanged.
      return AtCylinderStart(p);
    case 16:
      return p.sector == 1;
    case 17:
    case 18:
      return p.sector == 1 && (p.head == 0 || p.head == 1);
    case 19:
    case 20:
      return AtCylinderEnd(p, g);
    default:
      return false;
  }
}

bool RunEngine(int kind, std::uint64_t& position, const AlignmentGeometry& g) {
  if (kind < 0 || kind >= kAlignmentRuleKinds) return false;
  if (g.sectorsPerTrack == 0) return false;
  if (position == 0) {
    if (kind == 2 || kind == 3 || kind == 6 || kind == 7 || kind == 8) {
      // Position 0 never reaches ApplyKind. The kinds that round up give the start of cylinder 1,
      // for example 2048 with 2048-sector units, unless the geometry is one single track, where
      // the result stays 0. The remaining kinds fail.
      Position p{1, 0, (g.highestHead == 0 && g.cylinders == 0) ? 0u : 1u};
      position = Compose(p, g);
      return true;
    }
    return false;
  }
  Position p = Decompose(position, g);
  if (!ApplyKind(kind, p, g)) return false;
  position = Compose(p, g);
  return true;
}

}  // namespace

bool ApplyAlignmentRule(int kind, std::uint64_t& position, Fdisk::SimpleDisk& disk, const AlignmentSetting& setting) {
  if (kind < 0 || kind >= kAlignmentRuleKinds) return false;
  const int kindClass = kKindClass[kind];
  const std::uint64_t last = disk.GetSize();
  const std::uint64_t logical = disk.GetSectorSize();
  if (logical == 0) return false;

  AlignmentGeometry g;
  bool unitBased = false;
  std::uint64_t givenUnit = 0;
  if (setting.unit != 0) {
    givenUnit = setting.unit;
    // Highest head 0 makes each unit a cylinder of one track, so the track and cylinder rules
    // share the same boundaries.
    g = {setting.unit, 0, last / setting.unit};
    unitBased = true;
  } else {
    std::int32_t mode = setting.mode;
    if (mode == kAlignMixed) mode = kindClass == 1 ? kAlignChs : kAlignMegabyte;
    switch (mode) {
      case kAlignSector:
        g = {1, 0, last};
        break;
      case kAlignMegabyte: {
        // 1 MiB units on disks above 4 GiB, 64 KiB units on smaller ones.
        const std::uint64_t bytes = last >= (std::uint64_t{1} << 32) / logical ? 0x100000 : 0x10000;
        // With 512-byte sectors this gives 2048 or 128 sectors. The fallback to 1 keeps the unit
        // from becoming 0, which would break the division below.
        const std::uint64_t unit = bytes / logical ? bytes / logical : 1;
        g = {unit, 0, last / unit};
        unitBased = true;
        break;
      }
      case kAlignWholeDisk:
        // One cylinder covers the disk: its start is sector 0 and its end is the last sector.
        g = {last + 1, 0, 0};
        break;
      // Any mode not listed above, kAlignChs included, uses the geometry the disk reports.
      default: {
        const DiskGeometry& dg = *disk.GetGeometry();
        g = {dg.sectorsPerTrack, dg.highestHead, dg.cylinders};
        break;
      }
    }
  }

  // Physical-sector correction: moved positions land on unit boundaries plus
  // the distance from the first logical sector to the next physical sector.
  std::uint64_t c = 0;
  if (kindClass == 0 && unitBased) {
    if (auto* sd = dynamic_cast<stddisk*>(&disk)) {
      const std::uint64_t offset = sd->PhysicalAlignmentOffset();
      const std::uint64_t physical = sd->PhysicalSectorBytes();
      if (offset != 0 && physical > logical && physical % logical == 0) {
        const std::uint64_t r = physical / logical;
        // givenUnit is 0 when the mode chose the unit, so this test then passes; a caller's unit
        // must be a multiple of r. With 4096-byte physical and 512-byte logical sectors r is 8,
        // and offset 1 gives c = 7.
        if (givenUnit % r == 0) c = r - offset % r;
      }
    }
  }
  if (c == 0) return RunEngine(kind, position, g);
  // Keeps the unsigned subtraction from wrapping. With c = 7 and 2048-sector units, position 5000
  // is shifted to 4993, rounded up to 6144 by kind 2 and returned as 6151.
  if (position < c) position = c;
  std::uint64_t shifted = position - c;
  if (!RunEngine(kind, shifted, g)) return false;
  position = shifted + c;
  return true;
}

bool ApplyAlignmentRuleWithMode(int kind, std::uint64_t& position, Fdisk::SimpleDisk& disk, std::int32_t mode) {
  return ApplyAlignmentRule(kind, position, disk, AlignmentSetting{0, mode});
}

bool ApplyAlignmentRuleChs(int kind, std::uint64_t& position, const DiskGeometry& geometry) {
  return RunEngine(kind, position, AlignmentGeometry{geometry.sectorsPerTrack, geometry.highestHead, geometry.cylinders});
}

std::uint64_t ChsToLba(const ChsAddress& chs, const DiskGeometry& g) {
  // The sector counts from 1, so chs.sector must be at least 1.
  return (chs.cylinder * (std::uint64_t{g.highestHead} + 1) + chs.head) * g.sectorsPerTrack + chs.sector - 1;
}

ChsAddress LbaToChs(std::uint64_t lba, const DiskGeometry& g) {
  ChsAddress chs;
  // The address returned here has sector 0, which ChsFitsGeometry rejects.
  if (g.sectorsPerTrack == 0) return chs;
  const std::uint64_t s = (std::uint64_t{g.highestHead} + 1) * g.sectorsPerTrack;
  chs.cylinder = lba / s;
  chs.head = static_cast<std::uint8_t>((lba % s) / g.sectorsPerTrack);
  chs.sector = static_cast<std::uint8_t>((lba % s) % g.sectorsPerTrack + 1);
  return chs;
}

bool ChsFitsGeometry(const ChsAddress& chs, const DiskGeometry& g) {
  return chs.head <= g.highestHead && chs.sector >= 1 && chs.sector <= g.sectorsPerTrack &&
         chs.cylinder <= g.cylinders;
}

bool UpdateEntryChs(std::uint8_t* group, std::uint64_t lba, const Fdisk::SimpleDisk& disk, bool isEnd) {
  const DiskGeometry& g = *disk.GetGeometry();
  ChsAddress chs = LbaToChs(lba, g);
  // An end that is not the last sector of a cylinder cannot be told in CHS:
  // it is written as the largest address.
  if (isEnd && (chs.sector != g.sectorsPerTrack || chs.head != g.highestHead)) {
    chs.sector = g.sectorsPerTrack;
    chs.head = g.highestHead;
    chs.cylinder = 1023;
  }
  // The entry holds ten cylinder bits, so larger cylinders are written as 1023; a start keeps its
  // head and sector.
  if (!ChsFitsGeometry(chs, g) || chs.cylinder > 1023) chs.cylinder = 1023;
  std::uint8_t bytes[3];
  bytes[0] = static_cast<std::uint8_t>(chs.head | ((chs.cylinder >> 4) & 0xC0));
  // Cylinder bits 8-9 go into the top of the sector byte: cylinder 300 (0x12C) puts 0x40 here and
  // 0x2C in the last byte.
  bytes[1] = static_cast<std::uint8_t>((chs.sector & 0x3F) | ((chs.cylinder >> 2) & 0xC0));
  bytes[2] = static_cast<std::uint8_t>(chs.cylinder & 0xFF);
  if (std::memcmp(group + 1, bytes, 3) == 0) return false;
  std::memcpy(group + 1, bytes, 3);
  return true;
}

ChsAddress DecodeEntryChs(const std::uint8_t* chs3, const DiskGeometry& g) {
  ChsAddress chs;
  chs.sector = chs3[1] & 0x3F;
  std::uint64_t cylinder = chs3[2] | std::uint64_t(chs3[1] & 0xC0) << 2;
  if (g.highestHead >= 64) {
    chs.head = chs3[0];
  } else {
    chs.head = chs3[0] & 0x3F;
    // Head byte 0x45 on a disk with highest head 15 means head 5 and adds 1024 to the cylinder.
    cylinder |= std::uint64_t(chs3[0] & 0xC0) << 4;
  }
  chs.cylinder = cylinder;
  return chs;
}
