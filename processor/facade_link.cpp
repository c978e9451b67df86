#include "processor/facade_link.h"

#include "core/da_api/da_api.h"
#include "core/da_api/layout.h"

// The façade's commit engine. A program built without it still links; the
// step then finds no commit to run.
void DaCommitOperations(da_api_boot_restore* step) __attribute__((weak));

namespace Processor {

namespace {

const FacadeCalls kFacade = {DaGetProperty, DaSetProperty, DaGetLastError, DaMoveJournalCursor, DaCommitOperations};
const FacadeCalls* gCalls = &kFacade;

}  // namespace

const FacadeCalls& Facade() { return *gCalls; }

void SetFacadeCallsForTest(const FacadeCalls* calls) { gCalls = calls ? calls : &kFacade; }

}  // namespace Processor
