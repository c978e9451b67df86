// Volume layout records (core/codec/volume_layout_codec.h) as the classic
// model and the dynamic-disk layer exchange them: built from an LDM
// volume's location, turned into the named variables of the LDM driver's
// volume creation and back, and the number of data columns of a plex.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <vector>

#include "core/codec/volume_layout_codec.h"
#include "core/common/error.h"
#include "core/fdisk/ver2c/ldm/ldm_database.h"
#include "core/fdisk/ver2c/ps_portion.h"
#include "core/include/fdisk/ver2/named_vars.h"

class stddisk;

// The record's bytes, as they travel between the layers.
using VolumeLayoutRecord = std::vector<std::uint8_t>;

namespace Fdisk::Old {

// The "OpRequest" queue of the LDM driver's volume operations. Each element
// names a disk by its engine disk number (first field), the sectors to take
// from it (second) and, for the pieces of a mirror, the plex (third field).
using OpRequestQueue = std::deque<LdmOpRequest>;

// Reads a record; 0x100170 with the reason for a record whose counts reach
// past its length word or its buffer.
Common::Error DecodeLayoutRecord(std::span<const std::uint8_t> record, Codec::VolumeLayout& out);

// The 64-bit identity of a classic disk that a record's member carries: the
// platform's drive id (0 when the disk has none).
std::uint64_t DiskIdentityOf(stddisk* disk);
// The first disk of the classic model whose identity is `identity`.
stddisk* FindDiskByIdentity(std::uint64_t identity);

}  // namespace Fdisk::Old

// The data columns of a plex of `plexType` with `members` members: 1 for a
// simple plex, one less than the members for RAID-4 and RAID-5, two less
// (not below 0) for type 6, the members for any other type.
std::uint32_t DataColumnCount(std::uint32_t plexType, std::size_t members);

// A record's plex words always hold the composed volume's plex type and
// layout (striped 0, simple 1, RAID-5 5 with its parity layout), as the
// composed volume reads them; the conversions below translate them from and
// to the LDM volume kind of "VolumeType".
//
// Fills `params` (empty) from a record: one request per member (disk by
// identity when it names one that is found, else by its number; size; plex
// ordinal), "OpRequest", "VolumeType" (for one plex the kind of its type:
// simple on one member, spanned on more, striped, RAID-5 by its layout; a
// type no LDM volume has is refused as a damaged record; mirrored for two
// plexes or more), "VolumeSize", "NumberOfMirrors" for a mirror, and the
// trailer flags the record carries.
Common::Error LayoutRecordToParameters(Fdisk::NamedVars::Bag& params, std::span<const std::uint8_t> record);

// The record of a creation's parameters; none without "VolumeType",
// "VolumeSize" and "OpRequest". Requests are grouped into plexes by their
// plex index, each plex of the type and layout of "VolumeType"; all four
// trailer words are written.
std::optional<VolumeLayoutRecord> ParametersToLayoutRecord(const Fdisk::NamedVars::Bag& params);

// The record of an LDM volume's location: plexes in order of their rank,
// members by column and by their offset in the column (the order the
// volume's sectors follow), each on the classic disk whose number is the
// extent's engine disk id (0xFFFFFFFF and no identity when there is none),
// and the location's GUID turned into the in-memory layout.
VolumeLayoutRecord LdmLocationToLayoutRecord(const Fdisk::LdmLocation& location);
