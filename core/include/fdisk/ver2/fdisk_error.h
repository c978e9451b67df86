// Exception kinds of the disk engine. They carry a Common::Error chain; the
// kind only tells catch clauses apart, so every one is caught as Common::Error
// as well.
#pragma once

#include <utility>

#include "core/common/error.h"

namespace Fdisk {

class Error : public Common::Error {
 public:
  Error() = default;
  explicit Error(Common::Error e) : Common::Error(std::move(e)) {}
};

// The engine reports failures by throwing: a call it makes that returns an
// error instead has that error thrown on through this.
inline void ThrowIfError(Common::Error e) {
  if (e.HasError()) throw Error(std::move(e));
}

}  // namespace Fdisk
