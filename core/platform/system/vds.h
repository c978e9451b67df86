// The Virtual Disk Service's object model as the engine calls it: service,
// software providers, packs, disks, volumes, plexes and their extents,
// asynchronous operations. Results are HRESULTs; an interface a call hands
// out is a shared pointer (dropping it releases it); enumerations come back
// whole, in the service's order; texts are owned by the property records.
//
// No service runs here: the loader answers "class not registered" unless a
// test installs a service (testing/ holds an in-memory one).
#pragma once
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace Platform::Vds {

using HResult = std::int32_t;
using ObjectId = std::array<std::uint8_t, 16>;

inline constexpr HResult kOk = 0;
inline constexpr HResult kFalse = 1;
inline constexpr HResult kFail = static_cast<HResult>(0x80004005u);
inline constexpr HResult kNoInterface = static_cast<HResult>(0x80004002u);
inline constexpr HResult kClassNotRegistered = static_cast<HResult>(0x80040154u);
inline constexpr bool Failed(HResult hr) { return hr < 0; }

inline constexpr std::uint32_t kQuerySoftwareProviders = 0x1;
inline constexpr std::uint32_t kProviderDynamic = 0x1;  // VDS_PF_DYNAMIC
inline constexpr std::uint32_t kObjectDisk = 13;        // VDS_OT_DISK
inline constexpr std::uint32_t kExtentData = 2;         // VDS_DET_DATA

// Volume types.
inline constexpr std::uint32_t kVolumeSimple = 10;
inline constexpr std::uint32_t kVolumeSpan = 11;
inline constexpr std::uint32_t kVolumeStripe = 12;
inline constexpr std::uint32_t kVolumeMirror = 13;
inline constexpr std::uint32_t kVolumeParity = 14;

struct ProviderProp {
  ObjectId id{};
  std::u16string name;
  std::u16string version;
  std::uint32_t flags = 0;
};
struct PackProp {
  ObjectId id{};
  std::u16string name;
};
struct DiskProp {
  ObjectId id{};
  std::u16string name;  // a device path that ends in the disk's number
};
struct VolumeProp {
  ObjectId id{};
  std::u16string name;
};
struct PlexProp {
  ObjectId id{};
};
struct DiskExtent {
  ObjectId diskId{};
  std::uint32_t type = kExtentData;
  std::uint64_t offset = 0;  // bytes
  std::uint64_t size = 0;    // bytes
};
struct InputDisk {
  ObjectId diskId{};
  std::uint64_t size = 0;  // bytes
  ObjectId plexId{};
  std::uint32_t memberIdx = 0;
};

class Pack;
class Volume;

class Disk {
 public:
  virtual ~Disk() = default;
  virtual HResult GetProperties(DiskProp& out) = 0;
  virtual HResult GetPack(std::shared_ptr<Pack>& out) = 0;
};

// IVdsVolumeMF: the volume's mount points.
class VolumeMF {
 public:
  virtual ~VolumeMF() = default;
  virtual HResult AddAccessPath(const std::u16string& path) = 0;
};

class Plex {
 public:
  virtual ~Plex() = default;
  virtual HResult GetProperties(PlexProp& out) = 0;
  virtual HResult GetVolume(std::shared_ptr<Volume>& out) = 0;
  virtual HResult QueryExtents(std::vector<DiskExtent>& out) = 0;
};

class Volume {
 public:
  virtual ~Volume() = default;
  virtual HResult GetProperties(VolumeProp& out) = 0;
  virtual HResult QueryPlexes(std::vector<std::shared_ptr<Plex>>& out) = 0;
  virtual HResult Delete(bool force) = 0;
  virtual HResult QueryVolumeMF(std::shared_ptr<VolumeMF>& out) = 0;
};

// IVdsAsync: Wait gives the operation's result and, for a creation, the
// new volume.
class Async {
 public:
  virtual ~Async() = default;
  virtual HResult Wait(HResult& result, std::shared_ptr<Volume>& volume) = 0;
};

class Pack {
 public:
  virtual ~Pack() = default;
  virtual HResult GetProperties(PackProp& out) = 0;
  virtual HResult QueryDisks(std::vector<std::shared_ptr<Disk>>& out) = 0;
  virtual HResult QueryVolumes(std::vector<std::shared_ptr<Volume>>& out) = 0;
  virtual HResult CreateVolume(std::uint32_t type, const std::vector<InputDisk>& disks, std::uint32_t stripeBytes,
                               std::shared_ptr<Async>& out) = 0;
  // Moves `disks` into the pack `target`; `reboot` tells whether a restart
  // is needed for the move to take effect.
  virtual HResult MigrateDisks(const std::vector<ObjectId>& disks, const ObjectId& target, bool force, bool query,
                               HResult& result, bool& reboot) = 0;
};

class SwProvider {
 public:
  virtual ~SwProvider() = default;
  virtual HResult QueryPacks(std::vector<std::shared_ptr<Pack>>& out) = 0;
  virtual HResult CreatePack(std::shared_ptr<Pack>& out) = 0;
};

class Provider {
 public:
  virtual ~Provider() = default;
  virtual HResult GetProperties(ProviderProp& out) = 0;
  // IVdsSwProvider of a software provider; kNoInterface otherwise.
  virtual HResult QuerySwProvider(std::shared_ptr<SwProvider>& out) = 0;
};

class Service {
 public:
  virtual ~Service() = default;
  virtual HResult WaitForServiceReady() = 0;
  virtual HResult QueryProviders(std::uint32_t mask, std::vector<std::shared_ptr<Provider>>& out) = 0;
  virtual HResult Reenumerate() = 0;
  virtual HResult Refresh() = 0;
  // The disk with id `id` (type kObjectDisk).
  virtual HResult GetObject(const ObjectId& id, std::uint32_t type, std::shared_ptr<Disk>& out) = 0;
};

// The loader: the installed service, or kClassNotRegistered.
HResult LoadService(std::shared_ptr<Service>& out);
// Test hook: the service the loader hands out (null: none).
void SetServiceForTesting(std::shared_ptr<Service> service);

}  // namespace Platform::Vds
