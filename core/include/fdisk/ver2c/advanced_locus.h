// Cylinder-head-sector arithmetic. One value type serves as a CHS address
// (sector from 1, head from 0, cylinder from 0) and as a disk geometry
// (sectors per track, highest head, whole cylinders, highest sector number).
#pragma once

#include <cstdint>

struct DiskGeometry;

namespace Fdisk {

class SimpleDisk;

// Steps that move an address to a neighbouring boundary. Callers pass them
// as numbers, so the values are fixed.
enum class ChsStep : std::int32_t {
  NextCylinderStart = 0,
  CylinderStartAtOrBefore = 1,
  CylinderStartAtOrAfter = 2,
  CylinderEndAtOrBefore = 3,
  NextTrackStart = 4,
  TrackStartAtOrAfter = 5,
  CylinderEndAtOrAfter = 6,
  TrackEndAtOrBefore = 7,
  PreviousCylinder = 8,
  NextCylinder = 9,
  NextTrack = 10,
  PreviousTrack = 11,
  NextSector = 12,
  PreviousCylinderStart = 13,
};

struct AdvancedLocus {
  std::uint8_t sector = 0;
  std::uint8_t head = 0;
  std::uint64_t cylinder = 0;
  std::uint64_t size = 0;

  bool operator==(const AdvancedLocus&) const = default;

  static AdvancedLocus FromGeometry(std::uint8_t sectorsPerTrack, std::uint8_t highestHead, std::uint64_t size);
  static AdvancedLocus FromGeometry(const DiskGeometry& g, std::uint64_t size);
  // The geometry must have at least one sector per track.
  static AdvancedLocus FromSector(std::uint64_t n, const AdvancedLocus& geometry);
  static std::uint64_t ToSector(const AdvancedLocus& address, const AdvancedLocus& geometry);
  static bool IsWithin(const AdvancedLocus& address, const AdvancedLocus& geometry);
  // False when the step would leave the cylinder range; the address is then
  // partly moved and must be discarded.
  static bool Step(ChsStep kind, AdvancedLocus& address, const AdvancedLocus& geometry);
  // False, with n unchanged, when the step fails.
  static bool AlignSector(ChsStep kind, std::uint64_t& n, const AdvancedLocus& geometry);
  // On a geometry: the last sector of the last track that lies wholly on the disk.
  std::uint64_t GetTrackAlignedEnd() const;

  // Fills sector, head and cylinder from bytes 1 to 3 of a 4-byte group of an
  // MBR entry. The extended layout takes cylinder bits 10-11 from the head byte.
  static void DecodeChs(AdvancedLocus& out, const std::uint8_t* group, bool standard);
  // Writes a standard-layout triple; cylinders past the geometry or past 1023
  // are written as 1023.
  static void EncodeChs(std::uint8_t* triple, const AdvancedLocus& address, const SimpleDisk& disk);
  // Recomputes bytes 1 to 3 of a group from a sector number; byte 0 stays.
  static void SetChsFromSector(std::uint8_t* group, std::uint64_t n, const SimpleDisk& disk);
};

// The geometry role of a DiskGeometry (size left 0).
AdvancedLocus GeometryOf(const DiskGeometry& g);

}  // namespace Fdisk
