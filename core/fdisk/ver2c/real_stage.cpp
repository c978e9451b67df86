#include "core/fdisk/ver2c/stage.h"

#include "messages/core_fdisk_ver2c.h"

namespace Fdisk {

Common::Error RealStage::Convert(NamedVars::Bag&) {
  return Common::Error(CORVANE_HERE, 0x100401, Msg::PsCodeNotImplemented);
}
Common::Error RealStage::Merge(NamedVars::Bag&) {
  return Common::Error(CORVANE_HERE, 0x100401, Msg::PsCodeNotImplemented);
}
Common::Error RealStage::Split(NamedVars::Bag&) {
  return Common::Error(CORVANE_HERE, 0x100401, Msg::PsCodeNotImplemented);
}

// The requests arrive with the request objects.
Common::Result RealStage::Create(NamedVars::Bag&) {
  return Common::MakeErrorResult(Common::Error(CORVANE_HERE, 0x100401, Msg::PsCodeNotImplemented));
}
Common::Error RealStage::Delete(NamedVars::Bag&) {
  return Common::Error(CORVANE_HERE, 0x100401, Msg::PsCodeNotImplemented);
}
Common::Error RealStage::Change(NamedVars::Bag&) {
  return Common::Error(CORVANE_HERE, 0x100401, Msg::PsCodeNotImplemented);
}
Common::Error RealStage::ClearDisk(NamedVars::Bag&) {
  return Common::Error(CORVANE_HERE, 0x100401, Msg::PsCodeNotImplemented);
}

}  // namespace Fdisk
