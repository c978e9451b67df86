// Firmware variables for tests: a temporary folder that CORVANE_EFIVARS names,
// a reader and writer of its efivarfs-format files (4-byte little-endian
// attributes, then the value), and the one runner of efibootmgr and efivar,
// which always points them at that folder (EFIVARFS_PATH) and refuses to run
// without one: a bare run on a UEFI host would change the machine's NVRAM.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "testing/scoped_env.h"
#include "testing/testkit.h"

namespace testkit {

// The vendor of Boot####, BootOrder and BootCurrent, as efivarfs names it.
inline constexpr char kEfiGlobalVendor[] = "8be4df61-93ca-11d2-aa0d-00e098032b8c";

struct EfiVariable {
  std::uint32_t attributes = 0;
  std::vector<std::uint8_t> data;
  friend bool operator==(const EfiVariable&, const EfiVariable&) = default;
};

// The bytes of a variable file, and back. The parse fails (nullopt) for a
// file shorter than its attributes.
std::vector<std::uint8_t> EfiVariableFileBytes(const EfiVariable& variable);
std::optional<EfiVariable> ParseEfiVariableFile(const std::vector<std::uint8_t>& bytes);

// Runs efibootmgr or efivar with EFIVARFS_PATH set to `folder`. Any other
// program, or a folder that does not exist or lies under /sys, fails the
// test and runs nothing (exit code -1).
RunResult RunEfiTool(const std::filesystem::path& folder, const std::string& tool,
                     const std::vector<std::string>& arguments);

class EfiVarFolder {
 public:
  EfiVarFolder();
  EfiVarFolder(const EfiVarFolder&) = delete;
  EfiVarFolder& operator=(const EfiVarFolder&) = delete;

  const std::filesystem::path& path() const { return dir_.path(); }
  // The file of a variable of the global vendor ("Boot0001", "BootOrder").
  std::filesystem::path File(const std::string& name) const;

  void Write(const std::string& name, std::uint32_t attributes, const std::vector<std::uint8_t>& data) const;
  // Writes the file's bytes as given (a file too short to be a variable).
  void WriteFile(const std::string& name, const std::vector<std::uint8_t>& bytes) const;
  std::optional<EfiVariable> Read(const std::string& name) const;
  bool Exists(const std::string& name) const;
  // The names of the global vendor's variables, sorted.
  std::vector<std::string> Names() const;
  // Every file of the folder with its bytes (to show that nothing changed).
  std::vector<std::pair<std::string, std::vector<std::uint8_t>>> Snapshot() const;

  RunResult Efibootmgr(const std::vector<std::string>& arguments) const;
  RunResult Efivar(const std::vector<std::string>& arguments) const;

 private:
  TempDir dir_;
  ScopedEnv env_;
};

// What `efibootmgr -v` lists.
struct EfibootmgrEntry {
  std::uint16_t number = 0;
  bool active = false;
  std::string description;
  std::string devicePath;  // what follows the description's tab (device path and optional data)
};
struct EfibootmgrListing {
  std::optional<std::uint16_t> bootCurrent;
  std::optional<std::vector<std::uint16_t>> bootOrder;
  std::vector<EfibootmgrEntry> entries;
  const EfibootmgrEntry* Find(std::uint16_t number) const;
};
EfibootmgrListing ParseEfibootmgr(const std::string& out);

// Little-endian words of a BootOrder value.
std::vector<std::uint8_t> BootOrderBytes(const std::vector<std::uint16_t>& numbers);

// A GUID's text ("8-4-4-4-12", braces allowed) in the on-disk order: the
// first three fields little-endian. Throws std::runtime_error on bad text.
std::array<std::uint8_t, 16> GuidTextBytes(std::string text);

// The hard-drive node of a load option: the partition's table number, start
// and size, and the MBR disk signature or the GPT partition GUID.
struct EfiHardDrive {
  std::uint32_t number = 0;
  std::uint64_t start = 0, size = 0;
  bool gpt = false;
  std::uint32_t signature = 0;  // MBR
  std::string partitionGuid;    // GPT, as text
};
// A Boot#### value laid out by hand, as the firmware keeps it: attributes
// (active), path-list length, the description, the hard-drive node, a
// file-path node unless `path` is empty, the end node, then `optional`.
std::vector<std::uint8_t> LoadOptionBytes(const std::string& description, const EfiHardDrive& drive,
                                          const std::string& path, const std::vector<std::uint8_t>& optional = {});

}  // namespace testkit
