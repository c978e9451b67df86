/*
 * Implements Windows file, search, security, volume and wait calls on host folders that a map file
 * assigns to drive letters. Calls that take a path mostly run Resolve first, which picks the drive
 * from LoadMap and walks the components to a host path. Calls that open something store an Object
 * in g_handles and return its number, and later calls look it up by that number. Attributes,
 * creation times, short names and security parts are kept in extended attributes of the host
 * entry. Failures leave through Fail, which sets the last error.
 */
#include "core/platform/winfs/winfs.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unicode/uchar.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string_view>

#include "core/platform/system/win_error.h"
#include "core/platform/winfs/winfs_detail.h"

namespace WinFs {

namespace {

// ---------------------------------------------------------------- text

std::string ToUtf8(const std::u16string& s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    std::uint32_t c = s[i];
    // Joins a surrogate pair into one code point before encoding: D83D DE00 becomes 0x10000 +
    // (0x3D << 10) + 0x200 = 0x1F600, four bytes. A surrogate without its partner is encoded alone
    // in three bytes, so no unit is dropped.
    if (c >= 0xD800 && c < 0xDC00 && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] < 0xE000) {
      c = 0x10000 + ((c - 0xD800) << 10) + (s[i + 1] - 0xDC00);
      ++i;
    }
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (c >> 12)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (c >> 18)));
      out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

// Host names that are not valid UTF-8 keep each bad byte as U+FFFD.
std::u16string FromUtf8(const std::string& s) {
  std::u16string out;
  for (std::size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    std::uint32_t c = 0xFFFD;
    // A lead byte counts when enough bytes follow it; a stray or cut one keeps these defaults, so
    // the loop moves on by one. The bytes C3 A9 give (3 << 6) | 0x29 = 0xE9.
    std::size_t n = 1;
    if (b < 0x80) {
      c = b;
    } else if ((b & 0xE0) == 0xC0 && i + 1 < s.size()) {
      c = ((b & 0x1Fu) << 6) | (static_cast<unsigned char>(s[i + 1]) & 0x3Fu);
      n = 2;
    } else if ((b & 0xF0) == 0xE0 && i + 2 < s.size()) {
      c = ((b & 0x0Fu) << 12) | ((static_cast<unsigned char>(s[i + 1]) & 0x3Fu) << 6) |
          (static_cast<unsigned char>(s[i + 2]) & 0x3Fu);
      n = 3;
    } else if ((b & 0xF8) == 0xF0 && i + 3 < s.size()) {
      c = ((b & 0x07u) << 18) | ((static_cast<unsigned char>(s[i + 1]) & 0x3Fu) << 12) |
          ((static_cast<unsigned char>(s[i + 2]) & 0x3Fu) << 6) | (static_cast<unsigned char>(s[i + 3]) & 0x3Fu);
      n = 4;
    }
    i += n;
    if (c >= 0x10000) {
      // Values beyond 16 bits need a surrogate pair. Taking 0x10000 off leaves 20 bits, ten for
      // each half.
      c -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (c >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(c));
    }
  }
  return out;
}

// Maps one 16-bit unit to one unit, so the length of a name does not change and names can be
// compared position by position.
char16_t Upper(char16_t c) { return static_cast<char16_t>(u_toupper(c)); }

bool SameNoCase(const std::u16string& a, const std::u16string& b) {
  // The sizes are compared first because std::equal reads as many units from b as a has.
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char16_t x, char16_t y) { return Upper(x) == Upper(y); });
}

bool IsSep(char16_t c) { return c == u'\\' || c == u'/'; }
bool IsLetter(char16_t c) { return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z'); }

// Returns false in every case, so that a failing call can set its code and leave in one statement.
bool Fail(std::uint32_t code) {
  Platform::SetLastError(code);
  return false;
}
// Clears the last error on success, so that a caller does not read the code of an earlier failure.
bool Ok() {
  Platform::SetLastError(0);
  return true;
}

// Works from errno alone. A call whose case needs another code sets it itself: CreateFileW answers
// kFileExists for kCreateNew, while a plain EEXIST becomes kAlreadyExists here. Values not listed
// become kIoDevice.
std::uint32_t CodeFromErrno(int e) {
  switch (e) {
    case ENOENT: return Err::kFileNotFound;
    case ENOTDIR: return Err::kPathNotFound;
    case EACCES:
    case EPERM:
    case EISDIR: return Err::kAccessDenied;
    case ENOMEM: return Err::kNotEnoughMemory;
    case EROFS: return Err::kWriteProtect;
    case ENOSPC:
    case EDQUOT: return Err::kDiskFull;
    case EEXIST: return Err::kAlreadyExists;
    case ENOTEMPTY: return Err::kDirNotEmpty;
    case ENAMETOOLONG: return Err::kInvalidName;
    case EXDEV: return 17;  // ERROR_NOT_SAME_DEVICE
    case EBADF: return Err::kInvalidHandle;
    case EINVAL: return Err::kInvalidParameter;
    case EOPNOTSUPP: return Err::kNotSupported;
    case ELOOP: return Err::kCantAccessFile;
    default: return Err::kIoDevice;
  }
}
// Call it directly after the failing host call, since a library call in between may overwrite
// errno.
bool FailErrno() { return Fail(CodeFromErrno(errno)); }

// ---------------------------------------------------------------- hooks

struct Hooks {
  std::map<std::string, std::pair<std::uint32_t, std::uint32_t>> forced;  // code, times (0 = always)
  std::map<std::string, std::uint32_t> forcedSkip;  // calls that run before the forced failure
  // Tells a budget of 0 bytes, where a non-empty write fails as disk full, from having no budget
  // at all.
  bool budgetSet = false;
  std::uint64_t budget = 0;
  // Writes of more bytes than this fail with failAboveCode; 0 turns the check off.
  std::uint32_t failAbove = 0;
  std::uint32_t failAboveCode = 0;
  // The sizes asked of WriteFile in call order, recorded before any check, so failed calls are
  // listed too.
  std::vector<std::uint32_t> writeSizes;
};

std::mutex g_lock;  // guards the hooks, the handle table and the locks
// Notified when a handle is closed or a range is released; LockFileEx waits on it together with
// g_lock.
std::condition_variable g_lockReleased;
Hooks g_hooks;

// True (with the last error set) when a forced failure is due for `function`.
bool Forced(const char* function) {
  std::lock_guard<std::mutex> hold(g_lock);
  auto it = g_hooks.forced.find(function);
  if (it == g_hooks.forced.end()) return false;
  // With a skip of 2 and a times of 1, two calls pass and count the skip down to 0, the third
  // drops the skip entry and fails, and the fourth runs normally because the failure entry is
  // gone.
  if (auto skip = g_hooks.forcedSkip.find(function); skip != g_hooks.forcedSkip.end()) {
    if (skip->second > 0) {
      --skip->second;
      return false;
    }
    g_hooks.forcedSkip.erase(skip);
  }
  const std::uint32_t code = it->second.first;
  // The code was copied out above because the entry may be erased here. A times of 0 skips the
  // countdown, so the failure stays until it is replaced or reset.
  if (it->second.second != 0 && --it->second.second == 0) g_hooks.forced.erase(it);
  Platform::SetLastError(code);
  return true;
}

// ---------------------------------------------------------------- drive map

struct Drive {
  // False means that Resolve answers kPathNotFound for this letter, even when the type or the
  // disconnected flag was set from the map.
  bool mapped = false;
  std::string folder;
  std::uint32_t type = kDriveFixed;
  std::u16string label;
  bool floppy = false;        // a removable drive whose device is a floppy
  bool disconnected = false;  // a network connection that is not available
};

// Index 0 is A and index 25 is Z. The two paths stay empty when the map has no line for them,
// which their getters report as a missing variable.
struct DriveMap {
  Drive drives[26];
  std::u16string temp;
  std::u16string cwd;
};

// An unknown word gives a fixed drive, the same type that a line without any type word has.
std::uint32_t DriveTypeWord(const std::string& word) {
  if (word == "removable") return kDriveRemovable;
  if (word == "cdrom") return kDriveCdrom;
  if (word == "remote") return kDriveRemote;
  if (word == "ramdisk") return kDriveRamdisk;
  return kDriveFixed;
}

// Read at every call, so that a test's map (or its absence) holds at once.
DriveMap LoadMap() {
  DriveMap map;
  const char* file = std::getenv("CORVANE_WINDRIVES");
  // No variable, an empty one or a file that cannot be opened all end the same way: with no drive
  // mapped.
  if (!file || !*file) return map;
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string first;
    // A line such as "E: /srv/e removable label=BACKUP" sets folder, type and label. Words are
    // split at blanks, so neither a folder nor a label can contain one. Blank lines and lines
    // starting with # are skipped.
    if (!(words >> first) || first[0] == '#') continue;
    if (first == "TEMP" || first == "CWD") {
      std::string path;
      words >> path;
      (first == "TEMP" ? map.temp : map.cwd) = FromUtf8(path);
      continue;
    }
    if (first.size() != 2 || first[1] != ':' || !IsLetter(static_cast<char16_t>(first[0]))) continue;
    // Upper makes e: and E: the same slot. A second line for a letter replaces the folder but
    // keeps the type, label and flags that it does not set itself.
    Drive& d = map.drives[Upper(static_cast<char16_t>(first[0])) - u'A'];
    // Slashes at the end are cut below, because host paths are built as folder, slash, name, and
    // WindowsPathOf compares with folder plus slash.
    if (!(words >> d.folder)) continue;
    while (d.folder.size() > 1 && d.folder.back() == '/') d.folder.pop_back();
    // "-" in place of a folder: a letter with no root, such as a network
    // connection that is remembered but not available.
    d.mapped = d.folder != "-";
    std::string word;
    while (words >> word) {
      if (word.rfind("label=", 0) == 0) {
        d.label = FromUtf8(word.substr(6));
      } else if (word == "floppy") {
        d.type = kDriveRemovable;
        d.floppy = true;
      } else if (word == "disconnected") {
        d.disconnected = true;
      } else {
        d.type = DriveTypeWord(word);
      }
    }
  }
  return map;
}

// ---------------------------------------------------------------- paths

struct Resolved {
  // 0 means that the path was understood, not that the entry is there; exists tells that. With a
  // missing last component host and parent are still filled in, which is what the creating calls
  // work with.
  std::uint32_t error = 0;
  // 0 for A up to 25 for Z. It is set before the mapping and the components are checked, so it can
  // be valid next to an error; GetVolumePathNameW relies on that.
  int drive = -1;
  bool ntForm = false;
  bool isRoot = false;      // the path names the drive root itself
  bool exists = false;      // the last component exists (lstat)
  std::string host;         // host path of the entry
  std::string parent;       // host path of the folder that holds it
  std::u16string lastName;  // the last component as found (or as given)
  // Set when the last component of a search pattern holds * or ?. The host path then ends in the
  // pattern and names no entry.
  bool hasWildcard = false;
};

// Separators need no test, since Resolve has split the path at them. The colon is refused, so a
// name with a stream suffix such as f:s is not accepted.
bool BadNameChar(char16_t c, bool allowWildcard) {
  if (c < 32 || c == u'"' || c == u'<' || c == u'>' || c == u'|' || c == u':') return true;
  if (c == u'*' || c == u'?') return !allowWildcard;
  return false;
}

std::vector<std::string> ListFolder(const std::string& folder) {
  std::vector<std::string> names;
  if (DIR* d = opendir(folder.c_str())) {
    while (dirent* e = readdir(d)) {
      if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.emplace_back(e->d_name);
    }
    closedir(d);
  }
  // readdir gives no fixed order. Sorting makes FindName pick the same entry each time when two
  // names differ in case only, and gives searches a stable order. A folder that cannot be opened
  // yields an empty list.
  std::sort(names.begin(), names.end());
  return names;
}

// ---------------------------------------------------------------- short names

constexpr const char* kShortNameXattr = "user.corvane.shortname";

// Allows ASCII letters, digits and some signs. Dots and blanks are left out: the callers split at
// the dot themselves, and a blank forces a made-up short name.
bool ShortChar(char16_t c) {
  if ((c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z') || (c >= u'0' && c <= u'9')) return true;
  return std::u16string_view(u"!#$%&'()-@^_`{}~").find(c) != std::u16string_view::npos;
}

// A name that is an 8.3 name itself (in any letter case) needs no short name.
bool IsShortName(const std::u16string& name) {
  // Splits at the first dot, so a second dot lands in the extension and fails ShortChar.
  // readme.txt passes; a.b.c and archive.json do not.
  const std::size_t dot = name.find(u'.');
  const std::u16string base = name.substr(0, dot);
  const std::u16string ext = dot == std::u16string::npos ? u"" : name.substr(dot + 1);
  if (base.empty() || base.size() > 8 || ext.size() > 3 || (dot != std::u16string::npos && ext.empty())) return false;
  return std::all_of(base.begin(), base.end(), ShortChar) && std::all_of(ext.begin(), ext.end(), ShortChar);
}

// With n = 1, "Annual Report.html" gives ANNUAL~1.HTM: the blank is dropped, letters become
// capitals, the base is cut to 8 less the tail and the extension to 3. With n = 10 the tail takes
// three places, giving ANNUA~10.HTM.
std::u16string MakeShortName(const std::u16string& name, int n) {
  const std::size_t dot = name.find_last_of(u'.');
  std::u16string base, ext;
  for (std::size_t i = 0; i < std::min(dot, name.size()); ++i)
    if (ShortChar(name[i])) base.push_back(Upper(name[i]));
  if (dot != std::u16string::npos)
    for (std::size_t i = dot + 1; i < name.size() && ext.size() < 3; ++i)
      if (ShortChar(name[i])) ext.push_back(Upper(name[i]));
  const std::string tail = "~" + std::to_string(n);
  // A name with nothing usable before its last dot, such as .config, still needs a base: it
  // becomes _~1.CON.
  if (base.empty()) base = u"_";
  base.resize(std::min(base.size(), 8 - tail.size()));
  std::u16string out = base + FromUtf8(tail);
  if (!ext.empty()) out += u"." + ext;
  return out;
}

// The short names of the entries of a folder that need one. A name once given
// is kept with the entry (together with the long name it was made for), so it
// stays the same while the folder changes; a new one skips every name in use.
std::map<std::string, std::u16string> ShortNames(const std::string& folder) {
  const std::vector<std::string> names = ListFolder(folder);
  std::map<std::string, std::u16string> shorts;
  std::vector<std::u16string> taken;
  auto isTaken = [&](const std::u16string& n) {
    return std::any_of(taken.begin(), taken.end(), [&](const std::u16string& t) { return SameNoCase(t, n); });
  };
  std::vector<std::string> pending;
  // Three passes in a fixed order. Names that are 8.3 already claim themselves, then short names
  // stored earlier are taken back, and new ones are made last. Making new ones sooner could hand
  // out a name that a later entry already holds.
  for (const std::string& n : names) {
    const std::u16string wide = FromUtf8(n);
    if (IsShortName(wide))
      taken.push_back(wide);
    else
      pending.push_back(n);
  }
  std::vector<std::string> fresh;
  for (const std::string& n : pending) {
    char stored[600];
    const ssize_t len = getxattr((folder + "/" + n).c_str(), kShortNameXattr, stored, sizeof stored);
    const std::string kept = len > 0 ? std::string(stored, static_cast<std::size_t>(len)) : std::string();
    // The stored value is the long name, a bar and the short name. The last bar is the divider,
    // because a host name may contain bars while a short name cannot.
    const std::size_t bar = kept.rfind('|');
    // The attribute stays with the file when it is renamed, so the long name inside must still
    // match. A short name that another entry has claimed meanwhile is not reused either.
    if (bar != std::string::npos && kept.substr(0, bar) == n && !isTaken(FromUtf8(kept.substr(bar + 1)))) {
      shorts[n] = FromUtf8(kept.substr(bar + 1));
      taken.push_back(shorts[n]);
    } else {
      fresh.push_back(n);
    }
  }
  for (const std::string& n : fresh) {
    std::u16string candidate;
    // Counts up from ~1 until no name in use is equal without regard to case.
    for (int i = 1; i < 1000000 && (candidate.empty() || isTaken(candidate)); ++i)
      candidate = MakeShortName(FromUtf8(n), i);
    shorts[n] = candidate;
    taken.push_back(candidate);
    const std::string value = n + "|" + ToUtf8(candidate);
    // A link keeps no attributes of its own; its short name is then made again each time.
    if (setxattr((folder + "/" + n).c_str(), kShortNameXattr, value.data(), value.size(), 0) != 0) {
    }
  }
  return shorts;
}

// The host name in `folder` that `name` stands for: the exact name when it
// exists, else the first name equal without regard to case.
bool FindName(const std::string& folder, const std::u16string& name, std::string& found) {
  // The exact spelling wins, so on a host folder holding both File and file each can be reached,
  // and the folder is listed just when that fails. lstat lets a link with a missing target count
  // as existing.
  const std::string exact = ToUtf8(name);
  struct stat st;
  if (lstat((folder + "/" + exact).c_str(), &st) == 0) {
    found = exact;
    return true;
  }
  for (const std::string& n : ListFolder(folder)) {
    if (SameNoCase(FromUtf8(n), name)) {
      found = n;
      return true;
    }
  }
  // The short name of another entry names that entry.
  if (!IsShortName(name)) return false;
  // This lookup can write: ShortNames makes and stores short names for all entries of the folder
  // that need one, not just for the one asked for.
  for (const auto& [n, shortName] : ShortNames(folder)) {
    if (SameNoCase(shortName, name)) {
      found = n;
      return true;
    }
  }
  return false;
}

Resolved Resolve(const char16_t* path, bool allowWildcardLast = false) {
  Resolved r;
  if (!path) {
    r.error = Err::kInvalidParameter;
    return r;
  }
  const std::u16string text(path);
  std::size_t at = 0;
  // Has to come before the test for two leading separators further down, which would take \\?\C:\x
  // for a network path.
  if (text.size() >= 4 && IsSep(text[0]) && IsSep(text[1]) && (text[2] == u'?' || text[2] == u'.') && IsSep(text[3])) {
    r.ntForm = true;
    at = 4;
    if (text.size() >= at + 4 && SameNoCase(text.substr(at, 3), u"UNC") && IsSep(text[at + 3])) {
      r.error = Err::kBadNetPath;
      return r;
    }
    if (!(text.size() >= at + 2 && IsLetter(text[at]) && text[at + 1] == u':' &&
          (text.size() == at + 2 || IsSep(text[at + 2])))) {
      // Volume-GUID, GLOBALROOT and device paths: no such volume here.
      r.error = Err::kUnrecognizedVolume;
      return r;
    }
  } else if (text.size() >= 2 && IsSep(text[0]) && IsSep(text[1])) {
    r.error = Err::kBadNetPath;
    return r;
  }
  if (!(text.size() >= at + 2 && IsLetter(text[at]) && text[at + 1] == u':')) {
    r.error = Err::kPathNotFound;  // relative paths have no current directory here
    return r;
  }
  const DriveMap map = LoadMap();
  r.drive = Upper(text[at]) - u'A';
  const Drive& drive = map.drives[r.drive];
  if (!drive.mapped) {
    r.error = Err::kPathNotFound;
    return r;
  }
  at += 2;
  std::vector<std::u16string> parts;
  std::u16string part;
  for (std::size_t i = at; i <= text.size(); ++i) {
    if (i == text.size() || IsSep(text[i])) {
      if (!part.empty()) parts.push_back(part);
      part.clear();
    } else {
      part.push_back(text[i]);
    }
  }
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const bool last = i + 1 == parts.size();
    // Dot components are refused, not worked out, because a walk through ".." could leave the
    // folder mapped to the drive.
    if (parts[i] == u"." || parts[i] == u"..") {
      r.error = Err::kInvalidName;
      return r;
    }
    for (char16_t c : parts[i]) {
      if (BadNameChar(c, allowWildcardLast && last)) {
        // A bad character in the last component makes a bad name; in an earlier one it means that
        // no such folder can exist. Wildcards are bad too, except in the last component when the
        // caller searches.
        r.error = last ? Err::kInvalidName : Err::kPathNotFound;
        return r;
      }
      if (c == u'*' || c == u'?') r.hasWildcard = true;
    }
  }
  r.host = drive.folder;
  // A path of drive and separators alone names the root. It is reported as existing without asking
  // the host, so callers that need its data still check for themselves.
  if (parts.empty()) {
    r.isRoot = true;
    r.exists = true;
    r.parent = drive.folder;
    return r;
  }
  std::string current = drive.folder;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const bool last = i + 1 == parts.size();
    std::string found;
    // A pattern is not looked up as a name. lastName then carries the pattern on to
    // FindFirstFileW.
    const bool has = !(last && r.hasWildcard) && FindName(current, parts[i], found);
    if (last) {
      r.parent = current;
      r.exists = has;
      r.lastName = has ? FromUtf8(found) : parts[i];
      // An existing entry is addressed by its spelling on disk, a missing one by the caller's, so
      // a new file keeps the letter case it was asked for.
      r.host = current + "/" + (has ? found : ToUtf8(parts[i]));
      return r;
    }
    struct stat st;
    // stat follows links, so a link to a folder may stand in the middle of a path; a file in that
    // place is kPathNotFound.
    if (!has || stat((current + "/" + found).c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      r.error = Err::kPathNotFound;
      return r;
    }
    current += "/" + found;
  }
  return r;
}

// The Windows form of a host path under a mapped drive ("C:\x\y"); empty when
// no drive holds it.
std::u16string WindowsPathOf(const std::string& host) {
  const DriveMap map = LoadMap();
  for (int i = 0; i < 26; ++i) {
    const Drive& d = map.drives[i];
    if (!d.mapped) continue;
    // The slash keeps /srv/cd from matching a drive mapped to /srv/c. When several drives hold the
    // path, the first letter is taken.
    if (host == d.folder || host.rfind(d.folder + "/", 0) == 0) {
      std::u16string out{static_cast<char16_t>(u'A' + i), u':', u'\\'};
      // For the drive folder itself size + 1 lies past the end, where substr would throw; the
      // minimum makes the rest empty instead.
      std::u16string rest = FromUtf8(host.substr(std::min(host.size(), d.folder.size() + 1)));
      for (char16_t& c : rest)
        if (c == u'/') c = u'\\';
      return out + rest;
    }
  }
  return {};
}

// ---------------------------------------------------------------- entries

std::uint64_t ToFiletime(const timespec& t) {
  // Windows file times count 100 ns units from 1601, which is 11644473600 seconds before 1970;
  // earlier times become 0. Between 1601 and 1970 the unsigned product wraps, and adding the epoch
  // offset brings it back into range.
  if (t.tv_sec < -11644473600LL) return 0;
  return static_cast<std::uint64_t>(t.tv_sec) * 10000000ull + static_cast<std::uint64_t>(t.tv_nsec) / 100 +
         kFiletimeUnixEpoch;
}
timespec FromFiletime(std::uint64_t ft) {
  timespec t{};
  const std::int64_t units = static_cast<std::int64_t>(ft - kFiletimeUnixEpoch);
  t.tv_sec = units / 10000000;
  t.tv_nsec = (units % 10000000) * 100;
  // Times before 1970 divide into negative parts: -1 unit is 0 s and -100 ns, turned into -1 s and
  // 999999900 ns, because the host wants nanoseconds from 0 to 999999999.
  if (t.tv_nsec < 0) {
    t.tv_nsec += 1000000000;
    --t.tv_sec;
  }
  return t;
}

constexpr const char* kAttributesXattr = "user.corvane.attributes";
constexpr const char* kCreationXattr = "user.corvane.creation";

bool ReadXattrWord(const std::string& host, const char* name, void* value, std::size_t size) {
  // A value of any other length counts as missing; getxattr returns -1 when the attribute is
  // absent or longer than the room given.
  return getxattr(host.c_str(), name, value, size) == static_cast<ssize_t>(size);
}

// The reparse tag of a host symbolic link: a link to a directory by absolute
// path (or to a text in NT form) is a junction, every other link a symbolic link.
std::uint32_t TagOfLink(const std::string& host, std::string* target = nullptr) {
  char buffer[4096];
  const ssize_t n = readlink(host.c_str(), buffer, sizeof buffer - 1);
  // 0 tells the caller that the entry could not be read as a link.
  if (n < 0) return 0;
  const std::string t(buffer, static_cast<std::size_t>(n));
  if (target) *target = t;
  // SetReparsePoint stores this text for a target that no drive holds. It leads nowhere on the
  // host, so it has to be recognised before the stat below, which would fail and make it a
  // symbolic link.
  if (t.rfind("\\??\\", 0) == 0) return kTagMountPoint;
  struct stat st;
  if (!t.empty() && t[0] == '/' && stat(t.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return kTagMountPoint;
  return kTagSymlink;
}

std::uint32_t AttributesOf(const std::string& host, const struct stat& st, std::uint32_t* tag) {
  std::uint32_t a = 0;
  if (tag) *tag = 0;
  // A link is answered here completely. Reading stored attributes follows links, so going on would
  // report those of the target.
  if (S_ISLNK(st.st_mode)) {
    a |= kAttrReparsePoint;
    const std::uint32_t t = TagOfLink(host);
    if (tag) *tag = t;
    struct stat target;
    // A junction counts as a directory even when its target is missing or kept as text; a symbolic
    // link does so if its target is a directory now.
    if (t == kTagMountPoint || (stat(host.c_str(), &target) == 0 && S_ISDIR(target.st_mode))) a |= kAttrDirectory;
    return a;
  }
  if (S_ISDIR(st.st_mode)) a |= kAttrDirectory;
  std::uint32_t stored = 0;
  if (ReadXattrWord(host, kAttributesXattr, &stored, sizeof stored)) {
    // Just these bits come from the store. Directory and read-only are taken from the host, so a
    // chmod made outside shows at once. A file without a stored value reports the archive bit.
    a |= stored & (kAttrHidden | kAttrSystem | kAttrArchive | kAttrSparse);
  } else if (S_ISREG(st.st_mode)) {
    a |= kAttrArchive;
  }
  if (S_ISREG(st.st_mode) && !(st.st_mode & S_IWUSR)) a |= kAttrReadOnly;
  // kAttrNormal stands alone, for example for a writable file whose stored bits were all cleared.
  if (a == 0) a = kAttrNormal;
  return a;
}

std::uint64_t CreationOf(const std::string& host, const struct stat& st) {
  std::uint64_t ft = 0;
  // Until SetFileTime stores a creation time, the modification time is given in its place. Links
  // are left out because the attribute read would follow them.
  if (!S_ISLNK(st.st_mode) && ReadXattrWord(host, kCreationXattr, &ft, sizeof ft)) return ft;
  return ToFiletime(st.st_mtim);
}

// The caller's st decides whether a link is described as itself, so listings pass the result of
// lstat. The short name is left for the caller to fill in, since finding it needs the whole
// folder.
FindData MakeFindData(const std::string& host, const std::u16string& name, const struct stat& st) {
  FindData d;
  d.attributes = AttributesOf(host, st, &d.reserved0);
  d.creationTime = CreationOf(host, st);
  d.accessTime = ToFiletime(st.st_atim);
  d.writeTime = ToFiletime(st.st_mtim);
  d.size = S_ISREG(st.st_mode) ? static_cast<std::uint64_t>(st.st_size) : 0;
  d.name = name;
  return d;
}

// ---------------------------------------------------------------- handles

enum class Kind { File, Find, Change, Event };

// One table entry for all kinds of handle. File uses the descriptor, path and access fields, Find
// uses found and next and has no descriptor, Change wraps an inotify descriptor and Event an
// eventfd. Shared ownership keeps the object alive for a call still using it after the table entry
// is gone.
struct Object {
  Kind kind = Kind::File;
  int fd = -1;
  std::string host;
  std::uint32_t access = 0;
  std::uint32_t share = 0;
  std::uint32_t flags = 0;
  bool directory = false;
  bool linkItself = false;  // opened the reparse point, not its target
  // Device and inode identify the file itself, so handles opened through different names, such as
  // hard links, meet in the sharing and lock checks. A volume handle leaves both at 0.
  dev_t dev = 0;
  ino_t ino = 0;
  // The whole result of a search, gathered when it starts; next is the index of the entry to give
  // out next.
  std::vector<FindData> found;
  std::size_t next = 0;
  // Mirrors whether the eventfd counter is above 0; it changes with g_lock held, together with the
  // counter.
  bool signalled = false;
  int volumeDrive = -1;  // a volume handle: the drive's index
};

// A lock kept in this process with no host lock behind it, so it binds the handles of this table
// and not other programs.
struct RangeLock {
  dev_t dev;
  ino_t ino;
  Handle owner;
  std::uint64_t offset;
  std::uint64_t length;
  bool exclusive;
};

std::map<Handle, std::shared_ptr<Object>> g_handles;
std::vector<RangeLock> g_locks;
// Numbers rise by four and are not reused, so a closed handle does not come to mean another
// object.
Handle g_nextHandle = 0x5000;

Handle AddHandle(std::shared_ptr<Object> o) {
  std::lock_guard<std::mutex> hold(g_lock);
  const Handle h = g_nextHandle;
  g_nextHandle += 4;
  g_handles[h] = std::move(o);
  return h;
}

// A handle of another kind is treated like an unknown one. The mutex is taken here and is not
// recursive, so do not call this with g_lock held.
std::shared_ptr<Object> Find(Handle h, Kind kind) {
  std::lock_guard<std::mutex> hold(g_lock);
  auto it = g_handles.find(h);
  if (it == g_handles.end() || it->second->kind != kind) return nullptr;
  return it->second;
}

// A request counts as reading or writing when it has any bit of the mask. The sharing test, the
// open mode and the transfer calls use the same two masks, so keep them in step.
constexpr std::uint32_t kReadAccess = kGenericRead | 0x1;
constexpr std::uint32_t kWriteAccess = kGenericWrite | 0x2 | 0x4;

// ERROR_SHARING_VIOLATION when an open handle on the same file does not share
// what the new access wants, or wants what the new share mode denies. g_lock held.
bool SharingConflict(dev_t dev, ino_t ino, std::uint32_t access, std::uint32_t share) {
  for (const auto& [h, o] : g_handles) {
    if (o->kind != Kind::File || o->dev != dev || o->ino != ino) continue;
    // The first three tests ask whether the open handle admits the new one, the last three whether
    // the new one tolerates the open handle. Both are needed: a reader that shares reading alone
    // must fail against an open writer, however much that writer shares.
    if ((access & kReadAccess) && !(o->share & kShareRead)) return true;
    if ((access & kWriteAccess) && !(o->share & kShareWrite)) return true;
    if ((access & kDelete) && !(o->share & kShareDelete)) return true;
    if ((o->access & kReadAccess) && !(share & kShareRead)) return true;
    if ((o->access & kWriteAccess) && !(share & kShareWrite)) return true;
    if ((o->access & kDelete) && !(share & kShareDelete)) return true;
  }
  return false;
}

// Whether an entry may be deleted or renamed: every open handle must share delete.
bool DeleteBlocked(const std::string& host) {
  struct stat st;
  // A missing entry is not blocked, which leaves the error to the host call that follows. lstat
  // means that a link is blocked by handles on the link itself, not by handles on its target.
  if (lstat(host.c_str(), &st) != 0) return false;
  std::lock_guard<std::mutex> hold(g_lock);
  for (const auto& [h, o] : g_handles)
    if (o->kind == Kind::File && o->dev == st.st_dev && o->ino == st.st_ino && !(o->share & kShareDelete)) return true;
  return false;
}

bool Overlaps(std::uint64_t a, std::uint64_t alen, std::uint64_t b, std::uint64_t blen) {
  if (alen == 0 || blen == 0) return false;
  // Ranges exclude their end, and an end beyond 64 bits is held at the maximum instead of
  // wrapping. Offset 10 length 20 meets offset 25 length 1, as 10 < 26 and 25 < 30; it does not
  // meet offset 30. Empty ranges meet nothing.
  const std::uint64_t aEnd = a + alen < a ? UINT64_MAX : a + alen;
  const std::uint64_t bEnd = b + blen < b ? UINT64_MAX : b + blen;
  return a < bEnd && b < aEnd;
}

// A read meets another handle's exclusive lock; a write meets any lock but
// the writer's own exclusive one. g_lock held.
bool IoBlocked(Handle h, const Object& o, std::uint64_t offset, std::uint64_t length, bool write) {
  for (const RangeLock& l : g_locks) {
    if (l.dev != o.dev || l.ino != o.ino || !Overlaps(l.offset, l.length, offset, length)) continue;
    // The owner passes its exclusive lock in both directions and its shared lock for reading.
    // Writing under its own shared lock goes on to the next line and is refused.
    if (l.owner == h && (l.exclusive || !write)) continue;
    if (l.exclusive || write) return true;
  }
  return false;
}

int OpenFlagsFor(std::uint32_t access) {
  const bool r = access & (kReadAccess | kFileReadAttributes);
  const bool w = access & kWriteAccess;
  // Access that asks for attributes only, or for nothing, still needs a descriptor and gets a
  // read-only one. The transfer calls test the access bits themselves, so this does not grant
  // reading.
  if (w && (access & kReadAccess)) return O_RDWR;
  if (w) return O_WRONLY;
  (void)r;
  return O_RDONLY;
}

// ---------------------------------------------------------------- security

constexpr std::uint16_t kSeSelfRelative = 0x8000;
constexpr std::uint16_t kSeDaclPresent = 0x4;
constexpr std::uint16_t kSeSaclPresent = 0x10;
constexpr std::uint32_t kErrorInvalidSecurityDescr = 1338;

// Expects a single part, not a combination; a value other than the three named ones is taken for
// the SACL.
const char* PartXattr(std::uint32_t part) {
  switch (part) {
    case kOwnerSecurity: return "user.corvane.sd.owner";
    case kGroupSecurity: return "user.corvane.sd.group";
    case kDaclSecurity: return "user.corvane.sd.dacl";
    default: return "user.corvane.sd.sacl";
  }
}

// Gives 16 bytes: revision, sub-authority count, six authority bytes with the highest first, then
// kind and id with the lowest byte first. User 1000 ends in 01 00 00 00 E8 03 00 00.
std::vector<std::uint8_t> HostSid(std::uint32_t kind, std::uint32_t id) {
  // S-1-22-kind-id: the identifier authority 22 names Unix users (1) and groups (2).
  std::vector<std::uint8_t> sid = {1, 2, 0, 0, 0, 0, 0, 22};
  for (std::uint32_t v : {kind, id})
    for (int i = 0; i < 4; ++i) sid.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  return sid;
}

// Stored bytes win over the host's owner and group. A stored value of length 0 means that the part
// was set as absent, which is success with present false. For a SACL a missing attribute is a
// failure, and GetFileSecurityW turns it into its own code.
bool ReadPart(const std::string& host, std::uint32_t part, std::vector<std::uint8_t>& out, bool& present) {
  const ssize_t n = getxattr(host.c_str(), PartXattr(part), nullptr, 0);
  if (n >= 0) {
    out.resize(static_cast<std::size_t>(n));
    // The size was asked in a separate call, so a different length now means that the value
    // changed in between, and the read fails.
    if (n > 0 && getxattr(host.c_str(), PartXattr(part), out.data(), out.size()) != n) return false;
    present = n > 0;
    return true;
  }
  struct stat st;
  if (stat(host.c_str(), &st) != 0) return false;
  present = true;
  if (part == kOwnerSecurity)
    out = HostSid(1, st.st_uid);
  else if (part == kGroupSecurity)
    out = HostSid(2, st.st_gid);
  else if (part == kDaclSecurity)
    present = false;  // no DACL: everybody has access
  else
    return false;
  return true;
}

// Writes the low byte first whatever the machine, and at any offset; the vector must already reach
// past at + 1.
void Put16(std::vector<std::uint8_t>& b, std::size_t at, std::uint16_t v) {
  b[at] = static_cast<std::uint8_t>(v);
  b[at + 1] = static_cast<std::uint8_t>(v >> 8);
}
void Put32(std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}
std::uint32_t Get32(const std::uint8_t* p) {
  return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}
std::uint16_t Get16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }

// The length of a SID or ACL at `offset` of a descriptor of `size` bytes; 0
// when it does not fit.
std::size_t SidLength(const std::uint8_t* d, std::size_t size, std::size_t offset) {
  if (offset + 8 > size) return 0;
  // The count of 4-byte sub-authorities is in byte 1 after an 8-byte head, so two of them give 16
  // bytes. Revision 1 and at most 15 sub-authorities are accepted.
  const std::size_t n = 8 + 4 * std::size_t(d[offset + 1]);
  return d[offset] == 1 && d[offset + 1] <= 15 && offset + n <= size ? n : 0;
}
std::size_t AclLength(const std::uint8_t* d, std::size_t size, std::size_t offset) {
  if (offset + 8 > size) return 0;
  // An ACL carries its full length in bytes 2 and 3. This length is all that is checked; the
  // entries are carried along as plain bytes.
  const std::size_t n = Get16(d + offset + 2);
  return n >= 8 && offset + n <= size ? n : 0;
}

// ---------------------------------------------------------------- mount table

std::u16string HostFileSystemName(const std::string& folder) {
  struct stat st;
  if (stat(folder.c_str(), &st) != 0) return {};
  std::ifstream in("/proc/self/mountinfo");
  std::string line;
  // The mount table names devices as major:minor, so the folder's device is put in the same form.
  // The first line with that device gives the answer.
  const std::string want = std::to_string(major(st.st_dev)) + ":" + std::to_string(minor(st.st_dev));
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string id, parent, dev;
    words >> id >> parent >> dev;
    if (dev != want) continue;
    // The number of optional fields before the dash differs from line to line, so the type is
    // found by the separator and not by counting words.
    const std::size_t dash = line.find(" - ");
    if (dash == std::string::npos) continue;
    std::istringstream rest(line.substr(dash + 3));
    std::string type;
    rest >> type;
    return FromUtf8(type);
  }
  return {};
}

// p and n are the positions reached so far. A star tries each length from none upward by
// recursion: for a*c against abc it first tries c against b, fails, then tries c against c and
// both strings end together.
bool NameMatches(const std::u16string& pattern, std::size_t p, const std::u16string& name, std::size_t n) {
  while (p < pattern.size()) {
    if (pattern[p] == u'*') {
      for (std::size_t k = n; k <= name.size(); ++k)
        if (NameMatches(pattern, p + 1, name, k)) return true;
      return false;
    }
    if (n >= name.size()) return false;
    if (pattern[p] != u'?' && Upper(pattern[p]) != Upper(name[n])) return false;
    ++p;
    ++n;
  }
  return n == name.size();
}

}  // namespace

// ================================================================ files

Handle CreateFileW(const char16_t* path, std::uint32_t access, std::uint32_t share, std::uint32_t disposition,
                   std::uint32_t flags) {
  if (Forced("CreateFileW")) return kInvalidHandle;
  // A volume name has its own path: it can be opened as existing only, its descriptor is the
  // drive's folder, and the stored drive index is what DeviceIoControl needs for the journal
  // codes. Its device and inode stay 0, so it takes no part in file sharing.
  if (const int drive = path ? detail::DriveOfVolumeName(path) : -1; drive >= 0) {
    const DriveMap map = LoadMap();
    if (!map.drives[drive].mapped || disposition != kOpenExisting) {
      Fail(map.drives[drive].mapped ? Err::kAccessDenied : Err::kFileNotFound);
      return kInvalidHandle;
    }
    auto o = std::make_shared<Object>();
    o->host = map.drives[drive].folder;
    o->fd = open(o->host.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (o->fd < 0) {
      FailErrno();
      return kInvalidHandle;
    }
    o->access = access;
    o->share = kShareRead | kShareWrite | kShareDelete;  // a volume handle locks no file
    o->directory = true;
    o->volumeDrive = drive;
    const Handle h = AddHandle(std::move(o));
    Platform::SetLastError(0);
    return h;
  }
  if (disposition < kCreateNew || disposition > kTruncateExisting) {
    Fail(Err::kInvalidParameter);
    return kInvalidHandle;
  }
  const Resolved r = Resolve(path);
  if (r.error) {
    Fail(r.error);
    return kInvalidHandle;
  }
  auto o = std::make_shared<Object>();
  o->host = r.host;
  o->access = access;
  o->share = share;
  o->flags = flags;
  struct stat st;
  // lstat runs again although the walk found the entry, to fill st for the checks below and to
  // notice an entry that has gone since.
  bool exists = r.exists && lstat(r.host.c_str(), &st) == 0;
  // Without kFlagOpenReparsePoint the link's data is replaced by the target's, so the directory,
  // read-only and sharing checks below apply to the file that will really be opened.
  if (exists && S_ISLNK(st.st_mode) && !(flags & kFlagOpenReparsePoint)) {
    if (stat(r.host.c_str(), &st) != 0) exists = false;  // a dangling link opens nothing
  }
  const bool alreadyExisted = exists;
  if (exists) {
    if (disposition == kCreateNew) {
      Fail(Err::kFileExists);
      return kInvalidHandle;
    }
    if (S_ISDIR(st.st_mode)) {
      // A directory opens just with backup semantics, and not with a disposition that would empty
      // it.
      if (!(flags & kFlagBackupSemantics) || disposition == kCreateAlways || disposition == kTruncateExisting) {
        Fail(Err::kAccessDenied);
        return kInvalidHandle;
      }
      o->directory = true;
    }
    if (S_ISLNK(st.st_mode)) o->linkItself = true;
    // A missing owner write bit is the read-only attribute, as in AttributesOf. It is tested here
    // because the host would let a privileged user open the file for writing anyway.
    if (S_ISREG(st.st_mode) && !(st.st_mode & S_IWUSR) && (access & kWriteAccess)) {
      Fail(Err::kAccessDenied);
      return kInvalidHandle;
    }
    // The guard ends with this block. AddHandle takes the same mutex further down and would block
    // for ever if it were still held.
    std::lock_guard<std::mutex> hold(g_lock);
    if (SharingConflict(st.st_dev, st.st_ino, access, share)) {
      Platform::SetLastError(Err::kSharingViolation);
      return kInvalidHandle;
    }
  } else if (disposition == kOpenExisting || disposition == kTruncateExisting) {
    Fail(r.isRoot ? Err::kAccessDenied : Err::kFileNotFound);
    return kInvalidHandle;
  }

  if (o->linkItself) {
    // O_PATH with O_NOFOLLOW gives a descriptor for the link itself. Such a descriptor cannot be
    // read or written, which is why the transfer calls refuse linkItself.
    o->fd = open(r.host.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  } else if (o->directory) {
    o->fd = open(r.host.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } else {
    int mode = OpenFlagsFor(access) | O_CLOEXEC;
    // O_EXCL makes the open fail when the name has appeared since the check, instead of taking
    // over a file that passed no sharing test.
    if (!exists) mode |= O_CREAT | O_EXCL;
    if (exists && (disposition == kCreateAlways || disposition == kTruncateExisting)) {
      if (!(access & kWriteAccess) && disposition == kTruncateExisting) {
        Fail(Err::kInvalidParameter);
        return kInvalidHandle;
      }
      mode |= O_TRUNC;
      // Truncating through a read-only open is not defined by POSIX, so the descriptor is opened
      // for both. The object keeps the access that was asked for, and WriteFile still refuses.
      if ((mode & O_ACCMODE) == O_RDONLY) mode = (mode & ~O_ACCMODE) | O_RDWR;
    }
    o->fd = open(r.host.c_str(), mode, 0666);
  }
  if (o->fd < 0) {
    FailErrno();
    return kInvalidHandle;
  }
  struct stat opened;
  // The identity comes from the opened descriptor, because st was not filled for a file that has
  // just been created.
  fstat(o->fd, &opened);
  o->dev = opened.st_dev;
  o->ino = opened.st_ino;
  const Handle h = AddHandle(std::move(o));
  // CREATE_ALWAYS and OPEN_ALWAYS tell with ERROR_ALREADY_EXISTS that the file was there.
  Platform::SetLastError(
      alreadyExisted && (disposition == kCreateAlways || disposition == kOpenAlways) ? Err::kAlreadyExists : 0);
  return h;
}

bool CloseHandle(Handle handle) {
  std::shared_ptr<Object> o;
  {
    std::lock_guard<std::mutex> hold(g_lock);
    auto it = g_handles.find(handle);
    if (it == g_handles.end()) return Fail(Err::kInvalidHandle);
    o = it->second;
    g_handles.erase(it);
    // The handle and its range locks go in one step under the lock, so no other thread sees a lock
    // whose owner is gone.
    std::erase_if(g_locks, [&](const RangeLock& l) { return l.owner == handle; });
  }
  // Wakes threads waiting for a range. One that waits on this very handle wakes as well, finds it
  // missing and gives up.
  g_lockReleased.notify_all();
  if (o->fd >= 0) close(o->fd);
  return Ok();
}

bool ReadFile(Handle file, void* buffer, std::uint32_t count, std::uint32_t* done) {
  // Set first, so that the failures below leave a count of 0, a forced one included.
  if (done) *done = 0;
  if (Forced("ReadFile")) return false;
  auto o = Find(file, Kind::File);
  if (!o) return Fail(Err::kInvalidHandle);
  if (o->directory || o->linkItself) return Fail(Err::kInvalidFunction);
  if (!(o->access & kReadAccess)) return Fail(Err::kAccessDenied);
  // The descriptor's offset is the file pointer; SetFilePointer moves the same offset.
  const off_t at = lseek(o->fd, 0, SEEK_CUR);
  {
    std::lock_guard<std::mutex> hold(g_lock);
    // The full range asked for is tested, even where it reaches past the end of the file.
    if (IoBlocked(file, *o, static_cast<std::uint64_t>(at), count, false)) return Fail(Err::kLockViolation);
  }
  std::uint32_t total = 0;
  auto* p = static_cast<std::uint8_t*>(buffer);
  // The host may deliver fewer bytes than asked, so the loop goes on until the count is met or the
  // file ends. Reaching the end is success with a smaller count, which is 0 when the position was
  // already there.
  while (total < count) {
    const ssize_t n = read(o->fd, p + total, count - total);
    if (n < 0) {
      if (errno == EINTR) continue;
      return FailErrno();
    }
    if (n == 0) break;
    total += static_cast<std::uint32_t>(n);
  }
  if (done) *done = total;
  return Ok();
}

bool WriteFile(Handle file, const void* buffer, std::uint32_t count, std::uint32_t* done) {
  if (done) *done = 0;
  {
    std::lock_guard<std::mutex> hold(g_lock);
    g_hooks.writeSizes.push_back(count);
  }
  if (Forced("WriteFile")) return false;
  auto o = Find(file, Kind::File);
  if (!o) return Fail(Err::kInvalidHandle);
  if (o->directory || o->linkItself) return Fail(Err::kInvalidFunction);
  if (!(o->access & kWriteAccess)) return Fail(Err::kAccessDenied);
  const off_t at = lseek(o->fd, 0, SEEK_CUR);
  // Unbuffered transfers move whole sectors at sector offsets.
  if ((o->flags & kFlagNoBuffering) && (count % 512 != 0 || at % 512 != 0)) return Fail(Err::kInvalidParameter);
  std::uint32_t allowed = count;
  {
    std::lock_guard<std::mutex> hold(g_lock);
    if (g_hooks.failAbove && count > g_hooks.failAbove) return Fail(g_hooks.failAboveCode);
    if (IoBlocked(file, *o, static_cast<std::uint64_t>(at), count, true)) return Fail(Err::kLockViolation);
    if (g_hooks.budgetSet) {
      // With 1000 bytes of budget left, a write of 1500 puts 1000 in the file, reports 1000 done
      // and fails as disk full. The next non-empty write then puts nothing.
      allowed = static_cast<std::uint32_t>(std::min<std::uint64_t>(count, g_hooks.budget));
      g_hooks.budget -= allowed;
    }
  }
  std::uint32_t total = 0;
  const auto* p = static_cast<const std::uint8_t*>(buffer);
  while (total < allowed) {
    const ssize_t n = write(o->fd, p + total, allowed - total);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Tells how much reached the file before the host error; ReadFile leaves its count at 0 in
      // that case.
      if (done) *done = total;
      return FailErrno();
    }
    total += static_cast<std::uint32_t>(n);
  }
  if (done) *done = total;
  if (allowed < count) return Fail(Err::kDiskFull);
  return Ok();
}

std::uint32_t SetFilePointer(Handle file, std::int32_t distanceLow, std::int32_t* distanceHigh, std::uint32_t method) {
  if (Forced("SetFilePointer")) return kInvalidSetFilePointer;
  auto o = Find(file, Kind::File);
  if (!o || o->linkItself) {
    Fail(Err::kInvalidHandle);
    return kInvalidSetFilePointer;
  }
  // Without distanceHigh the low word is a signed 32-bit distance. With it the two words form one
  // 64-bit number and the low word counts as unsigned, so moving back by one takes -1 in both.
  std::int64_t distance = distanceLow;
  if (distanceHigh)
    distance = static_cast<std::int64_t>((static_cast<std::uint64_t>(static_cast<std::uint32_t>(*distanceHigh)) << 32) |
                                         static_cast<std::uint32_t>(distanceLow));
  std::int64_t base = 0;
  if (method == kFileCurrent)
    base = lseek(o->fd, 0, SEEK_CUR);
  else if (method == kFileEnd)
    base = lseek(o->fd, 0, SEEK_END);
  else if (method != kFileBegin) {
    Fail(Err::kInvalidParameter);
    return kInvalidSetFilePointer;
  }
  const std::int64_t target = base + distance;
  // Without a place for the high word the new position has to fit into 32 bits and stay below
  // 0xFFFFFFFF, so that it cannot be taken for the failure value.
  if (target < 0 || (!distanceHigh && target > 0xFFFFFFFELL)) {
    Fail(target < 0 ? Err::kNegativeSeek : Err::kInvalidParameter);
    return kInvalidSetFilePointer;
  }
  if (lseek(o->fd, target, SEEK_SET) < 0) {
    FailErrno();
    return kInvalidSetFilePointer;
  }
  if (distanceHigh) *distanceHigh = static_cast<std::int32_t>(static_cast<std::uint64_t>(target) >> 32);
  // With distanceHigh a good low word may equal the failure value. The caller then tells the two
  // apart by the last error, so it has to be cleared.
  Platform::SetLastError(0);
  return static_cast<std::uint32_t>(target);
}

bool SetEndOfFile(Handle file) {
  if (Forced("SetEndOfFile")) return false;
  auto o = Find(file, Kind::File);
  if (!o || o->directory || o->linkItself) return Fail(Err::kInvalidHandle);
  if (!(o->access & kWriteAccess)) return Fail(Err::kAccessDenied);
  const off_t at = lseek(o->fd, 0, SEEK_CUR);
  // The current position becomes the size. Growing the file this way adds zeroes at its end, and
  // the position stays where it is.
  if (ftruncate(o->fd, at) != 0) return FailErrno();
  return Ok();
}

bool FlushFileBuffers(Handle file) {
  if (Forced("FlushFileBuffers")) return false;
  auto o = Find(file, Kind::File);
  if (!o || o->linkItself) return Fail(Err::kInvalidHandle);
  if (!(o->access & kWriteAccess)) return Fail(Err::kAccessDenied);
  // Waits for the data and for what is needed to read them back, such as a new size, but not for
  // changed times.
  if (fdatasync(o->fd) != 0) return FailErrno();
  return Ok();
}

bool LockFileEx(Handle file, std::uint32_t flags, std::uint64_t offset, std::uint64_t length) {
  if (Forced("LockFileEx")) return false;
  auto o = Find(file, Kind::File);
  if (!o || o->directory || o->linkItself) return Fail(Err::kInvalidHandle);
  const bool exclusive = flags & kLockExclusive;
  std::unique_lock<std::mutex> hold(g_lock);
  // The owner is not looked at, so a second overlapping lock through the same handle conflicts as
  // well if either is exclusive. Shared locks may overlap freely.
  auto conflict = [&] {
    return std::any_of(g_locks.begin(), g_locks.end(), [&](const RangeLock& l) {
      return l.dev == o->dev && l.ino == o->ino && Overlaps(l.offset, l.length, offset, length) &&
             (l.exclusive || exclusive);
    });
  };
  if (conflict()) {
    if (flags & kLockFailImmediately) {
      Platform::SetLastError(Err::kLockViolation);
      return false;
    }
    // The wait gives up g_lock while it sleeps, so other threads can release or close. The second
    // condition ends it when this handle is closed meanwhile; without that it could sleep on for a
    // handle nobody holds.
    g_lockReleased.wait(hold, [&] { return !conflict() || !g_handles.count(file); });
    if (!g_handles.count(file)) {
      Platform::SetLastError(Err::kInvalidHandle);
      return false;
    }
  }
  // g_lock has been held since the last conflict test, so no other lock can have come in between.
  g_locks.push_back({o->dev, o->ino, file, offset, length, exclusive});
  Platform::SetLastError(0);
  return true;
}

bool UnlockFileEx(Handle file, std::uint64_t offset, std::uint64_t length) {
  if (Forced("UnlockFileEx")) return false;
  {
    std::lock_guard<std::mutex> hold(g_lock);
    // Offset and length must be those of the lock: part of a range cannot be released. One call
    // removes one lock, the oldest match.
    auto it = std::find_if(g_locks.begin(), g_locks.end(), [&](const RangeLock& l) {
      return l.owner == file && l.offset == offset && l.length == length;
    });
    if (it == g_locks.end()) {
      Platform::SetLastError(158);  // ERROR_NOT_LOCKED
      return false;
    }
    g_locks.erase(it);
  }
  g_lockReleased.notify_all();
  return Ok();
}

bool GetFileTime(Handle file, std::uint64_t* creation, std::uint64_t* access, std::uint64_t* write) {
  if (Forced("GetFileTime")) return false;
  auto o = Find(file, Kind::File);
  if (!o) return Fail(Err::kInvalidHandle);
  struct stat st;
  // Asks by path first, so that a link describes itself, and falls back to the descriptor when the
  // name is gone.
  if (lstat(o->host.c_str(), &st) != 0 && fstat(o->fd, &st) != 0) return FailErrno();
  if (creation) *creation = CreationOf(o->host, st);
  if (access) *access = ToFiletime(st.st_atim);
  if (write) *write = ToFiletime(st.st_mtim);
  return Ok();
}

bool SetFileTime(Handle file, const std::uint64_t* creation, const std::uint64_t* access, const std::uint64_t* write) {
  if (Forced("SetFileTime")) return false;
  auto o = Find(file, Kind::File);
  if (!o) return Fail(Err::kInvalidHandle);
  if (!(o->access & (kWriteAccess | kFileWriteAttributes | kGenericWrite))) return Fail(Err::kAccessDenied);
  timespec times[2];
  // UTIME_OMIT leaves a time as it is. A null pointer and a value of 0 both keep it, so a caller
  // can change one time alone.
  times[0].tv_nsec = UTIME_OMIT;
  times[1].tv_nsec = UTIME_OMIT;
  if (access && *access) times[0] = FromFiletime(*access);
  if (write && *write) times[1] = FromFiletime(*write);
  if (utimensat(AT_FDCWD, o->host.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) return FailErrno();
  if (creation && *creation && !o->linkItself &&
      setxattr(o->host.c_str(), kCreationXattr, creation, sizeof *creation, 0) != 0)
    return FailErrno();
  return Ok();
}

bool GetFileInformationByHandle(Handle file, FileInformation* info) {
  if (Forced("GetFileInformationByHandle")) return false;
  auto o = Find(file, Kind::File);
  if (!o || !info) return Fail(Err::kInvalidHandle);
  struct stat st;
  if (fstat(o->fd, &st) != 0) return FailErrno();
  info->attributes = AttributesOf(o->host, st, nullptr);
  info->volumeSerial = static_cast<std::uint32_t>(st.st_dev);
  info->size = S_ISREG(st.st_mode) ? static_cast<std::uint64_t>(st.st_size) : 0;
  info->numberOfLinks = static_cast<std::uint32_t>(st.st_nlink);
  // Hard links to one file give the same index and serial, which is how a caller can tell that two
  // handles mean one file.
  info->fileIndex = st.st_ino;
  return Ok();
}

// ---------------------------------------------------------------- control codes

namespace {

std::u16string ReadUtf16(const std::uint8_t* p, std::size_t bytes) {
  std::u16string s;
  // Reads the low byte first and ignores an odd byte at the end.
  for (std::size_t i = 0; i + 1 < bytes; i += 2) s.push_back(static_cast<char16_t>(p[i] | p[i + 1] << 8));
  return s;
}

bool SetReparsePoint(Object& o, const std::uint8_t* in, std::uint32_t size) {
  if (!in || size < 16 || size > kMaxReparseBuffer) return Fail(Err::kInvalidParameter);
  const std::uint32_t tag = Get32(in);
  // The length at offset 4 counts what follows the first 8 bytes, so it must match the size given
  // exactly.
  if (std::size_t(Get16(in + 4)) + 8 != size) return Fail(Err::kInvalidParameter);
  // The names start at 16 for a mount point. A symbolic link has four bytes of flags there, which
  // moves them to 20. The offsets at 8 count from this point.
  std::size_t area = 16;
  bool relative = false;
  if (tag == kTagSymlink) {
    if (size < 20) return Fail(Err::kInvalidParameter);
    relative = Get32(in + 16) & kSymlinkRelative;
    area = 20;
  } else if (tag != kTagMountPoint) {
    return Fail(Err::kNotSupported);
  }
  const std::size_t offset = area + Get16(in + 8);
  const std::size_t length = Get16(in + 10);
  // Both numbers come from 16-bit fields, so the sum cannot overflow. An odd length cannot be
  // UTF-16 text.
  if (offset + length > size || length % 2) return Fail(Err::kInvalidParameter);
  std::u16string target = ReadUtf16(in + offset, length);
  std::string link;
  if (relative) {
    for (char16_t& c : target)
      if (c == u'\\') c = u'/';
    link = ToUtf8(target);
  } else {
    // An absolute target has to come in NT form. The print name in the buffer is not read.
    if (target.rfind(u"\\??\\", 0) != 0) return Fail(Err::kInvalidParameter);
    std::u16string win = target.substr(4);
    const Resolved t = Resolve(win.c_str());
    // A drive of the map becomes a host link; anything else (a volume GUID,
    // a share) is kept as text, a link that leads nowhere on the host.
    link = t.error == 0 ? t.host : ToUtf8(target);
  }
  struct stat st;
  if (lstat(o.host.c_str(), &st) != 0) return FailErrno();
  if (S_ISDIR(st.st_mode)) {
    // The host cannot turn a directory into a link, so the directory is removed and a link put in
    // its place. rmdir refuses a folder that is not empty. The buffer was checked and the link
    // text built before this, so a bad request leaves the directory alone.
    if (rmdir(o.host.c_str()) != 0) return FailErrno();
  } else if (S_ISLNK(st.st_mode)) {
    if (unlink(o.host.c_str()) != 0) return FailErrno();
  } else {
    return Fail(Err::kNotAReparsePoint);
  }
  if (symlink(link.c_str(), o.host.c_str()) != 0) return FailErrno();
  // From here on the handle stands for the link, so GetReparsePoint works on it without opening it
  // again.
  o.linkItself = true;
  return Ok();
}

bool GetReparsePoint(Object& o, std::uint8_t* out, std::uint32_t size, std::uint32_t* returned) {
  if (!o.linkItself) return Fail(Err::kNotAReparsePoint);
  std::string target;
  const std::uint32_t tag = TagOfLink(o.host, &target);
  if (tag == 0) return Fail(Err::kNotAReparsePoint);
  std::u16string sub;
  std::uint32_t flags = 0;
  // Reverses SetReparsePoint: NT text is given back as stored, an absolute host path takes its
  // drive form when a drive holds it, and any other target gets backslashes and the relative flag.
  if (target.rfind("\\??\\", 0) == 0) {
    sub = FromUtf8(target);
  } else if (!target.empty() && target[0] == '/') {
    const std::u16string win = WindowsPathOf(target);
    sub = win.empty() ? FromUtf8(target) : u"\\??\\" + win;
  } else {
    sub = FromUtf8(target);
    for (char16_t& c : sub)
      if (c == u'/') c = u'\\';
    flags = kSymlinkRelative;
  }
  const std::u16string print = sub.rfind(u"\\??\\", 0) == 0 ? sub.substr(4) : sub;
  const std::size_t area = tag == kTagSymlink ? 20 : 16;
  // Both names are followed by a zero that counts here but not in the length fields. A symbolic
  // link to ..\x has two names of 4 characters: 20 + 10 + 10 = 40 bytes.
  const std::size_t total = area + 2 * (sub.size() + 1) + 2 * (print.size() + 1);
  if (!out || total > size) return Fail(Err::kInsufficientBuffer);
  // The answer is built apart and copied whole, so the caller's buffer is not touched until the
  // size is known to fit.
  std::vector<std::uint8_t> b(total, 0);
  Put32(b, 0, tag);
  Put16(b, 4, static_cast<std::uint16_t>(total - 8));
  Put16(b, 8, 0);
  Put16(b, 10, static_cast<std::uint16_t>(2 * sub.size()));
  Put16(b, 12, static_cast<std::uint16_t>(2 * sub.size() + 2));
  Put16(b, 14, static_cast<std::uint16_t>(2 * print.size()));
  if (tag == kTagSymlink) Put32(b, 16, flags);
  for (std::size_t i = 0; i < sub.size(); ++i) Put16(b, area + 2 * i, sub[i]);
  for (std::size_t i = 0; i < print.size(); ++i) Put16(b, area + 2 * sub.size() + 2 + 2 * i, print[i]);
  std::memcpy(out, b.data(), total);
  if (returned) *returned = static_cast<std::uint32_t>(total);
  return Ok();
}

bool QueryAllocatedRanges(Object& o, const std::uint8_t* in, std::uint32_t inSize, std::uint8_t* out,
                          std::uint32_t outSize, std::uint32_t* returned) {
  if (!in || inSize < 16) return Fail(Err::kInvalidParameter);
  std::int64_t start = 0, length = 0;
  std::memcpy(&start, in, 8);
  std::memcpy(&length, in + 8, 8);
  if (start < 0 || length < 0) return Fail(Err::kInvalidParameter);
  struct stat st;
  if (fstat(o.fd, &st) != 0) return FailErrno();
  // A length that would run past the largest offset is held there, and the end is cut at the file
  // size, so nothing beyond the file is reported.
  const std::int64_t end = std::min<std::int64_t>(st.st_size, length > INT64_MAX - start ? INT64_MAX : start + length);
  std::vector<std::pair<std::int64_t, std::int64_t>> ranges;
  std::int64_t at = start;
  while (at < end) {
    // SEEK_DATA finds the next stretch with data and SEEK_HOLE its end. It fails when just a hole
    // is left, which ends the search. A start inside a stretch gives a range that begins at the
    // start asked for.
    const off_t data = lseek(o.fd, at, SEEK_DATA);
    if (data < 0 || data >= end) break;
    off_t hole = lseek(o.fd, data, SEEK_HOLE);
    if (hole < 0 || hole > end) hole = end;
    ranges.emplace_back(data, hole - data);
    at = hole;
  }
  const std::size_t fit = outSize / 16;
  // As many whole 16-byte pairs as fit are handed out. When ranges are left over, kMoreData tells
  // the caller to go on from the end of the last one.
  const std::size_t n = std::min(fit, ranges.size());
  for (std::size_t i = 0; i < n; ++i) {
    std::memcpy(out + 16 * i, &ranges[i].first, 8);
    std::memcpy(out + 16 * i + 8, &ranges[i].second, 8);
  }
  if (returned) *returned = static_cast<std::uint32_t>(16 * n);
  if (n < ranges.size()) return Fail(Err::kMoreData);
  return Ok();
}

bool SetZeroData(Object& o, const std::uint8_t* in, std::uint32_t inSize) {
  if (!in || inSize < 16) return Fail(Err::kInvalidParameter);
  std::int64_t start = 0, beyond = 0;
  std::memcpy(&start, in, 8);
  std::memcpy(&beyond, in + 8, 8);
  if (start < 0 || beyond < start) return Fail(Err::kInvalidParameter);
  if (!(o.access & kWriteAccess)) return Fail(Err::kAccessDenied);
  // The host refuses a range of length 0, so the empty one is answered before it is asked.
  if (beyond == start) return Ok();
  // Keeping the size means that a range reaching past the end does not make the file longer.
  if (fallocate(o.fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, start, beyond - start) == 0) return Ok();
  // A host file system without holes gets the zeroes written.
  struct stat st;
  if (fstat(o.fd, &st) != 0) return FailErrno();
  // The written zeroes stop at the end of the file for the same reason: both ways have to leave
  // the size alone.
  const std::int64_t end = std::min<std::int64_t>(beyond, st.st_size);
  std::vector<std::uint8_t> zeros(65536, 0);
  for (std::int64_t at = start; at < end;) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::int64_t>(end - at, 65536));
    if (pwrite(o.fd, zeros.data(), n, at) != static_cast<ssize_t>(n)) return FailErrno();
    at += static_cast<std::int64_t>(n);
  }
  return Ok();
}

}  // namespace

bool DeviceIoControl(Handle file, std::uint32_t code, const void* in, std::uint32_t inSize, void* out,
                     std::uint32_t outSize, std::uint32_t* returned) {
  if (returned) *returned = 0;
  if (Forced("DeviceIoControl")) return false;
  auto o = Find(file, Kind::File);
  if (!o) return Fail(Err::kInvalidHandle);
  const auto* input = static_cast<const std::uint8_t*>(in);
  auto* output = static_cast<std::uint8_t*>(out);
  // The journal belongs to a volume, so these codes need a handle opened by volume name, which is
  // what an index of 0 or more shows.
  if (code == kFsctlQueryUsnJournal || code == kFsctlReadUsnJournal || code == kFsctlEnumUsnData) {
    if (o->volumeDrive < 0) return Fail(Err::kInvalidFunction);
    return detail::JournalControl(o->volumeDrive, code, input, inSize, output, outSize, returned);
  }
  switch (code) {
    case kFsctlSetReparsePoint: return SetReparsePoint(*o, input, inSize);
    case kFsctlGetReparsePoint: return GetReparsePoint(*o, output, outSize, returned);
    case kFsctlQueryAllocatedRanges:
      if (o->directory || o->linkItself) return Fail(Err::kInvalidParameter);
      return QueryAllocatedRanges(*o, input, inSize, output, outSize, returned);
    case kFsctlSetSparse: {
      if (o->directory || o->linkItself) return Fail(Err::kInvalidParameter);
      std::uint32_t stored = 0;
      // A file without a stored value reports the archive bit. Starting from that bit keeps it
      // when the first stored value is written here.
      if (!ReadXattrWord(o->host, kAttributesXattr, &stored, sizeof stored)) stored = kAttrArchive;
      stored |= kAttrSparse;
      if (setxattr(o->host.c_str(), kAttributesXattr, &stored, sizeof stored, 0) != 0) return FailErrno();
      return Ok();
    }
    case kFsctlSetZeroData:
      if (o->directory || o->linkItself) return Fail(Err::kInvalidParameter);
      return SetZeroData(*o, input, inSize);
    default:
      // Compression, retrieval pointers and the rest have no host counterpart.
      return Fail(Err::kInvalidFunction);
  }
}

// ================================================================ searches

Handle FindFirstFileW(const char16_t* pattern, FindData* data) {
  if (Forced("FindFirstFileW")) return kInvalidHandle;
  const Resolved r = Resolve(pattern, true);
  if (r.error) {
    Fail(r.error);
    return kInvalidHandle;
  }
  auto o = std::make_shared<Object>();
  o->kind = Kind::Find;
  struct stat st;
  if (r.isRoot) {
    Fail(Err::kFileNotFound);
    return kInvalidHandle;
  }
  if (!r.hasWildcard) {
    if (!r.exists || lstat(r.host.c_str(), &st) != 0) {
      Fail(Err::kFileNotFound);
      return kInvalidHandle;
    }
    o->found.push_back(MakeFindData(r.host, r.lastName, st));
    // The names of the whole folder are needed even for one entry, since the number in a short
    // name depends on the names around it.
    const auto shorts = ShortNames(r.parent);
    if (auto it = shorts.find(ToUtf8(r.lastName)); it != shorts.end()) o->found.back().shortName = it->second;
  } else {
    if (stat(r.parent.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      Fail(Err::kPathNotFound);
      return kInvalidHandle;
    }
    const DriveMap map = LoadMap();
    // A drive root lists no "." and ".."; other folders give them ahead of the sorted names, when
    // the pattern matches them.
    const bool inRoot = r.parent == map.drives[r.drive].folder;
    if (!inRoot) {
      for (const char* dot : {".", ".."}) {
        const std::u16string name = FromUtf8(dot);
        const std::string host = r.parent + "/" + dot;
        if (NameMatches(r.lastName, 0, name, 0) && stat(host.c_str(), &st) == 0)
          o->found.push_back(MakeFindData(host, name, st));
      }
    }
    const auto shorts = ShortNames(r.parent);
    for (const std::string& n : ListFolder(r.parent)) {
      const std::u16string name = FromUtf8(n);
      const std::string host = r.parent + "/" + n;
      // An entry that vanished after the folder was listed is left out, not treated as an error.
      if (!NameMatches(r.lastName, 0, name, 0) || lstat(host.c_str(), &st) != 0) continue;
      o->found.push_back(MakeFindData(host, name, st));
      if (auto it = shorts.find(n); it != shorts.end()) o->found.back().shortName = it->second;
    }
    if (o->found.empty()) {
      Fail(Err::kFileNotFound);
      return kInvalidHandle;
    }
  }
  // At least one entry is there at this point. The list is a snapshot, so later changes in the
  // folder do not show up in FindNextFileW.
  if (data) *data = o->found[0];
  o->next = 1;
  const Handle h = AddHandle(std::move(o));
  Platform::SetLastError(0);
  return h;
}

bool FindNextFileW(Handle search, FindData* data) {
  if (Forced("FindNextFileW")) return false;
  auto o = Find(search, Kind::Find);
  if (!o) return Fail(Err::kInvalidHandle);
  if (o->next >= o->found.size()) return Fail(Err::kNoMoreFiles);
  if (data) *data = o->found[o->next];
  ++o->next;
  return Ok();
}

bool FindClose(Handle search) {
  // The kind is tested first, so that a file or event handle passed here by mistake is not closed.
  if (!Find(search, Kind::Find)) return Fail(Err::kInvalidHandle);
  return CloseHandle(search);
}

// ================================================================ entries

bool DeleteFileW(const char16_t* path) {
  if (Forced("DeleteFileW")) return false;
  const Resolved r = Resolve(path);
  if (r.error) return Fail(r.error);
  struct stat st;
  if (!r.exists || lstat(r.host.c_str(), &st) != 0) return Fail(Err::kFileNotFound);
  if (S_ISDIR(st.st_mode)) return Fail(Err::kAccessDenied);
  // The host asks for write permission on the folder alone when it removes a file, so the
  // read-only attribute has to be enforced here.
  if (S_ISREG(st.st_mode) && !(st.st_mode & S_IWUSR)) return Fail(Err::kAccessDenied);
  if (DeleteBlocked(r.host)) return Fail(Err::kSharingViolation);
  if (unlink(r.host.c_str()) != 0) return FailErrno();
  return Ok();
}

bool MoveFileW(const char16_t* from, const char16_t* to) {
  if (Forced("MoveFileW")) return false;
  // Goes on through the other call, so a failure forced for MoveFileExW is met here as well.
  return MoveFileExW(from, to, 0);
}

bool MoveFileExW(const char16_t* from, const char16_t* to, std::uint32_t flags) {
  if (Forced("MoveFileExW")) return false;
  if (flags & kMoveDelayUntilReboot) return Fail(Err::kNotSupported);
  if (!to) return Fail(Err::kInvalidParameter);
  const Resolved a = Resolve(from);
  if (a.error) return Fail(a.error);
  if (!a.exists) return Fail(Err::kFileNotFound);
  if (a.isRoot) return Fail(Err::kAccessDenied);
  const Resolved b = Resolve(to);
  if (b.error) return Fail(b.error);
  if (b.isRoot) return Fail(Err::kAccessDenied);
  struct stat sa, sb;
  if (lstat(a.host.c_str(), &sa) != 0) return FailErrno();
  std::string target = b.host;
  if (b.exists && lstat(b.host.c_str(), &sb) == 0) {
    // The same parent is required because two hard links in different folders are also one file;
    // such a move is a move onto an existing target and not a new spelling.
    const bool sameEntry = sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino && a.parent == b.parent;
    if (sameEntry) {
      // A change of letter case only: the entry takes the new spelling.
      target = b.parent + "/" + ToUtf8(std::u16string(to).substr(std::u16string(to).find_last_of(u"\\/") + 1));
    } else if (!(flags & kMoveReplaceExisting) || S_ISDIR(sb.st_mode)) {
      return Fail(Err::kAlreadyExists);
    } else if (DeleteBlocked(b.host)) {
      // An open target without delete sharing answers access denied, while an open source answers
      // a sharing violation below.
      return Fail(Err::kAccessDenied);
    }
  }
  if (DeleteBlocked(a.host)) return Fail(Err::kSharingViolation);
  // Replaces an existing target in one step. A move between two host file systems is refused by
  // the host, as nothing is copied here.
  if (rename(a.host.c_str(), target.c_str()) != 0) return FailErrno();
  return Ok();
}

bool CreateDirectoryW(const char16_t* path) {
  if (Forced("CreateDirectoryW")) return false;
  const Resolved r = Resolve(path);
  if (r.error) return Fail(r.error);
  if (r.exists) return Fail(Err::kAlreadyExists);
  // A missing parent folder was already answered by Resolve with kPathNotFound.
  if (mkdir(r.host.c_str(), 0777) != 0) return FailErrno();
  return Ok();
}

bool RemoveDirectoryW(const char16_t* path) {
  if (Forced("RemoveDirectoryW")) return false;
  const Resolved r = Resolve(path);
  if (r.error) return Fail(r.error);
  if (r.isRoot) return Fail(Err::kAccessDenied);
  struct stat st;
  if (!r.exists || lstat(r.host.c_str(), &st) != 0) return Fail(Err::kFileNotFound);
  if (S_ISLNK(st.st_mode)) {
    // A junction goes, its target stays.
    if (unlink(r.host.c_str()) != 0) return FailErrno();
    return Ok();
  }
  if (!S_ISDIR(st.st_mode)) return Fail(267);  // ERROR_DIRECTORY
  // Someone may hold the folder open through backup semantics. The host would remove it all the
  // same, so the share mode is tested here.
  if (DeleteBlocked(r.host)) return Fail(Err::kSharingViolation);
  if (rmdir(r.host.c_str()) != 0) return FailErrno();
  return Ok();
}

bool CreateHardLinkW(const char16_t* link, const char16_t* existing) {
  if (Forced("CreateHardLinkW")) return false;
  // The existing file is checked before the new name, so when both are wrong the caller hears
  // about the first.
  const Resolved e = Resolve(existing);
  if (e.error) return Fail(e.error);
  if (!e.exists) return Fail(Err::kFileNotFound);
  const Resolved l = Resolve(link);
  if (l.error) return Fail(l.error);
  if (l.exists) return Fail(Err::kAlreadyExists);
  struct stat st;
  if (lstat(e.host.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return Fail(Err::kAccessDenied);
  if (::link(e.host.c_str(), l.host.c_str()) != 0) return FailErrno();
  return Ok();
}

std::uint32_t GetFileAttributesW(const char16_t* path) {
  if (Forced("GetFileAttributesW")) return kInvalidFileAttributes;
  const Resolved r = Resolve(path);
  struct stat st;
  if (r.error) {
    Fail(r.error);
    return kInvalidFileAttributes;
  }
  if (!r.exists || lstat(r.host.c_str(), &st) != 0) {
    Fail(Err::kFileNotFound);
    return kInvalidFileAttributes;
  }
  Platform::SetLastError(0);
  return AttributesOf(r.host, st, nullptr);
}

bool GetFileAttributesExW(const char16_t* path, FileAttributeData* data) {
  if (Forced("GetFileAttributesExW")) return false;
  const Resolved r = Resolve(path);
  if (r.error) return Fail(r.error);
  struct stat st;
  if (!r.exists || lstat(r.host.c_str(), &st) != 0) return Fail(Err::kFileNotFound);
  // Built by the same function as search results, so both calls report the same values for an
  // entry.
  const FindData d = MakeFindData(r.host, r.lastName, st);
  if (data) {
    data->attributes = d.attributes;
    data->creationTime = d.creationTime;
    data->accessTime = d.accessTime;
    data->writeTime = d.writeTime;
    data->size = d.size;
  }
  return Ok();
}

bool SetFileAttributesW(const char16_t* path, std::uint32_t attributes) {
  if (Forced("SetFileAttributesW")) return false;
  const Resolved r = Resolve(path);
  if (r.error) return Fail(r.error);
  struct stat st;
  if (!r.exists || lstat(r.host.c_str(), &st) != 0) return Fail(Err::kFileNotFound);
  if (S_ISLNK(st.st_mode)) return Ok();  // a link keeps no attributes of its own here
  if (S_ISREG(st.st_mode)) {
    // Setting read-only clears the write bits for everybody, while lifting it gives writing back
    // to the owner alone: 0664 becomes 0444 and then 0644.
    const mode_t mode = (attributes & kAttrReadOnly) ? (st.st_mode & ~mode_t(0222)) : (st.st_mode | S_IWUSR);
    if (chmod(r.host.c_str(), mode & 07777) != 0) return FailErrno();
  }
  std::uint32_t stored = 0;
  // The sparse bit cannot be changed by this call, so it is the one bit carried over. Without a
  // stored value the start is 0.
  if (ReadXattrWord(r.host, kAttributesXattr, &stored, sizeof stored)) stored &= kAttrSparse;
  stored |= attributes & (kAttrHidden | kAttrSystem | kAttrArchive);
  if (setxattr(r.host.c_str(), kAttributesXattr, &stored, sizeof stored, 0) != 0) return FailErrno();
  return Ok();
}

std::uint32_t GetCompressedFileSizeW(const char16_t* path, std::uint32_t* high) {
  if (high) *high = 0;
  if (Forced("GetCompressedFileSizeW")) return 0xFFFFFFFF;
  const Resolved r = Resolve(path);
  struct stat st;
  if (r.error || !r.exists || stat(r.host.c_str(), &st) != 0) {
    Fail(r.error ? r.error : Err::kFileNotFound);
    return 0xFFFFFFFF;
  }
  // st_blocks counts units of 512 bytes whatever the block size, so holes cost nothing: 8 units
  // are 4096 bytes, however long the file is.
  const std::uint64_t bytes = S_ISREG(st.st_mode) ? std::uint64_t(st.st_blocks) * 512 : 0;
  if (high) *high = static_cast<std::uint32_t>(bytes >> 32);
  // The low half alone can be 0xFFFFFFFF for a good answer, so the cleared last error is what
  // marks success.
  Platform::SetLastError(0);
  return static_cast<std::uint32_t>(bytes);
}

// ================================================================ security

bool GetFileSecurityW(const char16_t* path, std::uint32_t parts, void* buffer, std::uint32_t size,
                      std::uint32_t* needed) {
  if (needed) *needed = 0;
  if (Forced("GetFileSecurityW")) return false;
  const Resolved r = Resolve(path);
  if (r.error) return Fail(r.error);
  if (!r.exists) return Fail(Err::kFileNotFound);
  // A 20-byte header: revision at 0, control at 2, then the offsets of owner, group, SACL and DACL
  // at 4, 8, 12 and 16. An offset left at 0 means that the part is not there.
  std::vector<std::uint8_t> sd(20, 0);
  sd[0] = 1;
  std::uint16_t control = kSeSelfRelative;
  for (std::uint32_t part : {kOwnerSecurity, kGroupSecurity, kSaclSecurity, kDaclSecurity}) {
    if (!(parts & part)) continue;
    std::vector<std::uint8_t> bytes;
    bool present = false;
    if (!ReadPart(r.host, part, bytes, present))
      return Fail(part == kSaclSecurity ? Err::kPrivilegeNotHeld : Err::kFileNotFound);
    if (part == kDaclSecurity) control |= kSeDaclPresent;
    if (part == kSaclSecurity) control |= kSeSaclPresent;
    if (!present) {
      // An absent DACL leaves both its flag and its offset clear. That differs from a DACL without
      // entries, which is present and copied.
      if (part == kDaclSecurity) control &= static_cast<std::uint16_t>(~kSeDaclPresent);
      continue;
    }
    // The size before appending is the offset of the part, so the first one present starts at 20.
    const std::size_t at = sd.size();
    sd.insert(sd.end(), bytes.begin(), bytes.end());
    const std::size_t field = part == kOwnerSecurity ? 4 : part == kGroupSecurity ? 8 : part == kSaclSecurity ? 12 : 16;
    Put32(sd, field, static_cast<std::uint32_t>(at));
  }
  Put16(sd, 2, control);
  // Set before the buffer is tested, so a caller can pass null, read the size and call again with
  // enough room.
  if (needed) *needed = static_cast<std::uint32_t>(sd.size());
  if (!buffer || size < sd.size()) return Fail(Err::kInsufficientBuffer);
  std::memcpy(buffer, sd.data(), sd.size());
  return Ok();
}

bool SetFileSecurityW(const char16_t* path, std::uint32_t parts, const void* descriptor, std::uint32_t length) {
  if (Forced("SetFileSecurityW")) return false;
  const Resolved r = Resolve(path);
  if (r.error) return Fail(r.error);
  if (!r.exists) return Fail(Err::kFileNotFound);
  const auto* d = static_cast<const std::uint8_t*>(descriptor);
  if (!d || length < 20 || d[0] != 1 || !(Get16(d + 2) & kSeSelfRelative)) return Fail(kErrorInvalidSecurityDescr);
  const std::uint16_t control = Get16(d + 2);
  // Check every requested part before changing any.
  std::vector<std::pair<std::uint32_t, std::vector<std::uint8_t>>> updates;
  for (std::uint32_t part : {kOwnerSecurity, kGroupSecurity, kDaclSecurity, kSaclSecurity}) {
    if (!(parts & part)) continue;
    const std::size_t field = part == kOwnerSecurity ? 4 : part == kGroupSecurity ? 8 : part == kSaclSecurity ? 12 : 16;
    const std::uint32_t offset = Get32(d + field);
    const bool isAcl = part == kDaclSecurity || part == kSaclSecurity;
    // An owner or group is there when its offset is not 0. An ACL also needs its present flag in
    // the control word.
    const bool present =
        isAcl ? (control & (part == kDaclSecurity ? kSeDaclPresent : kSeSaclPresent)) && offset : offset != 0;
    if (!present) {
      // Owner and group cannot be taken away. An ACL that was asked for but is absent is recorded
      // as an empty value, which clears the one kept so far.
      if (!isAcl) return Fail(kErrorInvalidSecurityDescr);
      updates.emplace_back(part, std::vector<std::uint8_t>{});
      continue;
    }
    const std::size_t n = isAcl ? AclLength(d, length, offset) : SidLength(d, length, offset);
    if (n == 0) return Fail(kErrorInvalidSecurityDescr);
    updates.emplace_back(part, std::vector<std::uint8_t>(d + offset, d + offset + n));
  }
  for (const auto& [part, bytes] : updates) {
    // ReadPart takes a missing attribute for a SACL that was never set, so clearing it removes the
    // attribute. An empty DACL is stored with length 0 and read back as absent.
    if (part == kSaclSecurity && bytes.empty()) {
      removexattr(r.host.c_str(), PartXattr(part));
      continue;
    }
    if (setxattr(r.host.c_str(), PartXattr(part), bytes.data(), bytes.size(), 0) != 0) return FailErrno();
  }
  return Ok();
}

// ================================================================ volumes

bool GetDiskFreeSpaceExW(const char16_t* path, std::uint64_t* availableToCaller, std::uint64_t* total,
                         std::uint64_t* free) {
  if (Forced("GetDiskFreeSpaceExW")) return false;
  const Resolved r = Resolve(path);
  if (r.error) return Fail(r.error);
  struct statvfs v;
  if (!r.exists || statvfs(r.host.c_str(), &v) != 0) return Fail(Err::kPathNotFound);
  // f_bavail leaves out the blocks reserved for the privileged user and f_bfree counts them, so
  // the first figure can be lower. Both are in units of f_frsize.
  if (availableToCaller) *availableToCaller = std::uint64_t(v.f_bavail) * v.f_frsize;
  if (total) *total = std::uint64_t(v.f_blocks) * v.f_frsize;
  if (free) *free = std::uint64_t(v.f_bfree) * v.f_frsize;
  return Ok();
}

bool GetDiskFreeSpaceW(const char16_t* root, std::uint32_t* sectorsPerCluster, std::uint32_t* bytesPerSector,
                       std::uint32_t* freeClusters, std::uint32_t* totalClusters) {
  if (Forced("GetDiskFreeSpaceW")) return false;
  const Resolved r = Resolve(root);
  if (r.error) return Fail(r.error);
  if (!r.isRoot) return Fail(Err::kDirNotRoot);
  struct statvfs v;
  if (statvfs(r.host.c_str(), &v) != 0) return FailErrno();
  // Sectors are taken as 512 bytes, so a 4096-byte unit makes 8 per cluster. The maximum avoids 0
  // for units smaller than a sector.
  const std::uint32_t spc = std::max<std::uint32_t>(1, static_cast<std::uint32_t>(v.f_frsize / 512));
  if (sectorsPerCluster) *sectorsPerCluster = spc;
  if (bytesPerSector) *bytesPerSector = 512;
  // Counts beyond 32 bits are held at the largest value, since cutting the high bits off would
  // show a big volume as nearly full.
  if (freeClusters) *freeClusters = static_cast<std::uint32_t>(std::min<std::uint64_t>(v.f_bfree, 0xFFFFFFFF));
  if (totalClusters) *totalClusters = static_cast<std::uint32_t>(std::min<std::uint64_t>(v.f_blocks, 0xFFFFFFFF));
  return Ok();
}

bool GetVolumeInformationW(const char16_t* root, std::u16string* label, std::uint32_t* maxComponent,
                           std::uint32_t* flags, std::u16string* fileSystem) {
  if (Forced("GetVolumeInformationW")) return false;
  const Resolved r = Resolve(root);
  if (r.error) return Fail(r.error);
  if (!r.isRoot) return Fail(Err::kDirNotRoot);
  const DriveMap map = LoadMap();
  if (label) *label = map.drives[r.drive].label;
  if (maxComponent) *maxComponent = 255;
  if (flags) *flags = 0x3 | 0x4;  // case preserved, case-sensitive search possible, Unicode names
  if (fileSystem) *fileSystem = HostFileSystemName(r.host);
  return Ok();
}

bool GetVolumePathNameW(const char16_t* path, std::u16string* volumePath) {
  if (Forced("GetVolumePathNameW")) return false;
  const Resolved r = Resolve(path);
  // The path below the drive need not exist: only its drive counts.
  if (r.drive < 0) return Fail(r.error);
  // Other errors of Resolve are passed over here, so a drive without a folder has to be tested for
  // again.
  if (!LoadMap().drives[r.drive].mapped) return Fail(Err::kPathNotFound);
  std::u16string out = r.ntForm ? u"\\\\?\\" : u"";
  out += static_cast<char16_t>(u'A' + r.drive);
  out += u":\\";
  if (volumePath) *volumePath = out;
  return Ok();
}

bool GetVolumeNameForVolumeMountPointW(const char16_t* mountPoint, std::u16string* volumeName) {
  if (Forced("GetVolumeNameForVolumeMountPointW")) return false;
  const Resolved r = Resolve(mountPoint);
  if (r.error) return Fail(r.error);
  const std::u16string text(mountPoint);
  if (!r.isRoot || text.empty() || !IsSep(text.back())) return Fail(Err::kNotAReparsePoint);
  if (volumeName) *volumeName = detail::VolumeNameOfDrive(r.drive) + u"\\";
  return Ok();
}

std::uint32_t GetDriveTypeW(const char16_t* root) {
  // Leaves the last error alone. An unmapped letter and a folder below a root give the same
  // answer.
  const Resolved r = Resolve(root);
  if (r.error || !r.isRoot) return kDriveNoRootDir;
  return LoadMap().drives[r.drive].type;
}

bool QueryDosDeviceW(const char16_t* drive, std::u16string* target) {
  // The tests stop at the first mismatch, so a shorter string is not read past its zero. The form
  // accepted is letter and colon without a backslash.
  if (!drive || !IsLetter(drive[0]) || drive[1] != u':' || drive[2] != 0) return Fail(Err::kFileNotFound);
  const int index = Upper(drive[0]) - u'A';
  const Drive& d = LoadMap().drives[index];
  if (!d.mapped) return Fail(Err::kFileNotFound);
  // The volume number follows the letter, counted from 1: C gives 3 and E gives 5.
  if (target) *target = d.floppy ? u"\\Device\\Floppy0" : u"\\Device\\HarddiskVolume" + FromUtf8(std::to_string(index + 1));
  return Ok();
}

std::uint32_t DriveConnectionError(char16_t letter) {
  if (!IsLetter(letter)) return 0;
  // Whether the drive is mapped plays no part, because a disconnected drive may stand in the map
  // without a folder. 0 means that there is nothing to report.
  return LoadMap().drives[Upper(letter) - u'A'].disconnected ? kErrorConnectionUnavail : 0;
}

std::uint32_t GetLogicalDrives() {
  const DriveMap map = LoadMap();
  std::uint32_t mask = 0;
  for (int i = 0; i < 26; ++i)
    if (map.drives[i].mapped) mask |= 1u << i;
  Platform::SetLastError(0);
  return mask;
}

bool GetTempPathW(std::u16string* out) {
  if (Forced("GetTempPathW")) return false;
  const DriveMap map = LoadMap();
  if (map.temp.empty()) return Fail(Err::kEnvVarNotFound);
  std::u16string t = map.temp;
  // A backslash is added when it is missing, so that a caller can append a file name directly. The
  // text is not empty here, which back() requires.
  if (t.back() != u'\\') t.push_back(u'\\');
  if (out) *out = t;
  return Ok();
}

bool GetCurrentDirectoryW(std::u16string* out) {
  if (Forced("GetCurrentDirectoryW")) return false;
  const DriveMap map = LoadMap();
  if (map.cwd.empty()) return Fail(Err::kEnvVarNotFound);
  if (out) *out = map.cwd;
  return Ok();
}

// ================================================================ notification

Handle FindFirstChangeNotificationW(const char16_t* path, bool subtree, std::uint32_t filter) {
  if (Forced("FindFirstChangeNotificationW")) return kInvalidHandle;
  if (subtree) {
    Fail(Err::kNotSupported);  // the host watches one folder at a time
    return kInvalidHandle;
  }
  const Resolved r = Resolve(path);
  struct stat st;
  if (r.error || !r.exists || stat(r.host.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    Fail(r.error ? r.error : Err::kPathNotFound);
    return kInvalidHandle;
  }
  std::uint32_t mask = 0;
  // The Windows filter bits are gathered into two groups of host events: renames count as a name
  // going or coming, and size and write time as writing. A filter with no bit of either group
  // leaves the mask at 0 and is refused.
  if (filter & (kNotifyFileName | kNotifyDirName)) mask |= IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO;
  if (filter & (kNotifySize | kNotifyLastWrite)) mask |= IN_MODIFY | IN_CLOSE_WRITE;
  if (mask == 0) {
    Fail(Err::kInvalidParameter);
    return kInvalidHandle;
  }
  auto o = std::make_shared<Object>();
  o->kind = Kind::Change;
  // Has to be non-blocking, because FindNextChangeNotification reads until nothing is left and
  // would otherwise hang on the empty queue.
  o->fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (o->fd < 0 || inotify_add_watch(o->fd, r.host.c_str(), mask) < 0) {
    FailErrno();
    if (o->fd >= 0) close(o->fd);
    return kInvalidHandle;
  }
  o->host = r.host;
  const Handle h = AddHandle(std::move(o));
  Platform::SetLastError(0);
  return h;
}

bool FindNextChangeNotification(Handle change) {
  auto o = Find(change, Kind::Change);
  if (!o) return Fail(Err::kInvalidHandle);
  alignas(inotify_event) char buffer[4096];
  // The handle counts as ready while unread events are queued. Reading them off arms it again; the
  // loop ends when the empty queue makes read fail.
  while (read(o->fd, buffer, sizeof buffer) > 0) {
  }
  return Ok();
}

bool FindCloseChangeNotification(Handle change) {
  if (!Find(change, Kind::Change)) return Fail(Err::kInvalidHandle);
  return CloseHandle(change);
}

Handle CreateEventW(bool /*manualReset*/, bool initialState) {
  auto o = std::make_shared<Object>();
  o->kind = Kind::Event;
  // An eventfd is readable while its counter is above 0, so one poll can serve events and inotify
  // descriptors alike.
  o->fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (o->fd < 0) {
    FailErrno();
    return kInvalidHandle;
  }
  const Handle h = AddHandle(std::move(o));
  if (initialState && !SetEvent(h)) return kInvalidHandle;
  Platform::SetLastError(0);
  return h;
}

bool SetEvent(Handle event) {
  // Looks the handle up directly, since Find would take the same mutex a second time. Holding it
  // keeps the flag and the counter in step.
  std::lock_guard<std::mutex> hold(g_lock);
  auto it = g_handles.find(event);
  if (it == g_handles.end() || it->second->kind != Kind::Event) return Fail(Err::kInvalidHandle);
  Object& o = *it->second;
  // The flag holds the counter at 1 at most; setting an event that is already set does nothing.
  if (!o.signalled) {
    const std::uint64_t one = 1;
    if (write(o.fd, &one, sizeof one) != sizeof one) return FailErrno();
    o.signalled = true;
  }
  return Ok();
}

bool ResetEvent(Handle event) {
  std::lock_guard<std::mutex> hold(g_lock);
  auto it = g_handles.find(event);
  if (it == g_handles.end() || it->second->kind != Kind::Event) return Fail(Err::kInvalidHandle);
  Object& o = *it->second;
  // Reading takes the counter back to 0. It is skipped for an event that is not set, where the
  // non-blocking read would fail.
  if (o.signalled) {
    std::uint64_t value = 0;
    if (read(o.fd, &value, sizeof value) != sizeof value) return FailErrno();
    o.signalled = false;
  }
  return Ok();
}

std::uint32_t WaitForMultipleObjects(std::uint32_t count, const Handle* handles, std::uint32_t milliseconds) {
  if (count == 0 || count > kMaxWaitObjects || !handles) {
    Fail(Err::kInvalidParameter);
    return kWaitFailed;
  }
  std::vector<pollfd> fds(count);
  std::vector<std::shared_ptr<Object>> held(count);  // keeps the descriptors open during the wait
  {
    std::lock_guard<std::mutex> hold(g_lock);
    for (std::uint32_t i = 0; i < count; ++i) {
      auto it = g_handles.find(handles[i]);
      // Events and change handles are the kinds that can be waited on. One bad handle fails the
      // whole call before any waiting starts.
      if (it == g_handles.end() || (it->second->kind != Kind::Event && it->second->kind != Kind::Change)) {
        Platform::SetLastError(Err::kInvalidHandle);
        return kWaitFailed;
      }
      held[i] = it->second;
      fds[i] = {it->second->fd, POLLIN, 0};
    }
  }
  // poll takes -1 as waiting without end. Other values are capped, because one above INT32_MAX
  // would turn negative and mean the same.
  const int timeout =
      milliseconds == kInfinite ? -1 : static_cast<int>(std::min<std::uint32_t>(milliseconds, INT32_MAX));
  for (;;) {
    const int n = poll(fds.data(), fds.size(), timeout);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      FailErrno();
      return kWaitFailed;
    }
    if (n == 0) return kWaitTimeout;
    // When several handles are ready, the lowest index is returned.
    for (std::uint32_t i = 0; i < count; ++i)
      if (fds[i].revents & (POLLIN | POLLERR | POLLHUP)) return kWaitObject0 + i;
  }
}

// ================================================================ shared with the other sources

namespace detail {

bool ForcedFailure(const char* function) { return Forced(function); }

// Hands out the raw descriptor, which still belongs to the handle and is closed with it, so the
// caller must not close it. The last error is not set on failure.
bool HostFileOf(Handle handle, HostFile& out) {
  auto o = Find(handle, Kind::File);
  if (!o) return false;
  out.fd = o->fd;
  out.host = o->host;
  out.access = o->access;
  out.directory = o->directory;
  out.linkItself = o->linkItself;
  return true;
}

bool CanRead(std::uint32_t access) { return access & kReadAccess; }
bool CanWrite(std::uint32_t access) { return access & kWriteAccess; }

}  // namespace detail

// ================================================================ test hooks

namespace test {

void ForceError(const std::string& function, std::uint32_t code, std::uint32_t times) {
  std::lock_guard<std::mutex> hold(g_lock);
  // The name must be spelled as in the call to Forced, such as "ReadFile"; any other is stored
  // without effect. An earlier entry for the function is replaced.
  g_hooks.forced[function] = {code, times};
}

void ForceErrorAfter(const std::string& function, std::uint32_t code, std::uint32_t skip, std::uint32_t times) {
  std::lock_guard<std::mutex> hold(g_lock);
  g_hooks.forced[function] = {code, times};
  g_hooks.forcedSkip[function] = skip;
}

void SetWriteBudget(std::uint64_t bytes) {
  std::lock_guard<std::mutex> hold(g_lock);
  g_hooks.budgetSet = true;
  g_hooks.budget = bytes;
}

void FailWritesAbove(std::uint32_t bytes, std::uint32_t code) {
  std::lock_guard<std::mutex> hold(g_lock);
  // A code of 0 switches the check off whatever the size, as WriteFile takes a limit of 0 for
  // none.
  g_hooks.failAbove = code ? bytes : 0;
  g_hooks.failAboveCode = code;
}

std::vector<std::uint32_t> WriteSizes() {
  std::lock_guard<std::mutex> hold(g_lock);
  return g_hooks.writeSizes;
}

std::size_t OpenHandleCount() {
  std::lock_guard<std::mutex> hold(g_lock);
  // Counts handles of all kinds in the process, so an unclosed search or event shows as well as a
  // file.
  return g_handles.size();
}

void Reset() {
  {
    std::lock_guard<std::mutex> hold(g_lock);
    // Clears the hooks and the recorded write sizes, but not handles or range locks, so a leaked
    // handle can still be counted afterwards. g_lock is given back before the two calls below.
    g_hooks = Hooks{};
  }
  detail::ResetBackupHooks();
  detail::ResetJournals();
}

}  // namespace test

}  // namespace WinFs
