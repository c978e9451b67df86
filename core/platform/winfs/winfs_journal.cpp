// The change journals that tests install on drives, and the volume names
// under which the volumes are opened.
#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "core/platform/system/win_error.h"
#include "core/platform/winfs/winfs.h"
#include "core/platform/winfs/winfs_detail.h"

namespace WinFs {

namespace journal_store {

constexpr std::uint32_t kRecordHead = 60;  // USN_RECORD_V2 up to the name
// Seven 8-byte fields, at offsets 0 to 48, make up the query reply.
constexpr std::uint32_t kJournalDataSize = 56;
constexpr std::uint32_t kReadRequestSize = 40;
constexpr std::uint32_t kEnumRequestSize = 24;
constexpr char16_t kVolumePrefix[] = u"\\\\?\\Volume{00000000-0000-0000-0000-0000000000";

struct Stored {
  std::int64_t usn = 0;
  JournalEntry entry;
};

// One drive's journal. records ascends by USN because AppendJournal numbers each entry from next,
// and the read loop relies on that order to resume. files is a separate table keyed by file
// reference, which serves enumeration and is not derived from records.
struct Journal {
  std::uint64_t id = 0;
  std::int64_t first = 0;
  std::int64_t next = 0;
  std::vector<Stored> records;
  std::map<std::uint64_t, JournalEntry> files;
};

// Guards g_journals and the journals inside it. JournalControl holds it for its whole run, since
// it works on a reference into the map.
std::mutex g_journalLock;
std::map<int, Journal> g_journals;

bool Refuse(std::uint32_t code) {
  Platform::SetLastError(code);
  return false;
}

// Rounds the size up to a multiple of 8, so that records packed end to end stay aligned: a
// 5-character name gives 60 + 10 = 70, stored as 72. AppendJournal advances the USN by the same
// length.
std::uint32_t RecordLength(const JournalEntry& e) {
  return (kRecordHead + 2 * static_cast<std::uint32_t>(e.name.size()) + 7) & ~7u;
}

// Writes the low `bytes` bytes of v, least significant first, whatever the byte order of the host.
void Put(std::uint8_t* p, std::uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
std::uint64_t Get(const std::uint8_t* p, int bytes) {
  std::uint64_t v = 0;
  for (int i = 0; i < bytes; ++i) v |= std::uint64_t(p[i]) << (8 * i);
  return v;
}

// p needs RecordLength(e) writable bytes. The memset comes first, so the padding and the fields
// not written below read as zero.
void EncodeRecord(std::uint8_t* p, const JournalEntry& e, std::int64_t usn) {
  const std::uint32_t length = RecordLength(e);
  std::memset(p, 0, length);
  Put(p, length, 4);
  Put(p + 4, 2, 2);  // version 2.0
  Put(p + 8, e.fileReference, 8);
  Put(p + 16, e.parentReference, 8);
  Put(p + 24, static_cast<std::uint64_t>(usn), 8);
  Put(p + 32, static_cast<std::uint64_t>(e.timeStamp), 8);
  Put(p + 40, e.reason, 4);
  Put(p + 52, e.attributes, 4);
  // The name length counts bytes, not characters, and no terminator is written.
  Put(p + 56, 2 * e.name.size(), 2);
  Put(p + 58, kRecordHead, 2);
  for (std::size_t i = 0; i < e.name.size(); ++i) Put(p + kRecordHead + 2 * i, e.name[i], 2);
}

// Expects an ASCII letter of either case: 'c' and 'C' both give 2.
int DriveOfLetter(char letter) {
  if (letter >= 'a' && letter <= 'z') letter = static_cast<char>(letter - 32);
  return letter - 'A';
}

}  // namespace journal_store

using namespace journal_store;

namespace detail {

std::u16string VolumeNameOfDrive(int drive) {
  static constexpr char16_t kHex[] = u"0123456789abcdef";
  std::u16string name(kVolumePrefix);
  name.push_back(kHex[(drive >> 4) & 15]);
  name.push_back(kHex[drive & 15]);
  name.push_back(u'}');
  return name;
}

// Inverse of VolumeNameOfDrive: the text must be the prefix, two hex digits and '}'. The
// comparison is exact, so upper-case hex digits or a different case in the prefix give -1.
int DriveOfVolumeName(const char16_t* path) {
  const std::u16string text(path);
  const std::u16string prefix(kVolumePrefix);
  if (text.size() != prefix.size() + 3 || text.compare(0, prefix.size(), prefix) != 0 || text.back() != u'}')
    return -1;
  auto digit = [](char16_t c) {
    if (c >= u'0' && c <= u'9') return c - u'0';
    if (c >= u'a' && c <= u'f') return c - u'a' + 10;
    return -1;
  };
  const int high = digit(text[prefix.size()]), low = digit(text[prefix.size() + 1]);
  // Drives run from 0 to 25, so "19" (Z) is the highest name accepted and "1a" (26) is refused.
  if (high < 0 || low < 0 || high * 16 + low >= 26) return -1;
  return high * 16 + low;
}

bool JournalControl(int drive, std::uint32_t code, const std::uint8_t* in, std::uint32_t inSize, std::uint8_t* out,
                    std::uint32_t outSize, std::uint32_t* returned) {
  if (ForcedFailure("JournalControl")) return false;
  std::lock_guard<std::mutex> hold(g_journalLock);
  auto it = g_journals.find(drive);
  if (it == g_journals.end()) return Refuse(Err::kJournalNotActive);
  const Journal& j = it->second;
  if (code == kFsctlQueryUsnJournal) {
    if (!out || outSize < kJournalDataSize) return Refuse(Err::kInsufficientBuffer);
    std::memset(out, 0, kJournalDataSize);
    Put(out, j.id, 8);
    Put(out + 8, static_cast<std::uint64_t>(j.first), 8);
    Put(out + 16, static_cast<std::uint64_t>(j.next), 8);
    Put(out + 24, static_cast<std::uint64_t>(j.first), 8);  // lowest valid USN
    Put(out + 32, 0x7FFFFFFFFFFF0000ull, 8);
    Put(out + 40, 32u << 20, 8);
    Put(out + 48, 8u << 20, 8);
    if (returned) *returned = kJournalDataSize;
    Platform::SetLastError(0);
    return true;
  }
  // Both remaining codes put a resume value in the first 8 bytes and the records after it, hence
  // `at` starts at 8.
  if (!out || outSize < 8) return Refuse(Err::kInsufficientBuffer);
  std::uint32_t at = 8;
  if (code == kFsctlReadUsnJournal) {
    if (!in || inSize < kReadRequestSize) return Refuse(Err::kInvalidParameter);
    const auto start = static_cast<std::int64_t>(Get(in, 8));
    // A read that reaches the end hands back j.next, so the next call sees just newer records.
    std::int64_t next = j.next;
    for (const Stored& s : j.records) {
      if (s.usn < start) continue;
      const std::uint32_t length = RecordLength(s.entry);
      // The first record that does not fit becomes the resume point. With 72-byte records and a
      // 100-byte buffer, the first ends at 80, the second would end at 152, and its USN is
      // returned.
      if (at + length > outSize) {
        next = s.usn;
        break;
      }
      EncodeRecord(out + at, s.entry, s.usn);
      at += length;
    }
    Put(out, static_cast<std::uint64_t>(next), 8);
  } else if (code == kFsctlEnumUsnData) {
    if (!in || inSize < kEnumRequestSize) return Refuse(Err::kInvalidParameter);
    const std::uint64_t start = Get(in, 8);
    std::uint64_t next = 0;
    // The start reference is inclusive, so the resume value is the last reference written plus
    // one. With files 5 and 9, a start of 0 returns both and a resume value of 10; a start of 10
    // then ends the pass with kHandleEof.
    for (auto f = j.files.lower_bound(start); f != j.files.end(); ++f) {
      const std::uint32_t length = RecordLength(f->second);
      if (at + length > outSize) break;
      EncodeRecord(out + at, f->second, 0);
      at += length;
      next = f->first + 1;
    }
    if (at == 8) return Refuse(Err::kHandleEof);
    Put(out, next, 8);
  } else {
    return Refuse(Err::kInvalidFunction);
  }
  // The count includes the 8-byte resume value, so a read that finds no records reports 8.
  if (returned) *returned = at;
  Platform::SetLastError(0);
  return true;
}

void ResetJournals() {
  std::lock_guard<std::mutex> hold(g_journalLock);
  g_journals.clear();
}

}  // namespace detail

namespace test {

void InstallJournal(char drive, std::uint64_t journalId, std::int64_t firstUsn) {
  std::lock_guard<std::mutex> hold(g_journalLock);
  Journal& j = g_journals[DriveOfLetter(drive)];
  // Drops the records and files of an earlier journal on this drive.
  j = Journal{};
  j.id = journalId;
  j.first = j.next = firstUsn;
}

// Returns the USN given to the entry. From 1000, an entry with a 5-character name gets 1000 and
// leaves next at 1072. A drive without a journal gets a default one, with id 0 and USN 0, from the
// map lookup.
std::int64_t AppendJournal(char drive, const JournalEntry& entry) {
  std::lock_guard<std::mutex> hold(g_journalLock);
  Journal& j = g_journals[DriveOfLetter(drive)];
  const std::int64_t usn = j.next;
  j.records.push_back({usn, entry});
  j.next += RecordLength(entry);
  return usn;
}

// Keeps records from `usn` on and makes it the first USN; next stays, so numbering goes on
// unbroken.
void PurgeJournal(char drive, std::int64_t usn) {
  std::lock_guard<std::mutex> hold(g_journalLock);
  Journal& j = g_journals[DriveOfLetter(drive)];
  std::erase_if(j.records, [&](const Stored& s) { return s.usn < usn; });
  j.first = usn;
}

// Clears the records but keeps the files table. The new start is a multiple of 0x10000 above the
// old next: 1000 becomes 65536, and 65536 becomes 131072.
void ResetJournal(char drive, std::uint64_t journalId) {
  std::lock_guard<std::mutex> hold(g_journalLock);
  Journal& j = g_journals[DriveOfLetter(drive)];
  j.id = journalId;
  j.records.clear();
  // The new journal starts past a gap, as a journal made anew does.
  j.first = j.next = (j.next + 0x10000) & ~std::int64_t{0xFFFF};
}

// Adds or replaces one enumeration entry, or removes it when the name is empty. No change record
// is appended; a test that wants one calls AppendJournal.
void SetJournalFile(char drive, std::uint64_t reference, std::uint64_t parent, const std::u16string& name) {
  std::lock_guard<std::mutex> hold(g_journalLock);
  Journal& j = g_journals[DriveOfLetter(drive)];
  if (name.empty()) {
    j.files.erase(reference);
    return;
  }
  JournalEntry e;
  e.fileReference = reference;
  e.parentReference = parent;
  e.name = name;
  j.files[reference] = e;
}

}  // namespace test

}  // namespace WinFs
