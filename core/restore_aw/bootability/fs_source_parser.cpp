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

FSSpecHelper::FSSpecHelper(const std::string& spec) {
  if (spec.empty()) return;
  if (spec.front() == '/') {
    const std::vector<std::string> parts = SplitAt(spec, '/');
    if (parts.size() <= 2 || parts[1] != "dev") return;
    if (parts[2] != "disk") {
      kind_ = kFsSpecDevice;
      return;
    }
    if (parts.size() != 5) return;
    static const struct {
      const char* folder;
      FSSpecKind kind;
    } kLinks[] = {{"by-label", kFsSpecByLabel},
                  {"by-uuid", kFsSpecByUuid},
                  {"by-partuuid", kFsSpecByPartUuid},
                  {"by-id", kFsSpecById},
                  {"by-path", kFsSpecByPath}};
    for (const auto& link : kLinks) {
      if (parts[3] == link.folder) {
        kind_ = link.kind;
        value_ = parts[4];
        return;
      }
    }
    return;
  }
  const std::vector<std::string> assignment = SplitAt(spec, '=');
  if (assignment.size() == 2) {
    if (assignment[0] == "LABEL") kind_ = kFsSpecLabel;
    if (assignment[0] == "UUID") kind_ = kFsSpecUuid;
    if (assignment[0] == "PARTUUID") kind_ = kFsSpecPartUuid;
    if (kind_ != kFsSpecUnknown) {
      value_ = assignment[1];
      return;
    }
  }
  const std::vector<std::string> network = SplitAt(spec, ':');
  if (network.size() == 2) {
    kind_ = kFsSpecNetwork;
    value_ = network[1];
    return;
  }
  if (network.size() == 1 && assignment.size() <= 2) kind_ = kFsSpecWord;
}

const std::string& FSSpecHelper::ValueOfKinds(FSSpecKind a, FSSpecKind b) const {
  if (kind_ != a && kind_ != b) {
    throw MakeBootabilityError(CORVANE_HERE, Msg::Id::BootabInvalidArguments,
                               Common::LocalizeText(Msg::BootabInvalidArguments), {u"FSSpecHelper"});
  }
  return value_;
}

const std::string& FSSpecHelper::GetLabel() const { return ValueOfKinds(kFsSpecByLabel, kFsSpecLabel); }
const std::string& FSSpecHelper::GetUuid() const { return ValueOfKinds(kFsSpecByUuid, kFsSpecUuid); }
const std::string& FSSpecHelper::GetPartUuid() const { return ValueOfKinds(kFsSpecByPartUuid, kFsSpecPartUuid); }

}  // namespace RestoreAnywhere
