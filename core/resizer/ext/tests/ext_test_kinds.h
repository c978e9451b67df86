// What the ext resizer tests share: the three ext kinds registered and
// offered as candidates, and a file written with its folders made first.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "core/resizer/generic/kinds.h"
#include "core/resizer/generic/partition_parameters.h"
#include "testing/testkit.h"

namespace resizer::ext_tests {

inline constexpr std::uint32_t kExtKinds = (1u << kFSExt2) | (1u << kFSExt3) | (1u << kFSExt4);

inline void RegisterExtKinds() {
  RegisterExt2Processor();
  RegisterExt3Processor();
  RegisterExt4Processor();
}

inline void WriteFile(const std::filesystem::path& file, const std::string& bytes) {
  std::filesystem::create_directories(file.parent_path());
  testkit::WriteFile(file, bytes);
}

}  // namespace resizer::ext_tests
