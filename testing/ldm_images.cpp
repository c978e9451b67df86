/*
 * Builds disk images that carry a Logical Disk Manager database and runs ldmtool over them. A plan
 * becomes one image per disk: the partition tables are laid down first, then the records for the
 * group, disks, volumes, plexes and subdisks are serialized in memory, and last each image gets
 * that configuration plus the headers that locate it. The records are built once and shared, so
 * the members differ only in their own headers and timestamps. The returned set keeps the images
 * and their absolute sector positions, from which the reference volumes are computed.
 */
#include "testing/ldm_images.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstring>

#include "testing/testkit.h"

namespace testkit {
namespace {

constexpr std::uint64_t kPrivate = 2048;     // sectors of a private region
// Offsets in the private region must not overlap: TOCBLOCKs take sectors 1 and 2, the
// configuration 17 to 1497, the log 1498 to 1721, and the backup headers sit at 1856 and from 2045
// on.
constexpr std::uint64_t kConfigRel = 17;     // the VMDB, relative to the private start
constexpr std::uint64_t kConfigSize = 1481;
constexpr std::uint64_t kLogRel = 1498;
constexpr std::uint64_t kLogSize = 224;
// Slots are 128 bytes, four to a sector, so the 1481 configuration sectors hold 1481 * 4 = 5924;
// change this together with kConfigSize.
constexpr std::uint32_t kSlots = 5924;
constexpr std::uint64_t kCommit = 0x40;

// Big-endian fields written byte by byte: this writer shares nothing with
// the engine's codec, so that the two check each other.
void Put(std::uint8_t* p, std::uint64_t value, std::size_t width) {
  // The width must be at most 8, since a wider field would shift a 64-bit value by 64 bits or
  // more.
  for (std::size_t i = 0; i < width; ++i) p[i] = static_cast<std::uint8_t>(value >> (8 * (width - 1 - i)));
}
// Zero-fills the whole field, then cuts longer text to fit; text that fills the field exactly
// leaves no terminating zero.
void PutText(std::uint8_t* p, const std::string& text, std::size_t field) {
  std::memset(p, 0, field);
  std::memcpy(p, text.data(), std::min(text.size(), field));
}
// Sums the bytes of a 512-byte sector modulo 65536, leaving out the two that hold the sum itself.
// It has to run after every other field is set.
void Checksum(std::uint8_t* sector) {
  std::uint16_t sum = 0;
  for (int i = 0; i < 512; ++i)
    if (i != 0x0A && i != 0x0B) sum = static_cast<std::uint16_t>(sum + sector[i]);
  Put(sector + 0x0A, sum, 2);
}

// Collects the packed body of one record; fields have no padding, so the order of the calls is the
// on-disk order.
struct Stream {
  std::vector<std::uint8_t> bytes;
  void Fixed(std::uint64_t v, std::size_t w) {
    bytes.resize(bytes.size() + w);
    Put(bytes.data() + bytes.size() - w, v, w);
  }
  // Writes a length byte and then only the significant big-endian bytes: 2048 becomes 02 08 00,
  // and 0 becomes a single 00 with no bytes after it.
  void Var(std::uint64_t v) {
    std::size_t w = 0;
    while (w < 8 && (v >> (8 * w)) != 0) ++w;
    bytes.push_back(static_cast<std::uint8_t>(w));
    Fixed(v, w);
  }
  // The length goes into one byte, so a string may have at most 255 characters.
  void Text(const std::string& s) {
    bytes.push_back(static_cast<std::uint8_t>(s.size()));
    bytes.insert(bytes.end(), s.begin(), s.end());
  }
  void Raw(const std::uint8_t* p, std::size_t n) { bytes.insert(bytes.end(), p, p + n); }
};

using Guid = std::array<std::uint8_t, 16>;

// Derives the bytes from the seed alone, so the same seed gives the same GUID wherever it is
// needed again, as for a disk's record and its PRIVHEAD. Byte 7 gets the version nibble 4, because
// the text form prints that byte first in its third group.
Guid MakeGuid(std::uint32_t seed) {
  Guid g{};
  for (std::size_t i = 0; i < g.size(); ++i) g[i] = static_cast<std::uint8_t>((seed * 37 + i * 11 + (seed >> 3)) & 0xFF);
  g[7] = static_cast<std::uint8_t>(0x40 | (g[7] & 0x0F));
  return g;
}
// The first three groups are stored little-endian, hence the reversed indexes; the last eight
// bytes print in storage order.
std::string Text(const Guid& b) {
  char t[40];
  std::snprintf(t, sizeof t, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[3], b[2], b[1],
                b[0], b[5], b[4], b[7], b[6], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
  return t;
}

// A serialized record waiting for its slots. The low nibble of kindRevision is the kind (1 volume,
// 2 plex, 3 subdisk, 4 disk, 5 group), the high nibble its revision; flags tells which optional
// fields the data holds.
struct Pending {
  std::uint8_t kindRevision;
  std::uint8_t flags;
  std::vector<std::uint8_t> data;
};

// A record's data laid out over its slots from `slot` on.
std::vector<std::uint8_t> Slots(const Pending& r, std::uint32_t ordinal, std::uint32_t slot) {
  // Each slot has 16 header bytes and 112 for data, and the first gives up 8 more for flags, kind
  // and length. So 104 bytes fit one slot (223 / 112 = 1) and 105 need two (224 / 112 = 2).
  const std::size_t n = (r.data.size() + 8 + 111) / 112;
  std::vector<std::uint8_t> out(n * 128, 0);
  std::size_t used = 0;
  for (std::size_t i = 0; i < n; ++i) {
    std::uint8_t* s = out.data() + i * 128;
    std::memcpy(s, "VBLK", 4);
    // The slot number differs for each slot, while the ordinal and the slot count repeat so that
    // the pieces of one record can be joined again.
    Put(s + 4, slot + i, 4);
    Put(s + 8, ordinal, 4);
    Put(s + 12, i, 2);
    Put(s + 14, n, 2);
    std::size_t at = 16;
    if (i == 0) {
      s[0x12] = r.flags;
      s[0x13] = r.kindRevision;
      Put(s + 0x14, r.data.size(), 4);
      at = 0x18;
    }
    const std::size_t take = std::min<std::size_t>(128 - at, r.data.size() - used);
    std::memcpy(s + at, r.data.data() + used, take);
    used += take;
  }
  return out;
}

}  // namespace

// Overwrites one big-endian field in place and leaves checksums alone: after a change in a
// PRIVHEAD or TOCBLOCK the sum at 0x0A is stale unless it is patched too.
void PatchLdmImage(const std::filesystem::path& image, std::uint64_t sector, std::size_t offset, std::uint64_t value,
                   std::size_t width) {
  std::vector<std::uint8_t> bytes(width);
  Put(bytes.data(), value, width);
  WriteBytes(image, sector * 512 + offset, bytes.data(), width);
}

// Starts are relative to each disk's public region, and the subdisks of a disk follow each other
// without overlap. Disk 0 is used furthest, up to 5120 + 2048 = 7168, so diskSectors must leave a
// public region at least that long.
LdmGroupPlan EveryKindLdmPlan(bool gpt, std::uint64_t diskSectors) {
  LdmGroupPlan plan;
  plan.gpt = gpt;
  plan.disks = 3;
  plan.diskSectors = diskSectors;
  const auto sd = [](int disk, std::uint64_t start, std::uint64_t size, std::uint64_t off = 0, int col = -1) {
    return LdmSubdiskPlan{disk, start, size, off, col};
  };
  plan.volumes = {
      {.name = "Volume1", .size = 2048, .plexes = {{.layout = 2, .subdisks = {sd(0, 0, 2048)}}}},
      {.name = "Volume2", .size = 3072, .plexes = {{.layout = 2, .subdisks = {sd(0, 2048, 1024), sd(1, 0, 2048, 1024)}}}},
      {.name = "Volume3", .size = 4096,
       .plexes = {{.layout = 1, .stripe = 128, .columns = 2, .subdisks = {sd(1, 2048, 2048, 0, 0), sd(2, 0, 2048, 0, 1)}}}},
      {.name = "Volume4", .size = 2048,
       .plexes = {{.layout = 2, .subdisks = {sd(0, 3072, 2048)}}, {.layout = 2, .subdisks = {sd(2, 2048, 2048)}}}},
      {.name = "Volume5", .typeText = "raid5", .type = 4, .size = 4096,
       .plexes = {{.layout = 3, .stripe = 128, .columns = 3,
                   .subdisks = {sd(0, 5120, 2048, 0, 0), sd(1, 4096, 2048, 0, 1), sd(2, 4096, 2048, 0, 2)}}}},
  };
  return plan;
}

// Expects a set written from EveryKindLdmPlan. The extents are spelled out again rather than read
// from the records, and only publicStart is added: on MBR, start 3072 of disk 0 is image sector
// 2048 + 3072 = 5120.
std::vector<LdmReferenceVolume> EveryKindLdmReference(const LdmImageSet& set) {
  auto piece = [&](int disk, std::uint64_t start, std::uint64_t length) {
    return RaidPiece{set.images.at(disk), set.disks.at(disk).publicStart + start, length};
  };
  return {
      {"Volume1", {"linear", "", 8}, {{piece(0, 0, 2048)}}},
      {"Volume2", {"linear", "", 8}, {{piece(0, 2048, 1024)}, {piece(1, 0, 2048)}}},
      {"Volume3", {"raid0", "", 128}, {{piece(1, 2048, 2048)}, {piece(2, 0, 2048)}}},
      {"Volume4", {"raid1", "", 8}, {{piece(0, 3072, 2048)}, {piece(2, 2048, 2048)}}},
      {"Volume5", {"raid5", MdLayoutName(1), 128},
       {{piece(0, 5120, 2048)}, {piece(1, 4096, 2048)}, {piece(2, 4096, 2048)}}},
  };
}

// Works in two passes over the disks, because the configuration written to each member names all
// of them: the first fixes layouts and GUIDs, the second writes the structures once the records
// are complete.
LdmImageSet WriteLdmGroup(const LdmGroupPlan& plan, const std::filesystem::path& dir) {
  LdmImageSet set;
  const std::uint64_t n = plan.diskSectors;
  const Guid groupGuid = MakeGuid(1000);
  const Guid hostGuid = MakeGuid(2000);
  set.groupGuid = Text(groupGuid);

  // The partition tables, written by Debian's tools.
  for (int d = 0; d < plan.disks; ++d) {
    const auto image = dir / ("disk" + std::to_string(d) + ".img");
    MakeSparseFile(image, n * 512);
    LdmDiskLayout lay;
    if (plan.gpt) {
      // Partition 1 is the private region (sectors 2048 to 4095) and partition 2 the public one.
      RunOk({FindTool("sgdisk"), "-o", "-n", "1:2048:4095", "-t", "1:5808C8AA-7E8F-42E0-85D2-E1E90434CFB3", "-n",
             "2:4096:0", "-t", "2:AF9B60A0-1431-4F62-BC68-3311714A69AD", image.string()});
      lay.privateStart = 2048;
      lay.publicStart = 4096;
      lay.publicLength = (n - 34) - 4096;
      // This is privateStart + 2047, so on GPT the third PRIVHEAD write below lands on the same
      // sector as the first.
      lay.firstPrivHead = 4095;
    } else {
      RunOk({FindTool("sfdisk"), "-q", image.string()}, "label: dos\nstart=2048, type=42\n");
      // On MBR the private region is the last 2048 sectors of the disk, and the public data has to
      // stop where it begins.
      lay.privateStart = n - kPrivate;
      lay.publicStart = 2048;
      lay.publicLength = lay.privateStart - 2048;
      lay.firstPrivHead = 6;
    }
    lay.configStart = lay.privateStart + kConfigRel;
    lay.logStart = lay.privateStart + kLogRel;
    lay.diskGuid = Text(MakeGuid(static_cast<std::uint32_t>(10 + d)));
    set.images.push_back(image);
    set.disks.push_back(lay);
  }

  // The records: the group, its disks, then each volume with its plexes and subdisks.
  std::vector<Pending> records;
  // One counter numbers the objects of every kind, so an id names a single object in the group.
  std::uint64_t rid = 1;
  {
    Stream s;
    s.Var(rid++);
    s.Text(plan.groupName);
    // Revision 4 stores GUIDs as 16 raw bytes, revision 3 as length-prefixed text; the revision in
    // the record's kind byte must match the form written.
    const std::uint8_t revision = plan.revision4Identities ? 4 : 3;
    if (revision == 4) {
      s.Raw(groupGuid.data(), 16);
      const Guid second = MakeGuid(3000);
      s.Raw(second.data(), 16);
    } else {
      s.Text(Text(groupGuid));
    }
    s.Fixed(0, 4);
    s.Fixed(kCommit, 8);
    // Bit 0x08 goes with the two copy counts that follow, which are written for every group; 0x20
    // and 0x01 are added only along with the version fields.
    std::uint8_t flags = 0x08;
    s.Var(0xFFFFFFFF);  // copy counts as the system writes them: all copies
    s.Var(0xFFFFFFFF);
    if (plan.groupVersionFields) {
      flags |= 0x20 | 0x01;
      s.Fixed(0x0000000A, 4);
      s.Fixed(0x00007D00, 4);
    }
    records.push_back({static_cast<std::uint8_t>(revision << 4 | 5), flags, s.bytes});
  }
  for (int d = 0; d < plan.disks; ++d) {
    // Kept for the subdisk records, which refer to their disk by this id; the disks must therefore
    // be numbered before the volumes.
    set.disks[static_cast<std::size_t>(d)].diskRid = rid;
    Stream s;
    s.Var(rid++);
    s.Text("Disk" + std::to_string(d + 1));
    std::uint8_t revision = 3;
    if (plan.revision4Identities) {
      revision = 4;
      const Guid g = MakeGuid(static_cast<std::uint32_t>(10 + d));
      s.Raw(g.data(), 16);
      const Guid zero{};
      s.Raw(zero.data(), 16);
    } else {
      s.Text(set.disks[static_cast<std::size_t>(d)].diskGuid);
    }
    s.Text("");
    s.Fixed(0, 4);
    s.Fixed(kCommit, 8);
    records.push_back({static_cast<std::uint8_t>(revision << 4 | 4), 0, s.bytes});
  }
  // Counts on across volumes and disks, so names do not repeat: the every-kind plan starts with
  // Disk1-01, Disk1-02, Disk2-03.
  std::uint32_t sdNumber = 0;
  for (std::size_t v = 0; v < plan.volumes.size(); ++v) {
    const auto& vol = plan.volumes[v];
    const std::uint64_t volRid = rid++;
    set.volumeRids.push_back(volRid);
    Stream s;
    s.Var(volRid);
    s.Text(vol.name);
    s.Text(vol.typeText);
    s.Text("");
    // A fixed field of 14 bytes, zero-padded and without a length byte, unlike the plex state
    // below.
    std::array<std::uint8_t, 14> state{};
    std::memcpy(state.data(), "ACTIVE", 6);
    s.Raw(state.data(), state.size());
    s.Fixed(vol.type, 1);
    s.Var(v + 1);
    s.Fixed(vol.flags, 4);
    s.Var(vol.plexes.size());
    s.Fixed(kCommit, 8);
    s.Fixed(0, 8);
    s.Var(vol.size);
    s.Var(0);
    s.Fixed(7, 4);  // partition type: NTFS
    const Guid vg = MakeGuid(static_cast<std::uint32_t>(500 + v));
    s.Raw(vg.data(), 16);
    std::uint8_t flags = 0;
    if (!vol.mountName.empty()) {
      flags |= 0x02;
      s.Text(vol.mountName);
    }
    records.push_back({0x51, flags, s.bytes});
    for (std::size_t p = 0; p < vol.plexes.size(); ++p) {
      const auto& plex = vol.plexes[p];
      // Subdisks point to their plex and the plex to its volume, so the parent's id is taken
      // before its children are written.
      const std::uint64_t plexRid = rid++;
      Stream ps;
      ps.Var(plexRid);
      ps.Text(vol.name + "-0" + std::to_string(p + 1));
      ps.Text("ACTIVE");
      ps.Fixed(plex.layout, 1);
      ps.Fixed(0, 4);
      ps.Var(plex.subdisks.size());
      ps.Fixed(kCommit, 8);
      ps.Fixed(0, 8);
      ps.Var(volRid);
      ps.Var(0);
      std::uint8_t pflags = 0;
      // A stripe of 0 means the plex is not striped; the stripe size and column count are then
      // absent and bit 0x10 stays clear.
      if (plex.stripe != 0) {
        pflags |= 0x10;
        ps.Var(plex.stripe);
        ps.Var(plex.columns);
      }
      records.push_back({0x32, pflags, ps.bytes});
      for (const auto& sd : plex.subdisks) {
        Stream ss;
        ss.Var(rid++);
        ss.Text("Disk" + std::to_string(sd.disk + 1) + "-0" + std::to_string(++sdNumber));
        ss.Fixed(0, 4);
        ss.Fixed(kCommit, 8);
        ss.Fixed(sd.start, 8);
        ss.Fixed(sd.volOffset, 8);
        ss.Var(sd.size);
        ss.Var(plexRid);
        ss.Var(set.disks[static_cast<std::size_t>(sd.disk)].diskRid);
        std::uint8_t sflags = 0;
        // Column 0 is a real column, so only a negative value means none.
        if (sd.column >= 0) {
          sflags |= 0x08;
          ss.Var(static_cast<std::uint64_t>(sd.column));
        }
        records.push_back({0x33, sflags, ss.bytes});
      }
    }
  }

  // Committed and pending counts: volumes, plexes, subdisks, disks.
  std::array<std::uint32_t, 4> counts{};
  for (const auto& r : records) {
    const int kind = r.kindRevision & 0x0F;
    // The group record (kind 5) is not counted. The every-kind plan gives 5 volumes, 6 plexes (the
    // mirror has two), 10 subdisks and 3 disks.
    if (kind >= 1 && kind <= 4) ++counts[static_cast<std::size_t>(kind - 1)];
  }

  // The configuration area as every member holds it.
  std::vector<std::uint8_t> config(kConfigSize * 512, 0);
  // The VMDB sector takes the first 512 / 128 = 4 slots, so records start at slot 4. Together they
  // must end before slot 5924, the end of the buffer.
  std::uint32_t slot = 4;
  for (std::size_t i = 0; i < records.size(); ++i) {
    auto slots = Slots(records[i], static_cast<std::uint32_t>(i + 1), slot);
    std::memcpy(config.data() + std::size_t{slot} * 128, slots.data(), slots.size());
    slot += static_cast<std::uint32_t>(slots.size() / 128);
    set.recordSlots.push_back(std::move(slots));
  }
  // Writes nothing when the records already reach slot 64.
  for (std::uint32_t i = slot; i < 64; ++i) {  // a few empty slots after the records
    std::memcpy(config.data() + std::size_t{i} * 128, "VBLK", 4);
    Put(config.data() + std::size_t{i} * 128 + 4, i, 4);
  }

  for (int d = 0; d < plan.disks; ++d) {
    const auto& lay = set.disks[static_cast<std::size_t>(d)];
    const auto& image = set.images[static_cast<std::size_t>(d)];
    // With timestamps given there must be one for each disk; different values make members that
    // disagree on how recent their copy is.
    const std::uint64_t stamp = plan.vmdbTimestamps.empty() ? 0x01DB000000000000ULL
                                                            : plan.vmdbTimestamps[static_cast<std::size_t>(d)];
    // VMDB.
    std::uint8_t* vmdb = config.data();
    // Only this first sector changes from disk to disk; the slots behind it in the shared buffer
    // are reused as they are.
    std::memset(vmdb, 0, 512);
    std::memcpy(vmdb, "VMDB", 4);
    Put(vmdb + 0x04, kSlots, 4);
    Put(vmdb + 0x08, 128, 4);
    Put(vmdb + 0x0C, 512, 4);
    Put(vmdb + 0x10, 1, 2);
    Put(vmdb + 0x12, 4, 2);
    Put(vmdb + 0x14, 10, 2);
    PutText(vmdb + 0x16, plan.groupName, 31);
    PutText(vmdb + 0x35, set.groupGuid, 64);
    Put(vmdb + 0x75, kCommit, 8);
    Put(vmdb + 0x7D, kCommit, 8);
    // Committed and pending counts are equal, as are the two commit ids above, so the database
    // shows no unfinished change.
    for (int k = 0; k < 4; ++k) {
      Put(vmdb + 0x85 + 4 * k, counts[k], 4);
      Put(vmdb + 0xA1 + 4 * k, counts[k], 4);
    }
    Put(vmdb + 0xBD, stamp, 8);
    WriteBytes(image, lay.configStart * 512, config.data(), config.size());

    // PRIVHEAD copies.
    std::array<std::uint8_t, 512> ph{};
    std::memcpy(ph.data(), "PRIVHEAD", 8);
    Put(ph.data() + 0x0C, 2, 2);
    Put(ph.data() + 0x0E, plan.privHeadMinor, 2);
    Put(ph.data() + 0x10, stamp, 8);
    Put(ph.data() + 0x18, 1, 8);
    // The places of two header copies relative to the private start; they must agree with the
    // sectors written in the loop below.
    Put(ph.data() + 0x20, 2047, 8);
    Put(ph.data() + 0x28, 1856, 8);
    PutText(ph.data() + 0x30, lay.diskGuid, 64);
    PutText(ph.data() + 0x70, Text(hostGuid), 64);
    PutText(ph.data() + 0xB0, set.groupGuid, 64);
    PutText(ph.data() + 0xF0, plan.groupName, 31);
    ph[0x111] = 0x02;
    Put(ph.data() + 0x11B, lay.publicStart, 8);
    Put(ph.data() + 0x123, lay.publicLength, 8);
    Put(ph.data() + 0x12B, lay.privateStart, 8);
    Put(ph.data() + 0x133, kPrivate, 8);
    Put(ph.data() + 0x13B, 2, 8);
    Put(ph.data() + 0x143, 2045, 8);
    Put(ph.data() + 0x14B, 1, 4);
    Put(ph.data() + 0x14F, 1, 4);
    Put(ph.data() + 0x153, kConfigSize, 8);
    Put(ph.data() + 0x15B, kLogSize, 8);
    Checksum(ph.data());
    for (std::uint64_t at : {lay.privateStart + 2047, lay.privateStart + 1856, lay.firstPrivHead})
      WriteBytes(image, at * 512, ph.data(), ph.size());

    // TOCBLOCKs.
    std::array<std::uint8_t, 512> toc{};
    std::memcpy(toc.data(), "TOCBLOCK", 8);
    Put(toc.data() + 0x0C, 1, 8);
    // Each entry is 34 bytes long (0x24 to 0x46) and gives its area relative to the private start,
    // unlike the absolute configStart and logStart.
    std::uint8_t* config0 = toc.data() + 0x24;
    PutText(config0, "config", 8);
    Put(config0 + 10, kConfigRel, 8);
    Put(config0 + 18, kConfigSize, 8);
    Put(config0 + 26, 0x0006000100000000ULL, 8);
    std::uint8_t* log = toc.data() + 0x46;
    PutText(log, "log", 8);
    Put(log + 10, kLogRel, 8);
    Put(log + 18, kLogSize, 8);
    Put(log + 26, 0x0006000100000000ULL, 8);
    Checksum(toc.data());
    for (std::uint64_t rel : {1, 2, 2045, 2046}) WriteBytes(image, (lay.privateStart + rel) * 512, toc.data(), 512);

    // KLOG sectors.
    for (std::uint32_t k = 0; k < 2; ++k) {
      std::array<std::uint8_t, 512> klog{};
      std::memcpy(klog.data(), "KLOG", 4);
      Put(klog.data() + 0x08, 0x00000404, 4);
      Put(klog.data() + 0x10, 2, 4);
      Put(klog.data() + 0x14, k, 4);
      klog[0x18] = 3;
      WriteBytes(image, (lay.logStart + k) * 512, klog.data(), 512);
    }
  }
  return set;
}

// Passes every image with its own -d ahead of the subcommand, so ldmtool sees the whole group at
// once; output that is not valid JSON makes parse throw.
nlohmann::json LdmTool::Run(const std::vector<std::string>& command) const {
  std::vector<std::string> argv{FindTool("ldmtool")};
  for (const auto& image : images_) {
    argv.push_back("-d");
    argv.push_back(image.string());
  }
  argv.insert(argv.end(), command.begin(), command.end());
  return nlohmann::json::parse(RunOk(argv));
}

nlohmann::json LdmTool::Show(const std::vector<std::string>& args) const {
  std::vector<std::string> command{"show"};
  command.insert(command.end(), args.begin(), args.end());
  return Run(command);
}

}  // namespace testkit
