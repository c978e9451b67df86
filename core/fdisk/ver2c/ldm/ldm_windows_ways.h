// What the Windows ways of changing dynamic disks share beyond the group's
// own methods: the merge of one library record into a group's records, the
// connection to the Virtual Disk Service, and the connection to the
// disk-management server with its record objects.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/codec/ldm/library_records.h"
#include "core/common/error.h"
#include "core/fdisk/ver2c/ldm/ldm_database.h"
#include "core/platform/system/dm_admin.h"
#include "core/platform/system/vds.h"

namespace Fdisk {

// Updates a record from the library's record of the same RID; false, and
// nothing changed, when the record is of another kind.
bool UpdateFromWin(LdmVblkRecord& record, const Codec::Ldm::LibraryRecord& library);
// The group's record with the library record's RID, updated and marked
// seen; a new record (seen and new, at the head of the list) when there is
// none.
LdmVblkRecord* MergeLibraryRecord(LdmDgAccess& group, const Codec::Ldm::LibraryRecord& library);

// --- The Virtual Disk Service ---------------------------------------------

// The one connection of the process: the service and the software provider
// of dynamic disks, with look-ups by VDS id.
class VdsServiceAccess {
 public:
  static VdsServiceAccess& Instance();
  // The connected instance, or null when no connection is up.
  static VdsServiceAccess* Connected();
  // Forgets the connection (the next Instance starts empty).
  static void Destroy();

  // Negative on failure, 0 when connected, 1 when the service runs but has
  // no provider of dynamic disks (the service is then dropped).
  Platform::Vds::HResult Connect();
  const std::shared_ptr<Platform::Vds::Service>& Service() const { return service_; }
  const std::shared_ptr<Platform::Vds::SwProvider>& DynamicProvider() const { return provider_; }

  std::shared_ptr<Platform::Vds::Provider> FindDynamicProvider();
  std::shared_ptr<Platform::Vds::SwProvider> GetDynamicSwProvider();
  std::shared_ptr<Platform::Vds::Pack> FindPack(const Platform::Vds::ObjectId& id);
  std::shared_ptr<Platform::Vds::Volume> FindVolume(const Platform::Vds::ObjectId& id);
  std::shared_ptr<Platform::Vds::VolumeMF> FindVolumeMF(const Platform::Vds::ObjectId& id);
  // The plex whose data extent lies exactly at [offset, offset + size) bytes
  // of the disk `disk`; null for none.
  std::shared_ptr<Platform::Vds::Plex> FindVdsPlexByExtent(const Platform::Vds::ObjectId& disk, std::uint64_t offset,
                                                           std::uint64_t size);
  // Every pack of the dynamic provider (empty when a call fails).
  std::vector<std::shared_ptr<Platform::Vds::Pack>> Packs();

 private:
  std::shared_ptr<Platform::Vds::Service> service_;
  std::shared_ptr<Platform::Vds::SwProvider> provider_;
};

// The number the trailing decimal digits of a VDS disk's name form; -1 for
// a name shorter than 16 characters or one that does not end in a digit.
long long VdsDiskNumberFromName(const std::u16string& name);

// --- The disk-management server ------------------------------------------

// A copy of one disk entry of the server.
using DmDiskInfo = Platform::DmAdmin::DiskEntry;

// A copy of one group entry: name, server id, RID and log id.
struct DmRawGroup {
  std::string name;
  std::uint64_t serverId = 0;
  std::uint64_t rid = 0;
  std::uint64_t logId = 0;
};

// A copy of one disk-access record: four texts, the third a disk name.
struct DmDaRecord {
  std::array<std::string, 4> texts;
};

// One volume, plex, subdisk or disk of the server, and how it fills the
// group's record of its RID.
class LdmDmRecord {
 public:
  explicit LdmDmRecord(Codec::Ldm::LibraryRecord record) : record_(std::move(record)) {}
  virtual ~LdmDmRecord() = default;
  std::uint64_t GetRid() const { return record_.rid; }
  Codec::Ldm::Kind GetKind() const { return record_.kind; }
  const std::string& GetName() const { return record_.name; }
  // Copies the fields the server owns; a `fresh` record first gets its
  // header.
  void Fill(Codec::Ldm::Record& record, bool fresh) const { Codec::Ldm::FillFromLibrary(record_, record, fresh); }
  const Codec::Ldm::LibraryRecord& Values() const { return record_; }

 private:
  Codec::Ldm::LibraryRecord record_;
};
class VolumeRecord : public LdmDmRecord {
 public:
  using LdmDmRecord::LdmDmRecord;
};
class PlexRecord : public LdmDmRecord {
 public:
  using LdmDmRecord::LdmDmRecord;
};
class SubDiskRecord : public LdmDmRecord {
 public:
  using LdmDmRecord::LdmDmRecord;
};
class DiskRecord : public LdmDmRecord {
 public:
  using LdmDmRecord::LdmDmRecord;
};

// The connection to the server, one for the process.
class DmApi {
 public:
  static DmApi& Instance();
  // Creates the server once; a failed creation leaves no connection, and
  // shows later as the "not initialized" error. Always succeeds.
  Common::Error Open();
  void Close();
  bool IsOpen() const { return server_ != nullptr; }

  Common::Error EnumDisks(std::vector<DmDiskInfo>& out);
  Common::Error GetRawDaRecords(std::vector<DmDaRecord>& out);
  Common::Error GetRawDiskGroups(std::vector<DmRawGroup>& out);
  // The first group named `name`; an empty entry for none.
  DmRawGroup FindDiskGroup(const std::string& name);
  Common::Error GetRawDiskGroupContents(const DmRawGroup& group, std::vector<VolumeRecord>& volumes,
                                        std::vector<PlexRecord>& plexes, std::vector<SubDiskRecord>& subdisks,
                                        std::vector<DiskRecord>& disks);
  Common::Error VolRidToLdmId(std::uint64_t rid, std::uint64_t& id);
  Common::Error CreateVolume(const Platform::DmAdmin::VolumeParameters& parameters,
                             const std::vector<Platform::DmAdmin::RequestEntry>& requests);
  Common::Error Deploy(const LdmDisk& disk);

 private:
  std::shared_ptr<Platform::DmAdmin::Server> server_;
};

}  // namespace Fdisk
