// The façade calls the processor's boot-restore step makes, reached through
// one table so that tests can put a small fake façade in the façade's place.
#pragma once

#include <cstdint>

#include "core/common/error.h"
#include "core/da_api/boot_restore_step.h"

namespace Processor {

struct FacadeCalls {
  std::uint64_t (*get)(std::uint32_t number);
  std::uint64_t (*set)(std::uint32_t number, std::uint64_t value);
  Common::Error (*lastError)();
  // To the journal's end (forward) or start, the whole journal or n marks.
  void (*moveCursor)(bool forward, bool whole, std::uint32_t n);
  // Runs the queued operations with the step around them; null while the
  // program has no façade commit engine.
  void (*commit)(da_api_boot_restore* step);
};

// The façade, or the fake a test installed.
const FacadeCalls& Facade();
// Installs a fake façade (null: the façade again).
void SetFacadeCallsForTest(const FacadeCalls* calls);

}  // namespace Processor
