// Boot sector templates of new FAT file systems. Each carries the jump and
// OEM name of its kind, the names of the loader it stands for and that
// loader's messages. The boot code is our own: started by a BIOS, it prints
// the template's first message and restarts the machine when a key is pressed.
#include <cstring>

#include "core/resizer/fat/fat_processor.h"

namespace resizer {

namespace {

struct Template {
  std::uint8_t jump[3];
  const char* oem;
  // Texts placed one after the other (zero-terminated) after the code; the
  // first is the message the code prints.
  const char* texts[4];
};

// Kind 0 has its own jump target and fixed places for its message and loader name.
constexpr std::size_t kKind0MessageAt = 442;
constexpr std::size_t kKind0LoaderAt = 477;
constexpr std::size_t kKind0EntryAt = 0x1AC;  // where E9 A9 01 lands
constexpr const char* kKind0Message = "Non-system disk, press any key...";
constexpr const char* kKind0Loader = "BRAMBLE SYS";

constexpr Template kTemplates[] = {
    {{0xEB, 0x3C, 0x90}, "MSWIN4.1",
     {"Invalid system disk", "Disk I/O error", "Replace the disk, and then press any key", "IO      SYSMSDOS   SYS"}},
    {{0xEB, 0x3C, 0x90}, "MSWIN4.1", {"NTLDR is missing", "Disk error", "Press any key to restart", "NTLDR      "}},
    {{0xEB, 0x3C, 0x90}, "MSDOS5.0", {"BOOTMGR is missing", "Disk error", "Press any key to restart", "BOOTMGR    "}},
};
constexpr std::uint8_t kFat32Jump = 0x58;

// The printing code at `at`; its message lies at `message` (offset in the
// sector). It sets up segments and stack, prints through the video BIOS,
// waits for a key and restarts through the bootstrap interrupt.
std::size_t PutCode(std::array<std::uint8_t, 512>& s, std::size_t at, std::size_t message) {
  const std::uint16_t address = static_cast<std::uint16_t>(0x7C00 + message);
  const std::uint8_t code[] = {
      0xFA,                                                               // cli
      0x31, 0xC0,                                                         // xor ax, ax
      0x8E, 0xD8,                                                         // mov ds, ax
      0x8E, 0xD0,                                                         // mov ss, ax
      0xBC, 0x00, 0x7C,                                                   // mov sp, 7C00h
      0xFB,                                                               // sti
      0xBE, static_cast<std::uint8_t>(address), static_cast<std::uint8_t>(address >> 8),  // mov si, message
      0xAC,                                                               // .next: lodsb
      0x84, 0xC0,                                                         // test al, al
      0x74, 0x09,                                                         // jz .key
      0xB4, 0x0E,                                                         // mov ah, 0Eh
      0xBB, 0x07, 0x00,                                                   // mov bx, 7
      0xCD, 0x10,                                                         // int 10h
      0xEB, 0xF2,                                                         // jmp .next
      0x31, 0xC0,                                                         // .key: xor ax, ax
      0xCD, 0x16,                                                         // int 16h
      0xCD, 0x19,                                                         // int 19h
      0xEB, 0xFE,                                                         // jmp $
  };
  std::memcpy(s.data() + at, code, sizeof code);
  return at + sizeof code;
}

}  // namespace

std::array<std::uint8_t, 512> BootSectorTemplate(std::uint32_t kind, bool fat32) {
  std::array<std::uint8_t, 512> s{};
  const std::size_t codeAt = fat32 ? Codec::Fat::kFat32BootCodeAt : Codec::Fat::kFat16BootCodeAt;
  if (kind == 0 || kind > 3) {
    const std::uint8_t jump[3] = {0xE9, 0xA9, 0x01};
    std::memcpy(s.data(), jump, 3);
    std::memcpy(s.data() + 3, "BRAMBLE0", 8);
    PutCode(s, codeAt, kKind0MessageAt);
    // The jump lands at kKind0EntryAt: a near jump from there to the code.
    const std::int32_t rel = static_cast<std::int32_t>(codeAt) - static_cast<std::int32_t>(kKind0EntryAt + 3);
    s[kKind0EntryAt] = 0xE9;
    s[kKind0EntryAt + 1] = static_cast<std::uint8_t>(rel);
    s[kKind0EntryAt + 2] = static_cast<std::uint8_t>(rel >> 8);
    std::memcpy(s.data() + kKind0MessageAt, kKind0Message, std::strlen(kKind0Message));
    std::memcpy(s.data() + kKind0LoaderAt, kKind0Loader, std::strlen(kKind0Loader));
  } else {
    const Template& t = kTemplates[kind - 1];
    std::memcpy(s.data(), t.jump, 3);
    if (fat32) s[1] = kFat32Jump;
    std::memcpy(s.data() + 3, t.oem, 8);
    // Code first, then the texts one after another, the first one printed.
    std::size_t textAt = codeAt + 36;
    PutCode(s, codeAt, textAt);
    for (const char* text : t.texts) {
      const std::size_t n = std::strlen(text);
      std::memcpy(s.data() + textAt, text, n);
      textAt += n + 1;
    }
  }
  s[510] = 0x55;
  s[511] = 0xAA;
  return s;
}

std::array<std::uint8_t, 512> ContinuationSector() {
  std::array<std::uint8_t, 512> s{};
  s[510] = 0x55;
  s[511] = 0xAA;
  return s;
}

}  // namespace resizer
