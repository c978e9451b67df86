// Parses a Boot#### value as the boot entries do (Fill, the rest being the
// optional data), then writes it back. What was written must parse again and
// write the same bytes: a record the program rewrites never drifts.
#include <cstdint>
#include <string>
#include <vector>

#include "core/grub_parser/uefi_bootvars/load_options.h"

namespace {

bool RoundTrip(const std::uint8_t* data, std::size_t size, std::vector<std::uint8_t>& out) {
  Uefi::LoadOptionsImpl options;
  Uefi::DataCursor cursor{data, static_cast<std::int64_t>(size)};
  if (options.Fill(cursor).HasError()) return false;
  if (cursor.remaining < 0 || cursor.data < data || cursor.data + cursor.remaining != data + size) __builtin_trap();
  std::u16string text;
  (void)options.ToString(text);  // never fails; exercised for its getters
  (void)options.Verify();        // a verdict either way
  options.Serialize(out);
  out.insert(out.end(), cursor.data, cursor.data + cursor.remaining);
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::uint8_t> once;
  if (!RoundTrip(data, size, once)) return 0;
  std::vector<std::uint8_t> twice;
  if (!RoundTrip(once.data(), once.size(), twice) || twice != once) __builtin_trap();
  return 0;
}
