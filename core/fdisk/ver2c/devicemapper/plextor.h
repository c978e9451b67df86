// The object model of a composed volume: the volume (Plextor) with its plexes
// (mirror copies) by ascending id, each plex (SimplePlex) with its sub-disks
// grouped into columns; the owner (VolumeLayoutInfo) that keeps the disk map
// and delivers failure messages to listeners; and the builder and holder
// through which a volume device makes one.
//
// A volume is built once (AddPlex, then the AddSubDisk calls of its pieces in
// their order inside the column), checked (CheckLayout), and from then on
// only read and written.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "core/fdisk/ver2c/devicemapper/device_mapper.h"
#include "core/fdisk/ver2c/engine_object.h"
#include "core/include/fdisk/ver2/named_vars.h"

namespace Fdisk::DM {

class SimplePlex;
class FastPlextorIO;

class PlexVisitor {
 public:
  virtual ~PlexVisitor() = default;
  virtual void VisitSimplePlex(SimplePlex&) {}
  virtual void VisitOther() {}
};

class Plex : public IdObject {
 public:
  ~Plex() override;
  virtual void Accept(PlexVisitor& visitor) = 0;
  virtual const SubDiskList& GetSubDisks() const = 0;

  // Null for a plex kind without I/O: such a plex takes no part in I/O.
  PlexIO* GetIO() const { return io_.get(); }
  const ColumnMap& GetColumns() const { return columns_; }
  // The plex status; a plex without I/O counts as failed.
  PlexStatus GetStatus() const;

 protected:
  ColumnMap columns_;
  std::unique_ptr<PlexIO> io_;
};

class SimplePlex : public Plex {
 public:
  // Reads "PlexTypeName" (missing: 0x101C03) and makes the plex I/O of that
  // kind; throws 0x102C07 for a RAID-5 layout other than 0-3 or a chunk of 0.
  SimplePlex(const NamedVars::Bag& description, const DiskMap* disks);
  ~SimplePlex() override;

  void Accept(PlexVisitor& visitor) override { visitor.VisitSimplePlex(*this); }
  const SubDiskList& GetSubDisks() const override { return subdisks_; }

  // Files the piece after the last piece of a column at or below its own and
  // makes the column's object when it is the column's first piece.
  void AddSubDisk(std::uint32_t column, std::uint64_t offset, std::uint64_t size, std::uint32_t disk,
                  VolumeLayoutInfo* owner, bool present);
  // Throws 0x102C07 when the plex cannot serve I/O: no column, columns that
  // are not 0 .. n-1, or a parity plex of fewer than two columns.
  void CheckLayout() const;
  // The number of volume sectors the plex holds: every sector below it maps
  // into its columns (parity included). 0 for a plex without I/O.
  std::uint64_t Capacity() const;

 private:
  SubDiskList subdisks_;
  const DiskMap* disks_;
};

using PlexMap = std::map<std::uint32_t, std::unique_ptr<Plex>>;

class Plextor : public IdObject {
 public:
  // The status comes from "VolumeStatus" (0 when absent).
  explicit Plextor(const NamedVars::Bag& description);
  ~Plextor() override;
  Plextor(const Plextor&) = delete;
  Plextor& operator=(const Plextor&) = delete;

  std::uint32_t AddPlex(const NamedVars::Bag& description, const DiskMap* disks);
  // Throws 0x102C05 for an id that is not a plex of the volume.
  Plex& GetPlex(std::uint32_t plexId);
  const PlexMap& GetPlexes() const { return plexes_; }
  FastPlextorIO& GetIO() { return *io_; }
  // Checks every plex (SimplePlex::CheckLayout).
  void CheckLayout() const;
  // Throws 0x102C07 when a plex that takes part in I/O holds fewer than
  // `volumeSectors` sectors: its reads and writes would run past its
  // columns mid-request.
  void CheckCapacity(std::uint64_t volumeSectors) const;

 private:
  PlexMap plexes_;
  std::unique_ptr<FastPlextorIO> io_;
};

// Adds one sub-disk to the plex it visits.
class BuildSubDisk : public PlexVisitor {
 public:
  BuildSubDisk(std::uint32_t column, std::uint64_t offset, std::uint64_t size, std::uint32_t disk,
               VolumeLayoutInfo* owner, bool present)
      : column_(column), offset_(offset), size_(size), disk_(disk), owner_(owner), present_(present) {}
  void VisitSimplePlex(SimplePlex& plex) override {
    plex.AddSubDisk(column_, offset_, size_, disk_, owner_, present_);
  }

 private:
  std::uint32_t column_;
  std::uint64_t offset_, size_;
  std::uint32_t disk_;
  VolumeLayoutInfo* owner_;
  bool present_;
};

// The owner of a composed volume: its disk map, the Plextor and the listeners.
class VolumeLayoutInfo {
 public:
  VolumeLayoutInfo(const NamedVars::Bag& description, DiskMap disks);
  VolumeLayoutInfo(const VolumeLayoutInfo&) = delete;
  VolumeLayoutInfo& operator=(const VolumeLayoutInfo&) = delete;

  // 0, and nothing added, for a description with "Composite" true.
  std::uint32_t AddPlex(const NamedVars::Bag& description);
  void AddSubDisk(std::uint32_t plexId, std::uint32_t column, std::uint64_t offset, std::uint64_t size,
                  std::uint32_t disk, bool present);
  void AddListener(const std::shared_ptr<VolumeListener>& listener);
  // Hands the message to every listener that still exists.
  void Notify(const Message& message);

  Plextor& GetPlextor() { return plextor_; }
  const DiskMap& GetDisks() const { return disks_; }

 private:
  DiskMap disks_;
  Plextor plextor_;
  std::mutex listenersLock_;
  std::vector<std::weak_ptr<VolumeListener>> listeners_;
};

// A finished composed volume with what must live as long as it.
class PlextorHolder {
 public:
  PlextorHolder(const NamedVars::Bag& description, DiskMap disks) : info_(description, std::move(disks)) {}
  VolumeLayoutInfo& Info() { return info_; }
  Plextor& GetPlextor() { return info_.GetPlextor(); }
  void KeepAlive(std::shared_ptr<void> object) { keepAlive_.push_back(std::move(object)); }

 private:
  VolumeLayoutInfo info_;
  std::vector<std::shared_ptr<void>> keepAlive_;
};

// Builds a composed volume step by step; Release checks the layout and hands
// the holder over.
class PlextorBuilder {
 public:
  PlextorBuilder(const NamedVars::Bag& description, DiskMap disks)
      : holder_(std::make_unique<PlextorHolder>(description, std::move(disks))) {}
  // The new plex's id; 0 when the description is "Composite".
  std::uint32_t AddPlex(const NamedVars::Bag& description) { return holder_->Info().AddPlex(description); }
  void AddSubDisk(std::uint32_t plexId, std::uint32_t column, std::uint64_t offset, std::uint64_t size,
                  std::uint32_t disk, bool present) {
    holder_->Info().AddSubDisk(plexId, column, offset, size, disk, present);
  }
  void KeepAlive(std::shared_ptr<void> object) { holder_->KeepAlive(std::move(object)); }
  // Throws 0x102C07 for a plex that cannot serve I/O.
  std::unique_ptr<PlextorHolder> Release();
  // Also throws 0x102C07 when a plex cannot hold `volumeSectors` sectors.
  std::unique_ptr<PlextorHolder> Release(std::uint64_t volumeSectors);

 private:
  std::unique_ptr<PlextorHolder> holder_;
};

}  // namespace Fdisk::DM
