/*
 * Recognises a Vinum drive by its header and takes a label, a volume identity and a block count
 * from it. ReadSuperblock reads the header once and offers it to each known form in table order;
 * the first whose magic and numbers both pass fills the processor's fields, and if none does it
 * throws.
 */
#include "core/resizer/vinum_vm/vinum_processor.h"

#include <cstring>

#include "core/common/checksum.h"
#include "core/codec/vinum_codec.h"
#include "core/resizer/generic/header_bytes.h"
#include "core/resizer/generic/kinds.h"
#include "core/resizer/generic/operation.h"
#include "core/resizer/library/errors.h"

namespace resizer {

namespace {
namespace layout = Codec::Vinum;
constexpr std::size_t kHeaderBytes = layout::HeaderBigView::kSize;
// Exclusive limit for both microsecond fields: 999999 passes, 1000000 is refused.
constexpr std::uint64_t kMaxConfigCount = 1000000;

// One header form: its magic (7 characters and a zero byte) and how its
// numbers are stored.
enum class Form { kBig, kLittle, kOld };
struct Layout {
  const char* magic;
  Form form;
};
// Order matters for the two forms that share a magic: the old one is tried only when the
// little-endian numbers fail their checks.
constexpr Layout kLayouts[] = {
    {"VINUM-1", Form::kBig},
    {"IN VINO", Form::kLittle},
    {"IN VINO", Form::kOld},
};

// The checks of a header's numbers, the drive name and the bytes that make
// its identity, read through the form's view.
struct Reading {
  // Stays false when the magic differs, which sends the caller on to the next form.
  bool fits = false;
  const std::uint8_t* name = nullptr;
  std::size_t identityBytes = 0;
};

template <typename View>
Reading Read64(const std::uint8_t* h) {
  const auto v = Codec::ViewOver<View>(h);
  // The length must fit in 32 bits; the old form has no such check.
  return {v.ConfigLength() <= 0xFFFFFFFFu && v.BirthMicroseconds() < kMaxConfigCount &&
              v.UpdateMicroseconds() < kMaxConfigCount,
          v.DriveName().data(), View::kSize};
}

Reading ReadForm(const Layout& form, const std::uint8_t* h) {
  if (std::memcmp(h, form.magic, 8) != 0) return {};  // the literal's zero byte included
  switch (form.form) {
    case Form::kBig: return Read64<layout::ConstHeaderBigView>(h);
    case Form::kLittle: return Read64<layout::ConstHeaderLittleView>(h);
    case Form::kOld: {
      const auto v = Codec::ViewOver<layout::ConstHeaderOldView>(h);
      return {v.BirthMicroseconds() < kMaxConfigCount && v.UpdateMicroseconds() < kMaxConfigCount,
              v.DriveName().data(), layout::HeaderOldView::kSize};
    }
  }
  return {};
}

}  // namespace

void RegisterVinumProcessor() { RegisterProcessorClass<VinumVmProcessor>(kFSVinum); }

void VinumVmProcessor::ReadSuperblock() {
  const HeaderBytes header = ReadHeaderBytes(*this, layout::kHeaderOffset, kHeaderBytes);
  const std::uint8_t* h = header.at;
  for (const Layout& form : kLayouts) {
    const Reading reading = ReadForm(form, h);
    if (!reading.fits) continue;
    std::memset(label_, 0, sizeof label_);
    for (std::size_t i = 0; i < layout::kNameBytes; ++i) label_[i] = reading.name[i];
    Common::Md5 md5;
    md5.Init();
    // Hashes the header bytes as stored, over the matched form's own size, so a changed byte there
    // gives another identity.
    md5.Update(h, reading.identityBytes);
    md5.Final(volumeId_);
    blockCount_ = SaturateTo32(fsSectors_);
    return;
  }
  // Reached before any field was set, since they are filled only after a form fits.
  throw InvalidFileSystem(CORVANE_HERE);
}

}  // namespace resizer
