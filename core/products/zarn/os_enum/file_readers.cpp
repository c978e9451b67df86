/*
 * Finds out what a partition boots and what its system files say: loader kinds from names in the
 * boot sector, versions from loader and kernel files, and values from ini and keyword files. The
 * text readers share one path, in which ReadWholeFile loads the file, ReadTextLine cuts lines off
 * at a moving position, and a parser takes each line apart. Lookups answer a failure with zero, an
 * empty value or null and clear the folder's error, so that it does not surface in a later call.
 * ReleaseMountedRoot differs: it flushes a volume after changes and reports when that fails.
 */
#include "core/products/zarn/os_enum/file_readers.h"

#include <cctype>
#include <cstring>
#include <strings.h>

#include "core/common/format_message.h"
#include "core/common/trace.h"
#include "core/file/control_blocks.h"
#include "messages/core_products_zarn_ids.h"
#include "core/products/zarn/os_enum/pe_version.h"

namespace zarn {
namespace {

bool Contains(const std::uint8_t* bytes, std::size_t length, const char* pattern, std::size_t patternLength) {
  // Besides answering early, this keeps the search inside the buffer. Bytes are compared exactly,
  // so case counts and patterns may hold zero bytes; an empty pattern is found everywhere.
  if (patternLength > length) return false;
  for (std::size_t i = 0; i + patternLength <= length; ++i) {
    if (std::memcmp(bytes + i, pattern, patternLength) == 0) return true;
  }
  return false;
}

// For string literals: N counts the closing zero, which must not be part of the search. Character
// arrays without that zero have to use the form with an explicit length.
template <std::size_t N>
bool Contains(const std::uint8_t* bytes, std::size_t length, const char (&pattern)[N]) {
  return Contains(bytes, length, pattern, N - 1);
}

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

void TrimTrailingBlanks(std::string& text) {
  while (!text.empty() && IsBlank(text.back())) text.pop_back();
}

bool EqualsNoCase(const std::string& a, const std::string& b) { return ::strcasecmp(a.c_str(), b.c_str()) == 0; }

// Calls `onLine` for each line of the file until it answers true.
template <typename OnLine>
void ForEachLine(i_dir* dir, const char16_t* fileName, OnLine onLine) {
  std::vector<std::uint8_t> text;
  // A file that is missing, empty or too large gives length 0, so `onLine` is not called and the
  // callers keep their empty result.
  const std::uint32_t length = ReadWholeFile(dir, fileName, text);
  std::size_t position = 0;
  std::string line;
  while (ReadTextLine(line, text.data(), position, length)) {
    if (onLine(line)) return;
  }
}

}  // namespace

// ---------------------------------------------------------------- boot code

std::uint32_t ClassifyFatBootCode(const std::uint8_t* bytes, std::size_t length) {
  struct Name {
    const char* text;
    std::size_t length;
    std::uint32_t kind;
  };
  // KERNEL.SYS is looked for before PTSDOS.SYS.
  static const Name names[] = {
      {"IO      SYSMSDOS   SYS", 22, kLoaderMsDos}, {"PTSBIO  SYS", 11, kLoaderPtsBio},
      {"KERNEL  SYS", 11, kLoaderKernelSys},        {"PTSDOS  SYS", 11, kLoaderPtsDos},
      {"$LDR$      ", 11, kLoaderLdr},              {"NTLDR      ", 11, kLoaderNtldr},
      {"BOOTMGR    ", 11, kLoaderBootmgr},          {"IBMBIO  COM", 11, kLoaderIbmBio},
      {"OS2BOOT", 7, kLoaderOs2Boot},               {"F11     SYS", 11, kLoaderF11},
      {"BRAMBLE SYS", 11, kLoaderBrambleFat},
  };
  // The order of the table decides, not the position in the sector. Names have the directory form
  // of 8 padded characters plus 3 without a dot, hence 11; the first entry spans two of them,
  // hence 22.
  for (const Name& name : names) {
    if (Contains(bytes, length, name.text, name.length)) return name.kind;
  }
  return kLoaderNone;
}

std::uint32_t ClassifyNtfsBootCode(const std::uint8_t* sector512) {
  // Bytes 80 to 509 are searched, 430 in all. This leaves out most of the parameter fields at the
  // front and the signature in the last two bytes.
  const std::uint8_t* code = sector512 + 80;
  const std::size_t length = 510 - 80;
  // NTFS boot code holds the file name in UTF-16, so each letter is followed by a zero byte.
  static const char ldr[] = {'$', 0, 'L', 0, 'D', 0, 'R', 0, '$', 0};
  static const char ntldr[] = {'N', 0, 'T', 0, 'L', 0, 'D', 0, 'R', 0};
  if (Contains(code, length, ldr, sizeof ldr)) return kLoaderLdr;
  if (Contains(code, length, ntldr, sizeof ntldr)) return kLoaderNtldr;
  // This is the default and not a finding: code with neither name, even all zeros, is answered
  // this way.
  return kLoaderBootmgr;
}

std::uint32_t ClassifyFat16BootCode(const std::uint8_t* sector512) {
  // FAT16 parameter fields end at byte 62, which leaves 448 bytes of code before the signature.
  return ClassifyFatBootCode(sector512 + 62, 510 - 62);
}

std::uint32_t ClassifyFat32BootCode(const std::uint8_t* sector512) {
  // The FAT32 parameter fields are longer and end at byte 90, which leaves 420 bytes.
  return ClassifyFatBootCode(sector512 + 90, 510 - 90);
}

std::uint32_t ClassifyOtherBootCode(const std::uint8_t* sector512) {
  return Contains(sector512, 512, "BRAMBLE SYS") ? kLoaderBrambleOther : kLoaderNone;
}

std::uint32_t ClassifyBootSector(const std::uint8_t* sector512, std::uint32_t fsKind) {
  switch (fsKind) {
    case kKindNtfs: return ClassifyNtfsBootCode(sector512);
    case kKindFat16: return ClassifyFat16BootCode(sector512);
    case kKindFat32: return ClassifyFat32BootCode(sector512);
    default: return ClassifyOtherBootCode(sector512);
  }
}

std::uint32_t GetBootLoaderKind(partition_info& partition) {
  const std::uint32_t sectorSize = partition.GetVolumeSectorSize();
  if (sectorSize == 0) {
    OsEnumTrace("sectorSize is zero!");
    return kLoaderNone;
  }
  // The classifiers look at up to 512 bytes whatever the sector size, so the buffer is never
  // smaller; a larger sector, such as 4096 bytes, needs its full size for the read.
  std::vector<std::uint8_t> sector(std::max<std::uint32_t>(sectorSize, 512));
  Common::Error error = partition.IoOp(kModelRead, 0, sector.data(), 1);
  if (error.HasError()) {
    OsEnumTrace("Bootsector read error!");
    return kLoaderNone;
  }
  return ClassifyBootSector(sector.data(), partition.GetKind());
}

// ---------------------------------------------------------------- versions

std::int64_t FindIgnoreCase(const std::uint8_t* bytes, std::size_t length, const char* pattern,
                            std::size_t patternLength) {
  // The pattern must be followed by at least one more byte, so a match at the very end of the
  // buffer does not count. GetNtldrVersion depends on this when it reads the byte behind the
  // match.
  if (!bytes || !pattern || length <= patternLength) return -1;
  for (std::size_t i = 0; i + patternLength < length; ++i) {
    std::size_t j = 0;
    // The pattern's characters are cast because toupper is undefined for negative values.
    while (j < patternLength && std::toupper(bytes[i + j]) == std::toupper(static_cast<unsigned char>(pattern[j]))) {
      ++j;
    }
    if (j == patternLength) return static_cast<std::int64_t>(i);
  }
  return -1;
}

bool FindStringInBuffer(const std::uint8_t* bytes, const char* text, std::size_t length) {
  if (!bytes || !text) return false;
  // Unlike FindIgnoreCase, this heeds case and accepts a match that ends with the buffer.
  return Contains(bytes, length, text, std::strlen(text));
}

char GetNtldrVersion(i_dir* dir) {
  std::vector<std::uint8_t> file;
  const std::uint32_t length = ReadWholeFile(dir, u"ntldr", file);
  static const char kMark[] = "OS Loader V";
  const std::int64_t at = FindIgnoreCase(file.data(), length, kMark, sizeof kMark - 1);
  if (at < 0) return 0;
  // The answer is a character, not a number: "OS Loader V5.1" gives '5'. The mark has 11
  // characters, so a match at 0 reads byte 11, which the search has made sure exists.
  return static_cast<char>(file[static_cast<std::size_t>(at) + sizeof kMark - 1]);
}

bool GetNtoskrnlVersion(i_dir* dir, const std::u16string& systemRoot, std::uint16_t& major, std::uint16_t& minor) {
  std::unique_ptr<i_dir> root = OpenSubdirectory(dir, systemRoot.c_str());
  // A missing Windows folder passes through as null, so ReadPeFileVersion can be handed a null
  // folder.
  std::unique_ptr<i_dir> system32 = OpenSubdirectory(root.get(), u"system32");
  return ReadPeFileVersion(system32.get(), u"ntoskrnl.exe", major, minor);
}

// ---------------------------------------------------------------- files and text

std::uint32_t ReadWholeFile(i_dir* dir, const char16_t* name, std::vector<std::uint8_t>& buffer) {
  if (!dir || !name) return 0;
  std::unique_ptr<ri_file> file(dir->OpenI(name, true));
  dir->ClearError();
  if (!file) return 0;
  const std::uint64_t size = file->GetSize();
  // These early exits leave `buffer` as it was, so callers must go by the returned length and not
  // by the buffer's size. The limit bounds the allocation, and the casts to 32 bits below rely on
  // it.
  if (file->Failed() || size == 0 || size > kWholeFileLimit) return 0;
  buffer.assign(static_cast<std::size_t>(size), 0);
  file->SeekSet(0);
  file->Read(buffer.data(), static_cast<std::uint32_t>(size));
  // A failed read shows only in the file's state; the partly filled buffer is dropped so that it
  // cannot pass for content.
  if (file->Failed()) {
    buffer.clear();
    buffer.shrink_to_fit();
    return 0;
  }
  return static_cast<std::uint32_t>(size);
}

std::uint64_t GetFileSize(i_dir* dir, const char16_t* name) {
  if (!dir || !name) return 0;
  std::unique_ptr<ri_file> file(dir->OpenI(name, true));
  dir->ClearError();
  if (!file) return 0;
  const std::uint64_t size = file->GetSize();
  // Zero means a missing, unreadable or empty file alike. No size limit applies here, as nothing
  // is loaded.
  return file->Failed() ? 0 : size;
}

bool ReadTextLine(std::string& line, const std::uint8_t* text, std::size_t& position, std::size_t end) {
  if (!text || position >= end) return false;
  std::size_t stop = position;
  while (stop < end && text[stop] != '\n') ++stop;
  std::size_t lineEnd = stop;
  // A CR is dropped only in front of an LF; a last line without LF keeps its own. The text
  // "a\r\n\r\nb" gives "a", an empty line and "b", with the position going 0, 3, 5, 6.
  if (stop < end && lineEnd > position && text[lineEnd - 1] == '\r') --lineEnd;
  line.assign(reinterpret_cast<const char*>(text + position), lineEnd - position);
  position = stop < end ? stop + 1 : end;
  return true;
}

bool ParseIniSectionHeader(std::string& name, std::string_view line) {
  std::size_t i = 0;
  while (i < line.size() && IsBlank(line[i])) ++i;
  if (i >= line.size() || line[i] != '[') return false;
  ++i;
  while (i < line.size() && IsBlank(line[i])) ++i;
  const std::size_t close = line.find(']', i);
  // Without a closing bracket the rest of the line is the name. "[ boot loader ] x" gives "boot
  // loader", since blanks inside the brackets are dropped on both sides.
  name = std::string(line.substr(i, close == std::string_view::npos ? std::string_view::npos : close - i));
  TrimTrailingBlanks(name);
  return true;
}

void SplitIniLine(std::string_view line, std::string& key, std::string& value) {
  std::size_t i = 0;
  while (i < line.size() && IsBlank(line[i])) ++i;
  const std::size_t keyStart = i;
  while (i < line.size() && !IsBlank(line[i]) && line[i] != '=') ++i;
  key = std::string(line.substr(keyStart, i - keyStart));
  while (i < line.size() && IsBlank(line[i])) ++i;
  if (i < line.size() && line[i] == '=') ++i;
  while (i < line.size() && IsBlank(line[i])) ++i;
  value = std::string(line.substr(i));
  TrimTrailingBlanks(value);
}

std::string ReadIniValue(i_dir* dir, const char16_t* fileName, const std::string& section, const std::string& key) {
  std::string result;
  bool inSection = false;
  ForEachLine(dir, fileName, [&](const std::string& line) {
    std::string header;
    if (ParseIniSectionHeader(header, line)) {
      // The next header ends the search, so a later section of the same name is not read. Within
      // the section the first matching key wins, and an empty value looks the same as a missing
      // key.
      if (inSection) return true;
      inSection = EqualsNoCase(header, section);
      return false;
    }
    if (!inSection) return false;
    std::string lineKey, value;
    SplitIniLine(line, lineKey, value);
    if (!EqualsNoCase(lineKey, key)) return false;
    result = value;
    return true;
  });
  return result;
}

std::string ReadConfigValue(i_dir* dir, const char16_t* fileName, const std::string& keyword) {
  std::string result;
  // An empty keyword would match at the start of every line.
  if (keyword.empty()) return result;
  ForEachLine(dir, fileName, [&](const std::string& line) {
    std::size_t start = 0;
    while (start < line.size() && IsBlank(line[start])) ++start;
    // The first occurrence must be where the text starts, so the keyword has to open the line;
    // case counts, unlike in ReadIniValue. No separator is demanded after it: "root=" on the line
    // " root= /dev/sda1" gives "/dev/sda1".
    if (line.find(keyword) != start) return false;
    std::size_t i = start + keyword.size();
    while (i < line.size() && IsBlank(line[i])) ++i;
    // A keyword with nothing behind it does not end the search, so a later line can still supply
    // the value.
    if (i >= line.size()) return false;
    result = line.substr(i);
    return true;
  });
  return result;
}

// ---------------------------------------------------------------- directories

std::unique_ptr<i_dir> OpenSubdirectory(i_dir* dir, const char16_t* name) {
  // Null is accepted so that calls can be chained down a path with a single test at the end.
  if (!dir || !name) return nullptr;
  std::unique_ptr<i_dir::iterator> it(dir->GetIterator(name));
  // The kind is checked before opening, so a file of that name gives null like a missing folder.
  if (!it || it->Failed() || it->FileType() != FileType::kDirectory) {
    dir->ClearError();
    return nullptr;
  }
  std::unique_ptr<i_dir> child(dir->OpenDir(it.get()));
  dir->ClearError();
  return child;
}

Common::Error ReleaseMountedRoot(std::unique_ptr<i_dir>& root) {
  if (!root) return {};
  // Entries a repair created, renamed or removed stay in the volume's cache
  // until this flush: its failure means they may not be on the disk.
  root->ClearError();
  ControlBlock flush{ControlCode::kDismount};
  root->IOCTL(&flush);
  // The error must be taken before the reset, which destroys the folder that holds it.
  Common::Error failed = root->TakeError();
  root.reset();
  // A folder with no cache of its own (a host folder) has nothing to flush.
  if (failed.HasError() && failed.GetCode() == Msg::Id::FileNotSupported) return {};
  return failed;
}

Common::Error OpenSystemDirectory(partition_info& systemPartition, const std::u16string& systemRoot,
                                  std::unique_ptr<i_dir>& directory) {
  directory.reset();
  // The holder ends with this call while the opened folder goes on to the caller, so that folder
  // must remain usable without it.
  MountedRootHolder root(systemPartition.OpenRootDirectory(false));
  if (root) directory = OpenSubdirectory(root.get(), systemRoot.c_str());
  // A partition that does not mount and a folder that is not there give the same error.
  if (!directory) return Common::Error::ErrorNoText(CORVANE_HERE, Msg::Id::ZarnNoSystemDirectory);
  return {};
}

bool OpenMicrosoftBootDirectory(partition_info& partition, int mode, std::unique_ptr<i_dir>& directory) {
  MountedRootHolder root(partition.OpenRootDirectory(false));
  // Emptied before the first exit, so a false answer never leaves an earlier folder behind. A mode
  // other than 0 and 1 opens nothing and gives false too.
  directory.reset();
  if (!root) return false;
  if (mode == 0) {
    directory = OpenSubdirectory(root.get(), u"Boot");
  } else if (mode == 1) {
    std::unique_ptr<i_dir> efi = OpenSubdirectory(root.get(), u"EFI");
    std::unique_ptr<i_dir> microsoft = OpenSubdirectory(efi.get(), u"Microsoft");
    directory = OpenSubdirectory(microsoft.get(), u"Boot");
  }
  return directory != nullptr;
}

// ---------------------------------------------------------------- names

bool GetFileExtension(const std::u16string& name, std::u16string& extension) {
  const std::size_t dot = name.rfind(u'.');
  if (dot == std::u16string::npos) return false;
  extension = name.substr(dot + 1);
  // A closing zero counted into the name would become part of the extension and spoil comparisons,
  // so it is cut off.
  const std::size_t nul = extension.rfind(u'\0');
  if (nul != std::u16string::npos) extension.resize(nul);
  return true;
}

bool ReplaceFileExtension(std::u16string& name, const std::u16string& extension) {
  const std::size_t dot = name.rfind(u'.');
  if (dot == std::u16string::npos) return false;
  // The dot stays, so the new extension comes without one: "boot.ini" with "bak" gives "boot.bak".
  name = name.substr(0, dot + 1) + extension;
  return true;
}

void ExtractBetween(std::string& text, char c) {
  // The text stays whole unless `c` occurs twice. Two neighbouring ones give an empty text.
  const std::size_t first = text.find(c);
  if (first == std::string::npos) return;
  const std::size_t second = text.find(c, first + 1);
  if (second == std::string::npos) return;
  text = text.substr(first + 1, second - first - 1);
}

bool WideEqualsNoCase(const std::u16string& a, const std::u16string& b) {
  if (a.size() != b.size()) return false;
  // Only the letters a to z are folded; accented and other letters must match exactly.
  const auto fold = [](char16_t c) { return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - u'a' + u'A') : c; };
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (fold(a[i]) != fold(b[i])) return false;
  }
  return true;
}

std::string WideToNarrow(const std::u16string& text) {
  std::string out;
  out.reserve(text.size());
  // Only the low byte survives, so characters above U+00FF are altered: U+0141 becomes 'A'.
  for (char16_t c : text) out += static_cast<char>(c & 0xFF);
  return out;
}

std::u16string NarrowToWide(const std::string& text) {
  std::u16string out;
  out.reserve(text.size());
  // The step through unsigned char avoids sign extension: byte 0xE9 becomes U+00E9 and not U+FFE9
  // where char is signed.
  for (char c : text) out += static_cast<char16_t>(static_cast<unsigned char>(c));
  return out;
}

// ---------------------------------------------------------------- errors and trace

Common::Error MakeErrorWithTextArg(const Common::ErrorLocation& where, Common::MessageId id,
                                   const std::u16string& pattern, const std::string& argument) {
  // The argument is put into the pattern here, so the error is built from the finished text.
  Fdisk::FormatMessage text(pattern);
  text.AddArgument(argument);
  return Common::Error(where, id, text.Text().c_str());
}

Common::Error MakeErrorWithWideArg(const Common::ErrorLocation& where, Common::MessageId id,
                                   const std::u16string& pattern, const std::u16string& argument) {
  Fdisk::FormatMessage text(pattern);
  // The argument stays wide; narrowing it first would damage names with characters above U+00FF.
  text.AddArgumentW(argument);
  return Common::Error(where, id, text.Text().c_str());
}



}  // namespace zarn
