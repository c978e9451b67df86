// Message patterns from a damaged or hostile catalogue: the first bytes pick
// the values, the rest is the pattern (UTF-8, with "~" standing for the quote
// mark U+F800 so that seeds stay readable). Formatting must not crash, and
// nesting stays bounded however many braces the pattern opens.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "processor/formatting.h"
#include "processor/message_format.h"

namespace {

Processor::Variant ValueOf(std::uint8_t kind, std::uint8_t seed) {
  using Processor::Variant;
  switch (kind % 10) {
    case 0: return Variant::Long(static_cast<std::int32_t>(seed) - 128);
    case 1: return Variant::ULong64(static_cast<std::uint64_t>(seed) << (seed % 56));
    case 2: return Variant::Double((static_cast<double>(seed) - 100) * 1048576.25);
    case 3: return Variant(std::string(seed % 40, seed % 2 ? 'a' : '/'));
    case 4: return Variant::Date(static_cast<double>(seed) * 86400000.0 * 100);
    case 5: return Variant::Bool(seed & 1);
    case 6: return Variant();
    case 7: return Variant::Long64(-static_cast<std::int64_t>(seed) * 1000003);
    case 8: return Variant::Identifier(std::string(seed % 5, 'x'));
    default: return Variant::FromError(Common::Error(CORVANE_HERE, 0xA0000u + seed, u"fuzz <&>"));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool installed = (Processor::InstallFormatting(), true);
  (void)installed;
  if (size < 4) return 0;
  std::vector<Processor::Variant> values;
  for (std::size_t i = 0; i < 4; ++i) values.push_back(ValueOf(data[i], data[i] ^ 0x5A));
  std::string pattern(reinterpret_cast<const char*>(data + 4), size - 4);
  Processor::String text = Processor::String::fromUTF8(pattern);
  text.findAndReplace(u"~", u"\uF800");
  Processor::String out;
  try {
    Processor::MessageFormatImpl().Format(out, text, values.data(), static_cast<std::int32_t>(values.size()));
  } catch (const Processor::Variant::Error&) {
    // A value a subformat cannot read (an "error" style on a number, a
    // "size" of a text that is no size) is reported as an engine error.
  }
  return 0;
}
