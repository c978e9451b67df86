/*
 * Turns the overlay database of a volume into a list of archive locations. GetWimLocations drives
 * the path: the file is opened, its header gives the entry count, a first-level table of
 * fixed-size records points to variable-length second-level records, and each pair becomes one
 * location. ReadWimLocations does all the checking and keeps the raw bytes of both records;
 * MakeWimLocation decodes them later without checking again. Results are built in locals and moved
 * out at the end, so a failure half way leaves the caller's lists as they were.
 */
#include "core/file/wim/wim_overlay.h"

#include <algorithm>
#include <cstring>

#include "core/codec/wim/wim_codec.h"
#include "core/file/control_blocks.h"
#include "core/file/filesys/ntfs/ntfs_wof.h"

namespace Wim {

namespace layout = Codec::Wim;

namespace {

// The byte arrays of WimOverlayEntry are sized by these constants and then read through the
// codec's views, so a constant smaller than its view would let a view read past its array.
static_assert(kOverlayHeaderBytes == layout::OverlayHeaderView::kSize);
static_assert(kFirstLevelBytes == layout::OverlayFirstLevelView::kSize);
static_assert(kSecondLevelFixedBytes == layout::OverlaySecondLevelView::kSize);
// A path holds at least one unit and its terminating 0.
constexpr std::uint64_t kMinPathBytes = 4;

Common::Error Corrupt(const Common::ErrorLocation& where) { return MakeFileError(where, Msg::Id::FileCorrupted); }

// Opens the database by a path relative to `root`: the leading separator of
// the volume-root path would name the host's own root on a directory of the
// host's file system.
Common::Error OpenPlain(i_dir& root, std::unique_ptr<ri_file>& file) {
  const char16_t* path = kWimOverlayPath + 1;
  std::unique_ptr<i_dir> folder(root.OpenPathDir(path));
  if (!folder)
    return root.LastError().HasError() ? root.LastError() : MakeFileError(CORVANE_HERE, Msg::Id::FileOpenError);
  file.reset(folder->OpenI(path, true));
  if (!file)
    return folder->LastError().HasError() ? folder->LastError() : MakeFileError(CORVANE_HERE, Msg::Id::FileOpenError);
  return Common::Error();
}

}  // namespace

Common::Error OpenWimOverlayFile(i_dir& root, std::unique_ptr<ri_file>& file) {
  OpenFileBySystemBlock request;
  request.path = kWimOverlayPath;
  request.mode = kOverlayOpenMode;
  // The request's answer is the error it leaves, so none may be pending.
  root.ClearError();
  root.IOCTL(&request);
  // The request hands over a raw pointer, and the caller's unique_ptr becomes its owner here.
  if (request.file) {
    file.reset(request.file);
    return Common::Error();
  }
  // Only "not supported" leads to the plain open; other errors are passed on as they are. The
  // error is cleared first because OpenPlain returns the root's pending error when the folder
  // cannot be opened, and a stale one would hide the real cause.
  if (root.LastError().GetCode() == Msg::Id::FileNotSupported) {
    root.ClearError();
    return OpenPlain(root, file);
  }
  if (root.LastError().HasError()) return root.LastError();
  // Neither a file nor a reason: the directory broke its contract.
  return Corrupt(CORVANE_HERE);
}

Common::Error ParseWofHeader(ri_file& file, WofHeader& header) {
  std::array<std::uint8_t, kOverlayHeaderBytes> bytes{};
  if (Common::Error e = ntfs::ReadExactAt(file, 0, bytes); e.HasError()) return e;
  const layout::ConstOverlayHeaderView view(bytes);
  static_assert(std::tuple_size_v<decltype(header.fields)> == layout::OverlayHeaderView::kWordCount);
  for (std::size_t i = 0; i < header.fields.size(); ++i) header.fields[i] = view.Word(i);
  // The fields are already stored when this test fails, so a caller must not use `header` after an
  // error; ReadWimOverlay parses into a local for that reason.
  if (!std::equal(kOverlayMagic.begin(), kOverlayMagic.end(), bytes.begin()) || header.EntryCount() == 0) {
    return Corrupt(CORVANE_HERE);
  }
  return Common::Error();
}

Common::Error ReadWimLocations(ri_file& file, const WofHeader& header, std::vector<WimOverlayEntry>& entries) {
  const std::uint64_t count = header.EntryCount();
  const std::uint64_t fileSize = file.GetSize();
  if (file.Failed()) return file.LastError();
  // The count is checked against the file before anything is sized from it.
  const std::uint64_t tableEnd = kOverlayHeaderBytes + kFirstLevelBytes * count;
  // The count is a 32-bit value widened to 64 bits, so the product cannot overflow. Equality is
  // refused too, since at least one second-level record must follow the table: two entries give 24
  // + 40 * 2 = 104, and a file of 104 bytes fails.
  if (fileSize <= tableEnd) return Corrupt(CORVANE_HERE);

  std::vector<WimOverlayEntry> read(count);
  std::vector<std::uint8_t> second;
  for (std::uint64_t i = 0; i < count; ++i) {
    WimOverlayEntry& entry = read[i];
    if (Common::Error e = ntfs::ReadExactAt(file, kOverlayHeaderBytes + kFirstLevelBytes * i, entry.first);
        e.HasError()) {
      return e;
    }
    const auto first = Codec::ViewOver<layout::ConstOverlayFirstLevelView>(entry.first.data());
    const std::uint64_t offset = first.SecondOffset();
    const std::uint64_t length = first.SecondLength();
    const std::uint32_t kind = first.Kind();
    // The order matters: `offset > fileSize` is tested before the subtraction, which therefore
    // cannot wrap. In a file of 300 bytes, offset 200 with length 120 fails because only 100 bytes
    // are left. An offset below `tableEnd` would point back into the header or the first-level
    // table.
    if (length <= kSecondLevelFixedBytes || kind > 1 || offset < tableEnd || offset > fileSize ||
        length > fileSize - offset) {
      return Corrupt(CORVANE_HERE);
    }

    second.resize(length);
    if (Common::Error e = ntfs::ReadExactAt(file, offset, second); e.HasError()) return e;
    const std::uint8_t* s = second.data();
    const auto fixed = Codec::ViewOver<layout::ConstOverlaySecondLevelView>(s);
    const std::uint64_t pathBytes = length - kSecondLevelFixedBytes;
    // The record repeats its length in two forms, and both must agree with the first level. With
    // length 110 the second form is 90 and the path has 6 bytes: two characters and the
    // terminating 0.
    if (fixed.Length() != length || fixed.LengthLess20() != length - 20 || fixed.TableKind() > kOverlayBySignature ||
        pathBytes % 2 != 0 || pathBytes < kMinPathBytes || s[length - 2] != 0 || s[length - 1] != 0) {
      return Corrupt(CORVANE_HERE);
    }
    std::memcpy(entry.second.data(), s, kSecondLevelFixedBytes);
    // The path up to its terminating 0 (the last unit is one, checked above).
    const std::u16string path = Codec::LoadUtf16Le(s + kSecondLevelFixedBytes, pathBytes / 2);
    // The path ends at the first 0, even if more units follow: the units 'a', 0, 0 give "a".
    entry.path.append(path.data(), std::min(path.size(), path.find(u'\0')));
  }
  entries = std::move(read);
  return Common::Error();
}

Common::Error ReadWimOverlay(i_dir& root, WofHeader& header, std::vector<WimOverlayEntry>& entries) {
  std::unique_ptr<ri_file> file;
  if (Common::Error e = OpenWimOverlayFile(root, file); e.HasError()) return e;
  WofHeader parsed;
  if (Common::Error e = ParseWofHeader(*file, parsed); e.HasError()) return e;
  std::vector<WimOverlayEntry> read;
  if (Common::Error e = ReadWimLocations(*file, parsed, read); e.HasError()) return e;
  header = parsed;
  entries = std::move(read);
  return Common::Error();
}

WimLocation MakeWimLocation(const WimOverlayEntry& entry) {
  WimLocation location;
  const auto first = Codec::ViewOver<layout::ConstOverlayFirstLevelView>(entry.first.data());
  location.dataSourceId = first.DataSourceId();
  location.wimPath = entry.path;
  std::copy_n(first.Value().begin(), first.kValueSize, location.value.begin());
  const auto second = Codec::ViewOver<layout::ConstOverlaySecondLevelView>(entry.second.data());
  // Entries from ReadWimLocations have table kind 0 or 1, so false here means the disk signature.
  location.foundByGuid = second.TableKind() == kOverlayByGuid;
  location.diskSignature = second.DiskSignature();
  std::copy_n(second.Disk().begin(), second.kDiskSize, location.diskGuid.begin());
  location.partitionOffset = second.PartitionOffset();
  std::copy_n(second.Partition().begin(), second.kPartitionSize, location.partitionGuid.begin());
  return location;
}

Common::Error GetWimLocations(i_dir& root, std::vector<WimLocation>& locations) {
  WofHeader header;
  std::vector<WimOverlayEntry> entries;
  if (Common::Error e = ReadWimOverlay(root, header, entries); e.HasError()) return e;
  std::vector<WimLocation> made;
  made.reserve(entries.size());
  for (const WimOverlayEntry& entry : entries) made.push_back(MakeWimLocation(entry));
  locations = std::move(made);
  return Common::Error();
}

}  // namespace Wim
