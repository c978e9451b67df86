// The "$R" index of $Reparse and the reparse data of junctions and links.
#include "core/file/filesys/ntfs/ntfs_reparse.h"

#include "core/codec/ntfs/ntfs_codec.h"
#include "core/file/file.h"
#include "core/file/filesys/filesys_errors.h"

namespace ntfs {

namespace codec = Codec::Ntfs;
using Codec::ViewOver;

namespace reparse_detail {

constexpr std::size_t kReparseKeyBytes = codec::ReparseKeyView::kSize;
// The entry's header and key, rounded up to 8 bytes.
constexpr std::size_t kReparseEntryBytes = 32;
// Where the path buffer starts behind each record.
constexpr std::size_t kMountPointPathAt = codec::NameReparseView::kSize;
constexpr std::size_t kSymbolicLinkPathAt = codec::SymbolicLinkReparseView::kSize;
constexpr std::u16string_view kNtPrefix = u"\\??\\";

bool IsDriveDesignator(std::u16string_view s) {
  return s.size() == 2 && s[1] == u':' && ((s[0] >= u'A' && s[0] <= u'Z') || (s[0] >= u'a' && s[0] <= u'z'));
}

}  // namespace reparse_detail

using namespace reparse_detail;

ReparsePointStorage::ReparsePointStorage(NTFSDriver& driver) : ExtendIndexStore(driver, u"$Reparse", u"$R") {}

std::vector<std::uint8_t> ReparsePointStorage::MakeKey(std::uint32_t tag, std::uint64_t reference) {
  std::vector<std::uint8_t> key(kReparseKeyBytes);
  const auto view = ViewOver<codec::ReparseKeyView>(key.data());
  view.SetTag(tag);
  view.SetReference(reference);
  return key;
}

std::vector<std::uint8_t> ReparsePointStorage::MakeEntry(std::uint32_t tag, std::uint64_t reference) {
  // A view index entry: data offset and length in place of a file
  // reference; the data (none) would follow the key at offset 28.
  std::vector<std::uint8_t> entry(kReparseEntryBytes);
  const auto header = ViewOver<codec::IndexEntryHeaderView>(entry.data());
  header.SetDataOffset(static_cast<std::uint16_t>(index_entry::kHeaderBytes + kReparseKeyBytes));
  header.SetLength(kReparseEntryBytes);
  header.SetKeyLength(kReparseKeyBytes);
  const std::vector<std::uint8_t> key = MakeKey(tag, reference);
  std::copy(key.begin(), key.end(), entry.begin() + index_entry::kHeaderBytes);
  return entry;
}

void ReparsePointStorage::Add(std::uint32_t tag, std::uint64_t reference) {
  if (!Tree()) return;
  if (Tree()->Find(MakeKey(tag, reference))) return;
  static_cast<void>(Tree()->Insert(MakeEntry(tag, reference)));
}

void ReparsePointStorage::Remove(std::uint32_t tag, std::uint64_t reference) {
  if (!Tree()) return;
  if (auto found = Tree()->Find(MakeKey(tag, reference))) Tree()->Delete(std::move(found));
}

bool ReparsePointStorage::Contains(std::uint32_t tag, std::uint64_t reference) {
  return Tree() && Tree()->Find(MakeKey(tag, reference)) != nullptr;
}

std::vector<std::uint8_t> MakeJunctionData(std::u16string_view target) {
  const std::u16string substitute = std::u16string(kNtPrefix) + std::u16string(target);
  const std::size_t substituteBytes = 2 * substitute.size();
  const std::size_t printBytes = 2 * target.size();
  // Both names and their zero units behind the 8 bytes of offsets and
  // lengths; the data length field counts everything after the header.
  const std::size_t dataLength = substituteBytes + printBytes + 12;
  if (dataLength + 8 > kMaxReparseBytes) filesys::Raise(CORVANE_HERE, Msg::Id::FileCreateError);
  std::vector<std::uint8_t> data(dataLength + 8);
  const auto head = ViewOver<codec::ReparseHeadView>(data.data());
  head.SetTag(kMountPointTag);
  head.SetDataLength(static_cast<std::uint16_t>(dataLength));
  const auto names = ViewOver<codec::NameReparseView>(data.data());
  names.SetSubstituteOffset(0);
  names.SetSubstituteLength(static_cast<std::uint16_t>(substituteBytes));
  names.SetPrintOffset(static_cast<std::uint16_t>(substituteBytes + 2));
  names.SetPrintLength(static_cast<std::uint16_t>(printBytes));
  std::size_t at = kMountPointPathAt;
  const auto put = [&](char16_t unit) {
    Codec::StoreField<std::uint16_t, Codec::ByteOrder::kLittle>(data.data() + at, unit);
    at += 2;
  };
  for (char16_t unit : substitute) put(unit);
  at += 2;
  for (char16_t unit : target) put(unit);
  return data;
}

std::optional<std::u16string> ReparseTarget(std::span<const std::uint8_t> data) {
  if (data.size() < kMountPointPathAt || data.size() > kMaxReparseBytes) return std::nullopt;
  const std::uint32_t tag = ViewOver<codec::ConstReparseHeadView>(data.data()).Tag();
  std::size_t pathAt = 0;
  bool relative = false;
  if (tag == kMountPointTag) {
    pathAt = kMountPointPathAt;
  } else if (tag == kSymbolicLinkTag) {
    if (data.size() < kSymbolicLinkPathAt) return std::nullopt;
    pathAt = kSymbolicLinkPathAt;
    relative = (ViewOver<codec::ConstSymbolicLinkReparseView>(data.data()).Flags() & kSymbolicLinkRelative) != 0;
  } else {
    return std::nullopt;  // DFS and other tags name no path
  }
  // The substitute name must lie inside the data; one that points outside
  // is taken for no target at all.
  const auto names = ViewOver<codec::ConstNameReparseView>(data.data());
  const std::size_t offset = pathAt + names.SubstituteOffset();
  const std::size_t length = names.SubstituteLength();
  if (offset > data.size() || length > data.size() - offset) return std::nullopt;
  std::u16string path(length / 2, u'\0');
  for (std::size_t i = 0; i < path.size(); ++i)
    path[i] = static_cast<char16_t>(Codec::LoadField<std::uint16_t, Codec::ByteOrder::kLittle>(data.data() + offset + 2 * i));
  if (relative) return path;
  if (!path.starts_with(kNtPrefix)) filesys::Raise(CORVANE_HERE, Msg::Id::FileOpenError);
  path.erase(0, kNtPrefix.size());
  if (IsDriveDesignator(path)) path += u'\\';
  if (!IsDriveDesignator(std::u16string_view(path).substr(0, path.find(u'\\')))) path.insert(0, u"\\\\?\\");
  return path;
}

}  // namespace ntfs
