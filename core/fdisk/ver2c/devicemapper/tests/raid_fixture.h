// Composed volumes over image files for the RAID engine's tests: simple,
// spanned, striped, RAID-4, RAID-5 and mirror volumes whose members are
// pieces of image files (column 0 of a striped or parity volume spread over
// two images, so that columns of several sub-disks are exercised), the same
// members described for the reference layouts (testing/raid_reference.h),
// and the uneven pieces in which tests write and read them.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "core/fdisk/ver2c/devicemapper/fast_plextor_io.h"
#include "core/fdisk/ver2c/devicemapper/plextor.h"
#include "core/include/fdisk/ver2c/named_var_keys.h"
#include "core/include/fdisk/ver2c/simple_disk_restricted.h"
#include "testing/image_disk.h"
#include "testing/raid_reference.h"
#include "testing/testkit.h"

namespace dmtest {

using namespace Fdisk::DM;

enum class Kind { Simple, Spanned, Striped, Raid4, Raid5, Mirror };

struct VolumeShape {
  Kind kind = Kind::Raid5;
  std::uint32_t columns = 3;  // columns, spanned pieces or mirror copies
  std::uint64_t chunk = 128;
  std::uint32_t layout = 0;          // RAID-5 layout 0-3
  std::uint64_t columnSectors = 0;   // each column's (or piece's, or copy's) length
  bool splitFirstColumn = true;      // column 0 of striped and parity volumes on two images
  bool splitEveryColumn = false;     // every column of a striped or parity volume on two images
  std::uint64_t firstPieceSectors = 0;  // of a split column; 0: half the column less 3
};

inline VolumeShape Shape(Kind kind, std::uint32_t columns, std::uint64_t chunk, std::uint64_t columnSectors,
                       std::uint32_t layout = 0) {
  VolumeShape shape;
  shape.kind = kind;
  shape.columns = columns;
  shape.chunk = chunk;
  shape.columnSectors = columnSectors;
  shape.layout = layout;
  return shape;
}

// An image disk that several threads may use at once.
class LockedDisk : public Fdisk::SimpleDisk {
 public:
  explicit LockedDisk(Fdisk::SimpleDisk& below) : below_(below) {
    sectorSize_ = below.GetSectorSize();
    size_ = below.GetSize();
  }
  Common::Error IoOp(std::uint32_t op, std::uint64_t first, void* buffer, std::uint64_t count) override {
    std::lock_guard<std::mutex> hold(lock_);
    return below_.IoOp(op, first, buffer, count);
  }

 private:
  Fdisk::SimpleDisk& below_;
  std::mutex lock_;
};

// How the engine's objects are built over the images.
struct OpenOptions {
  std::set<std::uint32_t> offlineColumns;  // their first piece's disk is an offline device
  bool locked = false;                     // every disk behind a LockedDisk
};

inline std::string KindName(Kind k) {
  switch (k) {
    case Kind::Simple: return "simple";
    case Kind::Spanned: return "spanned";
    case Kind::Striped: return "striped";
    case Kind::Raid4: return "raid4";
    case Kind::Raid5: return "raid5";
    case Kind::Mirror: return "mirror";
  }
  return "?";
}

inline Fdisk::NamedVars::Bag PlexDescription(PlexType type, std::uint64_t chunk, std::uint32_t layout) {
  Fdisk::NamedVars::Bag bag;
  static_cast<void>(bag.Set(Fdisk::Keys::kPlexTypeName, type));
  static_cast<void>(bag.Set(Fdisk::Keys::kChunkSize, static_cast<std::uint32_t>(chunk)));
  static_cast<void>(bag.Set(Fdisk::Keys::kLayoutName, static_cast<LayoutType>(layout)));
  return bag;
}

class RaidVolume {
 public:
  // Makes the member images (zero) in `dir`, named after `tag`, and builds
  // the engine's volume over them.
  RaidVolume(const VolumeShape& shape, const std::filesystem::path& dir, const std::string& tag) : shape_(shape) {
    const std::uint32_t n = shape.columns;
    auto piece = [&](const std::string& name, std::uint64_t first, std::uint64_t count) {
      const auto image = dir / (tag + "-" + name + ".img");
      testkit::MakeSparseFile(image, (first + count + 8) * 512);
      images_.push_back(image);
      return testkit::RaidPiece{image, first, count};
    };
    switch (shape.kind) {
      case Kind::Simple: columns_.push_back({piece("c0", 16, shape.columnSectors)}); break;
      case Kind::Spanned: {
        testkit::RaidColumn one;
        for (std::uint32_t i = 0; i < n; ++i) one.push_back(piece("p" + std::to_string(i), 8 + i, shape.columnSectors));
        columns_.push_back(one);
        break;
      }
      case Kind::Mirror:
        for (std::uint32_t i = 0; i < n; ++i) columns_.push_back({piece("m" + std::to_string(i), 16, shape.columnSectors)});
        break;
      default:
        for (std::uint32_t c = 0; c < n; ++c) {
          if ((c == 0 && shape.splitFirstColumn) || shape.splitEveryColumn) {
            // By default not on a chunk boundary, so that a chunk straddles the two.
            const std::uint64_t first = shape.firstPieceSectors ? shape.firstPieceSectors : shape.columnSectors / 2 - 3;
            const std::string name = "c" + std::to_string(c);
            columns_.push_back({piece(name + "a", 16, first), piece(name + "b", 8, shape.columnSectors - first)});
          } else {
            columns_.push_back({piece("c" + std::to_string(c), 16, shape.columnSectors)});
          }
        }
    }
    Open();
  }

  // Builds the engine's objects (again) over the images.
  void Open(const OpenOptions& options = {}) {
    holder_.reset();
    locked_.clear();
    disks_.clear();
    DiskMap map;
    std::map<std::filesystem::path, std::uint32_t> numbers;
    for (const auto& image : images_) {
      disks_.push_back(std::make_unique<testkit::ImageDisk>(image));
      const auto number = static_cast<std::uint32_t>(disks_.size());
      numbers[image] = number;
      Fdisk::SimpleDisk* disk = disks_.back().get();
      if (options.locked) {
        locked_.push_back(std::make_unique<LockedDisk>(*disk));
        disk = locked_.back().get();
      }
      map[number] = disk;
    }
    for (std::uint32_t c : options.offlineColumns) map[numbers[columns_[c][0].image]] = &offline_;
    PlextorBuilder builder(Fdisk::NamedVars::Bag(), map);
    auto addColumns = [&](std::uint32_t plex, const std::vector<testkit::RaidColumn>& columns) {
      for (std::uint32_t c = 0; c < columns.size(); ++c)
        for (const auto& p : columns[c]) builder.AddSubDisk(plex, c, p.first, p.count, numbers[p.image], true);
    };
    switch (shape_.kind) {
      case Kind::Simple:
      case Kind::Spanned: addColumns(builder.AddPlex(PlexDescription(PlexType::Simple, 0, 0)), columns_); break;
      case Kind::Mirror:
        for (const auto& column : columns_)
          addColumns(builder.AddPlex(PlexDescription(PlexType::Simple, 0, 0)), {column});
        break;
      case Kind::Striped:
        addColumns(builder.AddPlex(PlexDescription(PlexType::Striped, shape_.chunk, 0)), columns_);
        break;
      case Kind::Raid4:
        addColumns(builder.AddPlex(PlexDescription(PlexType::Raid4, shape_.chunk, 0)), columns_);
        break;
      case Kind::Raid5:
        addColumns(builder.AddPlex(PlexDescription(PlexType::Raid5, shape_.chunk, shape_.layout)), columns_);
        break;
    }
    holder_ = builder.Release();
  }

  testkit::RaidGeometry Geometry() const {
    testkit::RaidGeometry g;
    g.chunk = shape_.chunk;
    switch (shape_.kind) {
      case Kind::Simple:
      case Kind::Spanned: g.level = "linear"; break;
      case Kind::Mirror: g.level = "raid1"; break;
      case Kind::Striped: g.level = "raid0"; break;
      case Kind::Raid4: g.level = "raid4"; break;
      case Kind::Raid5:
        g.level = "raid5";
        g.layout = testkit::MdLayoutName(shape_.layout);
        break;
    }
    return g;
  }
  // The members as the reference sees them: for a spanned volume each piece
  // is a device of its own (linear concatenation).
  std::vector<testkit::RaidColumn> ReferenceColumns() const {
    if (shape_.kind != Kind::Spanned) return columns_;
    std::vector<testkit::RaidColumn> out;
    for (const auto& p : columns_[0]) out.push_back({p});
    return out;
  }
  std::uint64_t VolumeSectors() const {
    switch (shape_.kind) {
      case Kind::Simple:
      case Kind::Mirror: return shape_.columnSectors;
      case Kind::Spanned:
      case Kind::Striped: return shape_.columns * shape_.columnSectors;
      default: return (shape_.columns - 1) * shape_.columnSectors;
    }
  }
  std::uint64_t RowSectors() const {
    switch (shape_.kind) {
      case Kind::Striped: return shape_.columns * shape_.chunk;
      case Kind::Raid4:
      case Kind::Raid5: return (shape_.columns - 1) * shape_.chunk;
      default: return shape_.chunk;
    }
  }

  FastPlextorIO& IO() { return holder_->GetPlextor().GetIO(); }
  Plextor& GetPlextor() { return holder_->GetPlextor(); }
  VolumeLayoutInfo& Info() { return holder_->Info(); }
  std::vector<std::uint32_t> PlexIds() {
    std::vector<std::uint32_t> ids;
    for (const auto& [id, plex] : GetPlextor().GetPlexes()) ids.push_back(id);
    return ids;
  }
  // Writes the volume through the engine in one request.
  void WriteAll(const std::vector<std::uint8_t>& volume) {
    std::vector<std::uint8_t> copy = volume;
    ASSERT_TRUE(IO().IoOp(Fdisk::kIoWrite, 0, copy.data(), copy.size() / 512).IsOk());
  }
  // Reads the whole volume in uneven pieces; every piece must succeed.
  std::vector<std::uint8_t> ReadAll(std::uint32_t seed = 5) {
    std::vector<std::uint8_t> out(VolumeSectors() * 512, 0xEE);
    for (const auto& [at, len] : Pieces(seed)) {
      Common::Error e = IO().IoOp(Fdisk::kIoRead, at, out.data() + at * 512, len);
      EXPECT_TRUE(e.IsOk()) << "read at " << at << ": 0x" << std::hex << e.GetCode();
    }
    return out;
  }
  std::vector<std::pair<std::uint64_t, std::uint64_t>> Pieces(std::uint32_t seed) const;
  // The image disk of column c's first piece.
  testkit::ImageDisk& ColumnDisk(std::uint32_t c) {
    for (std::size_t i = 0; i < images_.size(); ++i)
      if (images_[i] == columns_[c][0].image) return *disks_[i];
    throw std::runtime_error("no such column");
  }
  const std::vector<std::filesystem::path>& Images() const { return images_; }
  const std::vector<testkit::RaidColumn>& Columns() const { return columns_; }

 private:
  VolumeShape shape_;
  std::vector<std::filesystem::path> images_;
  std::vector<testkit::RaidColumn> columns_;
  std::vector<std::unique_ptr<testkit::ImageDisk>> disks_;
  std::vector<std::unique_ptr<LockedDisk>> locked_;
  // What a missing disk is: a window without a device, offline.
  Fdisk::SimpleDiskRestricted offline_{nullptr, Fdisk::SimpleDiskRestricted::Offline};
  std::unique_ptr<PlextorHolder> holder_;
};

// Uneven pieces that cover [0, total): one sector, a piece that straddles a
// chunk boundary, the rest of the row, a whole row, a random length, again
// and again; the last piece is the tail.
inline std::vector<std::pair<std::uint64_t, std::uint64_t>> UnevenPieces(std::uint64_t total, std::uint64_t chunk,
                                                                          std::uint64_t row, std::uint32_t seed) {
  std::mt19937 random(seed);
  std::vector<std::pair<std::uint64_t, std::uint64_t>> pieces;
  std::uint64_t at = 0;
  for (int step = 0; at < total; ++step) {
    std::uint64_t len = 0;
    switch (step % 5) {
      case 0: len = 1; break;
      case 1: len = chunk + 2; break;
      case 2: len = row - at % row; break;
      case 3: len = row; break;
      default: len = 1 + random() % (3 * row); break;
    }
    len = std::min(len, total - at);
    pieces.emplace_back(at, len);
    at += len;
  }
  return pieces;
}

inline std::vector<std::pair<std::uint64_t, std::uint64_t>> RaidVolume::Pieces(std::uint32_t seed) const {
  return UnevenPieces(VolumeSectors(), shape_.chunk, RowSectors(), seed);
}

// Keeps every message a volume sends.
class MessageLog : public VolumeListener, public MessageVisitor {
 public:
  void OnMessage(const Message& message) override {
    std::lock_guard<std::mutex> hold(lock_);
    message.Accept(*this);
  }
  void VisitSubDiskError(const SubDiskErrorMessage& m) override { errors.push_back(m); }
  std::vector<SubDiskErrorMessage> errors;

 private:
  std::mutex lock_;
};

}  // namespace dmtest
