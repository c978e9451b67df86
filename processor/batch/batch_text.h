// The native batch text: the façade's plan written as text and replayed.
//
// The writer describes, under "[state]", the computers, disks and partitions
// as they stand before the plan's edits together with the ids the façade
// names them by, then lists under "[commands]" every entry of the façade's
// journal, closed by "commit". The reader replays such a text into a freshly
// reset façade: it binds the recorded ids to the live objects that match the
// recorded descriptions, restores recorded disk details, locks the volumes
// that were locked, checks the file systems whose check was pending and
// issues the commands in their order.
//
// Both return a BatchResult code (processor/batch/tokens.h) and never throw.
#pragma once

#include <cstdint>
#include <string>

#include "core/common/error.h"

namespace batch {

// Appends the text of the façade's plan: 0, kBatchManyComputers or
// kBatchInconsistent. The disks of the computer with id `computerId` are
// written besides those chosen by the locks. The façade is left as it was:
// the plan stays in its journal whatever the result.
int DaWriteBatchText(std::string& text, std::uint32_t computerId);

// Replays a NUL-terminated text (null: kBatchNullText): 0 or a failure code.
// `error` is the file-system error behind kBatchFsError, else empty.
int DaReadBatchText(const char* text, Common::Error& error);

// Installs the writer and the reader as the operations' batch text codec.
void InstallBatchText();

}  // namespace batch
