// The registry tree and its text form, the registry editor's export format.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/platform/registry/registry_api.h"

namespace PlatformReg {

struct RegValueEntry {
  std::u16string name;  // empty: the key's default value ("@")
  std::uint32_t type = kRegNone;
  std::vector<std::uint8_t> data;
};

struct RegKeyNode {
  std::u16string name;
  std::vector<RegKeyNode> subkeys;
  std::vector<RegValueEntry> values;
  SecurityDescriptor security;  // kept in memory only
};

// The five root keys in the order of kHiveNames.
inline constexpr std::array<std::u16string_view, 5> kHiveNames = {
    u"HKEY_LOCAL_MACHINE", u"HKEY_CURRENT_USER", u"HKEY_CLASSES_ROOT", u"HKEY_USERS", u"HKEY_CURRENT_CONFIG"};

struct RegTree {
  std::array<RegKeyNode, 5> hives;
  RegTree();
};

// How the file was written, so that a rewrite keeps it.
struct RegTextForm {
  bool utf16 = true;  // UTF-16LE with a byte-order mark, else UTF-8
  bool crlf = true;
};

// Names compare without regard to letter case (full case folding).
bool SameName(std::u16string_view a, std::u16string_view b);

// Reads the text of a .reg file; on failure nothing, with the reason (and the
// line) in `error`.
std::optional<RegTree> ParseRegText(std::string_view bytes, RegTextForm* form, std::string* error);
// The text of the whole tree, in the given form.
std::string FormatRegText(const RegTree& tree, const RegTextForm& form);

}  // namespace PlatformReg
