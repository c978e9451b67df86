/*
 * Builds the list of drives from a text table or from sysfs, and reads the facts of a block
 * device. ReadDriveTableFile loads the text under a size limit, and ParseDriveTable takes it line
 * by line: SplitWords cuts out the words, the first two give kind and path, and the rest are
 * key=value options checked by the small parsers. DiscoverUsbDevices and ReadDeviceFacts work on
 * resolved sysfs folders and share BusFromSysfsPath, whose numbers are those of the bus name
 * table. Nothing is kept between calls except that constant table.
 */
#include "core/platform/drvgate/drive_table.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>

namespace drvgate::detail {
namespace {

namespace fs = std::filesystem;

// The names are in lower case, so a caller must lower its text before looking it up. The numbers
// run from 0 to 18, and ParseDriveTable has that upper bound written out for numeric values: a new
// entry past it needs both places changed.
const std::map<std::string, std::uint32_t>& BusNames() {
  static const std::map<std::string, std::uint32_t> names = {
      {"unknown", 0}, {"scsi", 1},  {"atapi", 2},  {"ata", 3},     {"1394", 4},     {"ssa", 5},
      {"fibre", 6},   {"usb", 7},   {"raid", 8},   {"iscsi", 9},   {"sas", 10},     {"sata", 11},
      {"sd", 12},     {"mmc", 13},  {"virtual", 14}, {"filebacked", 15}, {"spaces", 16},
      {"nvme", 17},   {"scm", 18},
  };
  return names;
}

// Splits a line into words. Quotes are read first: inside "..." a blank or a
// '#' is part of the word, and \" and \\ stand for " and \. Outside quotes a
// '#' ends the line (a comment), so a quoted path may be followed by one.
bool SplitWords(const std::string& line, std::vector<std::string>* words) {
  std::string word;
  // inWord is kept apart from the text so that "" counts as a word, though an empty one. The line
  // image "" thus gives two words, and the caller can report the missing path.
  bool inWord = false, quoted = false;
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (quoted) {
      // A backslash before any other character stands for itself, so "a\b" keeps its three
      // characters.
      if (c == '\\' && i + 1 < line.size() && (line[i + 1] == '"' || line[i + 1] == '\\')) word += line[++i];
      else if (c == '"') quoted = false;
      else word += c;
      continue;
    }
    if (c == '#') break;
    // A quote may open in the middle of a word and does not end it: model="My Disk" arrives as the
    // single word model=My Disk.
    if (c == '"') {
      quoted = true;
      inWord = true;
    } else if (c == ' ' || c == '\t' || c == '\r') {
      // A carriage return counts as a blank, so tables with CRLF line ends read the same.
      if (inWord) words->push_back(word);
      word.clear();
      inWord = false;
    } else {
      word += c;
      inWord = true;
    }
  }
  if (quoted) return false;
  if (inWord) words->push_back(word);
  return true;
}

// Takes plain decimal digits without sign or blanks. Nine digits at most means at most 999999999,
// which fits 32 bits and cannot make stoul throw. On failure *value is left as it was.
bool ParseNumber(const std::string& text, std::uint32_t* value) {
  const auto digit = [](char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; };
  if (text.empty() || text.size() > 9 || !std::all_of(text.begin(), text.end(), digit)) return false;
  *value = static_cast<std::uint32_t>(std::stoul(text));
  return true;
}

// A BIOS drive number: "0x80".."0xFF" (either case) or 128..255.
bool ParseBiosNumber(const std::string& text, std::uint32_t* value) {
  std::uint32_t n = 0;
  // The prefix decides the base: "0x80" is 128, but a bare "80" is decimal 80 and falls below the
  // range. "0x" alone goes to the decimal branch and fails there on the x.
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    const std::string digits = text.substr(2);
    if (digits.empty() || digits.size() > 2) return false;
    // stoul stops quietly at the first character it cannot use and would read "8g" as 8, so the
    // digits are checked beforehand.
    for (char c : digits) {
      if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
    }
    n = static_cast<std::uint32_t>(std::stoul(digits, nullptr, 16));
  } else if (!ParseNumber(text, &n)) {
    return false;
  }
  if (n < 0x80 || n > 0xFF) return false;
  *value = n;
  return true;
}

// size & (size - 1) clears the lowest set bit, which leaves 0 for a power of two: 4096 passes,
// while 1536 leaves 1024 and is refused. Zero would pass that test too, so the lower bound has to
// catch it.
bool ValidSectorSize(std::uint32_t size) {
  return size >= 512 && size <= 65536 && (size & (size - 1)) == 0;
}

// Gives the first line without trailing blanks, which sysfs may use to pad vendor and model text.
// A file that cannot be opened gives an empty string, the same as an empty file.
std::string ReadLine(const fs::path& file) {
  std::ifstream in(file);
  std::string line;
  std::getline(in, line);
  while (!line.empty() && (line.back() == ' ' || line.back() == '\n')) line.pop_back();
  return line;
}

// 0 stands for a missing file, for text that is not a plain number (a negative value included) and
// for a real zero; callers cannot tell these apart.
std::uint32_t ReadNumber(const fs::path& file) {
  std::uint32_t v = 0;
  return ParseNumber(ReadLine(file), &v) ? v : 0;
}

}  // namespace

// Drives are appended as their lines pass, and those from earlier lines stay in *drives when a
// later line fails, so the caller must go by the return value.
bool ParseDriveTable(const std::string& text, std::vector<DriveSource>* drives, std::string* error) {
  if (text.size() > kMaxDriveTableBytes) {
    *error = "the table is larger than " + std::to_string(kMaxDriveTableBytes >> 20) + " MiB";
    return false;
  }
  std::uint32_t lineNo = 0;
  std::map<std::uint32_t, std::uint32_t> biosLines;  // BIOS number -> the line that gave it
  // Reads lineNo by reference at the time of the call, so the message names the current line. It
  // returns false so that a check can report and leave in one statement.
  auto fail = [&](const std::string& why) {
    *error = "line " + std::to_string(lineNo) + ": " + why;
    return false;
  };
  for (std::size_t pos = 0; pos < text.size();) {
    // Without a further newline, find gives npos, which min turns into the text size, so a last
    // line without a newline is still read. For "a\nb" pos goes 0, 2, 4 and the loop ends.
    const std::size_t end = std::min(text.find('\n', pos), text.size());
    const std::string line = text.substr(pos, end - pos);
    pos = end + 1;
    // Counted before the line is looked at, so blank and comment lines count too and the numbers
    // match those of an editor.
    ++lineNo;
    if (line.size() > kMaxDriveTableLineBytes)
      return fail("longer than " + std::to_string(kMaxDriveTableLineBytes) + " bytes");
    // A path is handed to the system as a C string: a NUL would cut it.
    if (line.find('\0') != std::string::npos) return fail("a NUL byte in the line");
    std::vector<std::string> words;
    if (!SplitWords(line, &words)) return fail("unterminated quote");
    if (words.empty()) continue;
    if (words.size() < 2 || words[1].empty()) return fail("a path is missing");
    DriveSource d;
    d.line = lineNo;
    if (words[0] == "image") {
      d.kind = DriveSource::kImage;
    } else if (words[0] == "device") {
      d.kind = DriveSource::kDevice;
      d.bus = 0xFFFFFFFF;  // from sysfs unless given
    } else {
      return fail("unknown kind '" + words[0] + "'");
    }
    d.path = words[1];
    for (std::size_t i = 2; i < words.size(); ++i) {
      // Splits at the first '=', so a value may contain more of them: model=a=b gives the model
      // "a=b".
      std::size_t eq = words[i].find('=');
      if (eq == std::string::npos) return fail("expected key=value, got '" + words[i] + "'");
      std::string key = words[i].substr(0, eq), value = words[i].substr(eq + 1);
      if (key == "bus") {
        std::string lower = value;
        // tolower takes the byte as unsigned char: a plain char above 0x7F is
        // negative, which tolower does not accept.
        std::transform(lower.begin(), lower.end(), lower.begin(),
                       [](char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); });
        // Names are tried before numbers because one name consists of digits: bus=1394 means bus
        // 4, while as a number it would be above 18 and refused.
        auto it = BusNames().find(lower);
        std::uint32_t n = 0;
        if (it != BusNames().end()) d.bus = it->second;
        else if (ParseNumber(value, &n) && n <= 18) d.bus = n;
        else return fail("unknown bus '" + value + "'");
      } else if (key == "sector") {
        // An explicit 0 is refused here, so 0 in the field can only mean that no size was given.
        if (!ParseNumber(value, &d.sectorSize) || !ValidSectorSize(d.sectorSize))
          return fail("bad sector size '" + value + "'");
      } else if (key == "physical") {
        if (!ParseNumber(value, &d.physical) || !ValidSectorSize(d.physical))
          return fail("bad physical sector size '" + value + "'");
      } else if (key == "bios") {
        // 0 can mark "not given yet" because ParseBiosNumber accepts nothing below 0x80. The other
        // keys may be repeated, and the last value wins.
        if (d.bios != 0) return fail("a second BIOS number on the line");
        if (!ParseBiosNumber(value, &d.bios)) return fail("bad BIOS number '" + value + "' (0x80 to 0xFF)");
        // The comparison is by value, so bios=0x80 on one line and bios=128 on another clash.
        if (const auto it = biosLines.find(d.bios); it != biosLines.end())
          return fail("BIOS number '" + value + "' already given on line " + std::to_string(it->second));
        biosLines.emplace(d.bios, lineNo);
      } else if (key == "model") {
        if (value.size() > 255) return fail("model text longer than 255 bytes");
        d.model = value;
      } else {
        return fail("unknown key '" + key + "'");
      }
    }
    // Done after all the options so that their order does not matter, and only when both sizes
    // were given: sector=4096 with physical=512 is refused.
    if (d.physical && d.sectorSize && d.physical < d.sectorSize)
      return fail("physical sector smaller than the logical sector");
    drives->push_back(d);
  }
  return true;
}

bool ReadDriveTableFile(const std::string& path, std::string* text, std::string* error) {
  // O_NONBLOCK makes the open of a FIFO return even when nobody writes to it, and O_NOCTTY keeps a
  // terminal from becoming the controlling one. The type is checked afterwards on the open
  // descriptor, so the file that is checked is the one that is read.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    *error = std::strerror(errno);
    return false;
  }
  struct stat st;
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  if (!ok) *error = "not a regular file";
  // Read a piece at a time up to one byte more than the limit, so that a
  // file larger than it is refused; a table of a few lines takes the memory
  // of its size, not that of the limit.
  text->clear();
  char piece[16384];
  while (ok && text->size() <= kMaxDriveTableBytes) {
    // With a limit of 1 MiB, 64 full pieces reach it exactly and the next read asks for a single
    // byte. Getting that byte proves the file too large; getting none means that it just fits.
    const ssize_t n = ::read(fd, piece, std::min(sizeof piece, kMaxDriveTableBytes + 1 - text->size()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *error = std::strerror(errno);
      ok = false;
    }
    if (n <= 0) break;
    text->append(piece, static_cast<std::size_t>(n));
  }
  ::close(fd);
  const std::size_t got = text->size();
  if (ok && got > kMaxDriveTableBytes) {
    *error = "larger than " + std::to_string(kMaxDriveTableBytes >> 20) + " MiB";
    ok = false;
  }
  return ok;
}

// The order of the tests matters, since a path names every stage on the way to the disk. A USB
// disk's path holds both /usb and a later /host, and a SATA disk's both /ata and /host, so the
// general /host test comes last. 0 means unknown.
std::uint32_t BusFromSysfsPath(const std::string& p) {
  if (p.find("/usb") != std::string::npos) return 7;
  if (p.find("/nvme") != std::string::npos) return 17;
  if (p.find("/mmc") != std::string::npos) return 13;
  if (p.find("/virtio") != std::string::npos) return 14;
  if (p.find("/ata") != std::string::npos) return 11;
  if (p.find("/devices/virtual/") != std::string::npos) return 15;
  if (p.find("/host") != std::string::npos) return 1;
  return 0;
}

bool ReadDeviceFacts(const std::string& devicePath, DeviceFacts* facts) {
  struct stat st;
  // stat follows symbolic links, so a link to the device node works as well as the node.
  if (::stat(devicePath.c_str(), &st) != 0 || !S_ISBLK(st.st_mode)) return false;
  // Looks the device up by its numbers, for example 8:16, so the name of its node does not matter.
  // The entry is a link, and resolving it gives the full path that BusFromSysfsPath needs.
  fs::path link = "/sys/dev/block/" + std::to_string(major(st.st_rdev)) + ":" + std::to_string(minor(st.st_rdev));
  std::error_code ec;
  fs::path dir = fs::canonical(link, ec);
  if (ec) return false;
  facts->partition = fs::exists(dir / "partition");
  facts->sysfsDir = dir.string();
  facts->bus = BusFromSysfsPath(dir.string());
  facts->logical = ReadNumber(dir / "queue" / "logical_block_size");
  facts->physical = ReadNumber(dir / "queue" / "physical_block_size");
  facts->alignment = ReadNumber(dir / "alignment_offset");
  std::string vendor = ReadLine(dir / "device" / "vendor");
  std::string model = ReadLine(dir / "device" / "model");
  // Some devices, NVMe disks among them, have no vendor file; the model then stands alone, without
  // a leading blank.
  facts->model = vendor.empty() ? model : vendor + " " + model;
  return true;
}

std::vector<DriveSource> DiscoverUsbDevices(const std::string& sysBlock, const std::string& devRoot) {
  std::vector<DriveSource> out;
  std::error_code ec;
  std::vector<std::string> names;
  // If the folder cannot be read, the iterator is empty and so is the result; no error is
  // reported.
  for (const auto& entry : fs::directory_iterator(sysBlock, ec)) names.push_back(entry.path().filename().string());
  // A directory is listed in no set order, so sorting gives the drives the same order on each run
  // with the same devices.
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    fs::path dir = fs::canonical(fs::path(sysBlock) / name, ec);
    if (ec || BusFromSysfsPath(dir.string()) != 7) continue;
    // Compared as text: only a size that reads exactly "0" skips the device, and one whose size
    // cannot be read stays in the list.
    if (ReadLine(dir / "size") == "0") continue;  // a reader without a medium
    DriveSource d;
    d.kind = DriveSource::kDevice;
    d.path = devRoot + "/" + name;
    d.bus = 7;
    out.push_back(d);
  }
  return out;
}

}  // namespace drvgate::detail
