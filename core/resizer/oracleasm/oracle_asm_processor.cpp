/*
 * Recognises an Oracle ASM disk by the marker in its header, and registers the processor that
 * makes this check under its file system kind.
 */
#include "core/resizer/oracleasm/oracle_asm_processor.h"

#include <cstring>

#include "core/resizer/generic/header_bytes.h"
#include "core/resizer/generic/kinds.h"
#include "core/resizer/generic/operation.h"
#include "core/resizer/library/errors.h"

namespace resizer {

namespace {
constexpr std::uint64_t kMagicOffset = 32;
// Eight characters with no terminating null, so sizeof gives exactly the bytes to compare, 32 to
// 39.
constexpr char kMagic[8] = {'O', 'R', 'C', 'L', 'D', 'I', 'S', 'K'};
}  // namespace

void RegisterOracleASMProcessor() { RegisterProcessorClass<OracleASMProcessor>(kFSOracleASM); }

void OracleASMProcessor::ReadSuperblock() {
  const HeaderBytes header = ReadHeaderBytes(*this, kMagicOffset, sizeof kMagic);
  if (std::memcmp(header.at, kMagic, sizeof kMagic) != 0) throw InvalidFileSystem(CORVANE_HERE);
}

}  // namespace resizer
