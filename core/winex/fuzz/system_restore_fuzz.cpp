// Reads arbitrary bytes as System Restore's two state sources: the first byte
// chooses the registry's volume list (even) or the drive table (odd); the rest
// is the UTF-16LE data, asked about a drive root and a volume GUID path.
#include <cstdint>
#include <span>

#include "core/winex/sys_rest.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::span<const std::uint8_t> body(data + 1, size - 1);
  for (const char16_t* volume : {u"C:\\", u"\\\\?\\Volume{aa}\\"}) {
    std::uint32_t state = 0;
    Common::Error e = (data[0] & 1) ? Windows::ParseRestoreDriveTable(body, volume, state)
                                    : Windows::ParseRestoreVolumeList(body, volume, state);
    if (e.IsOk() && state > 2) __builtin_trap();
  }
  return 0;
}
