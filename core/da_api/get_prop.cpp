// The read side of the façade: DaGetProperty finds the number's row, the
// object its read group needs, and calls the row's getter (the getters are in
// the property_*.cpp files of their groups).
#include "core/da_api/context.h"
#include "core/da_api/da_api.h"
#include "core/da_api/errors.h"
#include "core/da_api/property_table.h"
#include "core/fdisk/computer.h"

namespace DaProperty {

Common::Error GetError(Common::MessageId id) { return DaMakeError(CORVANE_HERE, id); }

namespace {

std::uint64_t ReadNumber(std::uint32_t number) {
  const Row& row = RowOf(number);
  GetCall call;
  call.number = number;
  switch (row.read) {
    case Read::kNone:
      DaFail(Msg::Id::DaInvalidProperty);
    case Read::kComputer:
      call.computer = DaRequireComputer();
      break;
    case Read::kDisk:
      call.disk = DaRequireDisk();
      break;
    case Read::kPartition:
      call.partition = DaRequireHolder();
      break;
    case Read::kFigure:
      call.partition = DaRequireHolder();
      call.figures = FiguresOf(call.partition);
      if (!call.figures) return 0;
      break;
    case Read::kParameter:
      if (!WorkingParametersAnswer()) call.partition = DaRequireHolder();
      break;
    case Read::kLimits:
      if (!LimitsAvailable()) DaFail(Msg::Id::DaNoContext);
      break;
    case Read::kContext:
      break;
  }
  return row.get(call);
}

}  // namespace
}  // namespace DaProperty

std::uint64_t DaGetProperty(std::uint32_t number) {
  DaContext& ctx = DaCtx();
  ctx.lastError = Common::Error();
  try {
    return DaProperty::ReadNumber(number);
  } catch (const DaFailed& failed) {
    ctx.lastError = DaMakeError(CORVANE_HERE, failed.id);
    if (failed.cause.HasError()) ctx.lastError.AddError(failed.cause);
  } catch (const Common::Error& error) {
    ctx.lastError = error;
  }
  return 0;
}

Common::Error DaGetLastError() { return DaCtx().lastError; }

Common::Error DaGetComputerError() {
  da_computer* c = DaCurrentComputer();
  if (!c) return DaMakeError(CORVANE_HERE, Msg::Id::DaComputerNotFound);
  return c->ErrorRecord();
}
