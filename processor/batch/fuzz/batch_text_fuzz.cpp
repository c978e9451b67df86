// Fuzz target: the batch text's readers. The input is a text; it is read
// token by token, as disk lines of every kind, as letter-encoded values, and
// as a "[commands]" section issued to a recording sink in the façade's place.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/da_api/merge_split.h"
#include "processor/batch/commands.h"
#include "processor/batch/tests/fake_sink.h"
#include "processor/batch/tokens.h"
#include "properties/property_ids.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  {
    batch::BatchTokenReader reader(text);
    std::uint8_t bytes[16];
    while (reader.NextToken()) {
      batch::DaDecodeLetters(reader.Token(), bytes);
      (void)batch::DecodeWideLetters(reader.Token());
      std::uint64_t value = 0;
      (void)batch::ParseBatchNumber(reader.Token(), value);
    }
  }
  for (int kind = 0; kind < 4; ++kind) {
    batch::BatchTokenReader reader(text);
    batch::BatchDiskKey key;
    while (batch::DaParseDiskLine((kind & 1) != 0, (kind & 2) != 0, reader, key) != batch::kBatchUnexpectedEnd) {
    }
  }
  batch::testing::RecordingSink sink;
  for (std::uint32_t number : {DaProp::kMergeParams, DaProp::kMergeStart, DaProp::kSplitInit, DaProp::kSplitParams,
                               DaProp::kSplitStart}) {
    sink.recordSizes[number] = DaParameterBlockBytes(number);
  }
  batch::BatchTokenReader reader(text);
  (void)batch::DaReplayBatchCommands(reader, sink);
  return 0;
}
