// The interface of the Windows disk-management COM server ("DMADMIN"): the
// server methods the engine calls, with typed entries where the server's
// records hold pointers, and byte arrays (decoded by the library-record
// codec) where they are laid out as the configuration library's bodies.
// Arrays belong to the result that carries them.
//
// No server runs here: creating one answers "class not registered" unless a
// test installs one.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/platform/system/vds.h"

namespace Platform::DmAdmin {

using Vds::HResult;

// One disk of method 3: server id, the free space volume creation checks
// (bytes), a second quantity, the bytes per sector, the word handed back in
// creation requests and the texts (the device name "\Device\Harddisk%d").
struct DiskEntry {
  std::uint64_t id = 0;
  std::uint64_t freeSpace = 0;
  std::uint64_t second = 0;
  std::uint32_t bytesPerSector = 512;
  std::uint32_t word80 = 0;
  std::u16string deviceName;
  std::u16string text120;
  std::string text124;
  std::u16string text128, text132;
};

// An array of equal entries: count, total bytes, and the bytes themselves.
struct EntryArray {
  std::uint32_t count = 0;
  std::uint32_t totalBytes = 0;
  std::vector<std::uint8_t> bytes;
};

struct VolumeParameters {
  std::uint32_t four = 4;
  std::uint32_t layout = 0;
  std::uint64_t size = 0;  // bytes
};
struct RequestEntry {
  std::uint64_t diskId = 0;
  std::uint64_t size = 0;  // bytes
  std::uint32_t word80 = 0;
  bool operator==(const RequestEntry&) const = default;
};
// The result block of methods 30 and 54: the first request's disk id in,
// the new object's id out.
struct ResultBlock {
  std::uint64_t diskId = 0;
  std::uint64_t newId = 0;
};

class Server {
 public:
  virtual ~Server() = default;
  virtual HResult EnumDisks(std::vector<DiskEntry>& out) = 0;                        // 3
  virtual HResult CreateVolume(const VolumeParameters& parameters, const std::vector<RequestEntry>& requests,
                               ResultBlock& result) = 0;                              // 30
  virtual HResult DeployDisk(const DiskEntry& disk, ResultBlock& block) = 0;         // 54
  virtual HResult GetRawDiskGroups(EntryArray& groups) = 0;                           // 59
  virtual HResult GetRawDiskGroupContents(std::uint64_t groupId, EntryArray& volumes, EntryArray& plexes,
                                          EntryArray& subdisks, EntryArray& disks) = 0;  // 60
  virtual HResult GetRawDaRecords(EntryArray& records) = 0;                           // 61
  virtual HResult VolRidToLdmId(std::uint64_t rid, std::uint64_t& id) = 0;           // 64
  virtual HResult PrepareDeploy() = 0;                                                // 74
};

// Creates the server as a local server: the installed one, or
// kClassNotRegistered.
HResult CreateServer(std::shared_ptr<Server>& out);
void SetServerForTesting(std::shared_ptr<Server> server);

}  // namespace Platform::DmAdmin
