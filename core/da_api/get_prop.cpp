// The read side of the façade: DaGetProperty finds the number's row, the
// object its read group needs, and calls the row's getter (the getters are in
// the property_*.cpp files of their groups).
#include "core/da_api/context.h"
#include "core/da_api/da_api.h"
#include "core/da_api/errors.h"
#include "core/da_api/planned_ops.h"
#include "core/da_api/property_table.h"
#include "core/fdisk/computer.h"

namespace DaProperty {

Common::Error GetError(Common::MessageId id) { return DaMakeError(CORVANE_HERE, id); }

namespace {

// In op mode the partition's id and disk are those of the planned operation
// under the cursor: its state before the change, or after it with op_part
// (0 when the operation has no such state). The boot-restore step reads the
// queue this way; a partition the queue deletes is gone from the layout.
std::uint64_t ReadPlannedPart(const DaContext& ctx, std::uint32_t number) {
  const auto& ops = DaPlannedOperations();
  if (ctx.opCursor < 0 || static_cast<std::size_t>(ctx.opCursor) >= ops.size()) DaFail(Msg::Id::DaNoCurrentPartition);
  const DaPlannedOperation& op = ops[static_cast<std::size_t>(ctx.opCursor)];
  const DaHolderSnapshot* part = ctx.opPart ? op.after.get() : op.before.get();
  if (!part) return 0;
  return number == DaProp::kId ? part->holderId : part->diskNumber;
}

std::uint64_t ReadNumber(DaContext& ctx, std::uint32_t number) {
  if (ctx.opMode && (number == DaProp::kId || number == DaProp::kDisk)) return ReadPlannedPart(ctx, number);
  const Row& row = RowOf(number);
  GetCall call(ctx);
  call.number = number;
  switch (row.read) {
    case Read::kNone:
      DaFail(Msg::Id::DaInvalidProperty);
    case Read::kComputer:
      call.computer = DaRequireComputer(ctx);
      break;
    case Read::kDisk:
      call.disk = DaRequireDisk(ctx);
      break;
    case Read::kPartition:
      call.partition = DaRequireHolder(ctx);
      break;
    case Read::kFigure:
      call.partition = DaRequireHolder(ctx);
      call.figures = FiguresOf(ctx, call.partition);
      if (!call.figures) return 0;
      break;
    case Read::kParameter:
      if (!WorkingParametersAnswer(ctx)) call.partition = DaRequireHolder(ctx);
      break;
    case Read::kLimits:
      if (!LimitsAvailable(ctx)) DaFail(Msg::Id::DaNoContext);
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
    return DaProperty::ReadNumber(ctx, number);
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
  da_computer* c = DaCurrentComputer(DaCtx());
  if (!c) return DaMakeError(CORVANE_HERE, Msg::Id::DaComputerNotFound);
  return c->ErrorRecord();
}
