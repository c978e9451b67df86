/*
 * Builds a GRUB 2 core image, puts it on a disk image and tells by booting whether it reaches its
 * script. The core is either embedded in raw sectors or linked as a file inside a partition;
 * either way its first sector gets a block list for the rest, and boot.img in sector 0 gets that
 * sector's number. For linking, the file must already lie in the image, since its sectors are
 * looked up there and only the first one is patched.
 */
#include "testing/grub2_install.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>

#include "core/codec/grub2_bios_codec.h"
#include "testing/fixture_cache.h"
#include "testing/qemu.h"
#include "testing/testkit.h"

namespace testkit {

namespace fs = std::filesystem;
namespace G = Codec::Grub2;

namespace {

const fs::path kGrubModules = "/usr/lib/grub/i386-pc";

// The modules `names` need, by moddep.lst.
std::set<std::string> WithDependencies(const std::vector<std::string>& names) {
  std::map<std::string, std::vector<std::string>> needs;
  std::ifstream list(kGrubModules / "moddep.lst");
  std::string line;
  while (std::getline(list, line)) {
    const std::size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::istringstream rest(line.substr(colon + 1));
    std::string dep;
    while (rest >> dep) needs[line.substr(0, colon)].push_back(dep);
  }
  std::set<std::string> all;
  std::vector<std::string> todo = names;
  while (!todo.empty()) {
    const std::string name = todo.back();
    todo.pop_back();
    // A module seen before is skipped, so shared or circular dependencies are followed once. The
    // result contains `names` themselves too.
    if (!all.insert(name).second) continue;
    for (const std::string& dep : needs[name]) todo.push_back(dep);
  }
  return all;
}

std::vector<std::uint8_t> ReadSector(const fs::path& image, std::uint64_t sector) {
  return ReadBytes(image, sector * 512, 512);
}

// Stores the runs after the first sector into the slots from 0x1F4 down,
// with their load segments, and ends the list with a zero slot. The slots
// below are diskboot's code: they are left alone.
void StoreBlockList(std::vector<std::uint8_t>& firstSector, const SectorRuns& rest) {
  // The ending zero slot takes one of the kBlockListSlots places, so at most kBlockListSlots - 1
  // runs fit.
  if (rest.size() >= G::kBlockListSlots) throw std::runtime_error("block list too long");
  std::uint64_t offset = 512;
  for (std::size_t i = 0; i <= rest.size(); ++i) {
    auto entry = Codec::ViewOver<G::BlockListEntryView>(firstSector.data() + G::kFirstBlockListSlot - 12 * i);
    const bool end = i == rest.size();
    entry.SetStart(end ? 0 : rest[i].first);
    entry.SetCount(end ? 0 : static_cast<std::uint16_t>(rest[i].second));
    // After the first sector and a run of 24 sectors, `offset` is 12800, so the next run loads at
    // segment 0x800 + 0x320 = 0xB20.
    entry.SetSegment(end ? 0 : static_cast<std::uint16_t>(0x800 + offset / 16));
    if (!end) offset += rest[i].second * 512;
  }
}

}  // namespace

std::vector<std::uint8_t> MakeGrub2Core(const std::string& prefix, const std::vector<std::string>& modules) {
  TempDir dir;
  std::vector<std::string> argv = {"grub-mkimage", "-O", "i386-pc", "-o", (dir / "core.img").string(), "-p", prefix};
  argv.insert(argv.end(), modules.begin(), modules.end());
  RunOk(argv);
  return ReadFile(dir / "core.img");
}

void FillGrub2Tree(const fs::path& tree, const std::vector<std::uint8_t>& core, const std::string& marker) {
  const fs::path grub = tree / "boot" / "grub";
  fs::create_directories(grub / "i386-pc");
  // The sleep keeps the marker on the screen for a minute. The marker goes into the script
  // unquoted, so it must not contain characters that GRUB's script language treats specially, such
  // as ";" or "$".
  WriteFile(grub / "grub.cfg", "insmod echo\ninsmod sleep\necho " + marker + "\nsleep 60\n");
  WriteFile(grub / "core.img", core.data(), core.size());
  // insmod loads a module's dependencies from the same folder, so they are copied along with the
  // three modules the script needs.
  for (const std::string& name : WithDependencies({"normal", "echo", "sleep"})) {
    fs::copy_file(kGrubModules / (name + ".mod"), grub / "i386-pc" / (name + ".mod"));
  }
  for (const char* list : {"command.lst", "moddep.lst", "fs.lst"}) {
    fs::copy_file(kGrubModules / list, grub / "i386-pc" / list);
  }
}

SectorRuns Grub2FileSectors(const fs::path& image, const std::string& scheme, int number, const std::string& path) {
  const std::string out =
      RunOk({"grub-fstest", image.string(), "blocklist", "(loop0," + scheme + std::to_string(number) + ")" + path});
  // "856+24,882+28,910[0-398]": runs, the last one possibly a part sector.
  SectorRuns runs;
  std::istringstream items(out);
  std::string item;
  while (std::getline(items, item, ',')) {
    std::size_t used = 0;
    // In the example, "910[0-398]" has no "+" and counts as one sector; it follows 882+28
    // directly, so the result is {856, 24}, {882, 29}.
    const std::uint64_t first = std::stoull(item, &used);
    std::uint64_t count = 1;
    if (used < item.size() && item[used] == '+') count = std::stoull(item.substr(used + 1));
    if (!runs.empty() && runs.back().first + runs.back().second == first) {
      runs.back().second += count;
    } else {
      runs.push_back({first, count});
    }
  }
  return runs;
}

void WriteGrub2BootImage(const fs::path& image, std::uint64_t kernelSector) {
  std::vector<std::uint8_t> boot = ReadFile(kGrubModules / "boot.img");
  const std::vector<std::uint8_t> old = ReadSector(image, 0);
  if (boot.size() != 512) throw std::runtime_error("boot.img is not one sector");
  // The BIOS parameter block and the disk signature with the table stay.
  std::copy(old.begin() + 0x03, old.begin() + 0x5A, boot.begin() + 0x03);
  // The kept part runs through the boot signature at 0x1FE, so that comes from the image as well
  // and the disk must be partitioned first.
  std::copy(old.begin() + 0x1B8, old.end(), boot.begin() + 0x1B8);
  auto view = Codec::ViewOver<G::BootImageView>(boot.data());
  view.SetKernelSector(kernelSector);
  view.SetBootDrive(0xFF);
  WriteBytes(image, 0, boot.data(), boot.size());
}

void EmbedGrub2Core(const fs::path& image, std::uint64_t first, const std::vector<std::uint8_t>& core) {
  std::vector<std::uint8_t> bytes = core;
  bytes.resize((bytes.size() + 511) / 512 * 512, 0);
  std::vector<std::uint8_t> head(bytes.begin(), bytes.begin() + 512);
  // A core of 30001 bytes is padded to 59 sectors; embedded from sector 1 it gets the single run
  // {2, 58}.
  StoreBlockList(head, {{first + 1, bytes.size() / 512 - 1}});
  std::copy(head.begin(), head.end(), bytes.begin());
  WriteBytes(image, first * 512, bytes.data(), bytes.size());
  WriteGrub2BootImage(image, first);
}

SectorRuns LinkGrub2Core(const fs::path& image, const std::string& scheme, int number, std::uint64_t start,
                         const std::string& path) {
  SectorRuns runs = Grub2FileSectors(image, scheme, number, path);
  // grub-fstest counts sectors from the partition's start, while the boot code reads by disk
  // sector. With `start` 2048, {856, 24} becomes {2904, 24}, and the list for the rest begins with
  // {2905, 23}.
  for (auto& run : runs) run.first += start;
  if (runs.empty()) throw std::runtime_error("core.img has no sectors");
  const std::uint64_t kernel = runs.front().first;
  SectorRuns rest = runs;
  if (rest.front().second == 1) {
    rest.erase(rest.begin());
  } else {
    rest.front().first += 1;
    rest.front().second -= 1;
  }
  std::vector<std::uint8_t> head = ReadSector(image, kernel);
  StoreBlockList(head, rest);
  WriteBytes(image, kernel * 512, head.data(), head.size());
  WriteGrub2BootImage(image, kernel);
  return runs;
}

SectorRuns StoredBlockList(const std::vector<std::uint8_t>& firstSector) {
  SectorRuns runs;
  for (std::size_t slot = G::kFirstBlockListSlot; slot >= G::kLowestBlockListSlot; slot -= 12) {
    auto entry = Codec::ViewOver<G::ConstBlockListEntryView>(firstSector.data() + slot);
    if (entry.Count() == 0) break;
    runs.push_back({entry.Start(), entry.Count()});
    // Leaves before the subtraction, since `slot` is unsigned and a step below zero would wrap to
    // a huge offset instead of ending the loop.
    if (slot == G::kLowestBlockListSlot) break;
  }
  return runs;
}

bool Grub2BootsToMarker(const fs::path& image, const std::string& marker, std::chrono::seconds limit) {
  TempDir scratch;
  const fs::path copy = scratch / "boot.img";
  // The guest boots from a copy, so what it writes to its disk does not reach `image`.
  CopyImage(image, copy);
  const QemuRun run = BootInQemu({.hardDisks = {copy}, .screenText = marker, .timeLimit = limit}, scratch.path());
  // The answer rests on the returned screen text alone: a run that ends without the marker on it
  // gives false.
  return run.screen.find(marker) != std::string::npos;
}

}  // namespace testkit
