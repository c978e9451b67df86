/*
 * Builds disk images for boot tests: a USB disk with a rescue and a donor Windows partition, an
 * optional internal disk and firmware variables, and a separate disk whose Windows files are
 * backed by a WIM. Helpers turn plain values into little-endian records and regedit text, and
 * external tools make hives, executables and volumes of them. The offsets and identities written
 * into those files come from one planned layout, so they must match the partitions really made.
 * The Copy functions take images from a shared fixture and put copies in the caller's folder.
 */
#include "testing/boot_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "testing/efivars.h"
#include "testing/fixture_cache.h"
#include "testing/hive_fixture.h"
#include "testing/images.h"
#include "testing/ntfs_images.h"
#include "testing/testkit.h"
#include "testing/wim_archives.h"

namespace testkit {

namespace fs = std::filesystem;

namespace {

using Bytes = std::vector<std::uint8_t>;

// An MBR disk has no disk GUID; WinRE's configuration keeps one all the same.
constexpr char kReAgentMbrGuid[] = "{6C1E2A3B-4D5F-4071-8293-A4B5C6D7E8F9}";
constexpr char kWinreBcdId[] = "{4B6E7A8C-9D0E-4F12-8345-6789ABCDEF01}";

// `bytes` little-endian bytes of the value (zeros past its eighth byte).
void PutLe(Bytes& out, std::uint64_t value, int bytes) {
  // The test on i also keeps the shift below 64 bits, beyond which it would be undefined.
  // PutLe(out, 0, 16) thus writes a whole blank GUID field.
  for (int i = 0; i < bytes; ++i) out.push_back(i < 8 ? static_cast<std::uint8_t>(value >> (8 * i)) : 0);
}

std::array<std::uint8_t, 16> GuidBytes(const std::string& text) { return GuidTextBytes(text); }

// Widens each byte to one 16-bit unit without decoding UTF-8, so the text has to be ASCII. The
// unsigned loop variable keeps a high byte from being sign-extended.
Bytes Utf16(const std::string& text, bool terminated) {
  Bytes out;
  for (unsigned char c : text) PutLe(out, c, 2);
  if (terminated) PutLe(out, 0, 2);
  return out;
}

// A one-item REG_MULTI_SZ: the text, its terminator and the list's.
Bytes MultiString(const std::string& text) {
  Bytes out = Utf16(text, true);
  PutLe(out, 0, 2);
  return out;
}

// Gives the comma-separated form that .reg files use: the bytes 1e 00 become "hex:1e,00". The kind
// selects the value's type, as "hex(7)" does for a string list.
std::string RegHex(const Bytes& bytes, const char* kind = "hex") {
  std::string out = std::string(kind) + ":";
  // Room for the comma, two digits and the terminator.
  char digits[4];
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    std::snprintf(digits, sizeof digits, "%s%02x", i ? "," : "", bytes[i]);
    out += digits;
  }
  return out;
}

std::string RegDword(std::uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "dword:%08x", value);
  return text;
}

// A .reg text value: backslashes and quotes escaped.
std::string RegString(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out + "\"";
}

// The regedit text with every key's parents named before it: hivexregedit
// creates a key only below one that exists.
std::string WithParents(const std::string& body) {
  std::istringstream in(body);
  std::set<std::string> made;
  std::string out;
  for (std::string line; std::getline(in, line);) {
    if (line.size() > 2 && line.front() == '[' && line.back() == ']') {
      const std::string key = line.substr(1, line.size() - 2);
      // Walks the key from left to right and cuts it at each backslash. For
      // HKEY_LOCAL_MACHINE\HIVE\Objects\X the first cut has no backslash and is skipped, as it is
      // the bare root; then HKEY_LOCAL_MACHINE\HIVE and HKEY_LOCAL_MACHINE\HIVE\Objects are
      // written, in that order, unless they were named before.
      for (std::size_t at = key.find('\\'); at != std::string::npos; at = key.find('\\', at + 1)) {
        const std::string parent = key.substr(0, at);
        if (parent.find('\\') != std::string::npos && made.insert(parent).second) out += "[" + parent + "]\n\n";
      }
      // Remembering the key itself keeps it from being written again as a parent when one of its
      // subkeys follows.
      made.insert(key);
    }
    out += line + "\n";
  }
  return out;
}

// A hive made empty and filled from regedit text with hivexregedit.
std::string MakeHive(const fs::path& scratch, const std::string& name, const std::string& body) {
  // The hive is built as a file in scratch but returned as a string, since the file maps given to
  // the volume makers hold contents as strings. The names used within one scratch folder have to
  // differ, or a later hive would take the place of an earlier file.
  const fs::path hive = scratch / name;
  MakeMergedHive(hive, body);
  const Bytes bytes = ReadFile(hive);
  return std::string(bytes.begin(), bytes.end());
}

// Where the donor lies, as boot stores and registries name it.
struct DonorIdentity {
  bool gpt = false;
  std::uint32_t signature = 0;
  std::uint64_t offset = 0, length = 0;  // bytes
};

// The 88-byte device record of a BCD element: a qualified partition (type 6)
// by offset and signature on MBR, by partition and disk GUID on GPT.
Bytes BcdDevice(bool gpt, std::uint32_t signature, std::uint64_t offset, const char* partitionGuid) {
  // The fields fall at fixed places: 16 zero bytes, the type at 16, the length at 24, the
  // partition at 32, the disk kind at 48, the partition style at 52, the disk's identity at 56 and
  // 16 zero bytes at 72. The length of 72 is the 88 bytes less the leading 16. Both branches fill
  // 16 bytes for the partition and 16 for the disk, so the later fields do not move. BcdGptDevice
  // relies on the position 56.
  Bytes r(16, 0);
  PutLe(r, 6, 8);
  PutLe(r, 72, 4);
  PutLe(r, 0, 4);
  if (gpt) {
    const auto p = GuidBytes(partitionGuid);
    r.insert(r.end(), p.begin(), p.end());
  } else {
    // The offset is in bytes, so callers multiply a start sector by the sector size first.
    PutLe(r, offset, 8);
    PutLe(r, 0, 8);
  }
  PutLe(r, 0, 4);               // disk kind
  PutLe(r, gpt ? 0 : 1, 4);     // partition style
  if (gpt) {
    const auto d = GuidBytes(kUsbDiskGuid);
    r.insert(r.end(), d.begin(), d.end());
  } else {
    PutLe(r, signature, 4);
    PutLe(r, 0, 12);
  }
  PutLe(r, 0, 16);
  return r;
}

std::string BcdHive(const fs::path& scratch, const BootRepairDisk& d) {
  const std::uint32_t ss = d.options.sectorSize;
  const bool gpt = d.options.gpt;
  // The opening bracket is part of the root, and each use below closes it after the rest of the
  // key.
  const std::string root = "[HKEY_LOCAL_MACHINE\\HIVE";
  const std::string manager = root + "\\Objects\\" + kBootManagerGuid;
  const std::string loader = root + "\\Objects\\" + kWindowsLoaderGuid;
  // The boot manager's device is the rescue partition while the loader's two device elements name
  // the donor, so the store spans both partitions of the USB disk.
  const Bytes rescue = BcdDevice(gpt, kUsbSignature, d.rescueStart * ss, kRescueGuid);
  const Bytes donor = BcdDevice(gpt, kUsbSignature, d.donorStart * ss, kDonorGuid);
  std::ostringstream reg;
  reg << root << "\\Description]\n\"KeyName\"=\"BCD00000000\"\n\"System\"=dword:00000001\n\n"
      << manager << "\\Description]\n\"Type\"=" << RegDword(0x10100002) << "\n\n"
      << manager << "\\Elements\\11000001]\n\"Element\"=" << RegHex(rescue) << "\n\n"
      << manager << "\\Elements\\12000004]\n\"Element\"=\"Windows Boot Manager\"\n\n"
      << manager << "\\Elements\\23000003]\n\"Element\"=\"" << kWindowsLoaderGuid << "\"\n\n"
      << manager << "\\Elements\\24000001]\n\"Element\"=" << RegHex(MultiString(kWindowsLoaderGuid), "hex(7)")
      << "\n\n"
      << manager << "\\Elements\\25000004]\n\"Element\"=" << RegHex(Bytes{30, 0, 0, 0, 0, 0, 0, 0}) << "\n\n"
      << loader << "\\Description]\n\"Type\"=" << RegDword(0x10200003) << "\n\n"
      << loader << "\\Elements\\11000001]\n\"Element\"=" << RegHex(donor) << "\n\n"
      << loader << "\\Elements\\12000002]\n\"Element\"=" << RegString("\\Windows\\system32\\winload.exe") << "\n\n"
      << loader << "\\Elements\\12000004]\n\"Element\"=\"Windows 10\"\n\n"
      << loader << "\\Elements\\21000001]\n\"Element\"=" << RegHex(donor) << "\n\n"
      << loader << "\\Elements\\22000002]\n\"Element\"=" << RegString("\\Windows") << "\n\n";
  return MakeHive(scratch, "BCD", reg.str());
}

// Gives the value that MountedDevices holds for a drive letter: on GPT the eight letters
// "DMIO:ID:" and the partition GUID, 24 bytes together; on MBR the disk signature and the byte
// offset, 12 bytes. The GUID pointer is not read on MBR and may be null there.
Bytes MountedDevice(bool gpt, std::uint32_t signature, std::uint64_t offset, const char* partitionGuid) {
  Bytes v;
  if (gpt) {
    for (char c : std::string("DMIO:ID:")) v.push_back(static_cast<std::uint8_t>(c));
    const auto g = GuidBytes(partitionGuid);
    v.insert(v.end(), g.begin(), g.end());
  } else {
    PutLe(v, signature, 4);
    PutLe(v, offset, 8);
  }
  return v;
}

// A SYSTEM hive: the control set, the volume class with instance 0000,
// MountedDevices with the letters given, and on MBR the volume device key of
// each lettered partition.
struct Mount {
  char letter;
  bool gpt;
  std::uint32_t signature;
  // Both are in bytes, whereas the disk layouts count sectors.
  std::uint64_t offset, length;
  const char* partitionGuid;
};
std::string SystemHive(const fs::path& scratch, const std::string& name, const std::vector<Mount>& mounts) {
  const std::string root = "[HKEY_LOCAL_MACHINE\\HIVE";
  const std::string volumeClass = "{71A27CDD-812A-11D0-BEC7-08002BE2092F}";
  std::ostringstream reg;
  reg << root << "\\Select]\n\"Current\"=" << RegDword(1) << "\n\"Default\"=" << RegDword(1)
      << "\n\"LastKnownGood\"=" << RegDword(2) << "\n\"Failed\"=" << RegDword(0) << "\n\n";
  reg << root << "\\ControlSet001\\Control\\Class\\" << volumeClass << "\\0000]\n\"Class\"=\"Volume\"\n\n";
  reg << root << "\\MountedDevices]\n";
  for (const Mount& m : mounts) {
    reg << RegString(std::string("\\DosDevices\\") + m.letter + ":") << "="
        << RegHex(MountedDevice(m.gpt, m.signature, m.offset, m.partitionGuid)) << "\n";
  }
  reg << "\n";
  // This is a second loop because a key line ends the values of the key before it. Writing the
  // volume keys between the letters would put the later letters under the wrong key.
  for (const Mount& m : mounts) {
    if (m.gpt) continue;
    char key[96];
    // Signature, offset and length are upper-case hex without leading zeros, so a partition at 1
    // MiB gives "Offset100000". The longest result is 74 characters, which fits the buffer with
    // its terminator.
    std::snprintf(key, sizeof key, "1&30a96598&0&Signature%XOffset%llXLength%llX", m.signature,
                  static_cast<unsigned long long>(m.offset), static_cast<unsigned long long>(m.length));
    reg << root << "\\ControlSet001\\Enum\\STORAGE\\Volume\\" << key << "]\n\"Driver\"="
        << RegString(volumeClass + "\\0000") << "\n\n";
  }
  return MakeHive(scratch, name, reg.str());
}

// A SOFTWARE hive: the version of Windows and the maker's settings key, the
// key a restored Windows gets its mark in.
std::string SoftwareHive(const fs::path& scratch, const std::string& name) {
  return MakeHive(scratch, name,
                  "[HKEY_LOCAL_MACHINE\\HIVE\\Microsoft\\Windows NT\\CurrentVersion]\n"
                  "\"ProductName\"=\"Windows 10 Pro\"\n\"CurrentBuild\"=\"19041\"\n"
                  "\"SystemRoot\"=\"C:\\\\Windows\"\n\n"
                  "[HKEY_LOCAL_MACHINE\\HIVE\\Corvane\\Tessaly\\Settings]\n\"OmbrikSize\"=dword:00000001\n\n");
}

// Makes a real executable, because its version resource has to be readable, and returns its bytes
// for the file map. The version it carries, 10.0.19041.1, has the same build number as the
// SOFTWARE hive's CurrentBuild.
std::string Kernel(const fs::path& scratch) {
  const fs::path pe = scratch / "ntoskrnl.exe";
  MakeVersionedPe(pe, 10, 0, 19041, 1);
  const Bytes bytes = ReadFile(pe);
  return std::string(bytes.begin(), bytes.end());
}

// bootstat.dat: bytes 10 and 11 are the boot status the repair resets.
std::string BootStat() {
  std::string bytes(2048, '\0');
  bytes[0] = 0x10;
  bytes[4] = 0x03;
  return bytes;
}

std::string Crlf(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\r\n";
  return text;
}

// Writes the donor's offset as decimal bytes: with 512-byte sectors the donor starts at sector
// 133120, which gives 68157440, or 65 MiB. The three locations share one offset and one disk GUID,
// as they all lie on the donor.
std::string ReAgent(const BootRepairDisk& d) {
  const std::string offset = std::to_string(d.donorStart * d.options.sectorSize);
  const std::string guid = d.options.gpt ? std::string("{") + kUsbDiskGuid + "}" : kReAgentMbrGuid;
  return Crlf({"<?xml version='1.0' encoding='utf-8' standalone='yes'?>", "<WindowsRE version=\"2.0\">",
               std::string("  <WinreBCD id=\"") + kWinreBcdId + "\"/>",
               "  <WinreLocation path=\"\\Recovery\\WindowsRE\" id=\"0\" offset=\"" + offset + "\" guid=\"" + guid +
                   "\"/>",
               "  <ImageLocation path=\"\\Recovery\\WindowsRE\" id=\"0\" offset=\"" + offset + "\" guid=\"" + guid +
                   "\"/>",
               "  <OsInstallLocation path=\"\\Windows\" id=\"0\" offset=\"" + offset + "\" guid=\"" + guid + "\"/>",
               "</WindowsRE>"});
}

// The load option of one Boot#### variable on the USB disk.
Bytes LoadOption(const std::string& description, std::uint32_t number, std::uint64_t start, std::uint64_t size,
                 bool gpt, const char* partitionGuid, const std::string& path) {
  return LoadOptionBytes(description, {number, start, size, gpt, kUsbSignature, partitionGuid}, path);
}

// Writes one file per variable, named by the variable, a hyphen and the vendor GUID, as Linux
// shows them in efivarfs. The load options are given starts and sizes in sectors, not bytes.
// BootOrder puts the rescue, entry 0, before the donor, entry 1.
void FillEfivars(const BootRepairDisk& d) {
  constexpr std::uint32_t kAttributes = 7;  // non-volatile, boot service and run-time access
  const auto write = [&](const std::string& name, const Bytes& value) {
    const Bytes bytes = EfiVariableFileBytes({kAttributes, value});
    WriteFile(d.efivars / (name + "-" + kEfiGlobalVendor), bytes.data(), bytes.size());
  };
  const bool gpt = d.options.gpt;
  write("Boot0000", LoadOption("Corvane Rescue", 1, d.rescueStart, d.rescueSectors, gpt, kRescueGuid,
                               "\\EFI\\Boot\\bootx64.efi"));
  write("Boot0001", LoadOption("Windows Boot Manager", 2, d.donorStart, d.donorSectors, gpt, kDonorGuid,
                               "\\EFI\\Microsoft\\Boot\\bootmgfw.efi"));
  write("BootOrder", BootOrderBytes({0, 1}));
}

// Makes the second disk, whose layout is in 512-byte sectors whatever the USB disk uses. That is
// why its own offsets are multiplied by 512 and the donor's by the chosen sector size.
void MakeInternalDisk(const BootRepairDisk& d, const fs::path& scratch) {
  MakeSparseFile(d.internal, 256 * kMiB);
  WriteMbrTable(d.internal, {{d.internalStart, d.internalSectors, "7", "", true}});
  char id[16];
  std::snprintf(id, sizeof id, "0x%08x", kInternalSignature);
  // Changing the disk id needs a partition table to change, so this comes after the table is
  // written. The hive and the store made below name the disk by this same signature.
  RunOk({"sfdisk", "--quiet", "--disk-id", d.internal.string(), id});
  const std::uint32_t ss = d.options.sectorSize;
  // The internal Windows mounts itself as C: and the USB donor as E:.
  const std::vector<Mount> mounts = {
      {'C', false, kInternalSignature, d.internalStart * 512, d.internalSectors * 512, nullptr},
      {'E', d.options.gpt, kUsbSignature, d.donorStart * ss, d.donorSectors * ss, kDonorGuid}};
  // Its own boot manager and store, through which the Windows is found.
  BcdWindowsEntry self;
  self.osDevice = self.appDevice = BcdMbrDevice(kInternalSignature, d.internalStart * 512);
  const std::map<std::string, std::string> files = {
      {kKernelPath, Kernel(scratch)},
      {kSystemHivePath, SystemHive(scratch, "INTERNAL_SYSTEM", mounts)},
      {kSoftwareHivePath, SoftwareHive(scratch, "INTERNAL_SOFTWARE")},
      {kBootmgrPath, std::string(65536, 0).replace(0, 7, "BOOTMGR")},
      {kBcdPath, MakeHive(scratch, "INTERNAL_BCD", BcdStoreText(self))},
  };
  const fs::path volume = scratch / "internal.ntfs";
  MakeNtfs(volume, d.internalSectors * 512, "WINDOWS", d.internalStart);
  ApplyNtfsFiles(volume, files);
  CopyInto(d.internal, d.internalStart * 512, volume);
}

// Gives the options as a name such as "mbr512_internal_grub", under which the finished disk is
// shared. An option that changes the images must show here, or two different disks would go by the
// same name.
std::string OptionsName(const BootRepairOptions& o) {
  return std::string(o.gpt ? "gpt" : "mbr") + std::to_string(o.sectorSize) + (o.internalDisk ? "_internal" : "") +
         (o.efivars ? "_efivars" : "") + (o.grubFiles ? "_grub" : "");
}

}  // namespace

std::string BootRepairDisk::DriveTable() const {
  std::string lines;
  // With an internal disk present, that one takes BIOS number 0x80 and the USB disk 0x81; alone,
  // the USB disk is 0x80. An empty internal path is the mark for no such disk.
  if (!internal.empty()) lines += "image " + internal.string() + " bus=sata bios=0x80\n";
  lines += "image " + usb.string() + " bus=usb bios=" + (internal.empty() ? "0x80" : "0x81");
  if (options.sectorSize != 512) lines += " sector=" + std::to_string(options.sectorSize);
  return lines + "\n";
}

void MakeVersionedPe(const fs::path& file, std::uint16_t major, std::uint16_t minor, std::uint16_t build,
                     std::uint16_t revision, bool pe32) {
  // The version is needed in two forms: with commas for the numeric fields, as in 10,0,19041,1,
  // and with dots for the FileVersion text, as in 10.0.19041.1.
  const std::string version = std::to_string(major) + "," + std::to_string(minor) + "," + std::to_string(build) +
                              "," + std::to_string(revision);
  const std::string text = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(build) + "." +
                           std::to_string(revision);
  MakePe(file,
         "1 VERSIONINFO\nFILEVERSION " + version + "\nPRODUCTVERSION " + version +
             "\nFILEOS 0x40004\nFILETYPE 0x3\nBEGIN\n  BLOCK \"StringFileInfo\"\n  BEGIN\n    BLOCK \"040904B0\"\n"
             "    BEGIN\n      VALUE \"FileVersion\", \"" + text +
             "\"\n      VALUE \"ProductName\", \"Microsoft Windows Operating System\"\n    END\n  END\n"
             "  BLOCK \"VarFileInfo\"\n  BEGIN\n    VALUE \"Translation\", 0x409, 1200\n  END\nEND\n",
         "", pe32);
}

// Compiles the resource script, assembles a program that does nothing but return, and links the
// two, with the 32-bit or 64-bit MinGW tools. The extra assembly follows the entry in the same
// source, so it begins in the text section unless it switches.
void MakePe(const fs::path& file, const std::string& resourceScript, const std::string& extraAssembly, bool pe32) {
  const std::string tools = pe32 ? "i686-w64-mingw32-" : "x86_64-w64-mingw32-";
  TempDir scratch;
  WriteFile(scratch / "version.rc", resourceScript);
  // The entry is named both ways: i386 PE decorates C names with '_'.
  WriteFile(scratch / "entry.s", ".text\n.globl _start\n.globl __start\n_start:\n__start:\n  ret\n" + extraAssembly);
  RunOk({tools + "windres", "--preprocessor=cpp", (scratch / "version.rc").string(), "-O", "coff", "-o",
         (scratch / "version.o").string()});
  RunOk({tools + "as", (scratch / "entry.s").string(), "-o", (scratch / "entry.o").string()});
  // Without a time stamp in the header, the same input does not give a different file merely
  // because it was linked later.
  RunOk({tools + "ld", "--no-insert-timestamp", "-e", "_start", "-o", file.string(), (scratch / "entry.o").string(),
         (scratch / "version.o").string()});
}

// The hive starts empty, then takes the regedit text. The prefix is cut from the key names, so
// HKEY_LOCAL_MACHINE\HIVE stands for the root of the hive and keys in the body have to begin with
// it. The text lies beside the hive under the added ending ".reg" and is removed after the merge.
void MakeMergedHive(const fs::path& hive, const std::string& regBody) {
  const fs::path reg = hive.string() + ".reg";
  MakeEmptyHive(hive);
  WriteFile(reg, "Windows Registry Editor Version 5.00\n\n" + WithParents(regBody));
  RunOk({"hivexregedit", "--merge", "--prefix", "HKEY_LOCAL_MACHINE\\HIVE", hive.string(), reg.string()});
  fs::remove(reg);
}

namespace {

// A 2 GiB USB disk: the rescue (64 MiB; a FAT32 of 4096-byte sectors needs
// 300) from 1 MiB, the donor after it up to 1 MiB before the end; the
// internal disk of 256 MiB with one partition from 1 MiB.
constexpr std::uint64_t kDiskMiB = 2048;
std::uint64_t RescueMiB(const BootRepairOptions& options) { return options.sectorSize == 512 ? 64 : 300; }

// Only computes paths and sectors and creates nothing, so the maker and the copier can both call
// it and get the same layout. With 512-byte sectors the rescue starts at 2048 with 131072 sectors
// and the donor at 133120 with 4059136. With 4096-byte sectors the starts are 256 and 77056.
BootRepairDisk PlanLayout(const fs::path& folder, const BootRepairOptions& options) {
  if (options.gpt && options.sectorSize != 512) throw std::runtime_error("GPT boot-repair disks have 512-byte sectors");
  BootRepairDisk d;
  d.options = options;
  d.usb = folder / "usb.img";
  d.efivars = folder / "efivars";
  const std::uint32_t ss = options.sectorSize;
  d.rescueStart = kMiB / ss;
  d.rescueSectors = RescueMiB(options) * kMiB / ss;
  d.donorStart = d.rescueStart + d.rescueSectors;
  d.donorSectors = (kDiskMiB - 2 - RescueMiB(options)) * kMiB / ss;
  if (options.internalDisk) {
    d.internal = folder / "internal.img";
    d.internalStart = 2048;
    // The partition runs from 1 MiB to the end of the 256 MiB disk: 524288 less 2048 gives 522240
    // sectors.
    d.internalSectors = 256 * kMiB / 512 - 2048;
  }
  return d;
}

}  // namespace

// The donor's files are written before the disk exists, from the planned offsets and constant
// identities. The disk is then made, its layout compared with the plan, and its identities set to
// match. The rescue's files and the optional parts come last.
BootRepairDisk MakeBootRepairUsbDisk(const fs::path& folder, const BootRepairOptions& options) {
  BootRepairDisk d = PlanLayout(folder, options);
  fs::create_directories(d.efivars);
  const std::uint32_t ss = options.sectorSize;
  const std::uint64_t rescueMiB = RescueMiB(options);
  TempDir scratch;

  // The donor's Windows names itself as C: by the identities fixed below.
  const std::vector<Mount> self = {
      {'C', options.gpt, kUsbSignature, d.donorStart * ss, d.donorSectors * ss, kDonorGuid}};
  std::map<std::string, std::string> donor = SampleFiles(12);
  donor[kKernelPath] = Kernel(scratch.path());
  donor[kSystemHivePath] = SystemHive(scratch.path(), "SYSTEM", self);
  donor[kSoftwareHivePath] = SoftwareHive(scratch.path(), "SOFTWARE");
  donor[kBootStatPath] = BootStat();
  // The paths say partition(2) because the donor is the second partition, after the rescue.
  donor[kBootIniPath] = Crlf({"[boot loader]", "timeout=30", "default=multi(0)disk(0)rdisk(0)partition(2)\\WINDOWS",
                              "[operating systems]",
                              "multi(0)disk(0)rdisk(0)partition(2)\\WINDOWS=\"Microsoft Windows XP Professional\" "
                              "/fastdetect"});
  // The marker is 14 characters long and replaces 14 zero bytes, so the size stays 16384.
  donor[kNtldrPath] = std::string(16384, '\0').replace(0x100, 14, "OS Loader V5.1");
  donor[kReAgentPath] = ReAgent(d);
  if (options.grubFiles) {
    donor[kGrubConfigPath] =
        "set root='hd0,msdos2'\nmenuentry 'Linux' {\n\tlinux /vmlinuz root=/dev/sda2 ro\n\tinitrd /initrd.img\n}\n";
    // A GRUB environment block has a fixed size of 1024 bytes. The header is followed by more
    // padding than needed and the whole is cut to that size.
    donor[kGrubEnvPath] = ("# GRUB Environment Block\nsaved_entry=0\n" + std::string(1024, '#')).substr(0, 1024);
  }
  SampleDiskOptions sample;
  sample.sectorSize = ss;
  sample.gpt = options.gpt;
  sample.dataMiB = kDiskMiB - 2 - rescueMiB;
  const SampleDisk made = MakeSampleUsbDisk(d.usb, kDiskMiB, rescueMiB, donor, sample);
  // The hives and the XML already name the planned donor start. A disk laid out differently would
  // leave them pointing at the wrong place, so this stops before such a disk is used.
  if (made.dataStart != d.donorStart || made.dataSectors != d.donorSectors)
    throw std::runtime_error("the boot-repair disk's layout is not the planned one");

  // The identities the files name.
  if (options.gpt) {
    // Sets the GUID of the disk, then those of partition 1, the rescue, and partition 2, the
    // donor. They replace the ones the disk was made with, which the files do not know.
    RunOk({"sgdisk", "-U", kUsbDiskGuid, "-u", std::string("1:") + kRescueGuid, "-u", std::string("2:") + kDonorGuid,
           d.usb.string()});
  } else {
    const Bytes signature = [] {
      Bytes b;
      PutLe(b, kUsbSignature, 4);
      return b;
    }();
    // The disk signature of an MBR is the four little-endian bytes at offset 440. Writing just
    // these leaves the boot code before them and the partition table after them as they were.
    WriteBytes(d.usb, 440, signature.data(), signature.size());
  }

  // The rescue's boot manager and store.
  const fs::path rescue = scratch / "rescue.fat";
  // The rescue volume is taken out as a file of its own, given its files and put back at the same
  // offset. Its store names both partitions by the identities set above.
  CopyOut(d.usb, d.rescueStart * ss, d.rescueSectors * ss, rescue);
  AddFatFiles(rescue, std::map<std::string, std::string>{{kBootmgrPath, std::string(65536, 0).replace(0, 7, "BOOTMGR")},
                                                        {kBcdPath, BcdHive(scratch.path(), d)}});
  CopyInto(d.usb, d.rescueStart * ss, rescue);

  if (options.internalDisk) MakeInternalDisk(d, scratch.path());
  if (options.efivars) FillEfivars(d);
  return d;
}

// Gives the caller copies of a shared disk, which a test may change without touching the shared
// one. The returned paths lie in the caller's folder, while the sectors are worked out again from
// the options.
BootRepairDisk CopyBootRepairUsbDisk(const fs::path& folder, const BootRepairOptions& options) {
  const fs::path shared = SharedFixture("boot_repair_" + OptionsName(options), "2", [&](const fs::path& made) {
    (void)MakeBootRepairUsbDisk(made, options);
    // A tool that failed failed the test without stopping it: keep nothing.
    if (::testing::Test::HasFailure()) throw std::runtime_error("the boot-repair disk could not be made");
  });
  // The layout is the planned one, as the maker checked; the files are copied.
  BootRepairDisk d = PlanLayout(folder, options);
  CopyImage(shared / "usb.img", d.usb);
  if (options.internalDisk) CopyImage(shared / "internal.img", d.internal);
  // The folder is made even when no variables were asked for. The maker does the same, so the loop
  // below finds an existing, perhaps empty, source folder.
  fs::create_directories(d.efivars);
  for (const auto& entry : fs::directory_iterator(shared / "efivars")) fs::copy_file(entry.path(), d.efivars / entry.path().filename());
  return d;
}

RegBytes BcdMbrDevice(std::uint32_t signature, std::uint64_t offset) {
  // The null GUID is not read, since the MBR branch uses just the signature and offset.
  return BcdDevice(false, signature, offset, nullptr);
}

RegBytes BcdGptDevice(const std::string& diskGuid, const std::string& partitionGuid) {
  RegBytes record = BcdDevice(true, 0, 0, partitionGuid.c_str());
  const auto disk = GuidBytes(diskGuid);
  // BcdDevice puts the fixed USB disk's GUID at byte 56, after the 16 leading bytes, 16 of header,
  // 16 of partition and 8 of kind and style. The caller's disk GUID replaces it there, with the
  // record's length unchanged.
  std::copy(disk.begin(), disk.end(), record.begin() + 56);
  return record;
}

std::string RegBinary(const RegBytes& bytes) { return RegHex(bytes); }
std::string RegText(const std::string& text) { return RegString(text); }
std::string RegOneItemList(const std::string& text) { return RegHex(MultiString(text), "hex(7)"); }
std::string RegNumber(std::uint32_t value) { return RegDword(value); }

// Writes the regedit text of a store with one Windows entry, which is both the manager's default
// and the sole item of its display list. It is not a hive yet; MakeHive or MakeMergedHive turns it
// into one. The loader path is escaped, but the object name is inserted as it is and has to be a
// braced GUID.
std::string BcdStoreText(const BcdWindowsEntry& w) {
  const std::string root = "[HKEY_LOCAL_MACHINE\\HIVE";
  const std::string manager = root + "\\Objects\\{9dea862c-5cdd-4e70-acc1-f32b344d4795}";
  const std::string win = root + "\\Objects\\" + w.object;
  std::ostringstream reg;
  reg << root << "\\Description]\n\"KeyName\"=\"BCD00000000\"\n\n"
      << manager << "\\Description]\n\"Type\"=" << RegDword(0x10100002) << "\n\n"
      << manager << "\\Elements\\23000003]\n\"Element\"=\"" << w.object << "\"\n\n"
      << manager << "\\Elements\\24000001]\n\"Element\"=" << RegHex(MultiString(w.object), "hex(7)") << "\n\n"
      << win << "\\Description]\n\"Type\"=" << RegDword(0x10200003) << "\n\n"
      << win << "\\Elements\\11000001]\n\"Element\"=" << RegHex(w.appDevice) << "\n\n"
      << win << "\\Elements\\12000002]\n\"Element\"=" << RegString(w.loader) << "\n\n"
      << win << "\\Elements\\12000004]\n\"Element\"=\"Windows 10\"\n\n"
      << win << "\\Elements\\21000001]\n\"Element\"=" << RegHex(w.osDevice) << "\n\n"
      << win << "\\Elements\\22000002]\n\"Element\"=" << RegString("\\Windows") << "\n\n";
  // The element is left out altogether when the flag is false, rather than written as zero. It has
  // its own key line, so it can follow the other elements.
  if (w.graphicsModeDisabled) reg << win << "\\Elements\\16000046]\n\"Element\"=hex:01\n\n";
  return reg.str();
}

}  // namespace testkit

namespace testkit {
namespace {

constexpr std::uint64_t kWimbootDataSource = 5;
// The overlay holds no entry with this number, so a file that names it has no WIM to be found in.
constexpr std::uint64_t kStrayDataSource = 9;
constexpr std::uint64_t kWimbootVolumeBytes = 24 * kMiB;

// WIM-provider WOF reparse data: tag, data length, WOF header (version 1,
// provider 1), the data source, the resource's sizes and offset.
Bytes WimReparse(std::uint64_t dataSource, const WimBlob& blob) {
  // The tag, length and reserved field take 8 bytes, and the length of 88 counts what follows
  // them, 96 bytes in all. The data source ends at byte 32 and zeros fill up to 72, where the
  // three 8-byte numbers of the WIM resource begin.
  Bytes r;
  PutLe(r, 0x80000017, 4);
  PutLe(r, 88, 2);
  PutLe(r, 0, 2);
  PutLe(r, 1, 4);
  PutLe(r, 1, 4);
  PutLe(r, 1, 4);
  PutLe(r, 0, 4);
  PutLe(r, dataSource, 8);
  while (r.size() < 72) r.push_back(0);
  PutLe(r, blob.uncompressedSize, 8);
  PutLe(r, blob.storedSize, 8);
  PutLe(r, blob.offset, 8);
  return r;
}

// WimOverlay.dat with one entry: the WIM at `path` on the partition that
// starts at `start` of the disk with `signature`.
Bytes WimOverlay(std::uint64_t dataSource, const std::string& path, std::uint32_t signature, std::uint64_t start) {
  // The second part is built first, because the entry in front of it needs its length. It is 104
  // bytes plus the path in UTF-16 with its terminator: \WIMs\boot.wim has 14 characters, so the
  // length is 104 + 30 = 134.
  Bytes second(104, 0);
  for (char c : path) PutLe(second, static_cast<unsigned char>(c), 2);
  PutLe(second, 0, 2);
  const std::size_t length = second.size();
  // Overwrites bytes in place, so the fields that hold the length can be set once the path is
  // known.
  auto store = [&](std::size_t at, std::uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) second[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(value >> (8 * i));
  };
  store(8, length, 4);
  store(24, length - 20, 4);
  store(48, start, 8);      // partition area: its first sector
  store(68, 1, 4);          // by disk signature and partition start
  store(72, signature, 4);  // disk area: the signature
  Bytes out;
  for (char c : std::string("WoCf")) out.push_back(static_cast<std::uint8_t>(c));
  PutLe(out, 1, 4);
  PutLe(out, 0, 4);
  PutLe(out, 1, 4);  // one entry
  PutLe(out, 0, 8);
  PutLe(out, dataSource, 8);
  // The second part starts after the 24-byte header and the one 40-byte entry, at byte 64.
  PutLe(out, 24 + 40, 4);
  PutLe(out, length, 4);
  PutLe(out, 1, 4);
  PutLe(out, 0, 4);
  for (int k = 0; k < 16; ++k) out.push_back(static_cast<std::uint8_t>(0xA0 + k));  // WIM GUID
  out.insert(out.end(), second.begin(), second.end());
  return out;
}

// These are the contents a reader should get through the WIM. CopyWimbootDisk calls this again to
// report them instead of reading the shared disk, so the result has to be the same on each call.
std::map<std::string, std::string> WimbootContents() {
  return {{"Windows/System32/ntoskrnl.txt", std::string(30000, 'k').replace(0, 12, "kernel bytes")},
          {"Windows/System32/config/SYSTEM.txt", "hive bytes, several levels down\n"},
          {"Windows/readme.txt", SampleFiles(1, 70000, 7).begin()->second}};
}

// First captures the real contents into a WIM, then makes a volume that holds this WIM, its
// overlay file and empty files in place of the contents. Each empty file then gets reparse data
// that points at its resource inside the WIM. Last, the volume is put into a partitioned disk.
void MakeWimbootDisk(const fs::path& folder, WimbootDisk& d) {
  TempDir scratch;
  const fs::path source = scratch.path() / "source";
  d.wofFiles = WimbootContents();
  for (const auto& [path, content] : d.wofFiles) {
    fs::create_directories((source / path).parent_path());
    WriteFile(source / path, content);
  }
  const fs::path wim = scratch.path() / "boot.wim";
  WimCapture(source, wim, {"--compress=XPRESS"});
  const std::vector<WimBlob> blobs = WimLookupTable(wim);
  const Bytes wimBytes = ReadFile(wim);

  std::map<std::string, std::string> files = {
      {"WIMs/boot.wim", std::string(wimBytes.begin(), wimBytes.end())},
      {"Windows/plain.txt", "a plain file\n"},
      {"Windows/stray.txt", ""},
  };
  // The overlay finds the WIM by disk signature and partition start, so both must equal what the
  // partition table is given further down.
  const Bytes overlay = WimOverlay(kWimbootDataSource, "\\WIMs\\boot.wim", d.signature, d.start);
  files["System Volume Information/WimOverlay.dat"] = std::string(overlay.begin(), overlay.end());
  // The backed files exist on the volume but start empty; their bytes are found in the WIM alone.
  for (const auto& [path, content] : d.wofFiles) files[path] = "";
  const fs::path volume = scratch.path() / "volume.ntfs";
  MakeNtfs(volume, kWimbootVolumeBytes, "WIMBOOT", d.start);
  // Applied with an empty exclusion list: wimcapture leaves "System Volume
  // Information" out by default.
  const fs::path tree = scratch.path() / "tree";
  for (const auto& [path, content] : files) {
    fs::create_directories((tree / path).parent_path());
    WriteFile(tree / path, content);
  }
  WriteFile(scratch.path() / "capture.ini", "[ExclusionList]\n");
  const fs::path applied = scratch.path() / "tree.wim";
  RunOk({"wimcapture", tree.string(), applied.string(), "--compress=none",
         "--config=" + (scratch.path() / "capture.ini").string()});
  // wimapply writes straight into the unmounted NTFS image, so no mount is needed.
  RunOk({"wimapply", applied.string(), "1", volume.string()});

  // Attribute 0xC0 is the NTFS reparse point and 0x80 the file's data. After the reparse data is
  // copied in, the empty data is extended to the given size, so the file shows the length of its
  // contents. ntfstruncate wants an inode number rather than a path, hence the lookup.
  auto setReparse = [&](const std::string& path, const Bytes& reparse, std::uint64_t size) {
    const fs::path data = scratch.path() / "reparse";
    WriteFile(data, reparse.data(), reparse.size());
    RunOk({"ntfscp", "-q", "-a", "0xC0", volume.string(), data.string(), path});
    const std::uint64_t inode = NtfsInodeOf(volume, "/" + path);
    RunOk({"ntfstruncate", volume.string(), std::to_string(inode), "0x80", std::to_string(size)});
  };
  for (const auto& [path, content] : d.wofFiles) {
    // The source file is what the resource is looked up by, so the source folder has to last until
    // here.
    setReparse(path, WimReparse(kWimbootDataSource, FindWimBlob(blobs, source / path)), content.size());
  }
  // The stray file borrows a resource that does exist; what sets it apart is the data source
  // number without an entry in the overlay.
  setReparse("Windows/stray.txt", WimReparse(kStrayDataSource, FindWimBlob(blobs, source / "Windows/readme.txt")),
             100);

  d.image = folder / "wimboot.img";
  // The image is 2 MiB larger than the 24 MiB volume, which leaves room for the partition table
  // and the gap before the partition.
  MakeSparseFile(d.image, kWimbootVolumeBytes + 2 * kMiB);
  WriteMbrTable(d.image, {{d.start, kWimbootVolumeBytes / 512, "7", "", true}});
  char id[16];
  std::snprintf(id, sizeof id, "0x%08x", d.signature);
  // Sets the signature that the overlay names, after the table has been written.
  RunOk({"sfdisk", "--quiet", "--disk-id", d.image.string(), id});
  CopyInto(d.image, d.start * 512, volume);
}

}  // namespace

std::string WimbootDisk::DriveTable() const { return "image " + image.string() + " bus=usb bios=0x80\n"; }

// The signature and start in the result are the defaults of WimbootDisk. They fit the copied image
// because the maker also starts from a default object and does not change these fields.
WimbootDisk CopyWimbootDisk(const fs::path& folder) {
  const fs::path shared = SharedFixture("wimboot_disk", "2", [&](const fs::path& into) {
    WimbootDisk made;
    MakeWimbootDisk(into, made);
    if (::testing::Test::HasFailure()) throw std::runtime_error("the WIMBoot disk could not be made");
  });
  WimbootDisk d;
  d.wofFiles = WimbootContents();
  d.image = folder / "wimboot.img";
  CopyImage(shared / "wimboot.img", d.image);
  return d;
}

}  // namespace testkit
