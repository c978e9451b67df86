#include "core/products/zarn/cfg_os/grub_supp/grub2_efi_image.h"

#include <algorithm>
#include <vector>

#include "core/codec/pe/pe_codec.h"
#include "core/common/message_catalog.h"
#include "core/products/zarn/cfg_os/esp_fixer.h"
#include "core/products/zarn/cfg_os/grub_supp/grub2_efi_pe_parser.h"
#include "core/products/zarn/os_enum/file_readers.h"
#include "messages/core_file.h"

namespace zarn::Grub2 {

namespace {

// Older images jump over the prefix area at the start of ".text".
constexpr std::uint8_t kShortJump[2] = {0xEB, 0x4E};
constexpr std::uint64_t kJumpPrefixAt = 8;
constexpr std::uint32_t kJumpPrefixLength = 72;
// A module area above this size is not read.
constexpr std::uint64_t kMaxModuleArea = 16ull << 20;

[[noreturn]] void Throw(const Common::ErrorLocation& where, Common::MessageId id, Common::WideMessage text) {
  throw Common::Error(where, id, Common::LocalizeText(text));
}

// The parts of a path split at either separator, empty parts left out.
std::vector<std::u16string> PathParts(const std::u16string& path) {
  std::vector<std::u16string> parts(1);
  for (char16_t c : path) {
    if (c == u'\\' || c == u'/') {
      if (!parts.back().empty()) parts.emplace_back();
    } else {
      parts.back() += c;
    }
  }
  if (parts.back().empty()) parts.pop_back();
  return parts;
}

// The file below the root opened for reading and writing; null when a
// folder or the file does not open or the volume does not write.
std::unique_ptr<rio_file> OpenForWriting(i_dir& root, const std::u16string& path) {
  const std::vector<std::u16string> parts = PathParts(path);
  if (parts.empty()) return nullptr;
  std::unique_ptr<i_dir> folder;
  i_dir* at = &root;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    folder.reset(at->OpenDir(parts[i].c_str()));
    if (!folder) return nullptr;
    at = folder.get();
  }
  auto* writable = dynamic_cast<rio_dir*>(at);
  if (!writable) return nullptr;
  std::unique_ptr<rio_file> file(writable->OpenIO(parts.back().c_str(), false));
  if (file && file->Failed()) file.reset();
  return file;
}

class Grub2UefiImageImpl : public Grub2UefiImage {
 public:
  Grub2UefiImageImpl(std::shared_ptr<partition_info> esp, std::u16string path)
      : esp_(std::move(esp)), path_(std::move(path)) {}

  void Load() {
    MountedRootHolder root(esp_ ? esp_->OpenRootDirectory(false) : nullptr);
    if (!root) Throw(CORVANE_HERE, Msg::Id::FileOpenError, Msg::FileOpenError);
    Common::Error failure;
    std::unique_ptr<ri_file> file = OpenFileBelow(*root.get(), path_, failure);
    if (!file) Throw(CORVANE_HERE, Msg::Id::FileOpenError, Msg::FileOpenError);
    ReadPrefix(*file);
  }

  std::string GetPrefix() override { return prefix_; }

  bool SetPrefix(const std::string& prefix) override {
    if (prefix.size() + 1 > length_) return false;
    prefix_ = prefix;
    return true;
  }

  void CommitChanges() override {
    if (signed_) Throw(CORVANE_HERE, Msg::Id::FileNotSupported, Msg::FileNotSupported);
    MountedRootHolder root(esp_ ? esp_->OpenRootDirectory(false) : nullptr);
    if (!root) Throw(CORVANE_HERE, Msg::Id::FileOpenError, Msg::FileOpenError);
    std::unique_ptr<rio_file> file = OpenForWriting(*root.get(), path_);
    if (!file) Throw(CORVANE_HERE, Msg::Id::FileOpenError, Msg::FileOpenError);
    WritePrefix(*file);
  }

  bool IsSigned() override { return signed_; }
  std::uint32_t GetPrefixCapacity() override { return length_; }

 private:
  void FindPrefixPosition(ri_file& file) {
    if (position_ != 0) return;
    std::shared_ptr<PEHeader> header = PEHeader::Create(file);
    signed_ = header->IsSigned();
    const SectionInfo text = header->GetSectionInfo(".text");
    if (text.offset == 0) Throw(CORVANE_HERE, Msg::Id::FileCorrupted, Msg::FileCorrupted);
    const std::vector<std::uint8_t> start = ReadFileBytes(file, text.offset, sizeof kShortJump);
    if (std::equal(start.begin(), start.end(), kShortJump)) {
      position_ = text.offset + kJumpPrefixAt;
      length_ = kJumpPrefixLength;
      return;
    }
    const SectionInfo mods = header->GetSectionInfo("mods");
    const int format = header->GetFormat();
    if (format != kPeFormatX64 && format != kPeFormatI386)
      Throw(CORVANE_HERE, Msg::Id::FileNotSupported, Msg::FileNotSupported);
    if (!SearchModsForPrefix(file, mods.offset, mods.size, format == kPeFormatX64))
      Throw(CORVANE_HERE, Msg::Id::FileNotSupported, Msg::FileNotSupported);
  }

  bool SearchModsForPrefix(ri_file& file, std::uint64_t offset, std::uint64_t size, bool wide) {
    if (offset == 0 || size > kMaxModuleArea) Throw(CORVANE_HERE, Msg::Id::FileNotSupported, Msg::FileNotSupported);
    const std::vector<std::uint8_t> section = ReadFileBytes(file, offset, size);
    Codec::Pe::ModuleArea area;
    if (!Codec::Pe::ReadModuleArea(section, wide, area))
      Throw(CORVANE_HERE, Msg::Id::FileNotSupported, Msg::FileNotSupported);
    Codec::Pe::ModuleData prefix;
    if (!Codec::Pe::FindModule(section, area, Codec::Pe::kPrefixModuleType, prefix)) return false;
    if (prefix.length == 0) return false;  // no room even for the terminating zero
    position_ = offset + prefix.offset;
    length_ = static_cast<std::uint32_t>(prefix.length);
    return true;
  }

  void ReadPrefix(ri_file& file) {
    FindPrefixPosition(file);
    const std::vector<std::uint8_t> area = ReadFileBytes(file, position_, length_);
    if (area.back() != 0) Throw(CORVANE_HERE, Msg::Id::FileCorrupted, Msg::FileCorrupted);
    prefix_.assign(reinterpret_cast<const char*>(area.data()));
  }

  void WritePrefix(rio_file& file) {
    std::vector<std::uint8_t> area(length_, 0);
    std::copy(prefix_.begin(), prefix_.end(), area.begin());
    file.SeekSet(static_cast<std::int64_t>(position_));
    if (!file.Failed()) file.Write(area.data(), length_);
    if (!file.Failed()) file.Flush();
    if (file.Failed()) throw file.TakeError();
  }

  std::shared_ptr<partition_info> esp_;
  std::u16string path_;
  std::uint64_t position_ = 0;
  std::uint32_t length_ = 0;
  std::string prefix_;
  bool signed_ = false;
};

}  // namespace

std::shared_ptr<Grub2UefiImage> Grub2UefiImage::Open(std::shared_ptr<partition_info> esp, const std::u16string& path) {
  auto image = std::make_shared<Grub2UefiImageImpl>(std::move(esp), path);
  image->Load();
  return image;
}

}  // namespace zarn::Grub2
