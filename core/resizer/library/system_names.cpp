/*
 * Looks a file name up in a fixed table by binary search. The UTF-16 entry point folds the name to
 * upper-case ASCII in a 13-byte buffer and passes it to the byte-wise search, which leaves out the
 * root-only names when the file is elsewhere.
 */
#include "core/resizer/library/system_names.h"

#include <cstring>

namespace resizer {

namespace {

constexpr int kNameBytes = 13;
// Sorted in ascending byte order; the last two count in every directory.
constexpr char kNames[][kNameBytes] = {
    "386SPART.PAR", "AMIZVSUS.PMF", "DOS DATA.SF",  "GHOST.DTA",    "HIBERFIL.SYS", "HIBRN8.DAT",
    "HYBERN8",      "NAVSYSL.DAT",  "NAVSYSR.DAT",  "PAGEFILE.SYS", "PGPWDE01",     "PM_HIBER.BIN",
    "PROT_INS.SYS", "SAVE2DSK.BIN", "SAVETO.DSK",   "SPART.PAR",    "SWAPFILE.SYS", "SWAPPER.DAT",
    "TOSHIBER.DAT", "VIRTPART.DAT", "VMMHIBER.W9X", "WIN386.SWP",
};
constexpr int kNameCount = sizeof kNames / sizeof kNames[0];
// Index of VMMHIBER.W9X, where the names that count in every directory begin; an entry inserted
// before it moves this index.
constexpr int kAnywhereFirst = 20;

int Compare(const char* a, const char* b) {
  for (int i = 0; i < kNameBytes; ++i) {
    const auto x = static_cast<unsigned char>(a[i]);
    const auto y = static_cast<unsigned char>(b[i]);
    if (x != y) return x < y ? -1 : 1;
    if (x == 0) return 0;
  }
  return 0;
}

}  // namespace

bool FindSpecialSystemFileName(const char* asciiName, bool inRootDirectory) {
  int lo = inRootDirectory ? 0 : kAnywhereFirst;
  int hi = kNameCount - 1;
  while (lo <= hi) {
    const int mid = (lo + hi) / 2;
    const int c = Compare(asciiName, kNames[mid]);
    if (c == 0) return true;
    if (c < 0)
      hi = mid - 1;
    else
      lo = mid + 1;
  }
  return false;
}

bool IsSpecialSystemFileName(const char16_t* name, bool inRootDirectory) {
  char ascii[kNameBytes];
  bool terminated = false;
  for (int i = 0; i < kNameBytes; ++i) {
    const char16_t c = name[i];
    // Rejected before the narrowing cast, which would turn U+0150 into the letter P.
    if (c >= 0x80) return false;
    ascii[i] = static_cast<char>(c >= u'a' && c <= u'z' ? c - (u'a' - u'A') : c);
    if (c == 0) {
      terminated = true;
      break;
    }
  }
  // Thirteen units without a zero mean a name of more than 12 characters, longer than any table
  // entry.
  if (!terminated) return false;
  return FindSpecialSystemFileName(ascii, inRootDirectory);
}

}  // namespace resizer
