/*
 * Turns a byte range into the whole sectors that cover it and reads them through the processor, so
 * a header may start in mid-sector.
 */
#include "core/resizer/generic/header_bytes.h"

#include "core/resizer/library/errors.h"

namespace resizer {

HeaderBytes ReadHeaderBytes(FSProcessor& processor, std::uint64_t byteOffset, std::size_t bytes) {
  const std::uint32_t ss = processor.SectorSize();
  if (ss == 0 || bytes == 0) throw InvalidFileSystem(CORVANE_HERE);
  const std::uint64_t first = byteOffset / ss;
  // With 512-byte sectors, 1024 bytes at offset 1000 need sectors 1 to 3, and the header starts
  // 488 bytes into the buffer.
  const std::uint64_t last = (byteOffset + bytes - 1) / ss;
  const std::uint64_t count = last - first + 1;
  if (last >= processor.FsSectors()) throw InvalidFileSystem(CORVANE_HERE);
  HeaderBytes header;
  header.buffer.Allocate(static_cast<std::size_t>(count * ss), ss);
  processor.Read(first, count, header.buffer.Span());
  header.at = header.buffer.Data() + (byteOffset - first * ss);
  return header;
}

}  // namespace resizer
