/*
 * Replaces the Windows disk services with in-process fakes whose public fields a test sets before
 * and reads after the engine runs. The configuration library is reached through a registered
 * module whose export fills a table of lambdas, and it answers requests from its own threads. The
 * Virtual Disk Service is a tree of thin wrapper objects over the packs, volumes and disks held by
 * the fake, so changes made through a wrapper show up in the test's data. The disk-management
 * server answers on the caller's thread and encodes its record lists when asked. The fakes hand
 * out raw pointers or wrappers into their own state, so they must outlive the client's use of
 * them.
 */
#include "testing/fake_windows_ways.h"

#include "core/platform/system/modules.h"

namespace testkit {

namespace DmConfig = Platform::DmConfig;
namespace Vds = Platform::Vds;
namespace DmAdmin = Platform::DmAdmin;

namespace {

// The fake that answers the module's export. GetApiCalls is a plain function with no context
// argument, so it finds its object here; the fake constructed last wins, which means one at a
// time.
FakeDmConfigLibrary* library = nullptr;

// Clones a request under its concrete type, chosen by opcode, so that the fields of the derived
// type survive after the caller has released the original. The casts are unchecked: opcode and
// real type must agree.
std::shared_ptr<DmConfig::Request> Copy(const DmConfig::Request& r) {
  switch (r.opcode) {
    case DmConfig::kCreateVolume:
      return std::make_shared<DmConfig::CreateVolumeRequest>(static_cast<const DmConfig::CreateVolumeRequest&>(r));
    case DmConfig::kDeleteVolume:
      return std::make_shared<DmConfig::DeleteVolumeRequest>(static_cast<const DmConfig::DeleteVolumeRequest&>(r));
    case DmConfig::kAddMirror:
      return std::make_shared<DmConfig::AddMirrorRequest>(static_cast<const DmConfig::AddMirrorRequest&>(r));
    case DmConfig::kRemoveMirror:
      return std::make_shared<DmConfig::RemoveMirrorRequest>(static_cast<const DmConfig::RemoveMirrorRequest&>(r));
    case DmConfig::kReplaceRaid5Column:
      return std::make_shared<DmConfig::ReplaceColumnRequest>(static_cast<const DmConfig::ReplaceColumnRequest&>(r));
    case DmConfig::kGrowVolume:
      return std::make_shared<DmConfig::GrowVolumeRequest>(static_cast<const DmConfig::GrowVolumeRequest&>(r));
    case DmConfig::kSetDriveHint:
      return std::make_shared<DmConfig::SetDriveHintRequest>(static_cast<const DmConfig::SetDriveHintRequest&>(r));
    // These four opcodes share one request type.
    case DmConfig::kConvertEmptyToBasic:
    case DmConfig::kAddDiskToGroup:
    case DmConfig::kQueryEncapsulation:
    case DmConfig::kEncapsulateDisk:
      return std::make_shared<DmConfig::DiskNameRequest>(static_cast<const DmConfig::DiskNameRequest&>(r));
    // Takes in every opcode not named above, kRescan among them, as a DiskRequest. An opcode that
    // carries another type needs its own case, or the cast reads the wrong object.
    default:
      return std::make_shared<DmConfig::DiskRequest>(static_cast<const DmConfig::DiskRequest&>(r));
  }
}

}  // namespace

// Links the three records by id: for `rid` 10 the volume is 10, the plex 11 with parent 10, and
// the subdisk 12 with plexRid 11. The caller must keep the two following ids free and supply the
// record of the disk itself, which is not among those returned.
std::vector<Codec::Ldm::LibraryRecord> LibrarySimpleVolume(std::uint64_t rid, std::uint64_t diskRid,
                                                           std::uint64_t start, std::uint64_t size) {
  Codec::Ldm::LibraryRecord v;
  v.kind = Codec::Ldm::Kind::kVolume;
  v.rid = rid;
  v.name = "Volume9";
  v.volTypeText = "gen";
  v.volState = {'A', 'C', 'T', 'I', 'V', 'E'};
  v.volTypeCode = 3;
  v.numChild = 1;
  // The volume and its subdisk get the same size, because one plex with one subdisk has to cover
  // the whole volume.
  v.volSize = size;
  v.partType = 7;
  v.volNumber = 9;
  v.guid = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF};
  Codec::Ldm::LibraryRecord p;
  p.kind = Codec::Ldm::Kind::kPlex;
  p.rid = rid + 1;
  p.name = "Volume9-01";
  p.parent = rid;
  p.layout = 2;
  p.numChild = 1;
  p.plexState = {'A', 'C', 'T', 'I', 'V', 'E'};
  Codec::Ldm::LibraryRecord s;
  s.kind = Codec::Ldm::Kind::kSubdisk;
  s.rid = rid + 2;
  s.name = "Disk1-09";
  s.plexRid = rid + 1;
  s.diskRid = diskRid;
  s.start = start;
  s.size = size;
  return {v, p, s};
}

// Copies the four common fields, then those of the record's kind; the others keep their defaults.
// Some targets serve two kinds: `flags` takes sd_flags for a subdisk but dk_flags for a disk, so
// the kind must be right.
Codec::Ldm::LibraryRecord LibraryFromRecord(const Codec::Ldm::Record& r) {
  Codec::Ldm::LibraryRecord l;
  l.kind = r.kind;
  l.rid = r.rid;
  l.name = r.name;
  l.commitId = r.commit_id;
  switch (r.kind) {
    case Codec::Ldm::Kind::kVolume:
      // Copies the whole source array, so the target must be at least as long.
      std::copy(r.vol_state.begin(), r.vol_state.end(), l.volState.begin());
      l.volTypeText = r.vol_type_text;
      l.volTypeCode = r.vol_type;
      l.volFlags = r.vol_flags;
      l.volNumber = static_cast<std::uint32_t>(r.vol_number);
      l.numChild = static_cast<std::uint32_t>(r.num_children);
      l.id = r.id2;
      l.volSize = r.vol_size;
      l.partType = r.part_type;
      l.guid = r.vol_guid;
      break;
    case Codec::Ldm::Kind::kPlex:
      std::copy(r.plex_state.begin(), r.plex_state.end(), l.plexState.begin());
      l.layout = r.layout;
      l.plexFlags = r.plex_flags;
      l.numChild = static_cast<std::uint32_t>(r.num_children);
      l.parent = r.parent;
      l.stripe = static_cast<std::uint32_t>(r.stripe_size);
      l.columns = static_cast<std::uint32_t>(r.columns);
      break;
    case Codec::Ldm::Kind::kSubdisk:
      l.flags = r.sd_flags;
      l.start = r.start;
      l.volOffset = r.vol_offset;
      l.size = r.size;
      l.plexRid = r.plex_rid;
      l.diskRid = r.disk_rid;
      // The record's column number is the library's index of the subdisk within its plex.
      l.plexIndex = static_cast<std::uint32_t>(r.column);
      break;
    case Codec::Ldm::Kind::kDisk:
      l.identifier = r.guid_text;
      l.flags = r.dk_flags;
      break;
    // A group has nothing to copy beyond the common fields.
    case Codec::Ldm::Kind::kDiskGroup:
      break;
  }
  return l;
}

// Sets `library` before registering the module, so that a client that loads it at once already
// finds a fake behind the export.
FakeDmConfigLibrary::FakeDmConfigLibrary() {
  library = this;
  Platform::RegisterModuleForTesting(
      {DmConfig::kLibraryName, {{DmConfig::kGetApiCallsExport, reinterpret_cast<Platform::Proc>(&GetApiCalls)}}, {}});
  Platform::InstallServiceForTesting("dmio", service);
}

// Joins the callback threads before anything is taken down, since they still call into the client
// and destroying a joinable std::thread ends the process. A callback that does not return
// therefore holds up the destructor.
FakeDmConfigLibrary::~FakeDmConfigLibrary() {
  std::lock_guard<std::mutex> guard(lock_);
  for (auto& t : threads_)
    if (t.joinable()) t.join();
  Platform::UnregisterModuleForTesting(DmConfig::kLibraryName);
  Platform::InstallServiceForTesting("dmio", nullptr);
  library = nullptr;
}

// Removing first keeps ids unique. A replaced record moves to the end, so the enumeration order
// changes, and pointers that nextRecord gave out earlier may no longer be valid.
void FakeDmConfigLibrary::Put(const Codec::Ldm::LibraryRecord& record) {
  Remove(record.rid);
  // The body is encoded here, so later changes to the caller's record have no effect until it is
  // put again.
  records.push_back({static_cast<std::uint16_t>(record.kind), record.rid, record.name,
                     Codec::Ldm::EncodeLibraryBody(record)});
}

void FakeDmConfigLibrary::Remove(std::uint64_t rid) {
  std::erase_if(records, [&](const DmConfig::ConfigRecord& r) { return r.rid == rid; });
}

// Leaves the table untouched when no fake is alive.
void FakeDmConfigLibrary::GetApiCalls(DmConfig::ApiTable* table) {
  if (library) library->Fill(*table);
}

// Builds the call table from lambdas that capture this object; they read the public fields at the
// time of the call, so a test may change most answers after the client has loaded the library.
void FakeDmConfigLibrary::Fill(DmConfig::ApiTable& t) {
  t.createConfigThread = [this](const DmConfig::CallbackBlock* block, int, int) {
    // Kept even under kNever, because Handle needs the block for task completions. Only the
    // pointer is stored, so the client's block must stay alive.
    callbacks_ = block;
    if (readiness == Readiness::kNever) return;
    // Read on the calling thread and copied into the lambda, so a later change of `readiness`
    // cannot alter a callback already under way.
    const bool noWork = readiness == Readiness::kNoWork;
    std::lock_guard<std::mutex> guard(lock_);
    // The callback comes from another thread and may arrive before or after createConfigThread
    // returns.
    threads_.emplace_back([block, noWork] {
      if (noWork)
        block->noWork();
      else
        block->configStatus(4, 4);
    });
  };
  t.request = [this](std::uint32_t opcode, DmConfig::Request* request) { Handle(opcode, request); };
  // Handle passes a null result to completions, so there is nothing to free.
  t.freeResult = [](void*) {};
  t.lockConfig = [this] { ++locks; };
  t.unlockConfig = [this] { ++unlocks; };
  // `rootQueryWorks` fails this lookup alone; the group can still be found by name or by
  // enumeration, which lets a test drive a client's fallback.
  t.queryRootGroup = [this]() -> const DmConfig::GroupRecord* {
    return hasGroup && rootQueryWorks ? &group : nullptr;
  };
  t.findGroupByName = [this](const char* name) -> const DmConfig::GroupRecord* {
    return hasGroup && group.name == name ? &group : nullptr;
  };
  t.firstGroup = [](DmConfig::GroupIterator* it) { it->state = 0; };
  // Yields the single group on the first call and null afterwards: the state goes from 0 to 1, and
  // any value but 0 ends the walk.
  t.nextGroup = [this](DmConfig::GroupIterator* it) -> const DmConfig::GroupRecord* {
    if (it->state++ != 0 || !hasGroup) return nullptr;
    return &group;
  };
  t.firstRecord = [](const DmConfig::GroupRecord*, DmConfig::RecordIterator* it) { it->state[0] = 0; };
  // The iterator's first state word is the next index. With two records the calls give 0, 1 and
  // then null. The result points into the vector, so changing `records` during a walk can
  // invalidate it.
  t.nextRecord = [this](DmConfig::RecordIterator* it) -> const DmConfig::ConfigRecord* {
    const std::uint64_t i = it->state[0]++;
    return i < records.size() ? &records[i] : nullptr;
  };
  t.firstDiskRecord = [](DmConfig::DiskIterator* it) { it->state[0] = 0; };
  t.nextDiskRecord = [this](DmConfig::DiskIterator* it) -> const DmConfig::DiskRecord* {
    const std::uint64_t i = it->state[0]++;
    return i < disks.size() ? &disks[i] : nullptr;
  };
}

// Records the request, lets the test react on the caller's thread, then completes it on a new
// thread. The copy is taken before `onRequest` runs, and the configuration has already changed
// when the client hears of the completion.
void FakeDmConfigLibrary::Handle(std::uint32_t opcode, DmConfig::Request* request) {
  requests.push_back(Copy(*request));
  if (onRequest) onRequest(*request);
  // A rescan is completed even when requests are held back, and with 0 whatever `status` says.
  // With `status` 5, for example, a volume creation is answered 5 and a rescan 0.
  if (!completeRequests && opcode != DmConfig::kRescan) return;
  const std::uint32_t answer = opcode == DmConfig::kRescan ? 0 : status;
  // A failed request gets its completion but no task callback.
  const bool task = completeTasks && answer == 0;
  const DmConfig::CallbackBlock* block = callbacks_;
  std::lock_guard<std::mutex> guard(lock_);
  // The request must live until its completion runs. The thread does not touch it afterwards, so
  // the client may release it inside the callback.
  threads_.emplace_back([request, answer, task, block] {
    request->completion(request, answer, nullptr);
    if (task && block) block->taskCompletion(1, 2, 3, 4);
  });
}

// --- Virtual Disk Service ----------------------------------------------------

class FakeVdsService::Impl : public Vds::Service, public std::enable_shared_from_this<Impl> {
 public:
  // The wrappers below reach the test's settings through this raw back pointer and do not extend
  // the owner's life, so they must not be used once the FakeVdsService is gone.
  explicit Impl(FakeVdsService* owner) : owner_(owner) {}
  FakeVdsService* owner_;

  class VolumeMFImpl : public Vds::VolumeMF {
   public:
    explicit VolumeMFImpl(std::shared_ptr<FakeVdsVolume> v) : v_(std::move(v)) {}
    Vds::HResult AddAccessPath(const std::u16string& path) override {
      v_->accessPaths.push_back(path);
      return Vds::kOk;
    }
    std::shared_ptr<FakeVdsVolume> v_;
  };
  class VolumeImpl;
  class PlexImpl : public Vds::Plex {
   public:
    // Names a plex by its index in the volume, so plexes must not be removed or reordered while a
    // wrapper is in use.
    PlexImpl(Impl* s, std::shared_ptr<FakeVdsVolume> v, std::size_t i) : s_(s), v_(std::move(v)), i_(i) {}
    Vds::HResult GetProperties(Vds::PlexProp& out) override {
      out.id = v_->plexes[i_].id;
      return Vds::kOk;
    }
    // Defined after the class, because VolumeImpl is still incomplete here.
    Vds::HResult GetVolume(std::shared_ptr<Vds::Volume>& out) override;
    Vds::HResult QueryExtents(std::vector<Vds::DiskExtent>& out) override {
      if (Vds::Failed(s_->owner_->failQueryExtents)) return s_->owner_->failQueryExtents;
      // Appends to `out` without clearing it, as the other queries of this service do.
      for (const auto& e : v_->plexes[i_].extents) out.push_back({e.disk, e.type, e.offset, e.size});
      return Vds::kOk;
    }
    Impl* s_;
    std::shared_ptr<FakeVdsVolume> v_;
    std::size_t i_;
  };
  class VolumeImpl : public Vds::Volume {
   public:
    VolumeImpl(Impl* s, std::shared_ptr<FakeVdsVolume> v) : s_(s), v_(std::move(v)) {}
    Vds::HResult GetProperties(Vds::VolumeProp& out) override {
      out.id = v_->id;
      return Vds::kOk;
    }
    Vds::HResult QueryPlexes(std::vector<std::shared_ptr<Vds::Plex>>& out) override {
      for (std::size_t i = 0; i < v_->plexes.size(); ++i) out.push_back(std::make_shared<PlexImpl>(s_, v_, i));
      return Vds::kOk;
    }
    // Only marks the volume. It stays in its pack for the test to inspect, while QueryVolumes
    // leaves it out; a failing `deleteResult` changes nothing.
    Vds::HResult Delete(bool) override {
      if (Vds::Failed(s_->owner_->deleteResult)) return s_->owner_->deleteResult;
      v_->deleted = true;
      return Vds::kOk;
    }
    Vds::HResult QueryVolumeMF(std::shared_ptr<Vds::VolumeMF>& out) override {
      out = std::make_shared<VolumeMFImpl>(v_);
      return Vds::kOk;
    }
    Impl* s_;
    std::shared_ptr<FakeVdsVolume> v_;
  };
  class AsyncImpl : public Vds::Async {
   public:
    Vds::HResult result = Vds::kOk;
    std::shared_ptr<Vds::Volume> volume;
    // Two results come back: the return value says that waiting worked, `r` how the operation
    // itself ended.
    Vds::HResult Wait(Vds::HResult& r, std::shared_ptr<Vds::Volume>& v) override {
      r = result;
      v = volume;
      return Vds::kOk;
    }
  };
  class PackImpl;
  class DiskImpl : public Vds::Disk {
   public:
    DiskImpl(Impl* s, std::size_t pack, std::size_t i) : s_(s), pack_(pack), i_(i) {}
    Vds::HResult GetProperties(Vds::DiskProp& out) override {
      const auto& d = s_->owner_->packs[pack_].disks[i_];
      out.id = d.id;
      out.name = d.name;
      return Vds::kOk;
    }
    Vds::HResult GetPack(std::shared_ptr<Vds::Pack>& out) override;
    Impl* s_;
    std::size_t pack_, i_;
  };
  class PackImpl : public Vds::Pack {
   public:
    PackImpl(Impl* s, std::size_t i) : s_(s), i_(i) {}
    // Looks the pack up anew on each use, so that growth of `packs` does not leave a dangling
    // reference behind.
    FakeVdsPack& Data() { return s_->owner_->packs[i_]; }
    Vds::HResult GetProperties(Vds::PackProp& out) override {
      out.id = Data().id;
      out.name = Data().name;
      return Vds::kOk;
    }
    Vds::HResult QueryDisks(std::vector<std::shared_ptr<Vds::Disk>>& out) override {
      for (std::size_t d = 0; d < Data().disks.size(); ++d) out.push_back(std::make_shared<DiskImpl>(s_, i_, d));
      return Vds::kOk;
    }
    Vds::HResult QueryVolumes(std::vector<std::shared_ptr<Vds::Volume>>& out) override {
      for (const auto& v : Data().volumes)
        if (!v->deleted) out.push_back(std::make_shared<VolumeImpl>(s_, v));
      return Vds::kOk;
    }
    // The call itself succeeds even when `createResult` is a failure; that value reaches the
    // client through Wait. The request is recorded in either case.
    Vds::HResult CreateVolume(std::uint32_t type, const std::vector<Vds::InputDisk>& disks, std::uint32_t stripe,
                              std::shared_ptr<Vds::Async>& out) override {
      s_->owner_->creations.push_back({Data().id, type, disks, stripe});
      auto async = std::make_shared<AsyncImpl>();
      async->result = s_->owner_->createResult;
      if (s_->owner_->createdVolume != Vds::ObjectId{}) {
        // The new volume has an id but no plexes; `onCreate` can add them, and the wrapper sees
        // them because it shares the object. The volume joins the pack whenever an id is set, and
        // only `onCreate` depends on the result.
        auto v = std::make_shared<FakeVdsVolume>();
        v->id = s_->owner_->createdVolume;
        Data().volumes.push_back(v);
        async->volume = std::make_shared<VolumeImpl>(s_, v);
        if (!Vds::Failed(async->result) && s_->owner_->onCreate) s_->owner_->onCreate(*v);
      }
      out = async;
      return Vds::kOk;
    }
    // Records the request and reports `migrateResult`, but moves no disk between the packs; a test
    // that expects a move must make it itself.
    Vds::HResult MigrateDisks(const std::vector<Vds::ObjectId>& disks, const Vds::ObjectId& target, bool, bool,
                              Vds::HResult& result, bool& reboot) override {
      s_->owner_->migrations.push_back({disks, target});
      result = s_->owner_->migrateResult;
      reboot = false;
      return Vds::kOk;
    }
    Impl* s_;
    std::size_t i_;
  };
  class SwProviderImpl : public Vds::SwProvider {
   public:
    explicit SwProviderImpl(Impl* s) : s_(s) {}
    Vds::HResult QueryPacks(std::vector<std::shared_ptr<Vds::Pack>>& out) override {
      for (std::size_t i = 0; i < s_->owner_->packs.size(); ++i) out.push_back(std::make_shared<PackImpl>(s_, i));
      return Vds::kOk;
    }
    Vds::HResult CreatePack(std::shared_ptr<Vds::Pack>&) override { return Vds::kFail; }
    Impl* s_;
  };
  class ProviderImpl : public Vds::Provider {
   public:
    explicit ProviderImpl(Impl* s) : s_(s) {}
    Vds::HResult GetProperties(Vds::ProviderProp& out) override {
      out.name = u"Dynamic";
      out.flags = s_->owner_->dynamic ? Vds::kProviderDynamic : 0;
      return Vds::kOk;
    }
    Vds::HResult QuerySwProvider(std::shared_ptr<Vds::SwProvider>& out) override {
      out = std::make_shared<SwProviderImpl>(s_);
      return Vds::kOk;
    }
    Impl* s_;
  };

  Vds::HResult WaitForServiceReady() override { return Vds::kOk; }
  Vds::HResult QueryProviders(std::uint32_t, std::vector<std::shared_ptr<Vds::Provider>>& out) override {
    out.push_back(std::make_shared<ProviderImpl>(this));
    return Vds::kOk;
  }
  Vds::HResult Reenumerate() override {
    ++owner_->reenumerates;
    return Vds::kOk;
  }
  Vds::HResult Refresh() override {
    ++owner_->refreshes;
    return Vds::kOk;
  }
  // Finds disks only, whatever object type is asked for, and returns the first match in pack
  // order. `out` is untouched when the id is unknown.
  Vds::HResult GetObject(const Vds::ObjectId& id, std::uint32_t, std::shared_ptr<Vds::Disk>& out) override {
    for (std::size_t p = 0; p < owner_->packs.size(); ++p)
      for (std::size_t d = 0; d < owner_->packs[p].disks.size(); ++d)
        if (owner_->packs[p].disks[d].id == id) {
          out = std::make_shared<DiskImpl>(this, p, d);
          return Vds::kOk;
        }
    return Vds::kFail;
  }
};

// Makes a fresh wrapper around the shared volume, so callers must compare ids and not pointers.
Vds::HResult FakeVdsService::Impl::PlexImpl::GetVolume(std::shared_ptr<Vds::Volume>& out) {
  out = std::make_shared<VolumeImpl>(s_, v_);
  return Vds::kOk;
}

Vds::HResult FakeVdsService::Impl::DiskImpl::GetPack(std::shared_ptr<Vds::Pack>& out) {
  out = std::make_shared<PackImpl>(s_, pack_);
  return Vds::kOk;
}

FakeVdsService::FakeVdsService() : impl_(std::make_shared<Impl>(this)) {}
// Clears the hook even if Install was never called.
FakeVdsService::~FakeVdsService() { Vds::SetServiceForTesting(nullptr); }
void FakeVdsService::Install() { Vds::SetServiceForTesting(impl_); }

// --- Disk-management server ----------------------------------------------------

namespace {

// Packs the encoded bodies of one kind end to end in input order. From a volume, its plex and its
// subdisk, asking for kPlex gives a count of 1 and the bytes of that one body.
DmAdmin::EntryArray ArrayOf(const std::vector<Codec::Ldm::LibraryRecord>& records, Codec::Ldm::Kind kind) {
  DmAdmin::EntryArray a;
  for (const auto& r : records) {
    if (r.kind != kind) continue;
    const auto bytes = Codec::Ldm::EncodeLibraryBody(r);
    a.bytes.insert(a.bytes.end(), bytes.begin(), bytes.end());
    ++a.count;
  }
  a.totalBytes = static_cast<std::uint32_t>(a.bytes.size());
  return a;
}

}  // namespace

DmAdmin::HResult FakeDmAdminServer::EnumDisks(std::vector<DmAdmin::DiskEntry>& out) {
  out = disks;
  return Vds::kOk;
}

// Runs `onCreate` before reading `createdId`, so the callback can still choose the id and update
// `contents` to show the new volume.
DmAdmin::HResult FakeDmAdminServer::CreateVolume(const DmAdmin::VolumeParameters& parameters,
                                                 const std::vector<DmAdmin::RequestEntry>& requests,
                                                 DmAdmin::ResultBlock& result) {
  creations.push_back({parameters, requests});
  if (onCreate) onCreate();
  result.newId = createdId;
  return Vds::kOk;
}

DmAdmin::HResult FakeDmAdminServer::DeployDisk(const DmAdmin::DiskEntry&, DmAdmin::ResultBlock&) {
  ++deploys;
  return Vds::kOk;
}

DmAdmin::HResult FakeDmAdminServer::GetRawDiskGroups(DmAdmin::EntryArray& out) {
  out = ArrayOf(groups, Codec::Ldm::Kind::kDiskGroup);
  return Vds::kOk;
}

// Ignores the group id, so `contents` answers for any group. On failure the four outputs keep what
// they held.
DmAdmin::HResult FakeDmAdminServer::GetRawDiskGroupContents(std::uint64_t, DmAdmin::EntryArray& volumes,
                                                            DmAdmin::EntryArray& plexes,
                                                            DmAdmin::EntryArray& subdisks,
                                                            DmAdmin::EntryArray& diskArray) {
  if (failContents) return Vds::kFail;
  volumes = ArrayOf(contents, Codec::Ldm::Kind::kVolume);
  plexes = ArrayOf(contents, Codec::Ldm::Kind::kPlex);
  subdisks = ArrayOf(contents, Codec::Ldm::Kind::kSubdisk);
  diskArray = ArrayOf(contents, Codec::Ldm::Kind::kDisk);
  return Vds::kOk;
}

// Each entry is a zeroed block of kSize bytes with only the disk name filled in, so three names
// give a count of 3 and 3 * kSize bytes.
DmAdmin::HResult FakeDmAdminServer::GetRawDaRecords(DmAdmin::EntryArray& out) {
  out = {};
  for (const auto& name : daDiskNames) {
    std::vector<std::uint8_t> entry(Codec::Ldm::DaRecordEntryView::kSize, 0);
    Codec::Ldm::SetFieldText(Codec::ViewOver<Codec::Ldm::DaRecordEntryView>(entry.data()).DiskName(), name);
    out.bytes.insert(out.bytes.end(), entry.begin(), entry.end());
    ++out.count;
  }
  out.totalBytes = static_cast<std::uint32_t>(out.bytes.size());
  return Vds::kOk;
}

// An id missing from the map fails the call and leaves `id` unchanged.
DmAdmin::HResult FakeDmAdminServer::VolRidToLdmId(std::uint64_t rid, std::uint64_t& id) {
  auto it = ridToId.find(rid);
  if (it == ridToId.end()) return Vds::kFail;
  id = it->second;
  return Vds::kOk;
}

}  // namespace testkit
