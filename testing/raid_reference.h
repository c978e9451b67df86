// The runner of testing/raid_reference.py, the reference layouts of software
// RAID volumes written from the Linux md driver's definitions: it splits a
// volume file into member files, joins members into a volume file and maps
// volume sectors to member sectors, independently of the engine.
#pragma once

#include <cstdint>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "testing/python.h"
#include "testing/testkit.h"

namespace testkit {

// One piece of a member: `count` sectors from sector `first` of `image`.
struct RaidPiece {
  std::filesystem::path image;
  std::uint64_t first = 0;
  std::uint64_t count = 0;
};
// A member device: its pieces, one after the other.
using RaidColumn = std::vector<RaidPiece>;

// How the reference lays the volume out: level "linear", "raid0", "raid1",
// "raid4" or "raid5"; for RAID-5 md's layout name.
struct RaidGeometry {
  std::string level;
  std::string layout = "left-symmetric";
  std::uint64_t chunk = 128;
};

// md's name of the engine's RAID-5 layout values 0-3.
inline const char* MdLayoutName(std::uint32_t layout) {
  static const char* const kNames[] = {"left-asymmetric", "left-symmetric", "right-asymmetric", "right-symmetric"};
  return kNames[layout];
}

class RaidReference {
 public:
  explicit RaidReference(RaidGeometry geometry) : geometry_(std::move(geometry)) {}

  // Writes the volume file's sectors (and the parity) into the columns.
  void Split(const std::filesystem::path& volume, const std::vector<RaidColumn>& columns) const {
    RunOk(Command("split", {"--volume", volume.string()}, columns));
  }
  // Writes the first `sectors` volume sectors read from the columns to `volume`.
  void Join(const std::filesystem::path& volume, std::uint64_t sectors, const std::vector<RaidColumn>& columns) const {
    RunOk(Command("join", {"--volume", volume.string(), "--sectors", std::to_string(sectors)}, columns));
  }
  struct Place {
    int column = 0;
    std::uint64_t columnSector = 0;
    int parity = -1;
  };
  std::vector<Place> Map(std::uint32_t columns, const std::vector<std::uint64_t>& sectors) const {
    std::vector<std::string> args = {"--columns", std::to_string(columns)};
    for (std::uint64_t s : sectors) args.push_back(std::to_string(s));
    std::istringstream out(RunOk(Command("map", args, {})));
    std::vector<Place> places;
    Place p;
    while (out >> p.column >> p.columnSector >> p.parity) places.push_back(p);
    return places;
  }

 private:
  std::vector<std::string> Command(const std::string& command, const std::vector<std::string>& extra,
                                   const std::vector<RaidColumn>& columns) const {
    std::vector<std::string> argv = {kPython, (SourceDir() / "testing" / "raid_reference.py").string(), command,
                                     "--level", geometry_.level, "--layout", geometry_.layout,
                                     "--chunk", std::to_string(geometry_.chunk)};
    argv.insert(argv.end(), extra.begin(), extra.end());
    for (const RaidColumn& column : columns) {
      std::string text;
      for (const RaidPiece& piece : column) {
        if (!text.empty()) text += '+';
        text += piece.image.string() + ":" + std::to_string(piece.first) + ":" + std::to_string(piece.count);
      }
      argv.push_back(text);
    }
    return argv;
  }

  RaidGeometry geometry_;
};

}  // namespace testkit
