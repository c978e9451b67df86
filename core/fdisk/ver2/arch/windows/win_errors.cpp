/*
 * Builds the error values for failed disk library calls. One function puts a status under a
 * caller's error; the other makes a record with a 64-bit block count behind the common header.
 * Such a record carries kBlockCountOps, whose functions copy, destroy and query it, so the count
 * can be read back through the field name "blocks".
 */
#include "core/fdisk/ver2/arch/windows/win_errors.h"

#include <cstddef>
#include <cstring>

#include "core/common/status_error.h"
#include "messages/core_fdisk_windows.h"

namespace Fdisk {

namespace {

constexpr std::uint32_t kCrcErrorStatus = 23;

// The block count lies directly behind the header, low word first; a copied
// text follows it.
struct BlockCountRecord {
  Common::ErrorRecord header;
  std::uint32_t blocksLow;
  std::uint32_t blocksHigh;
};
// Both checks rule out padding: the count must start right at the end of the header, and the
// record must end right after it, where the copied text begins.
static_assert(offsetof(BlockCountRecord, blocksLow) == Common::kErrorRecordHeaderSize);
static_assert(sizeof(BlockCountRecord) == Common::kErrorRecordHeaderSize + 8);

void BlockDestroy(Common::ErrorRecord* record) { Common::detail::DestroyBlock(record); }
Common::ErrorRecord* BlockClone(const Common::ErrorRecord* record) { return Common::detail::CloneBlock(record); }
void BlockText(std::u16string& out, const Common::ErrorRecord* record) {
  out.clear();
  Common::detail::AppendText(out, record, record->textRef, true);
}
std::uint64_t BlockNumber(const Common::ErrorRecord* record, const char* name) {
  if (!name || std::strcmp(name, "blocks") != 0) return 0;
  // The cast holds because kBlockCountOps is attached only in MakeBlockCountError, which asks for
  // sizeof(BlockCountRecord) bytes.
  const auto* r = reinterpret_cast<const BlockCountRecord*>(record);
  return std::uint64_t{r->blocksHigh} << 32 | r->blocksLow;
}
const char* BlockString(const Common::ErrorRecord* record, const char* name) {
  return Common::Error::LookupModuleName(record, name);
}
const char* BlockFieldNames(const Common::ErrorRecord*) { return "blocks,$module"; }

const Common::ErrorRecordOps kBlockCountOps = {BlockDestroy, BlockClone,    BlockText,      BlockNumber,
                                               BlockString,  Common::detail::NoOtherFields, BlockFieldNames};

}  // namespace

Common::Error AddKstatusError(const Common::Error& chain, std::uint32_t status) {
  Common::Error result = chain;
  Common::Error cause = Common::MakeStatusError(status, CORVANE_HERE);
  result.AddError(cause);
  if (status == kCrcErrorStatus) {
    // The CRC record takes the status record's place as the head's cause.
    result.AddError(Common::Error(CORVANE_HERE, Msg::Id::WinCrcError, Msg::WinCrcError));
  }
  return result;
}

Common::Error MakeBlockCountError(const Common::ErrorLocation& where, Common::MessageId id, const char16_t* text,
                                  std::uint64_t blocks) {
  if (id == 0) return {};
  const Common::detail::TextArg texts[1] = {{text, true}};
  const std::size_t offsets[1] = {offsetof(Common::ErrorRecord, textRef)};
  Common::ErrorRecord* record = Common::detail::MakeRecord(&kBlockCountOps, where, id, sizeof(BlockCountRecord),
                                                           texts, offsets, 1);
  // The out-of-memory record was not built with this layout, so nothing is written to it.
  // Otherwise a count of 0x100000005 is stored as low word 5 and high word 1, which BlockNumber
  // joins again.
  if (record != Common::Error::OutOfMemoryRecord()) {
    auto* r = reinterpret_cast<BlockCountRecord*>(record);
    r->blocksLow = static_cast<std::uint32_t>(blocks);
    r->blocksHigh = static_cast<std::uint32_t>(blocks >> 32);
  }
  return Common::Error::Adopt(record);
}

}  // namespace Fdisk
