// How the façade's commands fail: a command throws DaFailed (a façade id
// with an optional cause) or a disk-model Common::Error, and DaGuarded turns
// either into the context's last error, so that no failure is lost on the
// way out of a deep call.
#pragma once

#include <utility>

#include "core/common/error.h"
#include "core/da_api/context.h"
#include "core/da_api/errors.h"

struct DaFailed {
  Common::MessageId id;
  Common::Error cause;
};

[[noreturn]] inline void DaFail(Common::MessageId id, Common::Error cause = {}) {
  throw DaFailed{id, std::move(cause)};
}

// The selection a command needs; DaFail with the missing object's error.
inline holder* DaRequireHolder(DaContext& ctx) {
  holder* h = DaCurrentHolder(ctx);
  if (!h) DaFail(Msg::Id::DaNoCurrentPartition);
  return h;
}

inline stddisk* DaRequireDisk(const DaContext& ctx) {
  stddisk* d = DaCurrentDisk(ctx);
  if (!d) DaFail(Msg::Id::DaNoCurrentDisk);
  return d;
}

inline da_computer* DaRequireComputer(const DaContext& ctx) {
  da_computer* c = DaCurrentComputer(ctx);
  if (!c) DaFail(Msg::Id::DaNoCurrentMachine);
  return c;
}

// Runs a command and leaves its failure as the last error: a DaFailed as the
// façade's error with its cause, a Common::Error as it is.
template <typename F>
void DaGuarded(DaContext& ctx, const Common::ErrorLocation& where, F&& f) {
  try {
    f();
  } catch (const DaFailed& failed) {
    Common::Error error = DaMakeError(where, failed.id);
    if (failed.cause.HasError()) error.AddError(failed.cause);
    DaSetLastError(ctx, error);
  } catch (const Common::Error& error) {
    DaSetLastError(ctx, error);
  }
}
