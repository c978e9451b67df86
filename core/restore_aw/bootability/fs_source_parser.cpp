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

}  // namespace

FsSourceHelper::FsSourceHelper(const std::string& source) {
  if (source.empty()) return;
  if (source.front() == '/') {
    const std::vector<std::string> parts = SplitAt(source, '/');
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

const std::string& FsSourceHelper::GetLabel() const { return ValueOfKinds(kFsSourceByLabel, kFsSourceLabel); }
const std::string& FsSourceHelper::GetUuid() const { return ValueOfKinds(kFsSourceByUuid, kFsSourceUuid); }
const std::string& FsSourceHelper::GetPartUuid() const { return ValueOfKinds(kFsSourceByPartUuid, kFsSourcePartUuid); }

}  // namespace RestoreAnywhere
