#include "core/include/fdisk/ver2c/guid.h"

#include "core/common/guid.h"

namespace Fdisk {

// The text forms and the random source are the common services'; the engine
// keeps GUIDs in their on-disk byte order.

bool StringToGuid(const std::string& text, Guid& out) {
  out = Guid{};
  Common::Guid parsed;
  if (text.size() != Common::kGuidTextLength || !Common::StringToGuid(parsed, text.c_str())) return false;
  out.bytes = parsed.ToBytes();
  return true;
}

Guid GuidFromString(const std::string& text) {
  Guid g;
  StringToGuid(text, g);
  return g;
}

std::string FormatGuid(const Guid& g) { return Common::GuidToString(Common::Guid::FromBytes(g.bytes.data())); }

Guid GenerateGuid() {
  Common::Guid made;
  Common::GenerateGuid(made);
  Guid g;
  g.bytes = made.ToBytes();
  return g;
}

namespace GptTypes {
const Guid kEfiSystem = GuidFromString("C12A7328-F81F-11D2-BA4B-00A0C93EC93B");
const Guid kLegacyMbr = GuidFromString("024DEE41-33E7-11D3-9D69-0008C781F39F");
const Guid kBasicData = GuidFromString("EBD0A0A2-B9E5-4433-87C0-68B6B72699C7");
const Guid kMicrosoftReserved = GuidFromString("E3C9E316-0B5C-4DB8-817D-F92DF00215AE");
const Guid kLdmMetadata = GuidFromString("5808C8AA-7E8F-42E0-85D2-E1E90434CFB3");
const Guid kLdmData = GuidFromString("AF9B60A0-1431-4F62-BC68-3311714A69AD");
}  // namespace GptTypes

}  // namespace Fdisk
