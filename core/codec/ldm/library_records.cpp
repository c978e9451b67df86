/*
 * Converts volume, plex, subdisk, disk and disk group records between fixed-offset bodies and
 * LibraryRecord, and carries a LibraryRecord over into the database's own Record.
 * DecodeLibraryBody picks a view by kind and copies the fields out, so its result does not depend
 * on the body's lifetime; EncodeLibraryBody fills a zeroed buffer from the same fields. Volumes
 * come in two layouts 8 bytes apart, and lowLayout remembers which one was read so that encoding
 * produces it again. FillFromLibrary then builds a new Record or updates an existing one, cutting
 * texts to the lengths Record allows. No state is kept between calls.
 */
#include "core/codec/ldm/library_records.h"

#include <algorithm>
#include <cstring>

namespace Codec::Ldm {

namespace {

// The length is part of both types, so a field and an array member of different sizes fail to
// compile instead of being cut or overrun.
template <std::size_t N>
std::array<std::uint8_t, N> CopyBytes(std::span<const std::uint8_t, N> field) {
  std::array<std::uint8_t, N> out{};
  std::copy(field.begin(), field.end(), out.begin());
  return out;
}

// N is deduced from both arguments and has to agree, which makes the field always exactly filled.
template <std::size_t N>
void PutBytes(std::span<std::uint8_t, N> field, const std::array<std::uint8_t, N>& value) {
  std::copy(value.begin(), value.end(), field.begin());
}

// Reads both layouts through the one set of offsets, so the caller must already have moved a
// lower-layout body into place. `low` changes no read; it is only recorded for EncodeLibraryBody.
LibraryRecord DecodeVolume(ConstLibVolumeBodyView v, bool low) {
  LibraryRecord r;
  r.kind = Kind::kVolume;
  r.lowLayout = low;
  r.name = FieldText(v.Name());
  r.volState = CopyBytes(v.State());
  r.volTypeText = FieldText(v.TypeText());
  r.rid = v.Rid();
  r.commitId = v.LogComId();
  r.id = v.Id();
  r.volTypeCode = v.TypeCode();
  r.volFlags = v.VolFlags();
  r.volNumber = v.VolNum();
  r.numChild = v.NumChild();
  r.volSize = v.VolSize();
  r.partType = v.PartType();
  // The record holds the GUID with its first three groups byte-swapped relative to the body;
  // EncodeLibraryBody swaps them back.
  r.guid = SwapGuidLayout(v.Guid());
  return r;
}

}  // namespace

// Reverses the first group of four bytes and the two groups of two, and leaves the last eight
// alone: 00 01 02 03 04 05 06 07 becomes 03 02 01 00 05 04 07 06. Applying it twice gives the
// input back, so decode and encode share it.
Guid SwapGuidLayout(std::span<const std::uint8_t, 16> b) {
  return Guid{b[3], b[2], b[1], b[0], b[5], b[4], b[7], b[6], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]};
}

// The kind comes from the caller and is not checked against the body. Nothing is returned when the
// body cannot be viewed as that kind.
std::optional<LibraryRecord> DecodeLibraryBody(Kind kind, std::span<const std::uint8_t> body) {
  switch (kind) {
    case Kind::kVolume: {
      // The mark at 136 lies in both layouts; the lower layout is read
      // through a copy that starts 8 bytes before the body.
      if (body.size() <= ConstLibVolumeBodyView::kLayoutMarkOffset) return std::nullopt;
      // A zero here means the upper layout. In the lower one this byte is the first character of
      // the name, which the view expects 8 bytes later, at 144.
      if (body[ConstLibVolumeBodyView::kLayoutMarkOffset] == 0) {
        auto v = ViewAt<ConstLibVolumeBodyView>(body);
        if (!v) return std::nullopt;
        return DecodeVolume(*v, false);
      }
      // A lower-layout body may be up to 8 bytes shorter than the view. This check also keeps the
      // end of the copied range below within the body.
      if (body.size() + kLibVolumeLowShift < ConstLibVolumeBodyView::kSize) return std::nullopt;
      // The 8 leading zeros push each field to its upper-layout offset: body byte 136 lands at
      // 144. Zeros plus copied bytes make exactly kSize, so the view stays inside the vector. The
      // vector must live until DecodeVolume returns, since the view only points into it.
      std::vector<std::uint8_t> shifted(kLibVolumeLowShift, 0);
      shifted.insert(shifted.end(), body.begin(), body.begin() + (ConstLibVolumeBodyView::kSize - kLibVolumeLowShift));
      return DecodeVolume(ViewOver<ConstLibVolumeBodyView>(shifted.data()), true);
    }
    case Kind::kPlex: {
      auto v = ViewAt<ConstLibPlexBodyView>(body);
      if (!v) return std::nullopt;
      LibraryRecord r;
      r.kind = kind;
      r.name = FieldText(v->Name());
      r.plexSecondText = FieldText(v->SecondText());
      r.plexState = CopyBytes(v->State());
      r.rid = v->Rid();
      r.parent = v->Parent();
      r.commitId = v->LogComId();
      r.layout = v->Layout();
      r.stripe = v->StripeSiz();
      r.plexFlags = v->PlxFlags();
      r.numChild = v->NumChild();
      r.columns = v->NumCol();
      return r;
    }
    case Kind::kSubdisk: {
      auto v = ViewAt<ConstLibSubdiskBodyView>(body);
      if (!v) return std::nullopt;
      LibraryRecord r;
      r.kind = kind;
      // The order here fixes the meaning of the five indexes; EncodeLibraryBody writes them back
      // by the same positions.
      r.subdiskTexts = {FieldText(v->Text45()), FieldText(v->Text77()), FieldText(v->Text109()),
                        FieldText(v->Text208()), FieldText(v->Text288())};
      r.name = FieldText(v->Name());
      r.rid = v->Rid();
      r.plexRid = v->PlexRid();
      r.diskRid = v->DiskRid();
      r.commitId = v->LogComId();
      r.flags = v->Flags();
      r.value448 = v->Value448();
      r.volOffset = v->VolOff();
      r.start = v->Start();
      r.size = v->Size();
      r.plexIndex = v->PlexIdx();
      return r;
    }
    case Kind::kDisk: {
      auto v = ViewAt<ConstLibDiskBodyView>(body);
      if (!v) return std::nullopt;
      LibraryRecord r;
      r.kind = kind;
      r.deviceName = FieldText(v->DeviceName());
      r.value480 = v->Value480();
      r.name = FieldText(v->Name());
      r.identifier = FieldText(v->Identifier());
      r.rid = v->Rid();
      r.commitId = v->LogId();
      r.flags = v->Flags();
      return r;
    }
    case Kind::kDiskGroup: {
      auto v = ViewAt<ConstLibGroupBodyView>(body);
      if (!v) return std::nullopt;
      LibraryRecord r;
      r.kind = kind;
      r.name = FieldText(v->Name());
      r.serverId = v->ServerId();
      r.rid = v->Rid();
      r.commitId = v->LogId();
      return r;
    }
  }
  // Reached only when `kind` holds a number that is none of the enumerators, which a cast from a
  // raw byte can produce.
  return std::nullopt;
}

// Bytes that no setter covers come out as zero, so whatever a decoded body held outside the known
// fields is not reproduced. Texts longer than their field are cut by SetFieldText.
std::vector<std::uint8_t> EncodeLibraryBody(const LibraryRecord& r) {
  switch (r.kind) {
    case Kind::kVolume: {
      std::vector<std::uint8_t> bytes(LibVolumeBodyView::kSize, 0);
      LibVolumeBodyView v = ViewOver<LibVolumeBodyView>(bytes.data());
      SetFieldText(v.Name(), r.name);
      PutBytes(v.State(), r.volState);
      SetFieldText(v.TypeText(), r.volTypeText);
      v.SetRid(r.rid);
      v.SetLogComId(r.commitId);
      v.SetId(r.id);
      v.SetTypeCode(r.volTypeCode);
      v.SetVolFlags(r.volFlags);
      v.SetVolNum(r.volNumber);
      v.SetNumChild(r.numChild);
      v.SetVolSize(r.volSize);
      v.SetPartType(r.partType);
      // Kept in a named variable because begin and end must come from the same array; two separate
      // calls would give iterators into different temporaries.
      const Guid windows = SwapGuidLayout(r.guid);
      std::copy(windows.begin(), windows.end(), v.Guid().begin());
      if (!r.lowLayout) return bytes;
      // The lower layout: every field 8 bytes down. Its name then starts at
      // 136, which is how a reader tells the layouts apart (a volume of this
      // layout without a name cannot be told from the other).
      return std::vector<std::uint8_t>(bytes.begin() + kLibVolumeLowShift, bytes.end());
    }
    case Kind::kPlex: {
      std::vector<std::uint8_t> bytes(LibPlexBodyView::kSize, 0);
      LibPlexBodyView v = ViewOver<LibPlexBodyView>(bytes.data());
      SetFieldText(v.Name(), r.name);
      SetFieldText(v.SecondText(), r.plexSecondText);
      PutBytes(v.State(), r.plexState);
      v.SetRid(r.rid);
      v.SetParent(r.parent);
      v.SetLogComId(r.commitId);
      v.SetLayout(r.layout);
      v.SetStripeSiz(r.stripe);
      v.SetPlxFlags(r.plexFlags);
      v.SetNumChild(r.numChild);
      v.SetNumCol(r.columns);
      return bytes;
    }
    case Kind::kSubdisk: {
      std::vector<std::uint8_t> bytes(LibSubdiskBodyView::kSize, 0);
      LibSubdiskBodyView v = ViewOver<LibSubdiskBodyView>(bytes.data());
      SetFieldText(v.Text45(), r.subdiskTexts[0]);
      SetFieldText(v.Text77(), r.subdiskTexts[1]);
      SetFieldText(v.Text109(), r.subdiskTexts[2]);
      SetFieldText(v.Text208(), r.subdiskTexts[3]);
      SetFieldText(v.Text288(), r.subdiskTexts[4]);
      SetFieldText(v.Name(), r.name);
      v.SetRid(r.rid);
      v.SetPlexRid(r.plexRid);
      v.SetDiskRid(r.diskRid);
      v.SetLogComId(r.commitId);
      v.SetFlags(r.flags);
      v.SetValue448(r.value448);
      v.SetVolOff(r.volOffset);
      v.SetStart(r.start);
      v.SetSize(r.size);
      v.SetPlexIdx(r.plexIndex);
      return bytes;
    }
    case Kind::kDisk: {
      std::vector<std::uint8_t> bytes(LibDiskBodyView::kSize, 0);
      LibDiskBodyView v = ViewOver<LibDiskBodyView>(bytes.data());
      SetFieldText(v.DeviceName(), r.deviceName);
      v.SetValue480(r.value480);
      SetFieldText(v.Name(), r.name);
      SetFieldText(v.Identifier(), r.identifier);
      v.SetRid(r.rid);
      v.SetLogId(r.commitId);
      v.SetFlags(r.flags);
      return bytes;
    }
    case Kind::kDiskGroup: {
      std::vector<std::uint8_t> bytes(LibGroupBodyView::kSize, 0);
      LibGroupBodyView v = ViewOver<LibGroupBodyView>(bytes.data());
      SetFieldText(v.Name(), r.name);
      v.SetServerId(r.serverId);
      v.SetRid(r.rid);
      v.SetLogId(r.commitId);
      return bytes;
    }
  }
  // A kind outside the enumerators gives an empty body.
  return {};
}

// Copies what the two forms have in common; fields without a counterpart, such as a group's
// serverId or a subdisk's five texts, are not carried over. With `fresh` false the record keeps
// its own kind, revision, flags and rid, so the caller must pass a record of the same kind as
// `lib`: the switch follows lib.kind alone. Status, tail and the fields not assigned here keep
// their values in either case.
void FillFromLibrary(const LibraryRecord& lib, Record& record, bool fresh) {
  if (fresh) {
    record.kind = lib.kind;
    // Revision 5 is the volume revision that goes with a GUID, which the volume case below fills
    // in.
    record.revision = lib.kind == Kind::kVolume ? 5 : 3;
    record.flags = 0;
    record.rid = lib.rid;
  }
  // substr from 0 returns a shorter name whole, and an empty one is fine too; the 31 is Record's
  // limit for names.
  record.name = lib.name.substr(0, 31);
  switch (lib.kind) {
    case Kind::kDiskGroup:
      record.commit_id = lib.commitId;
      break;
    case Kind::kDisk:
      record.guid_text = lib.identifier.substr(0, 64);
      record.dk_flags = lib.flags;
      record.commit_id = lib.commitId;
      break;
    case Kind::kPlex:
      // The library state is a byte array while Record wants text, so it is read up to its first
      // NUL and then held to 14 characters.
      record.plex_state = FieldText(lib.plexState).substr(0, 14);
      record.layout = lib.layout;
      record.plex_flags = lib.plexFlags;
      record.num_children = lib.numChild;
      record.commit_id = lib.commitId;
      record.parent = lib.parent;
      record.stripe_size = lib.stripe;  // the high half is 0
      record.columns = lib.columns;
      break;
    case Kind::kSubdisk:
      record.sd_flags = lib.flags;
      record.commit_id = lib.commitId;
      record.start = lib.start;
      record.vol_offset = lib.volOffset;
      record.size = lib.size;
      record.plex_rid = lib.plexRid;
      record.disk_rid = lib.diskRid;
      record.column = lib.plexIndex;
      break;
    case Kind::kVolume:
      record.vol_type_text = lib.volTypeText.substr(0, 31);
      // The count comes from the destination, so exactly 14 bytes are taken, NULs included; unlike
      // the plex state, this one stays raw bytes.
      std::copy_n(lib.volState.begin(), record.vol_state.size(), record.vol_state.begin());
      record.vol_type = lib.volTypeCode;
      record.vol_number = lib.volNumber;
      record.vol_flags = lib.volFlags;
      record.num_children = lib.numChild;
      record.commit_id = lib.commitId;
      record.id2 = lib.id;
      record.vol_size = lib.volSize;
      record.part_type = lib.partType;
      // No swap here: lib.guid was already reordered when the body was decoded.
      record.vol_guid = lib.guid;
      break;
  }
}

}  // namespace Codec::Ldm
