// A command sink that records what the batch reader's command loop asks of
// the façade, for the loop's tests and its fuzz target.
#pragma once

#include <cstdint>
#include <cstring>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "processor/batch/commands.h"
#include "properties/property_ids.h"

namespace batch::testing {

struct Call {
  std::uint32_t number;
  std::uint64_t value;
  // What the value pointed to when the call was made (letter-encoded values).
  std::vector<std::uint8_t> bytes;
  std::u16string text;
};

class RecordingSink : public BatchCommandSink {
 public:
  std::uint64_t Get(std::uint32_t number) override { return settings[number]; }
  void Set(std::uint32_t number, std::uint64_t value) override { settings[number] = value; }
  void Replay(std::uint32_t number, std::uint64_t value) override;
  // Recorded as a call of copy_ex whose bytes are the filter description.
  void ReplayFilteredCopy(std::uint64_t destination, std::span<const std::uint8_t> filter) override {
    calls.push_back(Call{DaProp::kCopyEx, destination, {filter.begin(), filter.end()}, {}});
  }
  bool Inconsistent() override { return inconsistentAt == calls.size(); }
  bool Cancelled() override { return cancelAt == calls.size(); }
  void TrimJournal() override { ++trims; }
  void ResetEngine() override { ++resets; }
  std::uint32_t RecordSize(std::uint32_t number) override {
    auto it = recordSizes.find(number);
    return it == recordSizes.end() ? 0 : it->second;
  }

  std::map<std::uint32_t, std::uint64_t> settings;
  std::map<std::uint32_t, std::uint32_t> recordSizes;
  std::vector<Call> calls;
  std::size_t inconsistentAt = ~std::size_t{0};  // after this many calls
  std::size_t cancelAt = ~std::size_t{0};
  int trims = 0;
  int resets = 0;
};

inline void RecordingSink::Replay(std::uint32_t number, std::uint64_t value) {
  Call call{number, value, {}, {}};
  const auto* address = reinterpret_cast<const std::uint8_t*>(static_cast<std::uintptr_t>(value));
  switch (number) {
    case DaProp::kArchiveCheckPits:
      if (address) {
        std::uint32_t count = 0;
        std::memcpy(&count, address, 4);
        call.bytes.assign(address, address + 4 + std::size_t{count} * 4);
      }
      break;
    case DaProp::kMergeParams:
    case DaProp::kMergeStart:
    case DaProp::kSplitInit:
    case DaProp::kSplitParams:
    case DaProp::kSplitStart:
      if (address) call.bytes.assign(address, address + RecordSize(number));
      break;
    case DaProp::kFileDelete:
    case DaProp::kFileRename:
    case DaProp::kLabel:
    case DaProp::kMergeSetPath:
    case DaProp::kSplitAddPath:
    case DaProp::kSplitDelPath:
      if (address) call.text = reinterpret_cast<const char16_t*>(address);
      break;
    default:
      break;
  }
  calls.push_back(std::move(call));
}

}  // namespace batch::testing
