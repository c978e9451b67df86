// A directory of the host that answers the location request ("GSYP") the way
// the engine's own file systems (a holder id) or the system's directories (a
// path on a computer) do.
#pragma once

#include <cstdint>
#include <string>

#include "core/fdisk/vollocat.h"
#include "core/file/posix_dir.h"
#include "testing/testkit.h"

namespace testkit {

class LocatedDir : public posix_dir {
 public:
  explicit LocatedDir(const TempDir& tmp) : posix_dir(tmp.path().string()) {}
  void IOCTL(ControlBlock* control) override {
    if (control->code != MakeControlCode("GSYP")) return posix_dir::IOCTL(control);
    auto* request = static_cast<PhysLocationRecord*>(control);
    request->holderId = holderId;
    request->computerId = computerId;
    request->path = path.empty() ? nullptr : path.c_str();
    ClearError();
  }
  std::uint32_t holderId = 0;
  std::uint32_t computerId = 0;
  std::u16string path;
};

}  // namespace testkit
