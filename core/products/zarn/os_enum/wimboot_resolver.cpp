/*
 * Lets a file that is only a WOF reparse point into a WIM archive be read with its content from
 * that archive. For a read, WimbootResolver fetches the reparse data and the shared
 * WimbootResolverImpl goes from the data source id to a location, a partition root and an opened
 * archive, keeping results and failures for later calls. Opening such a file for writing is
 * refused. Writable folders opened through a WimbootResolver are wrapped in turn and share the
 * same state. OpenWimbootRoot starts it all and must load the locations from the root before
 * wrapping it.
 */
#include "core/products/zarn/os_enum/wimboot_resolver.h"

#include <span>
#include <string>

#include "core/codec/ntfs/ntfs_codec.h"
#include "core/common/guid.h"
#include "core/common/message_catalog.h"
#include "core/file/control_blocks.h"
#include "core/products/zarn/zarn_da/lookups.h"
#include "messages/core_file.h"
#include "messages/core_products_zarn.h"

namespace zarn {
namespace {

// WOF reparse data is at most this long.
constexpr std::uint32_t kReparseBufferBytes = 16384;

Common::Error ResolverError(const Common::ErrorLocation& where, Common::MessageId id, const char16_t* text,
                            const Common::Error& cause = {}) {
  Common::Error error(where, id, text);
  // The cause is attached only when there is one, so callers may pass an empty error.
  if (!cause.IsEmpty()) error.AddError(cause);
  return error;
}

Common::Guid GuidFromBytes(const std::array<std::uint8_t, 16>& bytes) { return Common::Guid::FromBytes(bytes.data()); }

}  // namespace

// ---------------------------------------------------------------- lookups

bool WimLocationLess::operator()(const Wim::WimLocation& a, const Wim::WimLocation& b) const {
  // Sorts locations found by signature before those found by GUID. Only the fields that name the
  // partition are compared, not the archive path or the data source id, so two archives on one
  // partition count as equal and share one opened root.
  if (a.foundByGuid != b.foundByGuid) return !a.foundByGuid;
  if (a.foundByGuid) {
    const Common::Guid ad = GuidFromBytes(a.diskGuid), bd = GuidFromBytes(b.diskGuid);
    if (ad != bd) return ::GuidLess(ad, bd);
    return ::GuidLess(GuidFromBytes(a.partitionGuid), GuidFromBytes(b.partitionGuid));
  }
  // The offset decides only between partitions of the same disk signature.
  if (a.diskSignature != b.diskSignature) return a.diskSignature < b.diskSignature;
  return a.partitionOffset < b.partitionOffset;
}

Common::Error GetWimPartitionInfo(const ComputerRef& computer, const Wim::WimLocation& location,
                                  std::shared_ptr<partition_info>& partition) {
  partition.reset();
  // The partition GUID is enough for the search; the disk GUID plays a part only in the ordering
  // above.
  if (location.foundByGuid) {
    Guid guid{};
    std::copy(location.partitionGuid.begin(), location.partitionGuid.end(), guid.begin());
    Common::Error error = GetPartitionByGuid(computer, guid, partition);
    if (error.HasError()) {
      return ResolverError(CORVANE_HERE, Msg::Id::ZarnWimPartitionByGuid,
                           Common::LocalizeText(Msg::ZarnWimPartitionByGuid), error);
    }
    return {};
  }
  std::shared_ptr<disk_info> disk;
  Common::Error error = GetDiskByNtSerial(computer, location.diskSignature, disk);
  // A null disk counts as a failure even without an error, and the new error then has no cause
  // attached.
  if (error.HasError() || !disk) {
    return ResolverError(CORVANE_HERE, Msg::Id::ZarnWimDiskBySignature,
                         Common::LocalizeText(Msg::ZarnWimDiskBySignature), error);
  }
  partition = disk->GetPartitionByStart(location.partitionOffset);
  if (!partition) {
    return ResolverError(CORVANE_HERE, Msg::Id::ZarnWimPartitionByOffset,
                         Common::LocalizeText(Msg::ZarnWimPartitionByOffset));
  }
  return {};
}

// ---------------------------------------------------------------- shared state

WimbootResolverImpl::~WimbootResolverImpl() {
  // The archives' files before the roots of the partitions they lie on.
  loadError_ = {};
  // Cleared by hand, so the order does not hang on how the members are declared.
  archives_.clear();
  roots_.clear();
  locations_.clear();
}

Common::Error WimbootResolverImpl::LoadLocations(i_dir& root) {
  // A failure is kept and returned again without another try, and a filled list is not read twice.
  // Only a successful load that gave no locations is repeated on the next call.
  if (loadError_.HasError() || !locations_.empty()) return loadError_;
  loadError_ = Wim::GetWimLocations(root, locations_);
  return loadError_;
}

Common::Error WimbootResolverImpl::GetLocation(i_dir& directory, std::uint64_t dataSourceId,
                                               Wim::WimLocation& location) {
  // A folder below the root cannot open the volume's database by its path
  // from the root: the root loads it when the resolver is made, and only an
  // empty list is looked for again through the folder at hand.
  if (Common::Error loaded = LoadLocations(directory); loaded.HasError()) return loaded;
  // The first location with the id wins. An id that is not in the list ends in the error below.
  for (const Wim::WimLocation& candidate : locations_) {
    if (candidate.dataSourceId == dataSourceId) {
      location = candidate;
      return {};
    }
  }
  return ResolverError(CORVANE_HERE, Msg::Id::FileNotFound, Common::LocalizeText(Msg::FileNotFound));
}

Common::Error WimbootResolverImpl::GetRootFolderByLocation(const std::shared_ptr<disk_info>& disk,
                                                           const Wim::WimLocation& location,
                                                           const RootFolderEntry*& entry) {
  entry = nullptr;
  // Failures are cached as well: a partition that was not found or not mounted at the first try
  // stays so for the life of this object.
  if (auto cached = roots_.find(location); cached != roots_.end()) {
    entry = &cached->second;
    return cached->second.error;
  }
  RootFolderEntry made{location, nullptr, {}};
  std::shared_ptr<partition_info> partition;
  // Without a disk both parts are null, and the lookup runs on that empty reference.
  const ComputerRef computer{disk ? disk->GetComputer() : nullptr, disk ? disk->GetPit() : nullptr};
  Common::Error found = GetWimPartitionInfo(computer, location, partition);
  if (found.HasError()) {
    made.error = ResolverError(CORVANE_HERE, Msg::Id::ZarnWimPartitionInfoFailed,
                               Common::LocalizeText(Msg::ZarnWimPartitionInfoFailed), found);
  } else {
    made.root = std::shared_ptr<i_dir>(partition->OpenRootDirectory(false));
    if (!made.root) {
      made.error = ResolverError(CORVANE_HERE, Msg::Id::ZarnWimPartitionNotMounted,
                                 Common::LocalizeText(Msg::ZarnWimPartitionNotMounted));
    }
  }
  // Stored with or without a root, which is what makes the failure stick. The caller's pointer
  // leads into roots_, so entries must not be removed while it is in use.
  auto inserted = roots_.emplace(location, std::move(made)).first;
  entry = &inserted->second;
  return inserted->second.error;
}

Common::Error WimbootResolverImpl::GetArchiveByLocation(const std::shared_ptr<disk_info>& disk,
                                                        const Wim::WimLocation& location,
                                                        const ArchiveEntry*& entry) {
  entry = nullptr;
  const RootFolderEntry* root = nullptr;
  Common::Error rooted = GetRootFolderByLocation(disk, location, root);
  // Nothing goes into archives_ here and `entry` stays null. The failure is already remembered in
  // roots_.
  if (rooted.HasError()) return rooted;
  ArchiveEntry made{location.dataSourceId, nullptr, {}};
  std::shared_ptr<ri_file> file(root->root->OpenI(location.wimPath.c_str(), true));
  if (!file) {
    // The folder holds the reason for the failed open, and taking it here makes it the cause of
    // the new error.
    made.error = ResolverError(CORVANE_HERE, Msg::Id::ZarnWimArchiveNotOpened,
                               Common::LocalizeText(Msg::ZarnWimArchiveNotOpened), root->root->TakeError());
  } else {
    Common::Error opened = Wim::ArchivePart::OpenFirstPart(file, made.archive);
    if (opened.HasError()) {
      // Keeps to the rule that an entry with an error holds no archive.
      made.archive.reset();
      made.error = ResolverError(CORVANE_HERE, Msg::Id::ZarnWimArchiveNotOpened,
                                 Common::LocalizeText(Msg::ZarnWimArchiveNotOpened), opened);
    }
  }
  // On a failed open `entry` is set too, so callers must go by the returned error and not by the
  // pointer.
  auto inserted = archives_.insert_or_assign(location.dataSourceId, std::move(made)).first;
  entry = &inserted->second;
  return inserted->second.error;
}

Common::Error WimbootResolverImpl::GetArchive(i_dir& directory, const std::shared_ptr<disk_info>& disk,
                                              std::uint64_t dataSourceId, const ArchiveEntry*& entry) {
  entry = nullptr;
  // Archives are keyed by the data source id alone. A second file from the same archive is served
  // from here, without touching the locations or the roots.
  if (auto cached = archives_.find(dataSourceId); cached != archives_.end()) {
    entry = &cached->second;
    return cached->second.error;
  }
  Wim::WimLocation location;
  Common::Error located = GetLocation(directory, dataSourceId, location);
  // A failed location lookup is not stored under the id, so the next request asks GetLocation
  // again.
  if (located.HasError()) {
    return ResolverError(CORVANE_HERE, Msg::Id::ZarnWimLocationFailed,
                         Common::LocalizeText(Msg::ZarnWimLocationFailed), located);
  }
  return GetArchiveByLocation(disk, location, entry);
}

// The reparse data gives both the archive, by its data source id, and the place of the file's
// content within it. The file is cleared first and stays null on every error.
Common::Error WimbootResolverImpl::ResolveWofReparsePoint(i_dir& directory, const std::shared_ptr<disk_info>& disk,
                                                          const std::vector<std::uint8_t>& reparse,
                                                          std::unique_ptr<ri_file>& file) {
  file.reset();
  const auto view = Codec::ViewAt<Codec::Ntfs::ConstWofWimReparseView>(std::span<const std::uint8_t>(reparse));
  if (!view) return ResolverError(CORVANE_HERE, Msg::Id::FileCorrupted, Common::LocalizeText(Msg::FileCorrupted));
  const ArchiveEntry* entry = nullptr;
  Common::Error archived = GetArchive(directory, disk, view->DataSourceId(), entry);
  if (archived.HasError()) return archived;
  // The sizes and the offset come from the reparse data itself; no file name is looked up in the
  // archive.
  const Wim::ResourceEntry resource{view->UncompressedSize(), view->StoredSize(), view->ResourceOffset()};
  // `entry` is set here, because each path of GetArchive that returns no error has filled it.
  Common::Error opened = Wim::OpenWofFile(entry->archive->File(), entry->archive->Header(), resource, file);
  if (opened.HasError()) {
    file.reset();
    return ResolverError(CORVANE_HERE, Msg::Id::ZarnWimReparseFileNotOpened,
                         Common::LocalizeText(Msg::ZarnWimReparseFileNotOpened), opened);
  }
  return {};
}

// ---------------------------------------------------------------- the directory

WimbootResolver::WimbootResolver(std::unique_ptr<rio_dir> wrapped, std::shared_ptr<disk_info> disk,
                                 std::shared_ptr<WimbootResolverImpl> impl)
    : rio_dir_delegate(std::move(wrapped)), disk_(std::move(disk)), impl_(std::move(impl)) {}

// Takes over the opened folder and gives the caller its wrapper. A folder that is not a rio_dir
// comes back as it is, and the files in it are then not resolved. The wrapper gets the same impl_,
// so archives opened in one folder serve the others.
i_dir* WimbootResolver::Wrap(i_dir* opened) {
  if (!opened) return nullptr;
  auto* writable = dynamic_cast<rio_dir*>(opened);
  if (!writable) return opened;
  return new WimbootResolver(std::unique_ptr<rio_dir>(writable), disk_, impl_);
}

// On failure the error is left on this folder, and the openers then return null.
bool WimbootResolver::CheckIdent(const file_identifier* id) {
  if (id) return true;
  SetError(ResolverError(CORVANE_HERE, Msg::Id::FileOpenError, Common::LocalizeText(Msg::FileOpenError)));
  return false;
}

// Also catches the null that GetIterator may have given for an identifier.
bool WimbootResolver::CheckIterator(iterator* it) {
  if (it && !it->Failed()) return true;
  SetError(ResolverError(CORVANE_HERE, Msg::Id::FileOpenError, Common::LocalizeText(Msg::FileOpenError)));
  return false;
}

// True only for reparse data with the WOF tag. A failed request is not reported as an error,
// because callers take false to mean an ordinary file and go on to open it.
bool WimbootResolver::ReadWofReparseData(const char16_t* name, std::vector<std::uint8_t>& data) {
  data.assign(kReparseBufferBytes, 0);
  ReparsePointBlock request;
  request.name = name;
  request.data = data.data();
  request.dataSize = kReparseBufferBytes;
  rio_dir& wrapped = Wrapped();
  wrapped.IOCTL(&request);
  // The state must be read before it is cleared. Clearing it keeps this probe from leaving an
  // error on the wrapped folder that a later caller would take for its own.
  const bool failed = wrapped.Failed();
  wrapped.ClearError();
  // The length comes from the wrapped folder. Below the fixed size the fields could not all be
  // read, and above 16384 the resize would add bytes that were never delivered.
  if (failed || request.length < Codec::Ntfs::WofWimReparseView::kSize || request.length > kReparseBufferBytes) {
    return false;
  }
  data.resize(request.length);
  const auto view = Codec::ViewAt<Codec::Ntfs::ConstWofWimReparseView>(std::span<const std::uint8_t>(data));
  // Other reparse points, such as junctions, carry another tag and are left to the wrapped folder.
  return view && view->Tag() == Codec::Ntfs::kWofReparseTag;
}

// True means the file may be opened for writing. A WOF file gets a read-only error instead.
bool WimbootResolver::CheckFileIsNotWof(const char16_t* name) {
  std::vector<std::uint8_t> data;
  if (!ReadWofReparseData(name, data)) return true;
  SetError(ResolverError(CORVANE_HERE, Msg::Id::FileReadOnly, Common::LocalizeText(Msg::FileReadOnly)));
  return false;
}

// Has three outcomes: an error, a file from the archive, or neither. The last means that the file
// is an ordinary one and the caller should open it in the usual way.
Common::Error WimbootResolver::OpenIfWof(const char16_t* name, std::unique_ptr<ri_file>& file) {
  file.reset();
  std::vector<std::uint8_t> data;
  if (!ReadWofReparseData(name, data)) return {};
  return impl_->ResolveWofReparsePoint(Wrapped(), disk_, data, file);
}

// The identifier is turned into an iterator and that into a name, so the WOF check has to stand
// only in the overload that takes a name.
ri_file* WimbootResolver::OpenI(const file_identifier* id, bool share) {
  if (!CheckIdent(id)) return nullptr;
  std::unique_ptr<iterator> it(GetIterator(id));
  return OpenI(it.get(), share);
}

ri_file* WimbootResolver::OpenI(iterator* it, bool share) {
  if (!CheckIterator(it)) return nullptr;
  // The copy keeps the characters alive for the whole call below.
  const std::u16string name = it->FileName();
  return OpenI(name.c_str(), share);
}

ri_file* WimbootResolver::OpenI(const char16_t* name, bool share) {
  std::unique_ptr<ri_file> file;
  Common::Error error = OpenIfWof(name, file);
  // Set on success too, so the outcome of an earlier call does not remain on this folder.
  SetError(error);
  if (error.HasError()) return nullptr;
  if (file) return file.release();
  return rio_dir_delegate::OpenI(name, share);
}

// These openers pass through Wrap so that files deeper in the tree are resolved as well. One that
// returned the plain folder would show WOF files below it without their content from the archive.
i_dir* WimbootResolver::OpenDir(const file_identifier* id) { return Wrap(rio_dir_delegate::OpenDir(id)); }
i_dir* WimbootResolver::OpenDir(iterator* it) { return Wrap(rio_dir_delegate::OpenDir(it)); }
i_dir* WimbootResolver::OpenDir(const char16_t* name) { return Wrap(rio_dir_delegate::OpenDir(name)); }
i_dir* WimbootResolver::OpenPathDir(const char16_t*& path) { return Wrap(rio_dir_delegate::OpenPathDir(path)); }
i_dir* WimbootResolver::OpenSpecialDir(int which) { return Wrap(rio_dir_delegate::OpenSpecialDir(which)); }

ro_file* WimbootResolver::OpenO(const char16_t* name, bool share) {
  // Checked before the wrapped folder is asked, so a WOF file is not opened for writing even
  // briefly.
  if (!CheckFileIsNotWof(name)) return nullptr;
  return rio_dir_delegate::OpenO(name, share);
}

// Goes by way of the iterator and name overloads instead of the wrapped folder's own identifier
// overload, which would pass by the WOF check.
ro_file* WimbootResolver::OpenO(const file_identifier* id, bool share) {
  if (!CheckIdent(id)) return nullptr;
  std::unique_ptr<iterator> it(GetIterator(id));
  return OpenO(it.get(), share);
}

ro_file* WimbootResolver::OpenO(iterator* it, bool share) {
  if (!CheckIterator(it)) return nullptr;
  const std::u16string name = it->FileName();
  return OpenO(name.c_str(), share);
}

rio_file* WimbootResolver::OpenIO(const file_identifier* id, bool share) {
  if (!CheckIdent(id)) return nullptr;
  std::unique_ptr<iterator> it(GetIterator(id));
  return OpenIO(it.get(), share);
}

rio_file* WimbootResolver::OpenIO(iterator* it, bool share) {
  if (!CheckIterator(it)) return nullptr;
  const std::u16string name = it->FileName();
  return OpenIO(name.c_str(), share);
}

rio_file* WimbootResolver::OpenIO(const char16_t* name, bool share) {
  // Opening for reading and writing is refused like plain writing, although the same file can be
  // read through OpenI.
  if (!CheckFileIsNotWof(name)) return nullptr;
  return rio_dir_delegate::OpenIO(name, share);
}

void WimbootResolver::IOCTL(ControlBlock* control) {
  // Backup requests are refused; other requests, and a null one, go to the wrapped folder.
  if (control && control->code == ControlCode::kBackup) {
    SetError(ResolverError(CORVANE_HERE, Msg::Id::FileNotSupported, Common::LocalizeText(Msg::FileNotSupported)));
    return;
  }
  rio_dir_delegate::IOCTL(control);
}

// ---------------------------------------------------------------- opening a root

bool HasWimOverlay(i_dir& directory) {
  std::unique_ptr<ri_file> file;
  // The overlay file is opened only to see whether it is there, and is closed again on return.
  const bool present = Wim::OpenWimOverlayFile(directory, file).IsOk() && file;
  // A volume without an overlay is an ordinary case, so the failed open must not stay behind as an
  // error of the folder.
  directory.ClearError();
  return present;
}

std::unique_ptr<i_dir> OpenWimbootRoot(const std::shared_ptr<partition_info>& partition) {
  if (!partition) return nullptr;
  std::unique_ptr<i_dir> root = partition->OpenRootDirectory(false);
  // Without an overlay the plain root is returned, and so is one that cannot be written through
  // rio_dir. Callers thus get a usable folder in each of these cases, and null only when there is
  // no partition or no root.
  if (!root || !HasWimOverlay(*root)) return root;
  auto* writable = dynamic_cast<rio_dir*>(root.get());
  if (!writable) return root;
  auto impl = std::make_shared<WimbootResolverImpl>();
  // The result can be ignored because the resolver keeps the error and returns it when a WOF file
  // is first opened. Ordinary files on the volume stay readable until then and after.
  static_cast<void>(impl->LoadLocations(*root));
  root->ClearError();
  // `writable` is the same object as `root`, so ownership is given up here and taken over by the
  // wrapper. `root` must not be used after this.
  root.release();
  return std::make_unique<WimbootResolver>(std::unique_ptr<rio_dir>(writable), partition->GetDisk(), impl);
}

}  // namespace zarn
