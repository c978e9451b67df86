// The vocabulary of composed volumes: plex kinds, parity layouts and status
// words, the sub-disk record, the I/O interfaces every level offers (volume,
// plex, column), the visitors of plex I/O objects and the messages a failing
// sub-disk sends to the volume's listeners.
//
// Every I/O object answers IoOp(operation, first sector, buffer, count) with
// 512-byte sectors: operation 2 reads, 3 writes; the buffer advances by
// count x 512 bytes. Status words only ever rise; several threads may raise
// them at once, so they are atomics raised by compare-exchange.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <utility>
#include <vector>

#include "core/common/error.h"
#include "core/include/fdisk/ver2/simpdisk.h"

namespace Fdisk::DM {

inline constexpr std::uint32_t kSectorBytes = 512;

// Kind of a plex; only these four have an I/O object. Other values build a
// plex that takes no part in I/O and counts as failed.
enum class PlexType : std::uint32_t { Striped = 0, Simple = 1, Raid4 = 4, Raid5 = 5 };

// RAID-5 parity placement: 0 left-asymmetric, 1 left-symmetric,
// 2 right-asymmetric, 3 right-symmetric.
enum class LayoutType : std::uint32_t { LeftAsymmetric = 0, LeftSymmetric = 1, RightAsymmetric = 2, RightSymmetric = 3 };

enum class PlexStatus : std::uint32_t { Healthy = 0, Degraded = 1, Failed = 2 };
enum class VolumeStatus : std::uint32_t { Healthy = 0, Degraded = 1, Failed = 2 };

// Raises a status word to at least `to`; never lowers it.
inline void RaiseStatus(std::atomic<std::uint32_t>& status, std::uint32_t to) {
  std::uint32_t seen = status.load(std::memory_order_relaxed);
  while (seen < to && !status.compare_exchange_weak(seen, to, std::memory_order_acq_rel)) {
  }
}

// Disk number to the member's sector device (not owned).
using DiskMap = std::map<std::uint32_t, SimpleDisk*>;

class VolumeLayoutInfo;

// One piece of one column. The missing flag is set once the piece fails and
// is read by every later operation, possibly on other threads.
struct SubDiskRecord {
  std::uint32_t column = 0;
  std::uint64_t offset = 0;  // first sector of the piece on its disk
  std::uint64_t size = 0;    // sectors
  std::uint32_t disk = 0;    // key into the disk map
  std::atomic<std::uint32_t> missing{0};

  SubDiskRecord() = default;
  SubDiskRecord(std::uint32_t c, std::uint64_t o, std::uint64_t s, std::uint32_t d, std::uint32_t m)
      : column(c), offset(o), size(s), disk(d), missing(m) {}
  SubDiskRecord(const SubDiskRecord& other)
      : column(other.column), offset(other.offset), size(other.size), disk(other.disk), missing(other.missing.load()) {}
  SubDiskRecord& operator=(const SubDiskRecord& other) {
    column = other.column;
    offset = other.offset;
    size = other.size;
    disk = other.disk;
    missing.store(other.missing.load());
    return *this;
  }

  bool IsMissing() const { return missing.load(std::memory_order_acquire) != 0; }
  // Marks the piece missing and tells the owner's listeners, once.
  void ReportError(VolumeLayoutInfo* owner, const Common::Error& error);
};
using SubDiskList = std::vector<SubDiskRecord>;

class SubDiskErrorMessage;

class MessageVisitor {
 public:
  virtual ~MessageVisitor() = default;
  virtual void VisitSubDiskError(const SubDiskErrorMessage&) {}
};

class Message {
 public:
  virtual ~Message() = default;
  virtual void Accept(MessageVisitor& visitor) const = 0;
  virtual std::unique_ptr<Message> Clone() const = 0;
};

// A sub-disk failed: a copy of its record (missing already 1) and the error
// of the disk operation that failed.
class SubDiskErrorMessage : public Message {
 public:
  SubDiskErrorMessage(const SubDiskRecord& record, Common::Error error)
      : record_(record), error_(std::move(error)) {}
  void Accept(MessageVisitor& visitor) const override { visitor.VisitSubDiskError(*this); }
  std::unique_ptr<Message> Clone() const override { return std::make_unique<SubDiskErrorMessage>(*this); }

  const SubDiskRecord& Record() const { return record_; }
  const Common::Error& Error() const { return error_; }

 private:
  SubDiskRecord record_;
  Common::Error error_;
};

// Receives the messages of a composed volume; held weakly by the volume.
// A listener is called after the operation that sent the message has let go
// of the volume's range lock and its plexes' mutexes, so it may read and
// write the same volume.
class VolumeListener {
 public:
  virtual ~VolumeListener() = default;
  virtual void OnMessage(const Message& message) = 0;
};

// Holds back the messages that the volume operations of this thread send
// while the object lives: the outermost one on a thread collects them, and
// Deliver (or the destructor, when an exception leaves the operation) hands
// them to their volumes' listeners. An operation makes one before it takes
// a lock and delivers after the lock is released.
class DeferredNotices {
 public:
  DeferredNotices();
  ~DeferredNotices();
  DeferredNotices(const DeferredNotices&) = delete;
  DeferredNotices& operator=(const DeferredNotices&) = delete;

  // Hands every collected message on; later messages go out at once.
  void Deliver();
  // Keeps a copy of the message when a collector is active on this thread.
  static bool Defer(VolumeLayoutInfo* owner, const Message& message);

 private:
  bool collecting_ = false;
  std::vector<std::pair<VolumeLayoutInfo*, std::unique_ptr<Message>>> pending_;
};

// The sector operation of every level of a composed volume.
class DeviceMapperIO {
 public:
  virtual ~DeviceMapperIO() = default;
  virtual Common::Error IoOp(std::uint32_t op, std::uint64_t first, void* buffer, std::uint64_t count) = 0;
};

// One column: the concatenation of its sub-disks.
class SubIO : public DeviceMapperIO {};

class SubDiskUnion;
using ColumnMap = std::map<std::uint32_t, std::unique_ptr<SubDiskUnion>>;

class SimplePlexIO;
class Raid0PlexIO;
class Raid4PlexIO;
class Raid5PlexIO;

class PlexIoVisitor {
 public:
  virtual ~PlexIoVisitor() = default;
  virtual void VisitRaid5(Raid5PlexIO&) {}
  virtual void VisitRaid4(Raid4PlexIO&) {}
  virtual void VisitRaid0(Raid0PlexIO&) {}
  virtual void VisitSimple(SimplePlexIO&) {}
};

// The I/O of one plex over its plex's columns.
class PlexIO : public DeviceMapperIO {
 public:
  PlexIO(PlexStatus status, std::uint32_t plexId, ColumnMap* columns)
      : status_(static_cast<std::uint32_t>(status)), plexId_(plexId), columns_(columns) {}

  virtual void Accept(PlexIoVisitor& visitor) = 0;
  virtual PlexType GetType() const = 0;
  virtual std::uint64_t Granularity() const = 0;

  PlexStatus GetStatus() const { return static_cast<PlexStatus>(status_.load(std::memory_order_acquire)); }
  std::uint32_t GetPlexId() const { return plexId_; }

 protected:
  void Raise(PlexStatus to) { RaiseStatus(status_, static_cast<std::uint32_t>(to)); }

  std::atomic<std::uint32_t> status_;
  std::uint32_t plexId_;
  ColumnMap* columns_;
};

// The I/O of a whole composed volume.
class PlextorIO : public DeviceMapperIO {
 public:
  virtual Common::Error CopyPlex(std::uint32_t source, const std::set<std::uint32_t>& targets,
                                 std::uint64_t count) = 0;
  virtual Common::Error RecalculateParity(std::uint32_t plexId, std::uint64_t count) = 0;
};

}  // namespace Fdisk::DM
