/*
 * Sorts the device field of an fstab entry into one of the FsSourceKind forms and keeps the part
 * that names the device. The constructor does all the sorting, by splitting the text at "/", "="
 * or ":", and sets kind and value once; the getters work from those two. Label, UUID and partition
 * UUID go through ValueOfKinds, which throws for a kind that does not carry them, so callers look
 * at GetKind first. The value stays as written until GetLabel decodes it.
 */
#include "core/restore_aw/bootability/fs_source_parser.h"

#include <vector>

#include "core/common/message_catalog.h"
#include "core/restore_aw/bootability/location_parser.h"
#include "messages/core_restore_aw_bootability.h"

namespace RestoreAnywhere {

namespace {

// Every part between separators, empty ones included.
std::vector<std::string> SplitAt(const std::string& text, char separator) {
  std::vector<std::string> parts;
  std::size_t begin = 0;
  for (;;) {
    const std::size_t end = text.find(separator, begin);
    parts.push_back(text.substr(begin, end == std::string::npos ? std::string::npos : end - begin));
    if (end == std::string::npos) return parts;
    begin = end + 1;
  }
}

// Gives -1 for a character that is no digit in the base: "8" is not below 8, so an octal escape
// refuses it while a hex one takes it.
int DigitValue(char c, int base) {
  int value = -1;
  if (c >= '0' && c <= '9') value = c - '0';
  if (c >= 'a' && c <= 'f') value = c - 'a' + 10;
  if (c >= 'A' && c <= 'F') value = c - 'A' + 10;
  return value < base ? value : -1;
}

// A backslash followed by three octal digits (fstab: "\040" for a blank) or
// by "x" and two hex digits (udev's link names: "\x20") stands for that
// byte; any other backslash stays as written.
std::string DecodeEscapes(const std::string& text, bool hex) {
  const int base = hex ? 16 : 8;
  const std::size_t skip = hex ? 2 : 1;  // "\x" or "\"
  const std::size_t digits = hex ? 2 : 3;
  std::string decoded;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // The length test comes first, so the marker and the digits are read only when the whole
    // escape fits; a cut-off "\04" at the end stays text.
    const bool marked = text[i] == '\\' && i + skip + digits <= text.size() && (!hex || text[i + 1] == 'x');
    int value = marked ? 0 : -1;
    for (std::size_t d = 0; marked && d < digits && value >= 0; ++d) {
      const int digit = DigitValue(text[i + skip + d], base);
      value = digit < 0 ? -1 : value * base + digit;
    }
    // Three octal digits can exceed a byte: "\777" is 511. Only the backslash is copied then, and
    // the digits follow as plain characters.
    if (value < 0 || value > 0xFF) {
      decoded.push_back(text[i]);
      continue;
    }
    decoded.push_back(static_cast<char>(value));
    // The loop's own step takes the last character: "\040" is four long, so i moves by three here.
    i += skip + digits - 1;
  }
  return decoded;
}

}  // namespace

FsSourceHelper::FsSourceHelper(const std::string& source) {
  if (source.empty()) return;
  if (source.front() == '/') {
    const std::vector<std::string> parts = SplitAt(source, '/');
    // The leading "/" yields an empty first part: "/dev/sda1" splits into "", "dev" and "sda1". A
    // path outside /dev keeps the unknown kind.
    if (parts.size() <= 2 || parts[1] != "dev") return;
    if (parts[2] != "disk") {
      kind_ = kFsSourceDevice;
      return;
    }
    if (parts.size() != 5) return;
    static const struct {
      const char* folder;
      FsSourceKind kind;
    } kLinks[] = {{"by-label", kFsSourceByLabel},
                  {"by-uuid", kFsSourceByUuid},
                  {"by-partuuid", kFsSourceByPartUuid},
                  {"by-id", kFsSourceById},
                  {"by-path", kFsSourceByPath}};
    for (const auto& link : kLinks) {
      if (parts[3] == link.folder) {
        kind_ = link.kind;
        value_ = parts[4];
        return;
      }
    }
    return;
  }
  const std::vector<std::string> assignment = SplitAt(source, '=');
  // Exactly one "=" is accepted: "LABEL=a=b" gives three parts and, having no ":", ends as
  // unknown.
  if (assignment.size() == 2) {
    if (assignment[0] == "LABEL") kind_ = kFsSourceLabel;
    if (assignment[0] == "UUID") kind_ = kFsSourceUuid;
    if (assignment[0] == "PARTUUID") kind_ = kFsSourcePartUuid;
    if (kind_ != kFsSourceUnknown) {
      value_ = assignment[1];
      return;
    }
  }
  const std::vector<std::string> network = SplitAt(source, ':');
  if (network.size() == 2) {
    kind_ = kFsSourceNetwork;
    value_ = network[1];
    return;
  }
  if (network.size() == 1 && assignment.size() <= 2) kind_ = kFsSourceWord;
}

const std::string& FsSourceHelper::ValueOfKinds(FsSourceKind a, FsSourceKind b) const {
  if (kind_ != a && kind_ != b) {
    throw MakeBootabilityError(CORVANE_HERE, Msg::Id::BootabInvalidArguments,
                               Common::LocalizeText(Msg::BootabInvalidArguments), {u"FsSourceHelper"});
  }
  return value_;
}

std::string FsSourceHelper::GetLabel() const {
  return DecodeEscapes(ValueOfKinds(kFsSourceByLabel, kFsSourceLabel), kind_ == kFsSourceByLabel);
}
const std::string& FsSourceHelper::GetUuid() const { return ValueOfKinds(kFsSourceByUuid, kFsSourceUuid); }
const std::string& FsSourceHelper::GetPartUuid() const { return ValueOfKinds(kFsSourceByPartUuid, kFsSourcePartUuid); }

}  // namespace RestoreAnywhere
