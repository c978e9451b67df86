// The iterators of the NT directories and the entry attributes they answer
// beyond the find data: reparse types and targets, size on disk, link count
// and file index, the owner SID and the security parts of an entry.
#include <cstring>
#include <memory>
#include <new>

#include "core/common/security.h"
#include "core/file/control_blocks.h"
#include "core/file/windows/subst_token.h"
#include "core/file/windows/winnt_dir.h"
#include "core/platform/system/win_error.h"
#include "core/winex/winex.h"

namespace {

constexpr char16_t kLongUnc[] = u"\\\\?\\UNC\\";

// Bytes are joined one by one, lowest first, so the result depends neither on the host's byte
// order nor on the alignment of p. The bytes 34 12 give 0x1234.
std::uint16_t Get16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }
std::uint32_t Get32(const std::uint8_t* p) {
  return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}

bool IsLetter(char16_t c) { return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z'); }

}  // namespace

std::vector<std::uint8_t> ReadSecurityPart(const std::u16string& path, std::uint32_t part) {
  // The first call passes no buffer and is expected to fail with kInsufficientBuffer, which
  // delivers the size. Other outcomes give an empty result. No scope is entered here; the
  // iterator's IOCTL calls this from inside its frame.
  std::uint32_t needed = 0;
  if (WinFs::GetFileSecurityW(path.c_str(), part, nullptr, 0, &needed) ||
      Platform::GetLastError() != WinFs::Err::kInsufficientBuffer || needed == 0)
    return {};
  std::vector<std::uint8_t> bytes(needed);
  if (!WinFs::GetFileSecurityW(path.c_str(), part, bytes.data(), needed, &needed)) return {};
  // The second call may report a smaller size than the first, so the vector is cut to what was
  // really written.
  bytes.resize(needed);
  return bytes;
}

// ---------------------------------------------------------------- helpers

bool IsShareLevelPath(const std::u16string& text) {
  const std::size_t n = std::char_traits<char16_t>::length(kLongUnc);
  if (text.rfind(kLongUnc, 0) != 0) return false;
  const std::size_t server = text.find(u'\\', n);
  if (server == std::u16string::npos) return false;
  return text.find(u'\\', server + 1) == std::u16string::npos;
}

bool IsVolumeRootPath(const std::u16string& text) {
  if (text.rfind(u"\\\\?\\", 0) != 0) return false;
  const std::size_t first = text.find(u'\\', 4);
  return first != std::u16string::npos && first == text.size() - 1;
}

bool IsDeviceRootPath(const std::u16string& text) {
  if (text.size() <= 21) return false;
  std::u16string head = text.substr(0, 22);
  for (char16_t& c : head)
    if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - 32);
  if (head != u"\\\\?\\GLOBALROOT\\DEVICE\\") return false;
  const std::size_t first = text.find(u'\\', 22);
  return first != std::u16string::npos && first == text.size() - 1;
}

std::size_t LastPathComponent(const std::u16string& text) {
  const std::size_t last = text.find_last_of(u"/\\");
  // Without a separator the whole text is the last component, hence 0. For a text that ends in a
  // separator the result equals its size, so the component is empty and the text before it is
  // complete.
  return last == std::u16string::npos ? 0 : last + 1;
}

bool ParseReparseTarget(std::span<const std::uint8_t> data, std::u16string& target) {
  target.clear();
  // Both layouts start with an 8-byte header and four 16-bit fields, the offsets and lengths of
  // the two names. A symbolic link adds 4 bytes of flags, so its names start at 20 and not at 16.
  if (data.size() < 16) return false;
  const std::uint32_t tag = Get32(data.data());
  std::size_t area = 0;
  bool relative = false;
  if (tag == WinFs::kTagMountPoint) {
    area = 16;
  } else if (tag == WinFs::kTagSymlink) {
    if (data.size() < 20) return false;
    area = 20;
    relative = Get32(data.data() + 16) & WinFs::kSymlinkRelative;
  } else {
    return false;
  }
  const std::size_t offset = area + Get16(data.data() + 8);
  const std::size_t length = Get16(data.data() + 10);
  if (offset > data.size() || length > data.size() - offset) return false;
  std::u16string t;
  // Lengths are in bytes and characters take two, so an odd last byte is dropped. A zero character
  // ends the name early.
  for (std::size_t i = 0; i + 1 < length; i += 2) {
    const char16_t c = Get16(data.data() + offset + i);
    if (c == 0) break;
    t.push_back(c);
  }
  if (relative) {
    target = t;
    return true;
  }
  if (t.rfind(u"\\??\\", 0) != 0) return false;
  t.erase(0, 4);
  if (t.size() == 2 && IsLetter(t[0]) && t[1] == u':') t.push_back(u'\\');
  const std::size_t first = t.find(u'\\');
  const std::u16string head = t.substr(0, first);
  if (!(head.size() == 2 && IsLetter(head[0]) && head[1] == u':')) t = u"\\\\?\\" + t;
  target = t;
  return true;
}

std::vector<std::uint8_t> SecurityParts::Serialise() const {
  // Each length is written as four bytes, lowest first, the form Parse reads back with Get32.
  // Absent parts still take their four zero bytes, so the position alone tells which part follows.
  std::vector<std::uint8_t> out;
  for (const auto& p : part) {
    const auto n = static_cast<std::uint32_t>(p.size());
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(n >> (8 * i)));
    out.insert(out.end(), p.begin(), p.end());
  }
  return out;
}

bool SecurityParts::Parse(std::span<const std::uint8_t> block) {
  std::size_t at = 0;
  for (auto& p : part) {
    // `at` does not pass the block's size, as both steps are checked before it moves, so these
    // subtractions cannot wrap. On false the earlier parts are already filled, and the caller must
    // drop the object. Bytes after the fourth part are ignored.
    if (block.size() - at < 4) return false;
    const std::uint32_t n = Get32(block.data() + at);
    at += 4;
    if (n > block.size() - at) return false;
    p.assign(block.begin() + static_cast<std::ptrdiff_t>(at), block.begin() + static_cast<std::ptrdiff_t>(at + n));
    at += n;
  }
  return true;
}

// ---------------------------------------------------------------- factories

namespace {

// The directory's error becomes the iterator's; a failed iterator goes.
i_dir::iterator* Adopt(file_object& dir, i_dir::iterator* it, bool endIsEmpty) {
  if (!it) {
    RecordFileError(dir, CORVANE_HERE, Msg::Id::FileNoMemory);
    return nullptr;
  }
  // With endIsEmpty an iterator that is already at the end is kept, so listing an empty directory
  // gives an iterator and no error. Without it, as in a lookup by name, the same state counts as a
  // failure. The error is copied before the iterator is deleted.
  if (it->Failed() && !(endIsEmpty && it->LastError().GetCode() == Msg::Id::FileEndOfFile)) {
    dir.SetError(it->LastError());
    delete it;
    return nullptr;
  }
  if (endIsEmpty)
    dir.ClearError();
  else
    dir.SetError(it->LastError());
  return it;
}

}  // namespace

i_dir::iterator* winnt_dir::GetIterator(const file_identifier* id) {
  const auto* t = dynamic_cast<const the_identifier*>(id);
  if (!t) {
    RecordFileError(*this, CORVANE_HERE, Msg::Id::FileOpenError);
    return nullptr;
  }
  return GetIterator(t->Name());
}

i_dir::iterator* winnt_dir::GetIterator(const char16_t* name) {
  // An empty path is the level above the drives, so the entries are drive letters and the first
  // character of the name picks one.
  if (path_.empty()) {
    auto* letters = new (std::nothrow) letter_iterator();
    if (letters && name) letters->Find(name[0]);
    return Adopt(*this, letters, false);
  }
  std::u16string path;
  // The name is checked before a path is built from it, and either failure gives the same open
  // error.
  if (!CheckFileName(name) || !MakeNtPath(name, path)) {
    RecordFileError(*this, CORVANE_HERE, Msg::Id::FileOpenError);
    return nullptr;
  }
  if (IsShareLevelPath(path)) return Adopt(*this, new (std::nothrow) share_iterator(path), false);
  return Adopt(*this, new (std::nothrow) iterator(path), false);
}

i_dir::iterator* winnt_dir::GetIterator() {
  if (path_.empty()) {
    auto* letters = new (std::nothrow) letter_iterator();
    // The letter iterator is moved to its first entry here. The search iterator further down needs
    // no such step, because its constructor already makes the first find.
    if (letters) letters->Next();
    return Adopt(*this, letters, true);
  }
  std::u16string path;
  if (!GetNtDirPath(path)) {
    RecordFileError(*this, CORVANE_HERE, Msg::Id::FileOpenError);
    return nullptr;
  }
  // GetNtDirPath ends with a backslash, so the star can be appended directly, as in \\?\C:\dir\*.
  return Adopt(*this, new (std::nothrow) iterator(path + u"*"), true);
}

i_dir::iterator* winnt_dir::GetSelfIterator() {
  if (path_.empty()) return Adopt(*this, new (std::nothrow) windows_dir::root_iterator(), false);
  // Three characters are a drive root such as C:\, which is answered by the letter iterator.
  if (path_.size() == 3) {
    auto* letters = new (std::nothrow) letter_iterator();
    if (letters) letters->Find(path_[0]);
    return Adopt(*this, letters, false);
  }
  const std::u16string nt = NtFormOf(path_);
  const bool volume = IsVolumeRootPath(nt);
  if (volume || IsDeviceRootPath(nt)) {
    std::uint32_t type = WinFs::kDriveUnknown;
    // The callback returns true whatever the type is, so r can only be 1 or -1. A missing root
    // shows up as kDriveNoRootDir and is tested after the frame.
    const int r = RunInFrame(*this, nt, [&] {
      type = WinFs::GetDriveTypeW(nt.c_str());
      return true;
    });
    if (r < 0) return nullptr;
    if (type == WinFs::kDriveNoRootDir) {
      RecordFileError(*this, CORVANE_HERE, Msg::Id::FileNotFound);
      return nullptr;
    }
    const std::size_t skip = volume ? 4 : 22;
    return Adopt(*this,
                 new (std::nothrow)
                     volume_self_iterator(nt.substr(skip, nt.size() - skip - 1), FileTypeOfDriveType(type)),
                 false);
  }
  std::u16string path;
  if (!MakeNtPath(u".", path)) {
    RecordFileError(*this, CORVANE_HERE, Msg::Id::FileOpenError);
    return nullptr;
  }
  if (IsShareLevelPath(path)) return Adopt(*this, new (std::nothrow) share_iterator(path), false);
  return Adopt(*this, new (std::nothrow) iterator(path), false);
}

// ---------------------------------------------------------------- the search iterator

winnt_dir::iterator::iterator(const std::u16string& searchPath) : searchPath_(searchPath) {
  network_ = searchPath.rfind(kLongUnc, 0) == 0;
  // The prefix keeps its closing backslash, so EntryPath can simply add the found name. Both
  // \\?\C:\dir\* and \\?\C:\dir\a.txt give \\?\C:\dir\.
  prefix_ = searchPath.substr(0, LastPathComponent(searchPath));
  const int r = RunInFrame(*this, prefix_, [&] {
    find_ = WinFs::FindFirstFileW(searchPath.c_str(), &data_);
    return find_ != WinFs::kInvalidHandle;
  });
  if (r < 0) return;
  if (r == 0) {
    // The code is read at once, since later calls could change the thread's last error.
    const std::uint32_t code = Platform::GetLastError();
    if (code == WinFs::Err::kAccessDenied) {
      std::u16string parent = prefix_;
      if (!parent.empty()) parent.pop_back();
      parent.resize(LastPathComponent(parent));
      if (!parent.empty()) parent.pop_back();
      if (IsShareLevelPath(parent)) {
        RecordFileError(*this, CORVANE_HERE, Msg::Id::FileCanceled);
        return;
      }
    }
    // A star search that finds nothing means an empty directory, not a missing one. It ends as
    // FileEndOfFile, the one failure Adopt lets pass for listings.
    if (code == WinFs::Err::kFileNotFound && !searchPath.empty() && searchPath.back() == u'*') {
      RecordFileError(*this, CORVANE_HERE, Msg::Id::FileEndOfFile);
      return;
    }
    SetError(FilePathErrorFromWindows(CORVANE_HERE, "FindFirstFileW", searchPath, Msg::Id::FileOpenError));
    return;
  }
  ClearError();
  // After construction the iterator stands on a real entry or has failed. ClearError must come
  // first, because Next does nothing on a failed iterator.
  if (IsDotEntry()) Next();
}

void winnt_dir::iterator::ClearEntryCache() {
  // These answers belong to the current entry, so Next drops them before it moves. A cached field
  // added later must be reset here too, or the next entry would show the value of the one before.
  ownerSid_.clear();
  linkTarget_.clear();
  inodeInfo_ = false;
  security_.clear();
}

void winnt_dir::iterator::Next() {
  if (Failed()) return;
  if (find_ == WinFs::kInvalidHandle) {
    RecordFileError(*this, CORVANE_HERE, Msg::Id::FileEndOfFile);
    return;
  }
  ClearEntryCache();
  do {
    // The end of the search also arrives as a failed call, and the Windows code decides which
    // error the iterator carries from then on.
    if (!WinFs::FindNextFileW(find_, &data_)) {
      SetError(FileErrorFromWindows(CORVANE_HERE, "FindNextFileW", Msg::Id::FileReadError));
      return;
    }
  } while (IsDotEntry());
}

file_identifier* winnt_dir::iterator::GetIdentifier() {
  if (!Valid()) return nullptr;
  return new (std::nothrow) the_identifier(data_.name.c_str(), nullptr, 0);
}

std::uint64_t winnt_dir::iterator::SizeOnDisk() {
  if (!Valid()) return 0;
  const std::u16string path = EntryPath();
  std::uint32_t high = 0, low = 0;
  bool failed = false;
  const int r = RunInFrame(*this, prefix_, [&] {
    low = WinFs::GetCompressedFileSizeW(path.c_str(), &high);
    // 0xFFFFFFFF can also be the low half of a true size, such as 0x1FFFFFFFF, so the last error
    // decides whether the call failed.
    failed = low == 0xFFFFFFFF && Platform::GetLastError() != 0;
    return true;
  });
  if (r < 0) return 0;
  // If the size on disk cannot be had, the logical size from the find data stands in and no error
  // is recorded.
  if (failed) return data_.size;
  return (std::uint64_t(high) << 32) | low;
}

int winnt_dir::iterator::FileType() {
  if (!Valid()) return 0;
  const std::uint32_t a = data_.attributes;
  const bool directory = a & WinFs::kAttrDirectory;
  // The tag in reserved0 has a meaning only with the reparse attribute. Entries marked offline
  // skip the tag tests and are typed as a plain directory or file.
  if ((a & WinFs::kAttrReparsePoint) && !(a & WinFs::kAttrOffline)) {
    const std::uint32_t tag = data_.reserved0;
    if (tag == 0x80000009) return 154;
    if (tag == WinFs::kTagSymlink || tag == 0x8000001B)
      return directory ? FileType::kSymLinkDir : FileType::kSymLinkFile;
    // The exact tags must be tested before this bit, because the symbolic-link tag 0xA000000C has
    // it set as well and a directory link would otherwise give 150. A mount point, 0xA0000003,
    // does reach this line.
    if ((tag & 0x20000000) && directory) return 150;
  }
  return directory ? FileType::kDirectory : FileType::kRegular;
}

void winnt_dir::iterator::GetInodeInfo() {
  // One open answers both HardLinkCount and InodeId, and the result is kept until the next entry.
  // A failure becomes the iterator's own error, after which Next no longer moves.
  const std::u16string path = EntryPath();
  WinFs::Handle h = WinFs::kInvalidHandle;
  const int r = RunInFrame(*this, prefix_, [&] {
    // Sharing read, write and delete keeps this short look from blocking others who use the entry.
    // The reparse flag makes the numbers those of a link itself, not of its target.
    h = WinFs::CreateFileW(path.c_str(), WinFs::kFileReadAttributes,
                           WinFs::kShareRead | WinFs::kShareWrite | WinFs::kShareDelete, WinFs::kOpenExisting,
                           WinFs::kFlagBackupSemantics | WinFs::kFlagOpenReparsePoint);
    return h != WinFs::kInvalidHandle;
  });
  if (r == 0) SetError(FilePathErrorFromWindows(CORVANE_HERE, "OpenFileW", path, Msg::Id::FileOpenError));
  if (r != 1) return;
  WinFs::FileInformation info;
  if (WinFs::GetFileInformationByHandle(h, &info)) {
    linkCount_ = static_cast<int>(info.numberOfLinks);
    fileIndex_ = info.fileIndex;
    inodeInfo_ = true;
  } else {
    SetError(FileErrorFromWindows(CORVANE_HERE, "GetFileInformationByHandleW", Msg::Id::FileNotSupported));
  }
  WinFs::CloseHandle(h);  // The handle is gone either way.
}

int winnt_dir::iterator::HardLinkCount() {
  if (Failed()) return 1;
  if (find_ == WinFs::kInvalidHandle) {
    RecordFileError(*this, CORVANE_HERE, Msg::Id::FileEndOfFile);
    return 1;
  }
  if (!inodeInfo_) GetInodeInfo();
  // On failure the count is 1, the value of a file without further links, while InodeId answers 0.
  // The caller must look at the error to tell these from real values.
  return Failed() ? 1 : linkCount_;
}

std::uint64_t winnt_dir::iterator::InodeId() {
  if (Failed()) return 0;
  if (find_ == WinFs::kInvalidHandle) {
    RecordFileError(*this, CORVANE_HERE, Msg::Id::FileEndOfFile);
    return 0;
  }
  if (!inodeInfo_) GetInodeInfo();
  return Failed() ? 0 : fileIndex_;
}

std::u16string winnt_dir::iterator::OwnerSID() {
  if (Failed()) return {};
  if (find_ == WinFs::kInvalidHandle) {
    RecordFileError(*this, CORVANE_HERE, Msg::Id::FileEndOfFile);
    return {};
  }
  // An empty string means "not read yet", so a failed read leaves nothing in the cache.
  if (!ownerSid_.empty()) return ownerSid_;
  const std::u16string path = EntryPath();
  std::vector<std::uint8_t> sd;
  const char* failed = nullptr;
  const int r = RunInFrame(*this, prefix_, [&] {
    std::uint32_t needed = 0;
    if (WinFs::GetFileSecurityW(path.c_str(), WinFs::kOwnerSecurity, nullptr, 0, &needed) ||
        Platform::GetLastError() != WinFs::Err::kInsufficientBuffer) {
      failed = "GetFileSecurityW";
      return false;
    }
    sd.resize(needed);
    if (!WinFs::GetFileSecurityW(path.c_str(), WinFs::kOwnerSecurity, sd.data(), needed, &needed)) {
      failed = "GetFileSecurityW";
      return false;
    }
    return true;
  });
  if (r == 0) SetError(FilePathErrorFromWindows(CORVANE_HERE, failed, path, Msg::Id::FileAccessDenied));
  if (r != 1) return {};
  // The owner SID of the self-relative descriptor, as text.
  const std::uint32_t offset = sd.size() >= 20 ? Get32(sd.data() + 4) : 0;
  if (offset == 0 || offset + 8 > sd.size() || offset + 8 + 4 * std::size_t(sd[offset + 1]) > sd.size() ||
      sd[offset] != 1) {
    // No Windows call has failed at this point, so a code is set by hand for the error builder to
    // pick up.
    Platform::SetLastError(WinFs::Err::kInvalidParameter);
    SetError(FilePathErrorFromWindows(CORVANE_HERE, "GetSecurityDescriptorOwner", path, Msg::Id::FileAccessDenied));
    return {};
  }
  // A SID holds the revision, the count of sub-authorities, six authority bytes and then four
  // bytes per sub-authority. S-1-5-32-544 has two of them and takes 8 + 2 * 4 = 16 bytes.
  const std::uint8_t* raw = sd.data() + offset;
  Platform::Sid sid;
  sid.revision = raw[0];
  sid.subAuthorityCount = raw[1];
  std::memcpy(sid.authority.data(), raw + 2, 6);
  for (std::size_t i = 0; i < raw[1] && i < sid.subAuthority.size(); ++i) sid.subAuthority[i] = Get32(raw + 8 + 4 * i);
  char16_t text[Common::kSidTextCapacity];
  if (!Common::SidToString(text, Common::kSidTextCapacity, &sid)) {
    RecordFileError(*this, CORVANE_HERE, Msg::Id::FileAccessDenied);
    return {};
  }
  ownerSid_ = text;
  ClearError();
  return ownerSid_;
}

std::u16string winnt_dir::iterator::SymbolicLinkTarget() {
  if (Failed()) return {};
  if (find_ == WinFs::kInvalidHandle) {
    RecordFileError(*this, CORVANE_HERE, Msg::Id::FileEndOfFile);
    return {};
  }
  const std::uint32_t a = data_.attributes;
  const std::uint32_t tag = data_.reserved0;
  // An entry that is not a link gives an empty text and no error, so callers may ask for any
  // entry.
  if (!(a & WinFs::kAttrReparsePoint) || (a & WinFs::kAttrOffline) ||
      (tag != WinFs::kTagMountPoint && tag != WinFs::kTagSymlink))
    return {};
  if (!linkTarget_.empty()) return linkTarget_;
  const std::u16string path = EntryPath();
  WinFs::Handle h = WinFs::kInvalidHandle;
  const int r = RunInFrame(*this, prefix_, [&] {
    // Access 0 is enough to query the reparse data. Without the reparse flag the open would follow
    // the link, and there would be no link data to read.
    h = WinFs::CreateFileW(path.c_str(), 0, WinFs::kShareRead | WinFs::kShareWrite, WinFs::kOpenExisting,
                           WinFs::kFlagBackupSemantics | WinFs::kFlagOpenReparsePoint);
    return h != WinFs::kInvalidHandle;
  });
  if (r == 0) SetError(FilePathErrorFromWindows(CORVANE_HERE, "OpenReparsePointW", path, Msg::Id::FileOpenError));
  if (r != 1) return {};
  std::vector<std::uint8_t> buffer(WinFs::kMaxReparseBuffer);
  std::uint32_t returned = 0;
  const bool ok = WinFs::DeviceIoControl(h, WinFs::kFsctlGetReparsePoint, nullptr, 0, buffer.data(),
                                         static_cast<std::uint32_t>(buffer.size()), &returned);
  // The error is built before the handle is closed, while the last error still belongs to the
  // control call.
  if (!ok) SetError(FilePathErrorFromWindows(CORVANE_HERE, "FSCTL_GET_REPARSE_POINT", path, Msg::Id::FileOpenError));
  WinFs::CloseHandle(h);  // The handle is gone either way.
  if (!ok) return {};
  std::u16string target;
  // Just the bytes the call returned are parsed, not the rest of the zeroed buffer. An empty
  // target counts as a failure, in keeping with the cache, where empty means "not read".
  if (!ParseReparseTarget(std::span<const std::uint8_t>(buffer.data(), std::min<std::size_t>(returned, buffer.size())),
                          target) ||
      target.empty()) {
    RecordFileError(*this, CORVANE_HERE, Msg::Id::FileOpenError);
    return {};
  }
  linkTarget_ = target;
  return linkTarget_;
}

void winnt_dir::iterator::IOCTL(ControlBlock* control) {
  if (Failed() || !control || control->code != ControlCode::kRawSecurity) {
    file_object::IOCTL(control);
    return;
  }
  auto* b = static_cast<RawSecurityBlock*>(control);
  if (find_ == WinFs::kInvalidHandle) {
    RecordFileError(*this, CORVANE_HERE, Msg::Id::FileEndOfFile);
    return;
  }
  const std::u16string path = EntryPath();
  SecurityParts parts;
  const int r = RunInFrame(*this, prefix_, [&] {
    // A part that cannot be read stays empty and goes out with length zero. A caller without the
    // right to the SACL therefore still receives the other parts, and the request succeeds.
    for (int i = 0; i < 4; ++i) parts.part[i] = ReadSecurityPart(path, SecurityParts::kOrder[i]);
    return true;
  });
  if (r != 1) return;
  // The block stays the iterator's while it stands on the entry, as the
  // answers of every other directory kind do.
  security_ = parts.Serialise();
  // The pointer stays good until Next clears the block or another request replaces it. The layout
  // is the one IoctlSetSecurity parses, so the block can be handed back to set the same parts on
  // another entry.
  b->data = security_.data();
  b->length = static_cast<std::uint32_t>(security_.size());
  ClearError();
}

// ---------------------------------------------------------------- self iterators

winnt_dir::share_iterator::share_iterator(const std::u16string& ntSharePath) {
  // \\?\UNC\server\share gives \\server\share.
  const std::size_t last = ntSharePath.find_last_of(u'\\');
  // In \\?\UNC\srv\data the last backslash is at 11 and the one before it at 7. The text from 7 on
  // is \srv\data, and one more backslash in front gives \\srv\data. With fewer than three
  // backslashes the path is kept whole.
  const std::size_t second =
      last == std::u16string::npos || last == 0 ? std::u16string::npos : ntSharePath.find_last_of(u'\\', last - 1);
  if (second != std::u16string::npos && second > 0 &&
      ntSharePath.find_last_of(u'\\', second - 1) != std::u16string::npos)
    name_ = u"\\" + ntSharePath.substr(second);
  else
    name_ = ntSharePath;
}

void winnt_dir::share_iterator::Next() {
  // A share has no next entry to move to, and the answer is "not supported", unlike the
  // end-of-file of the volume iterator. After it the iterator has failed: the name is empty, the
  // type 0 and the identifier null.
  if (!Failed()) RecordFileError(*this, CORVANE_HERE, Msg::Id::FileNotSupported);
}

file_identifier* winnt_dir::share_iterator::GetIdentifier() {
  if (Failed()) return nullptr;
  return new (std::nothrow) the_identifier(name_.c_str(), nullptr, 0);
}

void winnt_dir::volume_self_iterator::Next() {
  // The iterator has one entry, so the first step ends it. Further calls keep the error that is
  // already there.
  if (!Failed()) RecordFileError(*this, CORVANE_HERE, Msg::Id::FileEndOfFile);
}

file_identifier* winnt_dir::volume_self_iterator::GetIdentifier() {
  if (Failed()) return nullptr;
  return new (std::nothrow) the_identifier(name_.c_str(), nullptr, 0);
}
