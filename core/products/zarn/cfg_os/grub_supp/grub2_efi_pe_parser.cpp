/*
 * Reads the PE head and section table of an EFI loader and answers questions about them from
 * memory. Create runs Read, which takes in the fixed-size head first and then uses the sizes found
 * there to locate the section table; the getters work on what was stored and do not touch the
 * file. File access goes through ReadFileBytes, which checks the range and turns the file's
 * recorded error into an exception. DefaultEfiLoaderName reads the head by itself and uses only
 * its machine field.
 */
#include "core/products/zarn/cfg_os/grub_supp/grub2_efi_pe_parser.h"

#include <array>
#include <span>

#include "core/codec/pe/pe_codec.h"
#include "core/common/message_catalog.h"
#include "messages/core_file.h"

namespace zarn::Grub2 {

namespace {

[[noreturn]] void ThrowPeCorrupted(const Common::ErrorLocation& where) {
  throw Common::Error(where, Msg::Id::FileCorrupted, Common::LocalizeText(Msg::FileCorrupted));
}

[[noreturn]] void ThrowPeNotSupported(const Common::ErrorLocation& where) {
  throw Common::Error(where, Msg::Id::FileNotSupported, Common::LocalizeText(Msg::FileNotSupported));
}

void ThrowIfFailed(ri_file& file) {
  if (file.Failed()) throw file.TakeError();
}

class PEHeaderImpl : public PEHeader {
 public:
  // Only the sections and the signed flag are reset up front; the head and entry point stay until
  // ReadHeader replaces them, so after a Read that threw the getters can mix old and new values.
  // ReadSections depends on the count and table offset that ReadHeader stores.
  void Read(ri_file& file) override {
    sections_.clear();
    signed_ = false;
    ReadHeader(file);
    ReadSections(file);
  }
  std::uint32_t GetEntryPoint() override { return entryPoint_; }
  // ReadHeader refuses other machines, so kPeFormatOther comes back only when no Read has run or
  // the last one threw.
  int GetFormat() override {
    const auto head = Codec::ViewOver<Codec::Pe::ConstHeadView>(head_.data());
    if (head.Machine() == Codec::Pe::kMachineI386) return kPeFormatI386;
    if (head.Machine() == Codec::Pe::kMachineX64) return kPeFormatX64;
    return kPeFormatOther;
  }
  SectionInfo GetSectionInfo(const std::string& name) override {
    // A PE section header has 8 bytes for the name, so a longer one could match nothing.
    if (name.empty() || name.size() > 8) ThrowPeNotSupported(CORVANE_HERE);
    for (std::size_t at = 0; at + Codec::Pe::SectionHeaderView::kSize <= sections_.size();
         at += Codec::Pe::SectionHeaderView::kSize) {
      const auto section = Codec::ViewOver<Codec::Pe::ConstSectionHeaderView>(sections_.data() + at);
      if (Codec::Pe::SectionName(section) == name) return {section.PointerToRawData(), section.SizeOfRawData()};
    }
    return {};
  }
  bool IsSigned() override { return signed_; }

 private:
  void ReadHeader(ri_file& file) {
    const std::vector<std::uint8_t> bytes = ReadFileBytes(file, Codec::Pe::kHeadAt, Codec::Pe::HeadView::kSize);
    std::copy(bytes.begin(), bytes.end(), head_.begin());
    const auto head = Codec::ViewOver<Codec::Pe::ConstHeadView>(head_.data());
    if (head.Machine() != Codec::Pe::kMachineI386 && head.Machine() != Codec::Pe::kMachineX64)
      ThrowPeNotSupported(CORVANE_HERE);
    if (head.NumberOfSections() == 0) ThrowPeCorrupted(CORVANE_HERE);
    if (head.Magic() != Codec::Pe::kMagicPe32 && head.Magic() != Codec::Pe::kMagicPe32Plus)
      ThrowPeNotSupported(CORVANE_HERE);
    sectionTableAt_ = Codec::Pe::kHeadAt + Codec::Pe::kOptionalHeaderAt + head.SizeOfOptionalHeader();
    entryPoint_ = head.AddressOfEntryPoint();
    signed_ = ReadCertificateSize(file, head) != 0;
  }

  // The certificate table's size, when the optional header is long enough to
  // hold its data-directory entry and says it has one.
  std::uint32_t ReadCertificateSize(ri_file& file, Codec::Pe::ConstHeadView head) {
    const std::uint64_t optionalAt = Codec::Pe::kHeadAt + Codec::Pe::kOptionalHeaderAt;
    const std::uint64_t countAt = Codec::Pe::RvaCountOffset(head.Magic());
    const std::uint64_t entryAt =
        Codec::Pe::DataDirectoryOffset(head.Magic()) + Codec::Pe::kCertificateDirectory * Codec::Pe::DataDirectoryView::kSize;
    // Both offsets count from the start of the optional header. In PE32+ the directories start at
    // 112 and the 8-byte entry 4 lies at 144, so an optional header shorter than 152 bytes has no
    // such entry and the image counts as unsigned.
    if (head.SizeOfOptionalHeader() < entryAt + Codec::Pe::DataDirectoryView::kSize) return 0;
    const std::vector<std::uint8_t> count = ReadFileBytes(file, optionalAt + countAt, Codec::Pe::RvaCountView::kSize);
    // Entries are numbered from 0: a count of 4 ends just before the certificate entry, and 5 is
    // the least that includes it.
    if (Codec::ViewOver<Codec::Pe::ConstRvaCountView>(count.data()).Count() <= Codec::Pe::kCertificateDirectory)
      return 0;
    const std::vector<std::uint8_t> entry =
        ReadFileBytes(file, optionalAt + entryAt, Codec::Pe::DataDirectoryView::kSize);
    return Codec::ViewOver<Codec::Pe::ConstDataDirectoryView>(entry.data()).Size();
  }

  void ReadSections(ri_file& file) {
    const auto head = Codec::ViewOver<Codec::Pe::ConstHeadView>(head_.data());
    sections_ = ReadFileBytes(file, sectionTableAt_,
                              std::uint64_t{head.NumberOfSections()} * Codec::Pe::SectionHeaderView::kSize);
  }

  std::array<std::uint8_t, Codec::Pe::HeadView::kSize> head_{};
  std::uint32_t entryPoint_ = 0;
  std::uint64_t sectionTableAt_ = 0;
  std::vector<std::uint8_t> sections_;
  bool signed_ = false;
};

}  // namespace

std::vector<std::uint8_t> ReadFileBytes(ri_file& file, std::uint64_t offset, std::uint64_t length) {
  const std::uint64_t size = file.GetSize();
  ThrowIfFailed(file);
  // The offset is tested first so that size - offset cannot wrap. With a size of 100, offset 90
  // and length 20, only 10 bytes remain and this throws before anything is allocated. The last
  // test keeps the cast for Read from losing bits.
  if (offset > size || size - offset < length || length > UINT32_MAX) ThrowPeCorrupted(CORVANE_HERE);
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(length));
  file.SeekSet(static_cast<std::int64_t>(offset));
  ThrowIfFailed(file);
  if (length != 0) file.Read(bytes.data(), static_cast<std::uint32_t>(length));
  ThrowIfFailed(file);
  return bytes;
}

std::shared_ptr<PEHeader> PEHeader::Create(ri_file& file) {
  auto header = std::make_shared<PEHeaderImpl>();
  header->Read(file);
  return header;
}

std::u16string DefaultEfiLoaderName(ri_file& file) {
  bool i386 = false;
  // The full Read is not used here, so an i386 image gets its name even when its section table
  // would be refused.
  try {
    const std::vector<std::uint8_t> bytes = ReadFileBytes(file, Codec::Pe::kHeadAt, Codec::Pe::HeadView::kSize);
    i386 = Codec::ViewOver<Codec::Pe::ConstHeadView>(bytes.data()).Machine() == Codec::Pe::kMachineI386;
  } catch (const Common::Error&) {
    file.ClearError();  // not a PE image: the usual name
  }
  return i386 ? u"bootia32.efi" : u"bootx64.efi";
}

}  // namespace zarn::Grub2
