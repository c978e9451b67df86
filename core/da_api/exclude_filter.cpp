#include "core/da_api/exclude_filter.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <utility>

#include "core/common/text_convert.h"
#include "core/da_api/da_api.h"
#include "core/file/dir.h"
#include "core/file/filesys/mount/mount.h"
#include "core/file/posix_dir.h"

namespace {

bool IsSeparator(char16_t c) { return c == u'/' || c == u'\\'; }

VolumeRootOpener& InstalledOpener() {
  static VolumeRootOpener opener;
  return opener;
}

// The 32-bit number that `digits` spells in decimal; nothing for an empty
// text, any other character, or a value past 32 bits.
std::optional<std::uint32_t> ParseDecimal(std::u16string_view digits) {
  if (digits.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char16_t c : digits) {
    if (c < u'0' || c > u'9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - u'0');
    if (value > 0xFFFFFFFFull) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

// Splits `text` at each `delimiter`.
std::vector<std::u16string_view> SplitAt(std::u16string_view text, char16_t delimiter) {
  std::vector<std::u16string_view> parts;
  std::size_t from = 0;
  while (true) {
    const std::size_t at = text.find(delimiter, from);
    parts.push_back(text.substr(from, at == std::u16string_view::npos ? std::u16string_view::npos : at - from));
    if (at == std::u16string_view::npos) return parts;
    from = at + 1;
  }
}

// The holder id of the partition that `identity` names, asked of the façade
// with the selection and the temporary flag saved on its settings stack and
// put back afterwards; nothing when the façade does not know the partition.
std::optional<std::uint64_t> ResolvePartitionId(const std::u16string& identity) {
  using namespace DaProp;
  DaSetProperty(kPush, kStackMark);
  // Only what was really saved is popped, so that the caller's own records
  // below the marker are never touched.
  std::vector<std::uint32_t> saved;
  const auto save = [&saved](std::uint32_t number) {
    DaSetProperty(kPush, number);
    if (!DaGetLastError().HasError()) saved.push_back(number);
  };
  save(kTmp);
  DaSetProperty(kTmp, 1);  // the look-up is not an edit: no journal
  save(kComputer);
  save(kCurDisk);
  save(kHolder);

  std::optional<std::uint64_t> id;
  DaSetProperty(kStridPartition, reinterpret_cast<std::uintptr_t>(identity.c_str()));
  if (!DaGetLastError().HasError()) {
    const std::uint64_t value = DaGetProperty(kId);
    if (!DaGetLastError().HasError()) id = value;
  }

  // Each record goes back to its own property (the partition first, then
  // the disk, the computer and the temporary flag); a pop to the marker
  // alone would only drop them.
  for (auto it = saved.rbegin(); it != saved.rend(); ++it) DaSetProperty(kPop, *it);
  DaSetProperty(kPop, kStackMark);
  return id;
}

// Whether the relative path `path` names something below its base: no ".."
// component and no drive or stream form ("C:") in its first one.
bool StaysBelow(std::u16string_view path, char16_t separator) {
  std::size_t from = 0;
  bool firstComponent = true;
  while (from <= path.size()) {
    std::size_t at = path.find(separator, from);
    if (at == std::u16string_view::npos) at = path.size();
    const std::u16string_view component = path.substr(from, at - from);
    if (component == u"..") return false;
    if (firstComponent && component.size() >= 2 && component[1] == u':') return false;
    firstComponent = false;
    from = at + 1;
  }
  return true;
}

// The host directory `below` under the mapped directory `base`, opened only
// when it really lies there once symbolic links are followed.
std::unique_ptr<i_dir> OpenHostDirBelow(const std::u16string& base, const std::u16string& below) {
  namespace fs = std::filesystem;
  std::error_code error;
  const fs::path top = fs::canonical(fs::path(Common::WideToUtf8(base)), error);
  if (error) return nullptr;
  const fs::path wanted = below.empty() ? top : fs::canonical(top / Common::WideToUtf8(below), error);
  if (error) return nullptr;
  if (std::mismatch(top.begin(), top.end(), wanted.begin(), wanted.end()).first != top.end()) return nullptr;
  return std::unique_ptr<i_dir>(posix_dir::Open(wanted.string()));
}

// The root directory of the partition with that holder id: through the
// installed opener, else through the mount probe.
i_dir* OpenVolumeRoot(std::uint32_t id) {
  if (InstalledOpener()) return InstalledOpener()(id, 0);
  return MountProbeSet::kFull.OpenVolumeDirectory(id, kMountPreferWindows);
}

}  // namespace

bool MatchWildcard(std::u16string_view rule, std::u16string_view text, std::uint32_t flags) {
  if (rule.empty() || text.empty()) return false;
  std::u16string r(rule);
  std::u16string t(text);
  if (flags & kWildcardIgnoreCase) {
    // Both mappings keep the length, so positions stay aligned.
    Common::ToLowerW(r);
    Common::ToLowerW(t);
  }
  const std::size_t n = t.size();
  const bool directoryPrefix = (flags & kWildcardDirectoryPrefix) != 0;
  const bool ruleEndsWithSeparator = IsSeparator(r.back());

  // after[j]: the rest of the rule from the current position matches t[j..].
  // Filled from the end of the rule backwards, one row per rule character.
  std::vector<char> after(n + 1);
  for (std::size_t j = 0; j <= n; ++j) {
    // The rule is used up: the text must be too, unless the rule ended with
    // a separator (everything below that directory) or, with the prefix
    // flag, the text goes on into a directory the rule named.
    after[j] = j == n || ruleEndsWithSeparator || (directoryPrefix && IsSeparator(t[j]));
  }
  std::vector<char> row(n + 1);
  for (std::size_t i = r.size(); i-- > 0;) {
    const char16_t c = r[i];
    if (c == u'*') {
      // Any run within one component: none, or one more non-separator
      // character and again any run.
      row[n] = after[n];
      for (std::size_t j = n; j-- > 0;) row[j] = after[j] || (!IsSeparator(t[j]) && row[j + 1]);
    } else {
      row[n] = false;  // the text is used up before the rule
      for (std::size_t j = 0; j < n; ++j) {
        const bool same = c == u'?' ? !IsSeparator(t[j]) : (c == t[j] || (IsSeparator(c) && IsSeparator(t[j])));
        row[j] = same && after[j + 1];
      }
    }
    std::swap(after, row);
  }
  return after[0] != 0;
}

bool MatchPartitionRule(std::u16string_view rule, std::u16string_view key) {
  // The id character is compared as it is: an id that happens to be '*',
  // '?', a separator or a letter must not match another partition's id.
  if (rule.empty() || key.empty() || rule.front() != key.front()) return false;
  return MatchWildcard(rule.substr(1), key.substr(1), kWildcardIgnoreCase | kWildcardDirectoryPrefix);
}

void SetVolumeRootOpener(VolumeRootOpener opener) { InstalledOpener() = std::move(opener); }

ExcludeFileFilter::ExcludeFileFilter() {
  // The separator of the host's paths, as its current directory spells it.
  posix_dir current(".");
  separator_ = current.GetSeparator();
}

void ExcludeFileFilter::SetRules(const char16_t* text, std::size_t lengthBytes) {
  partitionRules_.clear();
  nameRules_.clear();
  volumeMap_.clear();
  if (!text) return;
  const std::u16string_view all(text, lengthBytes / 2);
  const std::size_t hash = all.find(u'#');
  const std::u16string_view rules = all.substr(0, hash);
  const std::u16string_view map = hash == std::u16string_view::npos ? std::u16string_view() : all.substr(hash + 1);

  for (const std::u16string_view rule : SplitAt(rules, u';')) {
    if (rule.empty()) continue;
    const std::size_t dollar = rule.find(u'$');
    if (dollar == std::u16string_view::npos) {
      nameRules_.emplace_back(rule);
      continue;
    }
    const std::optional<std::uint64_t> id = ResolvePartitionId(std::u16string(rule.substr(0, dollar)));
    if (!id) continue;
    std::u16string stored(1, static_cast<char16_t>(*id & 0xFFFF));
    stored.append(rule.substr(dollar));
    partitionRules_.push_back(std::move(stored));
  }

  for (const std::u16string_view entry : SplitAt(map, u';')) {
    if (entry.empty()) continue;
    volumeMap_[entry.front()] = std::u16string(entry.substr(1));
  }
}

bool ExcludeFileFilter::SetRulesFromDescription(std::span<const std::uint8_t> block) {
  SetRules(nullptr, 0);
  if (block.size() < 4) return false;
  const std::uint32_t total = static_cast<std::uint32_t>(block[0]) | static_cast<std::uint32_t>(block[1]) << 8 |
                              static_cast<std::uint32_t>(block[2]) << 16 | static_cast<std::uint32_t>(block[3]) << 24;
  if (total < 4 || total > block.size()) return false;
  std::u16string text((total - 4) / 2, u'\0');
  std::memcpy(text.data(), block.data() + 4, text.size() * 2);
  SetRules(text.data(), text.size() * 2);
  return true;
}

std::int32_t ExcludeFileFilter::Filter(const char16_t* path) {
  using namespace resizer;
  if (!path) return kFilterCannotExamine;
  const std::u16string_view all(path);

  // "<id>/<path>"; without any '/' the whole text is the path of no volume.
  std::uint32_t id = 0xFFFFFFFF;
  std::u16string rest(all);
  if (const std::size_t slash = all.find(u'/'); slash != std::u16string_view::npos) {
    const std::optional<std::uint32_t> parsed = ParseDecimal(all.substr(0, slash));
    if (!parsed) return kFilterCannotExamine;
    id = *parsed;
    rest = std::u16string(all.substr(slash));
  }
  const char16_t other = separator_ == u'/' ? u'\\' : u'/';
  for (char16_t& c : rest)
    if (c == other) c = separator_;

  // The entry: the last component, looked up in the directory that holds it.
  std::size_t first = 0;
  while (first < rest.size() && rest[first] == separator_) ++first;
  std::size_t end = rest.size();
  if (end > first && rest[end - 1] == separator_) --end;
  const std::u16string relative = rest.substr(first, end - first);
  if (relative.empty()) return kFilterCannotExamine;

  // The directory that holds it: below a host directory of the volume map,
  // else below the volume's root.
  std::unique_ptr<i_dir> parent;
  const char16_t* component = relative.c_str();
  const auto mapped = id <= 0xFFFF ? volumeMap_.find(static_cast<char16_t>(id)) : volumeMap_.end();
  if (mapped != volumeMap_.end()) {
    // The rest comes from the caller: only a relative path that stays below
    // the mapped directory opens anything on the host.
    if (first > 1 || !StaysBelow(relative, separator_)) return kFilterCannotExamine;
    const std::size_t cut = relative.rfind(separator_);
    component = cut == std::u16string::npos ? component : component + cut + 1;
    parent = OpenHostDirBelow(mapped->second, cut == std::u16string::npos ? u"" : relative.substr(0, cut));
  } else {
    std::unique_ptr<i_dir> root(OpenVolumeRoot(id));
    if (!root || root->Failed()) return kFilterCannotExamine;
    parent.reset(root->OpenPathDir(component));
  }
  if (!parent || parent->Failed() || !*component) return kFilterCannotExamine;
  std::unique_ptr<i_dir::iterator> entry(parent->GetIterator(component));
  if (!entry || entry->Failed()) return kFilterCannotExamine;
  const int type = entry->FileType();
  const std::u16string name = entry->FileName();
  if (entry->Failed()) return kFilterCannotExamine;

  if (partitionRules_.empty() && nameRules_.empty()) return kFilterKeepAll;

  // "<16-bit id>$\<path>", with a separator after a directory's path.
  std::u16string key(1, static_cast<char16_t>(id & 0xFFFF));
  key += u'$';
  if (rest.empty() || !IsSeparator(rest.front())) key += u'\\';
  key += rest;
  if (type != FileType::kRegular && !IsSeparator(rest.back())) key += u'\\';

  for (const std::u16string& rule : nameRules_)
    if (MatchWildcard(rule, name, kWildcardIgnoreCase)) return kFilterLeaveOut;
  for (const std::u16string& rule : partitionRules_)
    if (MatchPartitionRule(rule, key)) return kFilterLeaveOut;
  return type != FileType::kRegular ? kFilterKeepAndDescend : kFilterKeepItem;
}
