// A USB disk on which boot repair has something to look at: the sample USB
// disk (FAT32 rescue "CORVANE PX", NTFS donor "DATA") whose rescue carries a
// boot manager and its BCD store and whose donor carries an installed Windows
// (kernel with a version resource, SYSTEM and SOFTWARE hives, bootstat.dat,
// an NT loader with boot.ini, WinRE's ReAgent.xml); optionally an internal
// SATA disk with a Windows whose registry names the donor (found through its
// own boot manager and store), and a folder of firmware boot variables
// (empty: a BIOS machine; filled: Boot0000 on the rescue, Boot0001 on the
// donor). Both SOFTWARE hives hold the maker's settings key.
//
// Every identity the files name is fixed (disk signatures, GPT GUIDs,
// offsets), so the stores and hives point where they would on a real disk:
// the BCD's Windows entry and the hives' MountedDevices name the donor by its
// offset in bytes and its disk's signature (MBR) or its GUIDs (GPT).
//
// Hives come from testkit::MakeEmptyHive and hivexregedit --merge, the kernel
// from the mingw-w64 binutils (windres, as, ld), the volumes from mkfs.fat,
// mtools, mkntfs and wimapply.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace testkit {

// Where the files lie, as paths inside their volumes.
inline constexpr char kBootmgrPath[] = "bootmgr";                              // rescue, internal
inline constexpr char kBcdPath[] = "Boot/BCD";                                 // rescue, internal
inline constexpr char kKernelPath[] = "Windows/System32/ntoskrnl.exe";         // donor, internal
inline constexpr char kSystemHivePath[] = "Windows/System32/config/SYSTEM";    // donor, internal
inline constexpr char kSoftwareHivePath[] = "Windows/System32/config/SOFTWARE";  // donor, internal
inline constexpr char kBootStatPath[] = "Windows/bootstat.dat";                // donor
inline constexpr char kBootIniPath[] = "boot.ini";                             // donor
inline constexpr char kNtldrPath[] = "ntldr";                                  // donor
inline constexpr char kReAgentPath[] = "Recovery/WindowsRE/ReAgent.xml";       // donor
inline constexpr char kGrubConfigPath[] = "boot/grub/grub.cfg";                 // donor, with grubFiles
inline constexpr char kGrubEnvPath[] = "boot/grub/grubenv";                     // donor, with grubFiles

// The fixed identities.
inline constexpr std::uint32_t kUsbSignature = 0x5CA1AB1E;
inline constexpr std::uint32_t kInternalSignature = 0x1D2C3B4A;
inline constexpr char kUsbDiskGuid[] = "7A3C9E12-4B5D-4F60-8A71-92B3C4D5E6F7";
inline constexpr char kRescueGuid[] = "1E2D3C4B-5A69-4788-97A6-B5C4D3E2F101";
inline constexpr char kDonorGuid[] = "2F3E4D5C-6B7A-4899-A8B7-C6D5E4F30212";
inline constexpr char kWindowsLoaderGuid[] = "{3F6A8E4C-1B2D-4C5E-9F70-81A2B3C4D5E6}";
inline constexpr char kBootManagerGuid[] = "{9DEA862C-5CDD-4E70-ACC1-F32B344D4795}";

struct BootRepairOptions {
  bool gpt = false;
  std::uint32_t sectorSize = 512;  // 512 or 4096 (MBR only)
  bool internalDisk = false;
  bool efivars = false;  // filled; else the folder is empty
  bool grubFiles = false;  // the donor also holds a GRUB folder (kGrubConfigPath, kGrubEnvPath)
};

struct BootRepairDisk {
  std::filesystem::path usb;
  std::filesystem::path internal;  // empty without the internal disk
  std::filesystem::path efivars;   // always a folder
  BootRepairOptions options;
  // In the USB disk's own sectors.
  std::uint64_t rescueStart = 0, rescueSectors = 0, donorStart = 0, donorSectors = 0;
  // The internal Windows partition, in 512-byte sectors.
  std::uint64_t internalStart = 0, internalSectors = 0;
  // Lines for CORVANE_DRIVES: the internal disk first with BIOS number 0x80
  // (the USB disk then has 0x81), else the USB disk with 0x80.
  std::string DriveTable() const;
};

// Makes the images and the folder in `folder`.
BootRepairDisk MakeBootRepairUsbDisk(const std::filesystem::path& folder, const BootRepairOptions& options);

// The same, made once per build for each set of options and copied into
// `folder` (the copies may be changed).
BootRepairDisk CopyBootRepairUsbDisk(const std::filesystem::path& folder, const BootRepairOptions& options);

// A PE image (x86-64, or PE32 i386) with a version resource of the given
// file version, as the Windows kernel carries one.
void MakeVersionedPe(const std::filesystem::path& file, std::uint16_t major, std::uint16_t minor, std::uint16_t build,
                     std::uint16_t revision, bool pe32 = false);
// A hive made empty and filled with hivexregedit --merge from regedit text
// whose keys are named below "HKEY_LOCAL_MACHINE\HIVE" (parents made first).
void MakeMergedHive(const std::filesystem::path& hive, const std::string& regBody);

// Pieces of registry text for BCD stores made with MakeMergedHive.
using RegBytes = std::vector<std::uint8_t>;
// The 88-byte device record of a qualified partition: by its offset in bytes
// and the disk's signature (MBR), or by partition and disk GUID (GPT; texts
// "8-4-4-4-12", braces allowed).
RegBytes BcdMbrDevice(std::uint32_t signature, std::uint64_t offset);
RegBytes BcdGptDevice(const std::string& diskGuid, const std::string& partitionGuid);
// Values as .reg text: binary ("hex:.."), a string, a one-item multi-string
// (hex(7)), a DWORD.
std::string RegBinary(const RegBytes& bytes);
std::string RegText(const std::string& text);
std::string RegOneItemList(const std::string& text);
std::string RegNumber(std::uint32_t value);

// A BCD store's registry text (keys below "HKEY_LOCAL_MACHINE\HIVE", for
// MakeMergedHive): the boot manager, whose default and one-item display order
// name the Windows object, and the Windows loader object with its two
// devices, loader path, description "Windows 10", system root "\Windows" and,
// when asked, the text-mode flag (16000046) set.
struct BcdWindowsEntry {
  RegBytes osDevice, appDevice;
  std::string loader = "\\Windows\\system32\\winload.exe";
  bool graphicsModeDisabled = false;
  std::string object = "{3f6a8e4c-1b2d-4c5e-9f70-81a2b3c4d5e6}";
};
std::string BcdStoreText(const BcdWindowsEntry& windows);

// A PE image linked from a resource script (windres) and an entry point
// followed by `extraAssembly` (sections of its own, for layouts a test needs).
void MakePe(const std::filesystem::path& file, const std::string& resourceScript, const std::string& extraAssembly,
            bool pe32 = false);

}  // namespace testkit

namespace testkit {

// A recovery-loader activation made the way the loader's own installer lays
// it out, without our activator: "bramble/wakg.bin" on a FAT or NTFS volume
// of a 512-byte-sector disk image, holding the header, a content area whose
// loader directory (block 0) lists KQZ.DAT, the stage program
// (testing/wakeguard_stage.asm), the block map, the map index, the level-2
// table, the sector list and the boot record (core/activator/new/bootrec.asm);
// the file is copied with mtools or through wimapply, and the tables, the
// boot record and the MBR's loader record are then written at the sectors
// sleuthkit's istat reports for the file.
struct WakeguardOptions {
  std::string fsType = "fat";     // "fat" or "ntfs"
  std::uint64_t partitionStart = 0;  // 512-byte sectors
  std::uint64_t partitionSectors = 0;
  std::uint8_t biosDrive = 0x80;  // the drive the MBR record names
  std::string kqz = "KQZ FIRST LINE OF THE LOADER\r\nsecond line\r\n";
  std::size_t kqzPadding = 0;     // bytes of filler after the text
  bool fragmented = false;        // FAT only: the file fills gaps left between other files
  bool mbrLoader = true;          // our MBR loader in bytes 0 to 425 of sector 0
  std::uint16_t heads = 255, sectorsPerTrack = 63;  // the patch record's geometry
  // Zero blocks behind the boot record: room for a layout with redundant
  // copies of the tables.
  std::uint32_t spareBlocks = 0;
};

struct WakeguardActivation {
  std::string kqz;                      // KQZ.DAT's contents
  std::uint32_t blockSize = 0;          // the volume's cluster size
  std::uint64_t clusterAreaStart = 0;   // absolute sector of cluster number 0
  std::uint64_t bootRecordSector = 0;   // absolute
  std::uint64_t level2Sector = 0;       // absolute
  std::vector<std::uint32_t> fileClusters;  // each block of wakg.bin, counted from the cluster area
  std::uint64_t fileSize = 0;
  std::uint32_t contentOffset = 0, stageOffset = 0;
};

WakeguardActivation AddWakeguardActivation(const std::filesystem::path& image, const WakeguardOptions& options);

// What istat lists for the data of a file of the volume at `start` of the
// image: its sectors on FAT (counted from the volume's start), its clusters
// (LCNs) on NTFS; empty when istat lists none.
std::vector<std::uint64_t> IstatUnits(const std::filesystem::path& image, std::uint64_t start,
                                      const std::string& fsType, const std::string& path);

// The clusters (counted from the cluster area: FAT cluster - 2, NTFS LCN)
// that istat lists for a file of the volume at `start` of the image, one per
// cluster of the file.
std::vector<std::uint32_t> IstatClusters(const std::filesystem::path& image, std::uint64_t start,
                                         const std::string& fsType, const std::string& path);

// A WIMBoot volume: one NTFS partition (from sector 2048) on an MBR disk of
// fixed signature whose "WIMs/boot.wim" (wimcapture, XPRESS) holds the
// content of the WOF files below "Windows"; each such file carries 96 bytes
// of WIM-provider reparse data (ntfscp -a 0xC0) naming data source 5 and its
// resource as `wiminfo --lookup-table` lists it, and has its size set
// (ntfstruncate). "System Volume Information/WimOverlay.dat" registers data
// source 5 by disk signature and partition start. "Windows/plain.txt" is a
// plain file; "Windows/stray.txt" is WOF data naming data source 9, which
// the database does not list.
struct WimbootDisk {
  std::filesystem::path image;
  std::uint64_t start = 2048;
  std::uint32_t signature = 0x0B007AB1;
  // Volume paths of the WOF files and their contents.
  std::map<std::string, std::string> wofFiles;
  std::string DriveTable() const;
};
// Made once per build and copied into `folder`.
WimbootDisk CopyWimbootDisk(const std::filesystem::path& folder);

}  // namespace testkit
