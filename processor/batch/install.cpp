// The batch text as the operations' codec (processor/diskadm/operation.h).
#include "processor/batch/batch_text.h"
#include "processor/batch/tokens.h"
#include "processor/diskadm/operation.h"

namespace batch {

namespace {

std::uint32_t ReadText(const std::string& text, Common::Error& error) {
  return static_cast<std::uint32_t>(DaReadBatchText(text.c_str(), error));
}

// Each failure code of the writer becomes plain false; the caller cannot tell them apart.
bool WriteText(std::string& text) { return DaWriteBatchText(text, 0) == kBatchOk; }

// Installed by address, so it has static storage and stays valid after the installing call
// returns.
constexpr DaProcessor::BatchTextCodec kCodec{ReadText, WriteText};

}  // namespace

void InstallBatchText() { DaProcessor::InstallBatchTextCodec(&kCodec); }

}  // namespace batch
