// The interface of the Windows dynamic-disk configuration library
// ("dmconfig.dll"): the table of entry points its export "cs_get_api_calls"
// fills, the callback block its configuration thread calls, its request
// records (one struct per opcode) and the records it hands out.
//
// No such library exists here: the module loader knows "dmconfig.dll" only
// when a test registers one (Platform::RegisterModuleForTesting) whose
// "cs_get_api_calls" is a CsGetApiCalls. Records hold typed values; only the
// record bodies stay bytes, decoded by the library-record codec.
#pragma once
#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace Platform::DmConfig {

inline constexpr char16_t kLibraryName[] = u"dmconfig.dll";
inline constexpr char kGetApiCallsExport[] = "cs_get_api_calls";

// Opcodes of the requests.
enum Opcode : std::uint32_t {
  kConvertEmptyToBasic = 10,
  kAddDiskToGroup = 11,
  kRemoveDiskFromGroup = 12,
  kRescan = 16,
  kCreateVolume = 17,
  kDeleteVolume = 19,
  kAddMirror = 20,
  kRemoveMirror = 22,
  kReplaceRaid5Column = 24,
  kGrowVolume = 26,
  kQueryEncapsulation = 33,
  kEncapsulateDisk = 34,
  kSetDriveHint = 37,
  kReactivateDisk = 39,
};

struct Request;
// Called by the library, on its own thread, when a request completes: the
// request, its status (0 success) and a result the caller hands to FreeResult.
using Completion = void (*)(Request* request, std::uint32_t status, void* result);

// The task block every request carries: the time it was made (FILETIME), a
// pointer back to its request, the task kind, and the 76-byte status area
// some requests add (its third word 1). The Windows event the block holds
// is waited on by nobody and has no stand-in.
struct TaskBlock {
  std::uint64_t time = 0;
  Request* request = nullptr;
  std::uint32_t kind = 0;
  bool hasStatusArea = false;
  std::array<std::uint32_t, 19> statusArea{};
};

// One disk of a creation, growth or mirror request: its record id and size
// in sectors.
struct DiskSize {
  std::uint64_t diskId = 0;
  std::uint64_t size = 0;
  bool operator==(const DiskSize&) const = default;
};

// The common head of every request: opcode and completion (set by the
// client's send), the root group id (or the group id the caller gives).
struct Request {
  explicit Request(std::uint32_t op) : opcode(op) {}
  virtual ~Request() = default;
  std::uint32_t opcode;
  Completion completion = nullptr;
  std::uint64_t groupId = 0;
  TaskBlock task;
};

struct CreateVolumeRequest : Request {
  CreateVolumeRequest() : Request(kCreateVolume) {}
  std::uint64_t size = 0;  // sectors
  std::uint32_t layout = 0;  // the library's layout code
  std::uint32_t constant = 2;
  std::uint32_t count = 0;
  std::uint32_t stripe = 128;  // sectors
  std::uint32_t count2 = 0;
  std::vector<DiskSize> disks;
};
struct DeleteVolumeRequest : Request {
  DeleteVolumeRequest() : Request(kDeleteVolume) {}
  std::uint64_t volumeId = 0;
  std::uint32_t one = 1;
};
struct AddMirrorRequest : Request {
  AddMirrorRequest() : Request(kAddMirror) {}
  std::uint64_t volumeId = 0;
  std::uint32_t count = 0;
  std::vector<DiskSize> disks;
};
struct RemoveMirrorRequest : Request {
  RemoveMirrorRequest() : Request(kRemoveMirror) {}
  std::uint64_t volumeId = 0;
  std::uint64_t plexId = 0;
};
struct ReplaceColumnRequest : Request {
  ReplaceColumnRequest() : Request(kReplaceRaid5Column) {}
  std::uint64_t volumeId = 0;
  std::uint64_t newDiskId = 0;
  std::uint64_t oldDiskId = 0;
};
struct GrowVolumeRequest : Request {
  GrowVolumeRequest() : Request(kGrowVolume) {}
  std::uint64_t volumeId = 0;
  std::uint64_t newSize = 0;  // sectors
  std::uint32_t count = 0;
  std::vector<DiskSize> disks;
};
struct SetDriveHintRequest : Request {
  SetDriveHintRequest() : Request(kSetDriveHint) {}
  std::uint64_t volumeId = 0;
  char16_t first = 0, second = 0;
};
// Requests 12 (remove from group), 39 (reactivate) and the rescan (16).
struct DiskRequest : Request {
  explicit DiskRequest(std::uint32_t op) : Request(op) {}
  std::uint64_t diskId = 0;
};
// Requests 10, 11, 33 and 34 name a disk by "Harddisk%d".
struct DiskNameRequest : Request {
  explicit DiskNameRequest(std::uint32_t op) : Request(op) {}
  std::string diskName;  // at most 31 characters
  std::uint32_t one = 0;  // 1 in requests 33 and 34
  std::uint64_t newTime = 0;  // request 10: a fresh time value
  std::uint32_t value = 0;  // request 11: 0x00110004
};

// A disk group as the library knows it.
struct GroupRecord {
  std::uint64_t id = 0;  // object id
  std::string guidText;  // 8-4-4-4-12
  std::string name;
};
// One configuration record of a group: kind word (kind in the low 4 bits),
// RID, name and the kind's body.
struct ConfigRecord {
  std::uint16_t kindWord = 0;
  std::uint64_t rid = 0;
  std::string name;
  std::vector<std::uint8_t> body;
};
// One disk the library sees: its flags, the word its state structure holds
// at offset 12 (none without that structure) and its device name.
struct DiskRecord {
  std::uint32_t flags = 0;
  bool hasState = false;
  std::uint32_t stateWord = 0;
  std::string deviceName;
};

// Iterators the caller owns; `state` belongs to the library, `done` to the
// client's Next wrappers.
struct GroupIterator {
  std::uint64_t state = 0;
  bool done = false;
};
struct RecordIterator {
  std::array<std::uint64_t, 2> state{};
  bool done = false;
  const GroupRecord* group = nullptr;
};
struct DiskIterator {
  std::array<std::uint64_t, 2> state{};
  bool done = false;
};

// The eleven callbacks the configuration thread is given.
struct CallbackBlock {
  void (*configStatus)(std::uint32_t status, std::uint32_t subStatus) = nullptr;
  void (*newGroup)(std::uintptr_t) = nullptr;
  void (*groupRemoved)(std::uintptr_t, std::uintptr_t) = nullptr;
  void (*updateStart)(std::uintptr_t, std::uintptr_t, std::uintptr_t) = nullptr;
  void (*updateEnd)(std::uintptr_t, std::uintptr_t, std::uintptr_t, std::uintptr_t) = nullptr;
  void (*newEvent)(std::uint32_t code) = nullptr;
  void (*logMessage)(std::uintptr_t, std::uintptr_t, const char* text) = nullptr;
  void (*taskStatus)(std::uint32_t word16, std::uint32_t word24) = nullptr;
  void (*taskCompletion)(std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t) = nullptr;
  void (*deviceRescan)() = nullptr;
  void (*noWork)() = nullptr;
};

// The entry points "cs_get_api_calls" fills.
struct ApiTable {
  std::function<void(const CallbackBlock*, int, int)> createConfigThread;
  std::function<void(std::uint32_t opcode, Request* request)> request;
  std::function<void(void* result)> freeResult;
  std::function<void()> lockConfig;
  std::function<void()> unlockConfig;
  std::function<const GroupRecord*()> queryRootGroup;
  std::function<const GroupRecord*(const char* name)> findGroupByName;
  std::function<void(GroupIterator*)> firstGroup;
  std::function<const GroupRecord*(GroupIterator*)> nextGroup;
  std::function<void(const GroupRecord*, RecordIterator*)> firstRecord;
  std::function<const ConfigRecord*(RecordIterator*)> nextRecord;
  std::function<void(DiskIterator*)> firstDiskRecord;
  std::function<const DiskRecord*(DiskIterator*)> nextDiskRecord;
};

// The export's type: fills the table.
using CsGetApiCalls = void (*)(ApiTable* table);

}  // namespace Platform::DmConfig
