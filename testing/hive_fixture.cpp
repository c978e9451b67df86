/*
 * Builds a minimal registry hive byte by byte, edits hives through hivexsh and compares their
 * contents as text. MakeEmptyHive fills a base block and one bin in memory, seals the base block
 * with a checksum and writes both at once; FixHiveChecksum redoes that checksum for a file changed
 * later. ExportHive parses hivexregedit output into nested maps and HiveDifferences walks two of
 * them, so a test exports before and after a change and compares.
 */
#include "testing/hive_fixture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <sstream>

#include "testing/testkit.h"

namespace testkit {
namespace {

void Put16(std::vector<std::uint8_t>& b, std::size_t at, std::uint16_t v) {
  b[at] = static_cast<std::uint8_t>(v);
  b[at + 1] = static_cast<std::uint8_t>(v >> 8);
}
void Put32(std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}
std::uint32_t Get32(const std::vector<std::uint8_t>& b, std::size_t at) {
  // Each byte is widened to 32 bits before its shift; as a plain int, a top byte of 0x80 or more
  // would not fit when moved up by 24.
  return std::uint32_t(b[at]) | std::uint32_t(b[at + 1]) << 8 | std::uint32_t(b[at + 2]) << 16 |
         std::uint32_t(b[at + 3]) << 24;
}
// XORs the first 127 words, bytes 0 to 507, so the checksum's own place at 0x1FC (508) stays out
// of it. The sums 0 and 0xFFFFFFFF are replaced by 1 and 0xFFFFFFFE.
std::uint32_t Checksum(const std::vector<std::uint8_t>& base) {
  std::uint32_t sum = 0;
  for (int i = 0; i < 127; ++i) sum ^= Get32(base, 4 * i);
  return sum == 0xFFFFFFFF ? 0xFFFFFFFE : (sum == 0 ? 1 : sum);
}

}  // namespace

void MakeEmptyHive(const std::filesystem::path& file, const std::string& rootName, std::uint32_t minorVersion) {
  constexpr std::size_t kBin = 4096, kFirstCell = 0x20;
  std::vector<std::uint8_t> hive(4096 + kBin, 0);
  std::vector<std::uint8_t> base(4096, 0);
  std::vector<std::uint8_t> bin(kBin, 0);
  std::memcpy(bin.data(), "hbin", 4);
  Put32(bin, 4, 0);
  Put32(bin, 8, kBin);

  // Root key node: flags 0x2C (root, cannot be deleted, one-byte name).
  const std::size_t nkData = 0x4C + rootName.size();
  // Size field plus data, rounded up to a multiple of 8: for "ROOT", 4 + 80 + 7 = 91 becomes 88,
  // which puts the security cell at 32 + 88 = 120. The name must be short enough for all cells to
  // fit the one bin.
  const std::size_t nkCell = (4 + nkData + 7) & ~std::size_t{7};
  const std::size_t skOffset = kFirstCell + nkCell;
  std::size_t at = kFirstCell;
  // A negative size marks a cell in use. Cell offsets stored in the hive count from the start of
  // the bin, not of the file.
  Put32(bin, at, static_cast<std::uint32_t>(-static_cast<std::int32_t>(nkCell)));
  std::size_t d = at + 4;
  bin[d] = 'n';
  bin[d + 1] = 'k';
  Put16(bin, d + 0x02, 0x2C);
  Put32(bin, d + 0x10, 0xFFFFFFFF);                    // no parent
  Put32(bin, d + 0x1C, 0xFFFFFFFF);                    // no subkey list
  Put32(bin, d + 0x20, 0xFFFFFFFF);
  Put32(bin, d + 0x28, 0xFFFFFFFF);                    // no value list
  Put32(bin, d + 0x2C, static_cast<std::uint32_t>(skOffset));
  Put32(bin, d + 0x30, 0xFFFFFFFF);                    // no class name
  Put16(bin, d + 0x48, static_cast<std::uint16_t>(rootName.size()));
  std::memcpy(bin.data() + d + 0x4C, rootName.data(), rootName.size());

  // Security cell: a self-relative descriptor without owner, group or lists;
  // its list links point to itself and it has one reference.
  const std::uint8_t sd[20] = {1, 0, 0x00, 0x80};
  const std::size_t skData = 20 + sizeof sd;
  const std::size_t skCell = (4 + skData + 7) & ~std::size_t{7};
  at = skOffset;
  Put32(bin, at, static_cast<std::uint32_t>(-static_cast<std::int32_t>(skCell)));
  d = at + 4;
  bin[d] = 's';
  bin[d + 1] = 'k';
  Put32(bin, d + 0x04, static_cast<std::uint32_t>(skOffset));
  Put32(bin, d + 0x08, static_cast<std::uint32_t>(skOffset));
  Put32(bin, d + 0x0C, 1);
  Put32(bin, d + 0x10, sizeof sd);
  std::memcpy(bin.data() + d + 0x14, sd, sizeof sd);

  const std::size_t freeAt = skOffset + skCell;
  // The rest of the bin becomes one free cell, marked by its positive size, so the cells leave no
  // gap: for "ROOT", 4096 - 168 = 3928 bytes.
  Put32(bin, freeAt, static_cast<std::uint32_t>(kBin - freeAt));

  std::memcpy(base.data(), "regf", 4);
  Put32(base, 0x04, 1);
  Put32(base, 0x08, 1);
  Put32(base, 0x14, 1);
  Put32(base, 0x18, minorVersion);
  Put32(base, 0x20, 1);
  Put32(base, 0x24, kFirstCell);
  Put32(base, 0x28, kBin);
  Put32(base, 0x2C, 1);
  // Has to follow the other base fields, since the sum covers them.
  Put32(base, 0x1FC, Checksum(base));
  std::memcpy(hive.data(), base.data(), base.size());
  std::memcpy(hive.data() + 4096, bin.data(), bin.size());
  WriteFile(file, hive.data(), hive.size());
}

void FixHiveChecksum(const std::filesystem::path& file) {
  std::vector<std::uint8_t> base = ReadBytes(file, 0, 4096);
  Put32(base, 0x1FC, Checksum(base));
  // Only the four checksum bytes go back, so the rest of the file keeps its contents.
  WriteBytes(file, 0x1FC, base.data() + 0x1FC, 4);
}

void HivexshWrite(const std::filesystem::path& file, const std::vector<std::string>& commands) {
  std::string script;
  for (const std::string& c : commands) script += c + "\n";
  // hivexsh holds changes in memory until a commit, so this has to come last.
  script += "commit\n";
  RunOk({"hivexsh", "-w", file.string()}, script);
}

HiveExport ExportHive(const std::filesystem::path& file) {
  std::istringstream text(RunOk({"hivexregedit", "--export", file.string(), "\\"}));
  HiveExport exported;
  // Null until the first key line, which drops the lines before it. Map nodes don't move, so the
  // pointer stays valid while keys are added.
  std::map<std::string, std::string>* key = nullptr;
  for (std::string line; std::getline(text, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.size() > 2 && line.front() == '[' && line.back() == ']') {
      // The lookup creates the entry, so a key without values still appears in the export.
      key = &exported[line.substr(1, line.size() - 2)];
    } else if (key && !line.empty() && line.front() == '"') {
      // "NAME"=VALUE; a name holds no unescaped quote.
      std::size_t end = 1;
      while (end < line.size() && (line[end] != '"' || line[end - 1] == '\\')) ++end;
      // For "Element"=hex(3):06 the closing quote is at 8, so the name is the 7 characters from 1
      // and the value starts at 10. Escapes in the name are kept as exported.
      if (end + 1 < line.size() && line[end + 1] == '=') (*key)[line.substr(1, end - 1)] = line.substr(end + 2);
    } else if (key && !line.empty() && line.front() == '@') {
      (*key)["@"] = line.size() > 2 ? line.substr(2) : std::string();
    }
  }
  return exported;
}

std::vector<std::string> HiveDifferences(const HiveExport& before, const HiveExport& after) {
  std::map<std::string, bool> keys;
  for (const auto& [key, values] : before) keys[key] = true;
  for (const auto& [key, values] : after) keys[key] = true;
  std::vector<std::string> differences;
  for (const auto& [key, unused] : keys) {
    const auto was = before.find(key);
    const auto now = after.find(key);
    // A key on one side only is reported once, without its values.
    if (was == before.end() || now == after.end()) {
      differences.push_back(key);
      continue;
    }
    std::map<std::string, bool> names;
    for (const auto& [name, value] : was->second) names[name] = true;
    for (const auto& [name, value] : now->second) names[name] = true;
    for (const auto& [name, unusedName] : names) {
      const auto a = was->second.find(name);
      const auto b = now->second.find(name);
      if (a == was->second.end() || b == now->second.end() || a->second != b->second)
        differences.push_back(key + " " + name);
    }
  }
  return differences;
}

}  // namespace testkit
