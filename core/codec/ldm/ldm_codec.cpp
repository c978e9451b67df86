/*
 * Turns the variable-length records of an LDM database into `Record` values and back, and spreads
 * their bytes over fixed-size slots. On reading, GatherData joins a record's slots into one byte
 * run and DecodeRecord walks it with a StreamReader, whose first failure sticks and is checked
 * once at the end. On writing, EncodeRecord must come before LayOutSlots: it settles the flags and
 * revision that LayOutSlots then copies into the first slot. The stream has no field tags, so the
 * reading and writing switches must keep the same fields in the same order. The remaining helpers
 * handle header checksums, magic values, GUIDs and fixed text fields.
 */
#include "core/codec/ldm/ldm_codec.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace Codec::Ldm {

// The size test comes first so that a buffer shorter than the magic is a mismatch and not a read
// past its end.
bool HasMagic(std::span<const std::uint8_t> bytes, std::string_view magic) {
  return bytes.size() >= magic.size() && std::memcmp(bytes.data(), magic.data(), magic.size()) == 0;
}

// Adds up the sector's bytes modulo 65536.
std::uint16_t HeaderChecksum(std::span<const std::uint8_t, kSectorSize> sector) {
  std::uint16_t sum = 0;
  for (std::size_t i = 0; i < sector.size(); ++i) {
    // The checksum's own two bytes are left out, so the result is the same before and after it is
    // stored in the sector.
    if (i == PrivHeadView::kChecksumOffset || i == PrivHeadView::kChecksumOffset + 1) continue;
    sum = static_cast<std::uint16_t>(sum + sector[i]);
  }
  return sum;
}

std::string GuidText(std::span<const std::uint8_t, 16> b) {
  char text[40];
  // The first three groups are stored with their low byte first and are printed reversed, the last
  // two as stored: bytes 78 56 34 12 at the start print as 12345678. The text takes 36 characters
  // and a terminator, which fits the buffer.
  std::snprintf(text, sizeof text, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[3], b[2],
                b[1], b[0], b[5], b[4], b[7], b[6], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
  return text;
}

// Stops at the first zero byte, or at the field's end when the text fills it without a terminator.
std::string FieldText(std::span<const std::uint8_t> field) {
  const auto end = std::find(field.begin(), field.end(), std::uint8_t{0});
  return std::string(field.begin(), end);
}

// Clears the whole field first so that nothing of a longer earlier text stays behind. Text longer
// than the field is cut, and text that fills it gets no terminator, which FieldText accepts.
void SetFieldText(std::span<std::uint8_t> field, std::string_view text) {
  std::fill(field.begin(), field.end(), std::uint8_t{0});
  std::memcpy(field.data(), text.data(), std::min(text.size(), field.size()));
}

// The first slot holds less data than the later ones; the shortfall is added to the length so that
// all slots count as equal, then the division rounds up. A length of kFirstSlotData gives 1 slot,
// one byte more gives 2.
std::uint32_t SlotsForData(std::uint64_t data_length) {
  return static_cast<std::uint32_t>((data_length + (kNextSlotData - kFirstSlotData) + kNextSlotData - 1) /
                                    kNextSlotData);
}

// The one place where the reader advances through single fields, so the bounds check here covers
// them all. `n` is compared with what is left, as `pos_ + n` could overflow. After a failure every
// later call fails too, which lets callers read a whole record before they test Ok().
const std::uint8_t* StreamReader::Take(std::size_t n) {
  if (!ok_ || n > bytes_.size() - pos_) {
    ok_ = false;
    return nullptr;
  }
  const std::uint8_t* p = bytes_.data() + pos_;
  pos_ += n;
  return p;
}

// Reads a number with its high byte first: 01 02 gives 0x0102. A failed read gives 0, which only
// Ok() tells from a stored 0.
std::uint64_t StreamReader::Fixed(std::size_t width) {
  const std::uint8_t* p = Take(width);
  std::uint64_t value = 0;
  if (p == nullptr) return 0;
  for (std::size_t i = 0; i < width; ++i) value = (value << 8) | p[i];
  return value;
}

// A length byte, then that many bytes of number: 02 01 00 is 256, and a lone 00 is 0.
std::uint64_t StreamReader::Variable() {
  const std::uint8_t* length = Take(1);
  if (length == nullptr) return 0;
  // More than eight bytes would not fit the 64-bit result, so such a length fails the whole
  // stream.
  if (*length > 8) {
    ok_ = false;
    return 0;
  }
  return Fixed(*length);
}

// `capacity` counts a terminator, so at most `capacity - 1` characters are kept; it must be at
// least 1. The stored length is consumed in full even when the text is cut, or the next field
// would be read from the wrong place.
std::string StreamReader::Text(std::size_t capacity) {
  const std::uint8_t* length = Take(1);
  if (length == nullptr) return {};
  const std::uint8_t* p = Take(*length);
  if (p == nullptr) return {};
  return std::string(reinterpret_cast<const char*>(p), std::min<std::size_t>(*length, capacity - 1));
}

void StreamReader::Raw(std::span<std::uint8_t> out) {
  const std::uint8_t* p = Take(out.size());
  if (p == nullptr) {
    // Zeroes the output on failure, so the caller never keeps old bytes in it.
    std::fill(out.begin(), out.end(), std::uint8_t{0});
    return;
  }
  std::memcpy(out.data(), p, out.size());
}

// Takes what the field readers left over and moves to the end; after a failure there is nothing to
// trust, so the result is empty.
std::vector<std::uint8_t> StreamReader::Rest() {
  if (!ok_) return {};
  std::vector<std::uint8_t> rest(bytes_.begin() + static_cast<std::ptrdiff_t>(pos_), bytes_.end());
  pos_ = bytes_.size();
  return rest;
}

// High byte first, as StreamReader::Fixed expects. Bits above `width` bytes are dropped, so the
// value must fit.
void StreamWriter::Fixed(std::uint64_t value, std::size_t width) {
  for (std::size_t i = width; i-- > 0;) out_.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

// Finds the fewest bytes that hold the value: 256 needs two and is written 02 01 00, while 0 is
// the single byte 00. Testing `width < 8` first keeps the shift below 64 bits, where it would be
// undefined.
void StreamWriter::Variable(std::uint64_t value) {
  std::size_t width = 0;
  while (width < 8 && (value >> (8 * width)) != 0) ++width;
  out_.push_back(static_cast<std::uint8_t>(width));
  Fixed(value, width);
}

void StreamWriter::Text(std::string_view text) {
  // The length is stored in one byte, so longer text is cut at 255.
  const std::size_t n = std::min<std::size_t>(text.size(), 255);
  out_.push_back(static_cast<std::uint8_t>(n));
  out_.insert(out_.end(), text.begin(), text.begin() + static_cast<std::ptrdiff_t>(n));
}

namespace {

bool IsZero(std::span<const std::uint8_t> bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0; });
}

// The revision decides which fields the stream holds, so DecodeRecord refuses a pair not listed
// here before it reads any field.
bool SupportedRevision(Kind kind, std::uint8_t revision) {
  switch (kind) {
    case Kind::kVolume: return revision >= 3 && revision <= 5;
    case Kind::kPlex:
    case Kind::kSubdisk: return revision == 3;
    case Kind::kDisk:
    case Kind::kDiskGroup: return revision == 3 || revision == 4;
  }
  return false;
}

// The identifier of a disk or group: text in revision 3, two GUIDs in 4.
void ReadIdentity(StreamReader& in, Record& r) {
  if (r.revision == 3) {
    r.guid_text = in.Text(64);
  } else {
    in.Raw(r.guid);
    in.Raw(r.guid2);
    // The text is derived from the first GUID, so `guid_text` is filled in both revisions.
    r.guid_text = GuidText(r.guid);
  }
}

// For revision 4 only the raw GUIDs are written; a change to `guid_text` alone would not reach the
// stream.
void WriteIdentity(StreamWriter& out, const Record& r) {
  if (r.revision == 3) {
    out.Text(r.guid_text);
  } else {
    out.Raw(r.guid);
    out.Raw(r.guid2);
  }
}

// Reads the fields between the name and the tail. A flag bit has its meaning per kind: 0x08
// announces `prefer` in a volume, `column` in a subdisk and a pair of counts in a disk group. An
// absent optional field keeps the value the Record started with.
void ReadKindFields(StreamReader& in, Record& r) {
  const std::uint8_t f = r.flags;
  switch (r.kind) {
    case Kind::kVolume:
      r.vol_type_text = in.Text(32);
      r.comment = in.Text(17);
      in.Raw(r.vol_state);
      r.vol_type = static_cast<std::uint8_t>(in.Fixed(1));
      r.vol_number = in.Variable();
      r.vol_flags = static_cast<std::uint32_t>(in.Fixed(4));
      r.num_children = in.Variable();
      r.commit_id = in.Fixed(8);
      r.id2 = in.Fixed(8);
      r.vol_size = in.Variable();
      r.drl_size = in.Variable();
      // These two depend on the revision, not on a flag, and come before all flagged fields.
      if (r.revision >= 4) r.part_type = static_cast<std::uint32_t>(in.Fixed(4));
      if (r.revision >= 5) in.Raw(r.vol_guid);
      // The optional fields follow in this order, not in that of their bit values; 0x10 comes
      // after 0x80. Sorting these lines would misread any record with several of them.
      if (f & 0x08) r.prefer = in.Variable();
      if (f & 0x20) r.log_rid = in.Variable();
      if (f & 0x40) r.sub_vol_size = in.Variable();
      if (f & 0x80) r.checkpoint = in.Variable();
      if (f & 0x10) r.recover_seq = static_cast<std::uint32_t>(in.Fixed(4));
      if (f & 0x02) r.mount_name = in.Text(255);
      if (f & 0x01) in.Raw(r.vol_guid2);
      break;
    case Kind::kPlex:
      r.plex_state = in.Text(15);
      r.layout = static_cast<std::uint8_t>(in.Fixed(1));
      r.plex_flags = static_cast<std::uint32_t>(in.Fixed(4));
      r.num_children = in.Variable();
      r.commit_id = in.Fixed(8);
      r.plex_unknown = in.Fixed(8);
      r.parent = in.Variable();
      r.log_part = in.Variable();
      // One bit announces both values, so they are read, and later written, as a pair.
      if (f & 0x10) {
        r.stripe_size = in.Variable();
        r.columns = in.Variable();
      }
      if (f & 0x20) r.snap_id = in.Variable();
      if (f & 0x40) in.Raw(r.plex_raw);
      if (f & 0x80) r.dco_plex = in.Variable();
      break;
    case Kind::kSubdisk:
      r.sd_flags = static_cast<std::uint32_t>(in.Fixed(4));
      r.commit_id = in.Fixed(8);
      r.start = in.Fixed(8);
      r.vol_offset = in.Fixed(8);
      r.size = in.Variable();
      r.plex_rid = in.Variable();
      r.disk_rid = in.Variable();
      if (f & 0x08) r.column = in.Variable();
      if (f & 0x10) r.deatach = in.Fixed(8);
      if (f & 0x20) r.detach = in.Fixed(8);
      if (f & 0x40) r.minor = in.Variable();
      if (f & 0x02) r.hidden = in.Variable();
      if (f & 0x80) {
        r.orig_rid = in.Variable();
        r.orig_parent = in.Fixed(8);
      }
      break;
    case Kind::kDisk:
      ReadIdentity(in, r);
      r.alt_name = in.Text(255);
      r.dk_flags = static_cast<std::uint32_t>(in.Fixed(4));
      r.commit_id = in.Fixed(8);
      break;
    case Kind::kDiskGroup:
      ReadIdentity(in, r);
      r.dk_flags = static_cast<std::uint32_t>(in.Fixed(4));
      r.commit_id = in.Fixed(8);
      if (f & 0x08) {
        r.ncopy1 = in.Variable();
        r.ncopy2 = in.Variable();
      }
      // The group version and base minor (flags 0x20 and 0x01) follow in
      // the tail, kept as stored.
      break;
  }
}

// Sets the flag of every optional field that is not zero and raises a
// volume's revision to the one its fields need; a kept bit stays set.
void SetPresence(Record& r) {
  // Bits are only ever added. A field that was stored as zero therefore keeps its place in the
  // stream, and flags whose data sits in the tail still match it.
  auto set = [&r](bool present, std::uint8_t bit) {
    if (present) r.flags = static_cast<std::uint8_t>(r.flags | bit);
  };
  switch (r.kind) {
    case Kind::kVolume:
      // Revision 4 adds the partition type and revision 5 the GUID, so a revision 3 volume given a
      // GUID becomes 5 and writes both. Taking the maximum means the revision is never lowered.
      if (r.part_type != 0) r.revision = std::max<std::uint8_t>(r.revision, 4);
      if (!IsZero(r.vol_guid)) r.revision = std::max<std::uint8_t>(r.revision, 5);
      set(r.prefer != 0, 0x08);
      set(r.log_rid != 0, 0x20);
      set(r.sub_vol_size != 0, 0x40);
      set(r.checkpoint != 0, 0x80);
      set(r.recover_seq != 0, 0x10);
      set(!r.mount_name.empty(), 0x02);
      set(!IsZero(r.vol_guid2), 0x01);
      break;
    case Kind::kPlex:
      set(r.stripe_size != 0 || r.columns != 0, 0x10);
      set(r.snap_id != 0, 0x20);
      set(!IsZero(r.plex_raw), 0x40);
      set(r.dco_plex != 0, 0x80);
      break;
    case Kind::kSubdisk:
      set(r.column != 0, 0x08);
      set(r.deatach != 0, 0x10);
      set(r.detach != 0, 0x20);
      set(r.minor != 0, 0x40);
      set(r.hidden != 0, 0x02);
      set(r.orig_rid != 0 || r.orig_parent != 0, 0x80);
      break;
    case Kind::kDisk: break;
    case Kind::kDiskGroup: set(r.ncopy1 != 0 || r.ncopy2 != 0, 0x08); break;
  }
}

// The mirror of ReadKindFields; a change to one needs the same change in the other. It trusts the
// flags alone, so SetPresence must have run, or a non-zero optional field with a clear bit would
// be left out.
void WriteKindFields(StreamWriter& out, const Record& r) {
  const std::uint8_t f = r.flags;
  switch (r.kind) {
    case Kind::kVolume:
      out.Text(r.vol_type_text);
      out.Text(r.comment);
      out.Raw(r.vol_state);
      out.Fixed(r.vol_type, 1);
      out.Variable(r.vol_number);
      out.Fixed(r.vol_flags, 4);
      out.Variable(r.num_children);
      out.Fixed(r.commit_id, 8);
      out.Fixed(r.id2, 8);
      out.Variable(r.vol_size);
      out.Variable(r.drl_size);
      if (r.revision >= 4) out.Fixed(r.part_type, 4);
      if (r.revision >= 5) out.Raw(r.vol_guid);
      if (f & 0x08) out.Variable(r.prefer);
      if (f & 0x20) out.Variable(r.log_rid);
      if (f & 0x40) out.Variable(r.sub_vol_size);
      if (f & 0x80) out.Variable(r.checkpoint);
      if (f & 0x10) out.Fixed(r.recover_seq, 4);
      if (f & 0x02) out.Text(r.mount_name);
      if (f & 0x01) out.Raw(r.vol_guid2);
      break;
    case Kind::kPlex:
      out.Text(r.plex_state);
      out.Fixed(r.layout, 1);
      out.Fixed(r.plex_flags, 4);
      out.Variable(r.num_children);
      out.Fixed(r.commit_id, 8);
      out.Fixed(r.plex_unknown, 8);
      out.Variable(r.parent);
      out.Variable(r.log_part);
      if (f & 0x10) {
        out.Variable(r.stripe_size);
        out.Variable(r.columns);
      }
      if (f & 0x20) out.Variable(r.snap_id);
      if (f & 0x40) out.Raw(r.plex_raw);
      if (f & 0x80) out.Variable(r.dco_plex);
      break;
    case Kind::kSubdisk:
      out.Fixed(r.sd_flags, 4);
      out.Fixed(r.commit_id, 8);
      out.Fixed(r.start, 8);
      out.Fixed(r.vol_offset, 8);
      out.Variable(r.size);
      out.Variable(r.plex_rid);
      out.Variable(r.disk_rid);
      if (f & 0x08) out.Variable(r.column);
      if (f & 0x10) out.Fixed(r.deatach, 8);
      if (f & 0x20) out.Fixed(r.detach, 8);
      if (f & 0x40) out.Variable(r.minor);
      if (f & 0x02) out.Variable(r.hidden);
      if (f & 0x80) {
        out.Variable(r.orig_rid);
        out.Fixed(r.orig_parent, 8);
      }
      break;
    case Kind::kDisk:
      WriteIdentity(out, r);
      out.Text(r.alt_name);
      out.Fixed(r.dk_flags, 4);
      out.Fixed(r.commit_id, 8);
      break;
    case Kind::kDiskGroup:
      WriteIdentity(out, r);
      out.Fixed(r.dk_flags, 4);
      out.Fixed(r.commit_id, 8);
      if (f & 0x08) {
        out.Variable(r.ncopy1);
        out.Variable(r.ncopy2);
      }
      // Fields that the reader left in the tail are not written here; EncodeRecord appends the
      // tail right after.
      break;
  }
}

}  // namespace

std::optional<Record> DecodeRecord(std::uint8_t kind_revision, std::uint8_t flags, std::uint16_t status,
                                   std::span<const std::uint8_t> data) {
  // The low four bits are the kind and the high four the revision: 0x51 is kind 1, revision 5.
  const std::uint8_t kind = kind_revision & 0x0F;
  if (kind < 1 || kind > 5) return std::nullopt;
  Record r;
  r.kind = static_cast<Kind>(kind);
  r.revision = kind_revision >> 4;
  r.flags = flags;
  r.status = status;
  if (!SupportedRevision(r.kind, r.revision)) return std::nullopt;
  StreamReader in(data);
  r.rid = in.Variable();
  r.name = in.Text(32);
  ReadKindFields(in, r);
  // Bytes after the known fields are kept as they are, so that EncodeRecord can write them back.
  r.tail = in.Rest();
  // One test covers every read above, since a failure at any field sticks.
  if (!in.Ok()) return std::nullopt;
  return r;
}

// Changes `r` itself: its flags, and a volume's revision, may be raised to suit the fields. Pass
// the same record on to LayOutSlots afterwards, so that the slot head agrees with these bytes.
std::vector<std::uint8_t> EncodeRecord(Record& r) {
  SetPresence(r);
  StreamWriter out;
  out.Variable(r.rid);
  out.Text(r.name);
  WriteKindFields(out, r);
  out.Raw(r.tail);
  return std::move(out.Bytes());
}

// Joins the data in the order the slots are given, without looking at their fragment numbers, so
// the caller must have sorted them. A buffer that is empty or not a whole number of slots gives no
// result.
std::optional<std::vector<std::uint8_t>> GatherData(std::span<const std::uint8_t> slots) {
  if (slots.size() < kSlotSize || slots.size() % kSlotSize != 0) return std::nullopt;
  const auto head = ViewOver<ConstSlotView>(slots.data());
  const std::uint64_t length = head.DataLength();
  const std::size_t count = slots.size() / kSlotSize;
  // The length comes from the slot itself, so it is held against what the given slots can carry
  // before memory is reserved for it.
  const std::uint64_t room = kFirstSlotData + (count - 1) * kNextSlotData;
  if (length > room) return std::nullopt;
  std::vector<std::uint8_t> data;
  data.reserve(static_cast<std::size_t>(length));
  // Ends once the stated length is reached, which leaves out the padding of the last slot and any
  // slots beyond it.
  for (std::size_t i = 0; i < count && data.size() < length; ++i) {
    // The first slot's data starts later, because the record's status, flags, kind and length come
    // before it.
    const std::size_t from = i == 0 ? kFirstSlotDataOffset : kSlotHeadSize;
    const std::size_t take = std::min<std::size_t>(kSlotSize - from, static_cast<std::size_t>(length) - data.size());
    const auto* p = slots.data() + i * kSlotSize + from;
    data.insert(data.end(), p, p + take);
  }
  return data;
}

std::vector<std::uint8_t> LayOutSlots(const Record& record, std::span<const std::uint8_t> data, std::uint32_t ordinal,
                                      std::uint32_t first_slot) {
  const std::uint32_t count = SlotsForData(data.size());
  // Starting from zeros leaves the unused end of the last slot as zero padding.
  std::vector<std::uint8_t> slots(std::size_t{count} * kSlotSize, 0);
  std::size_t used = 0;
  for (std::uint32_t i = 0; i < count; ++i) {
    std::uint8_t* slot = slots.data() + std::size_t{i} * kSlotSize;
    const auto view = ViewOver<SlotView>(slot);
    SetFieldText(view.Magic(), "VBLK");
    // Sequence numbers run on from `first_slot`, while the group is the same in all slots of the
    // record and the fragment index starts at 0.
    view.SetSequence(first_slot + i);
    view.SetGroup(ordinal);
    view.SetFragmentIndex(static_cast<std::uint16_t>(i));
    view.SetFragmentCount(static_cast<std::uint16_t>(count));
    std::size_t from = kSlotHeadSize;
    // Only the first slot carries the record's own head; later ones go straight from the slot head
    // to data, as GatherData expects.
    if (i == 0) {
      view.SetStatus(record.status);
      view.SetFlags(record.flags);
      view.SetKindRevision(static_cast<std::uint8_t>((record.revision << 4) | static_cast<std::uint8_t>(record.kind)));
      view.SetDataLength(static_cast<std::uint32_t>(data.size()));
      from = kFirstSlotDataOffset;
    }
    // Fills each slot to its end except the last, which takes what remains.
    const std::size_t take = std::min(kSlotSize - from, data.size() - used);
    std::memcpy(slot + from, data.data() + used, take);
    used += take;
  }
  return slots;
}

}  // namespace Codec::Ldm
