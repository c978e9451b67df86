// Reads arbitrary bytes as an EFI loader: the PE header and section table,
// section look-ups, the default loader name, and the GRUB 2 module walk over
// the "mods" section. Nothing may read outside the input, and what the walk
// finds must lie inside the section.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "core/codec/pe/pe_codec.h"
#include "core/file/memfile/memfile.h"
#include "core/products/zarn/cfg_os/grub_supp/grub2_efi_pe_parser.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > (1u << 20)) return 0;
  std::unique_ptr<Common::MemoryFile> file(Common::CreateMemoryFile());
  file->Write(data, static_cast<std::uint32_t>(size));
  (void)zarn::Grub2::DefaultEfiLoaderName(*file);
  try {
    std::shared_ptr<zarn::Grub2::PEHeader> header = zarn::Grub2::PEHeader::Create(*file);
    (void)header->GetEntryPoint();
    (void)header->IsSigned();
    for (const char* name : {".text", "mods", ".data", ".reloc"}) {
      const zarn::Grub2::SectionInfo section = header->GetSectionInfo(name);
      if (section.offset == 0 || section.offset > size || size - section.offset < section.size) continue;
      const std::span<const std::uint8_t> bytes(data + section.offset, static_cast<std::size_t>(section.size));
      for (bool wide : {false, true}) {
        Codec::Pe::ModuleArea area;
        if (!Codec::Pe::ReadModuleArea(bytes, wide, area)) continue;
        Codec::Pe::ModuleData prefix;
        if (Codec::Pe::FindModule(bytes, area, Codec::Pe::kPrefixModuleType, prefix) &&
            (prefix.offset > bytes.size() || bytes.size() - prefix.offset < prefix.length))
          __builtin_trap();
      }
    }
  } catch (const Common::Error&) {
    // refused headers are the expected answer to most inputs
  }
  return 0;
}
