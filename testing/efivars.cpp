/*
 * Builds and reads firmware variables as files in a temporary folder, and runs efibootmgr and
 * efivar against that folder. EfiVarFolder turns a variable name into a file name and passes the
 * bytes through the free encode and parse functions; its tool methods all go through RunEfiTool,
 * which holds the checks that keep a run off the host's own variables. The remaining functions
 * build values by hand, such as load options and boot orders, and parse efibootmgr's listing, so a
 * test can compare the two sides.
 */
#include "testing/efivars.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <stdexcept>

namespace testkit {
namespace {

std::string VariableFileName(const std::string& name) { return name + "-" + kEfiGlobalVendor; }

// Resolves symbolic links and ".." first, so a link into /sys is caught too. A path that can't be
// resolved counts as under /sys, so doubt leads to a refusal. The slash in "/sys/" keeps a folder
// such as /system from matching.
bool UnderSys(const std::filesystem::path& folder) {
  std::error_code ec;
  const std::string text = std::filesystem::weakly_canonical(folder, ec).string();
  return ec || text == "/sys" || text.rfind("/sys/", 0) == 0;
}

// Takes exactly four hex digits, so "001F" gives 31 while "1F" gives nullopt. The check comes
// first because std::stoul would throw on other text or stop early at a bad character.
std::optional<std::uint16_t> HexNumber(const std::string& text) {
  if (text.size() != 4 || !std::all_of(text.begin(), text.end(), [](char c) { return std::isxdigit(c); }))
    return std::nullopt;
  return static_cast<std::uint16_t>(std::stoul(text, nullptr, 16));
}

}  // namespace

std::vector<std::uint8_t> EfiVariableFileBytes(const EfiVariable& variable) {
  std::vector<std::uint8_t> bytes(4);
  for (int i = 0; i < 4; ++i) bytes[i] = static_cast<std::uint8_t>(variable.attributes >> (8 * i));
  bytes.insert(bytes.end(), variable.data.begin(), variable.data.end());
  return bytes;
}

std::optional<EfiVariable> ParseEfiVariableFile(const std::vector<std::uint8_t>& bytes) {
  if (bytes.size() < 4) return std::nullopt;
  EfiVariable variable;
  for (int i = 0; i < 4; ++i) variable.attributes |= std::uint32_t{bytes[i]} << (8 * i);
  variable.data.assign(bytes.begin() + 4, bytes.end());
  return variable;
}

RunResult RunEfiTool(const std::filesystem::path& folder, const std::string& tool,
                     const std::vector<std::string>& arguments) {
  RunResult refused;
  if (tool != "efibootmgr" && tool != "efivar") {
    ADD_FAILURE() << "RunEfiTool runs efibootmgr and efivar only, not " << tool;
    return refused;
  }
  std::error_code ec;
  // The empty path is refused by itself, and the folder must exist before UnderSys resolves it.
  if (folder.empty() || !std::filesystem::is_directory(folder, ec) || UnderSys(folder)) {
    ADD_FAILURE() << tool << " refused: it needs a test's own variables folder, not '" << folder.string() << "'";
    return refused;
  }
  std::vector<std::string> argv{tool};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  // The library joins the folder and the file name without a separator.
  return Run(argv, {}, {"EFIVARFS_PATH=" + std::filesystem::absolute(folder).string() + "/"});
}

// dir_ is declared before env_, so the folder exists when its path goes into the environment, and
// the variable is restored before the folder is removed.
EfiVarFolder::EfiVarFolder() : env_("CORVANE_EFIVARS", dir_.path().string()) {}

std::filesystem::path EfiVarFolder::File(const std::string& name) const { return path() / VariableFileName(name); }

void EfiVarFolder::Write(const std::string& name, std::uint32_t attributes,
                         const std::vector<std::uint8_t>& data) const {
  WriteFile(name, EfiVariableFileBytes({attributes, data}));
}

void EfiVarFolder::WriteFile(const std::string& name, const std::vector<std::uint8_t>& bytes) const {
  testkit::WriteFile(File(name), bytes.data(), bytes.size());
}

std::optional<EfiVariable> EfiVarFolder::Read(const std::string& name) const {
  // A missing file and one too short for its attributes both come back as nullopt; Exists tells
  // them apart.
  if (!Exists(name)) return std::nullopt;
  return ParseEfiVariableFile(ReadFile(File(name)));
}

bool EfiVarFolder::Exists(const std::string& name) const {
  std::error_code ec;
  return std::filesystem::exists(File(name), ec);
}

std::vector<std::string> EfiVarFolder::Names() const {
  const std::string tail = std::string("-") + kEfiGlobalVendor;
  std::vector<std::string> names;
  for (const auto& item : std::filesystem::directory_iterator(path())) {
    const std::string file = item.path().filename().string();
    // Needs at least one character before the vendor suffix; files of other vendors are passed
    // over and show up only in Snapshot.
    if (file.size() > tail.size() && file.compare(file.size() - tail.size(), tail.size(), tail) == 0)
      names.push_back(file.substr(0, file.size() - tail.size()));
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::vector<std::pair<std::string, std::vector<std::uint8_t>>> EfiVarFolder::Snapshot() const {
  std::vector<std::pair<std::string, std::vector<std::uint8_t>>> files;
  for (const auto& item : std::filesystem::directory_iterator(path()))
    files.emplace_back(item.path().filename().string(), ReadFile(item.path()));
  // Directory order is unspecified; sorting lets two snapshots be compared with ==.
  std::sort(files.begin(), files.end());
  return files;
}

RunResult EfiVarFolder::Efibootmgr(const std::vector<std::string>& arguments) const {
  return RunEfiTool(path(), "efibootmgr", arguments);
}

RunResult EfiVarFolder::Efivar(const std::vector<std::string>& arguments) const {
  return RunEfiTool(path(), "efivar", arguments);
}

// The pointer leads into `entries` and is good only while that vector is unchanged and alive.
const EfibootmgrEntry* EfibootmgrListing::Find(std::uint16_t number) const {
  for (const auto& entry : entries)
    if (entry.number == number) return &entry;
  return nullptr;
}

EfibootmgrListing ParseEfibootmgr(const std::string& out) {
  EfibootmgrListing listing;
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.rfind("BootCurrent: ", 0) == 0) {
      listing.bootCurrent = HexNumber(line.substr(13, 4));
    } else if (line.rfind("BootOrder: ", 0) == 0) {
      // Items that aren't four hex digits are dropped. A BootOrder line without numbers still sets
      // an empty list, which differs from the nullopt left when the line is absent.
      std::vector<std::uint16_t> order;
      std::istringstream numbers(line.substr(11));
      std::string number;
      while (std::getline(numbers, number, ','))
        if (auto value = HexNumber(number)) order.push_back(*value);
      listing.bootOrder = order;
    } else if (line.size() >= 10 && line.rfind("Boot", 0) == 0 && HexNumber(line.substr(4, 4)) &&
               (line[8] == '*' || line[8] == ' ') && line[9] == ' ') {
      // In "Boot0001* name" the digits are at 4 to 7, the active mark at 8 and the text from 10.
      // Lines such as "BootNext: 0001" don't get here, as "Next" is no hex number.
      EfibootmgrEntry entry;
      entry.number = *HexNumber(line.substr(4, 4));
      entry.active = line[8] == '*';
      const std::string rest = line.substr(10);
      const std::size_t tab = rest.find('\t');
      entry.description = rest.substr(0, tab);
      if (tab != std::string::npos) entry.devicePath = rest.substr(tab + 1);
      listing.entries.push_back(entry);
    }
  }
  return listing;
}

std::array<std::uint8_t, 16> GuidTextBytes(std::string text) {
  // Takes the 36 characters after the brace, which drops the closing one as well.
  if (!text.empty() && text.front() == '{') text = text.substr(1, 36);
  std::string hex;
  for (char c : text) {
    if (c != '-') hex += c;
  }
  if (hex.size() != 32) throw std::runtime_error("bad GUID text " + text);
  std::array<std::uint8_t, 16> b{};
  for (int i = 0; i < 16; ++i) b[i] = static_cast<std::uint8_t>(std::stoul(hex.substr(2 * i, 2), nullptr, 16));
  // Reverses the first three fields: 8be4df61-93ca-11d2 becomes 61 df e4 8b, ca 93, d2 11. The
  // last eight bytes keep the order of the text.
  std::swap(b[0], b[3]);
  std::swap(b[1], b[2]);
  std::swap(b[4], b[5]);
  std::swap(b[6], b[7]);
  return b;
}

std::vector<std::uint8_t> LoadOptionBytes(const std::string& description, const EfiHardDrive& drive,
                                          const std::string& path, const std::vector<std::uint8_t>& optional) {
  using Bytes = std::vector<std::uint8_t>;
  const auto put = [](Bytes& out, std::uint64_t value, int bytes) {
    // Bytes past the eighth are written as zero without shifting, since a shift by 64 or more is
    // undefined; the 12-byte padding below relies on it.
    for (int i = 0; i < bytes; ++i) out.push_back(i < 8 ? static_cast<std::uint8_t>(value >> (8 * i)) : 0);
  };
  // Widens each byte to one UTF-16 unit and adds the terminator, so the text has to be ASCII.
  const auto utf16 = [&](const std::string& text) {
    Bytes out;
    for (unsigned char c : text) put(out, c, 2);
    put(out, 0, 2);
    return out;
  };
  // Type 4, subtype 1, and a length of 42: the 4-byte header, 4 + 8 + 8 for the partition, 16 for
  // the signature and 2 for the format bytes. Both branches below must therefore add exactly 16
  // bytes.
  Bytes dp = {4, 1, 42, 0};
  put(dp, drive.number, 4);
  put(dp, drive.start, 8);
  put(dp, drive.size, 8);
  if (drive.gpt) {
    const auto g = GuidTextBytes(drive.partitionGuid);
    dp.insert(dp.end(), g.begin(), g.end());
  } else {
    put(dp, drive.signature, 4);
    put(dp, 0, 12);
  }
  dp.push_back(drive.gpt ? 2 : 1);
  dp.push_back(drive.gpt ? 2 : 1);
  if (!path.empty()) {
    const Bytes file = utf16(path);
    dp.insert(dp.end(), {4, 4});
    // The length counts the node's header and the terminator: a path of two characters gives 4 + 6
    // = 10.
    put(dp, 4 + file.size(), 2);
    dp.insert(dp.end(), file.begin(), file.end());
  }
  dp.insert(dp.end(), {0x7F, 0xFF, 4, 0});
  Bytes v;
  put(v, 1, 4);  // active
  // Taken once the end node is in, because the path-list length covers it; without a file path it
  // is 42 + 4 = 46.
  put(v, dp.size(), 2);
  const Bytes text = utf16(description);
  v.insert(v.end(), text.begin(), text.end());
  v.insert(v.end(), dp.begin(), dp.end());
  v.insert(v.end(), optional.begin(), optional.end());
  return v;
}

std::vector<std::uint8_t> BootOrderBytes(const std::vector<std::uint16_t>& numbers) {
  std::vector<std::uint8_t> bytes;
  for (std::uint16_t n : numbers) {
    bytes.push_back(static_cast<std::uint8_t>(n));
    bytes.push_back(static_cast<std::uint8_t>(n >> 8));
  }
  return bytes;
}

}  // namespace testkit
