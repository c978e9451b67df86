/*
 * Carries out a stage's requests by constructing one operation object per request from the
 * caller's bag; Delete also asks that object for its closing result. A Stage::Error raised on the
 * way comes back as the returned error, while other exceptions pass through to the caller.
 * Convert, Merge and Split answer with a not-implemented error and never look at the bag.
 */
#include "core/fdisk/ver2c/operation/operations.h"
#include "core/fdisk/ver2c/stage.h"
#include "messages/core_fdisk_ver2c.h"

namespace Fdisk {

Common::Error RealStage::Convert(NamedVars::Bag&) {
  return Common::Error(CORVANE_HERE, Msg::Id::PsCodeNotImplemented, Msg::PsCodeNotImplemented);
}
Common::Error RealStage::Merge(NamedVars::Bag&) {
  return Common::Error(CORVANE_HERE, Msg::Id::PsCodeNotImplemented, Msg::PsCodeNotImplemented);
}
Common::Error RealStage::Split(NamedVars::Bag&) {
  return Common::Error(CORVANE_HERE, Msg::Id::PsCodeNotImplemented, Msg::PsCodeNotImplemented);
}

// A computer that the stage does not hold comes back as the result; every
// other failure passes out to the caller.
Common::Result RealStage::Create(NamedVars::Bag& params) {
  try {
    Operation::Create op(params);
    return Common::Result{static_cast<std::int32_t>(op.GetVolumeId()), Common::Error()};
  } catch (const Stage::Error& e) {
    return Common::MakeErrorResult(e);
  }
}

Common::Error RealStage::Delete(NamedVars::Bag& params) {
  try {
    Operation::Delete op(params);
    // Finish can fail without throwing; its error is then the answer to the request.
    return op.Finish();
  } catch (const Stage::Error& e) {
    return e;
  }
}

Common::Error RealStage::Change(NamedVars::Bag& params) {
  try {
    // Constructing and destroying op is the whole request, so reaching the end without an
    // exception means success.
    Operation::Change op(params);
  } catch (const Stage::Error& e) {
    return e;
  }
  return Common::Error();
}

Common::Error RealStage::ClearDisk(NamedVars::Bag& params) {
  try {
    Operation::ClearDisk op(params);
  } catch (const Stage::Error& e) {
    return e;
  }
  return Common::Error();
}

}  // namespace Fdisk
