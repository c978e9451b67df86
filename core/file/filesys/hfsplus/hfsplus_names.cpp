// Name spelling and decomposition for the catalog.
#include "core/file/filesys/hfsplus/hfsplus_names.h"

#include <unicode/normalizer2.h>
#include <unicode/unistr.h>
#include <unicode/utf16.h>

#include "core/file/filesys/filesys_errors.h"
#include "core/file/filesys/hfsplus/hfsplus_fork_files.h"

namespace hfsplus {

namespace {

// Code points the format keeps composed.
bool KeptComposed(UChar32 c) {
  return (c >= 0x2000 && c <= 0x2FFF) || (c >= 0xF900 && c <= 0xFAFF) || (c >= 0x2F800 && c <= 0x2FAFF);
}

void AppendDecomposed(const icu::Normalizer2& nfd, std::u16string_view run, std::u16string& out) {
  if (run.empty()) return;
  UErrorCode status = U_ZERO_ERROR;
  // The false flag says the units are not NUL-terminated, which holds for a view cut out of a
  // longer name. This constructor aliases the units instead of copying them, so the memory behind
  // `run` must stay alive until normalize returns.
  const icu::UnicodeString source(false, reinterpret_cast<const UChar*>(run.data()), static_cast<int32_t>(run.size()));
  const icu::UnicodeString result = nfd.normalize(source, status);
  if (U_FAILURE(status)) {
    // A run that fails to normalize is kept as it was, so no part of the name is lost.
    out.append(run);
    return;
  }
  out.append(reinterpret_cast<const char16_t*>(result.getBuffer()), static_cast<std::size_t>(result.length()));
}

}  // namespace

std::u16string ToCatalogName(std::u16string_view name) {
  // Checking the length before the substitution is enough, since one unit replaces one unit.
  if (name.size() > HFSPlusString::kMaxUnits) filesys::Unsupported(CORVANE_HERE);
  std::u16string stored(name);
  for (char16_t& c : stored)
    if (c == u':') c = u'/';
  return stored;
}

std::u16string FromCatalogName(std::u16string_view name) {
  std::u16string shown(name);
  for (char16_t& c : shown)
    if (c == u'/') c = u':';
  return shown;
}

std::u16string DecomposeName(std::u16string_view name) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfd = icu::Normalizer2::getNFDInstance(status);
  if (U_FAILURE(status) || !nfd) return std::u16string(name);
  std::u16string out;
  std::size_t runStart = 0;
  for (std::size_t i = 0; i < name.size();) {
    const std::size_t at = i;
    UChar32 c = 0;
    const auto* units = reinterpret_cast<const UChar*>(name.data());
    // Advances `i` by one unit, or two for a surrogate pair. An unpaired surrogate comes back as
    // its own value, outside the kept ranges, and stays in the run. For U+00E9 U+2126, the first
    // becomes U+0065 U+0301 and the second is copied unchanged.
    U16_NEXT(units, i, name.size(), c);
    if (KeptComposed(c)) {
      AppendDecomposed(*nfd, name.substr(runStart, at - runStart), out);
      out.append(name.substr(at, i - at));
      runStart = i;
    }
  }
  AppendDecomposed(*nfd, name.substr(runStart), out);
  return out;
}

}  // namespace hfsplus
