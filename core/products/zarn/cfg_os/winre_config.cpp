/*
 * Corrects the positions and the BCD id stored in ReAgent.xml once partitions have moved. FixWinRE
 * walks the computer and passes its NTFS partitions to FixWinREConfiguration, which loads the
 * document, points the two recovery locations at the partition holding it, finds the Windows
 * partition by its place before the commit, and checks the BCD id against the stores on the EFI
 * system partitions. ReAgentConfig changes the document in memory and notes real differences in
 * one flag, so Commit has to come last. A partition whose repair fails is recorded and does not
 * stop the walk.
 */
#include "core/products/zarn/cfg_os/winre_config.h"

#include <set>
#include <string_view>
#include <vector>

#include "core/common/guid.h"
#include "core/common/trace.h"
#include "core/file/file.h"
#include "core/file/memfile/memfile.h"
#include "core/file/replace_file.h"
#include "core/products/zarn/cfg_os/bcd_store.h"
#include "core/products/zarn/cfg_os/boot_restore.h"
#include "core/products/zarn/cfg_os/failed_repairs.h"
#include "core/products/zarn/cfg_os/nt_boot.h"
#include "core/products/zarn/cfg_os/repair_errors.h"
#include "core/products/zarn/os_enum/file_readers.h"

namespace zarn {

namespace {

constexpr char kRootElement[] = "WindowsRE";
constexpr char kWinreLocation[] = "WinreLocation";
constexpr char kImageLocation[] = "ImageLocation";
constexpr char kOsInstallLocation[] = "OsInstallLocation";
constexpr char kWinreBcd[] = "WinreBCD";
constexpr char kOffset[] = "offset";
constexpr char kGuid[] = "guid";
constexpr char kId[] = "id";

// A GUID as ReAgent.xml writes it, with or without one pair of braces.
bool ParseGuidText(const std::u16string& text, Guid& out) {
  std::u16string bare = text;
  // Braces come off only as a pair with something between them; "{}" has size 2 and goes to the
  // parser unchanged.
  if (bare.size() > 2 && bare.front() == u'{' && bare.back() == u'}') bare = bare.substr(1, bare.size() - 2);
  const std::string narrow = xml_parser::WideToNarrow(bare);
  Common::Guid guid;
  if (!Common::StringToGuid(guid, narrow.c_str())) return false;
  // Written on success only, so a caller's zero GUID stays zero when the text does not parse.
  out = guid.ToBytes();
  return true;
}

// Upper case in braces, as the recovery agent writes it.
std::u16string BracedGuidText(const Guid& guid) {
  return xml_parser::NarrowToWide("{" + Common::GuidToString(Common::Guid::FromBytes(guid.data())) + "}");
}

// SetLocation writes this product and the finder compares with it, so both sides must use the
// volume's sector size. The cast keeps the product from being cut to 32 bits: sector 2048 of 512
// bytes gives 1048576.
std::uint64_t ByteOffsetOf(partition_info& partition) {
  return partition.GetStart() * static_cast<std::uint64_t>(partition.GetVolumeSectorSize());
}

// The recovery entries and all object names of the BCD stores on the
// computer's EFI system partitions.
class GetRecoveryEntryGuidFunctor : public FindEfiSystemPartitionFunctor {
 public:
  std::uint32_t OnFound(const std::shared_ptr<partition_info>& esp) override {
    MountedRootHolder root(esp->OpenRootDirectory(false));
    if (!root) return 0;
    std::unique_ptr<i_dir> efi = OpenSubdirectory(root.get(), u"EFI");
    std::unique_ptr<i_dir> microsoft = efi ? OpenSubdirectory(efi.get(), u"Microsoft") : nullptr;
    if (!microsoft) return 0;
    std::shared_ptr<nt_boot_parser> store = OpenBcdParser(microsoft.get(), kBcdUefi, true);
    // Without a store the iterator is null and the loop does not run, so this ESP adds nothing.
    std::unique_ptr<nt_boot_iterator> it(store ? store->CreateIterator() : nullptr);
    for (; it && it->IsValid(); it->Next()) {
      std::unique_ptr<nt_boot_entry> entry(it->Get());
      Guid object{};
      if (!entry || !ParseGuidText(BcdObjectName(*entry), object)) continue;
      // Names are noted before the device is looked at, so an entry that is no recovery entry
      // still counts as an existing object. The recoveries are a list and not a set: the same GUID
      // in the stores of two ESPs counts twice.
      objects.insert(object);
      nt_boot_device_kinds kinds;
      if (entry->GetDeviceKinds(kApplicationDevice, kinds) == 0 && kinds.recovery) recoveries.push_back(object);
    }
    // Every ESP is looked at: a recovery entry is only taken when it is the
    // one there is.
    return 0;
  }

  std::set<Guid> objects;
  std::vector<Guid> recoveries;
};

}  // namespace

// ---------------------------------------------------------------- ReAgent.xml

ReAgentConfig::ReAgentConfig(i_dir& directory, std::u16string name) : directory_(directory), name_(std::move(name)) {
  std::unique_ptr<ri_file> file(directory_.OpenI(name_.c_str(), true));
  if (!file) {
    loadError_ = RepairError::WithCause(CORVANE_HERE, RepairError::kWinReDocument, directory_.TakeError());
    return;
  }
  int line = 0, column = 0;
  const bool parsed = xml_parser::ParseDocument(document_, *file, line, column);
  // The stream is asked as well as the parser, because a read failure can leave a text that still
  // parses.
  if (!parsed || file->Failed() || !document_.Root()) {
    loadError_ = RepairError::WithCause(CORVANE_HERE, RepairError::kWinReDocument, file->TakeError());
    return;
  }
  if (document_.Root()->name != kRootElement)
    loadError_ = Common::Error::ErrorNoText(CORVANE_HERE, RepairError::kWinReDocument);
}

xml_parser::tag* ReAgentConfig::Element(const std::string& name) const {
  // A document with a foreign root is parsed and kept, but the load error hides it here, so the
  // getters find nothing and the setters change nothing.
  if (loadError_.HasError() || !document_.Root()) return nullptr;
  return document_.Root()->FindChild(name);
}

PartitionInformation ReAgentConfig::GetLocation(const std::string& element) const {
  PartitionInformation information;
  const xml_parser::tag* found = Element(element);
  if (!found || !found->attributes.count(kOffset) || !found->attributes.count(kGuid)) return information;
  information.offset = xml_parser::WideToUInt64(found->attributes.at(kOffset));
  // The offset may already be filled in while this stays false, so callers must test valid before
  // using either value.
  information.valid = ParseGuidText(found->attributes.at(kGuid), information.diskGuid);
  return information;
}

void ReAgentConfig::SetLocation(const std::string& element, const std::shared_ptr<partition_info>& partition) {
  xml_parser::tag* found = Element(element);
  if (!found || !partition) return;
  if (auto offset = found->attributes.find(kOffset); offset != found->attributes.end()) {
    const std::uint64_t wanted = ByteOffsetOf(*partition);
    // Numbers are compared, not texts: a stored 1048576 for a partition at sector 2048 of 512
    // bytes leaves modified_ alone, and the file is not rewritten.
    if (xml_parser::WideToUInt64(offset->second) != wanted) {
      offset->second = xml_parser::U64ToText(wanted);
      modified_ = true;
    }
  }
  // An MBR disk has no GUID: what Windows stored there stays (writing the
  // zero GUID would only make the location unreadable to it).
  std::shared_ptr<disk_info> disk = partition->GetDisk();
  if (!disk || disk->GetPartitionStyle() != kStyleGpt) return;
  if (auto guid = found->attributes.find(kGuid); guid != found->attributes.end()) {
    Guid stored{};
    const Guid wanted = disk->GetGptGuid();
    // The comparison is on bytes, so lower case or missing braces are no reason to rewrite. A GUID
    // that does not parse is left as it stands.
    if (ParseGuidText(guid->second, stored) && stored != wanted) {
      guid->second = BracedGuidText(wanted);
      modified_ = true;
    }
  }
}

bool ReAgentConfig::GetWinreBcd(Guid& id) const {
  const xml_parser::tag* found = Element(kWinreBcd);
  if (!found || !found->attributes.count(kId)) return false;
  return ParseGuidText(found->attributes.at(kId), id);
}

void ReAgentConfig::SetWinreBcd(const Guid& id) {
  xml_parser::tag* found = Element(kWinreBcd);
  if (!found) return;
  auto attribute = found->attributes.find(kId);
  Guid stored{};
  // The id is replaced only when a readable, different one is there; the attribute is not created.
  if (attribute == found->attributes.end() || !ParseGuidText(attribute->second, stored) || stored == id) return;
  attribute->second = BracedGuidText(id);
  modified_ = true;
}

Common::Error ReAgentConfig::Commit() {
  // The setters cannot mark a document that did not load, so it leaves here with success. A load
  // failure has to be read from GetError.
  if (!modified_) return {};
  if (loadError_.HasError()) return loadError_;
  std::unique_ptr<Common::MemoryFile> text(Common::CreateMemoryFile());
  const bool written = xml_parser::WriteDocument(document_, *text, xml_parser::kWriteIndent);
  if (!written || text->Failed()) {
    Common::Error cause = text->TakeError();
    return RepairError::WithCause(CORVANE_HERE, RepairError::kWinReDocument, cause);
  }
  // The folder is held by its reading interface. One that cannot also write is turned away before
  // anything on the disk is touched.
  auto* writable = dynamic_cast<o_dir*>(&directory_);
  if (!writable) return Common::Error::ErrorNoText(CORVANE_HERE, RepairError::kWinReDocument);
  // The view borrows the buffer of `text`, which must live until the replacement is done.
  const std::string_view bytes(reinterpret_cast<const char*>(text->GetData()), text->GetSize());
  // The new text takes the file's name only once it is whole: a failure on
  // the way leaves the old file as it was.
  if (Common::Error e = ReplaceFileContents(*writable, name_.c_str(), bytes); e.HasError())
    return RepairError::WithCause(CORVANE_HERE, RepairError::kWinReDocument, e);
  // Cleared after success only, so that another Commit after a failure tries again.
  modified_ = false;
  return {};
}

// ---------------------------------------------------------------- the finder

std::shared_ptr<partition_info> PartitionInformationFinder::Find(const PartitionInformation& information) {
  // The old result is dropped so that one finder can serve several searches.
  found_.reset();
  sought_ = information;
  if (!sought_.valid) return nullptr;
  static_cast<void>(IterateComputer(computer_, *this));  // a walk that breaks off finds nothing more
  return found_;
}

std::uint32_t PartitionInformationFinder::Visit(const std::shared_ptr<partition_info>& current) {
  // The old position is compared but the current partition is the answer. With a stored offset of
  // 1048576, a partition that began at sector 2048 of 512 bytes matches even if it begins at 4096
  // now. One with no earlier state cannot match.
  std::shared_ptr<partition_info> before =
      driver_.IsNewPartition(current) ? driver_.FindSourcePartition(current) : driver_.FindPreviousPartition(current);
  if (!before) return 0;
  std::shared_ptr<disk_info> disk = before->GetDisk();
  if (!disk || disk->GetGptGuid() != sought_.diskGuid || ByteOffsetOf(*before) != sought_.offset) return 0;
  found_ = current;
  // The first match ends the walk.
  return kVisitStop;
}

// ---------------------------------------------------------------- the fix

Common::Error FixWinREConfiguration(boot_restore_impl& driver, const std::shared_ptr<partition_info>& partition,
                                   const std::shared_ptr<computer_info>& computer) {
  if (!computer || !computer->IsUefi()) return Common::Error::ErrorNoText(CORVANE_HERE, RepairError::kNotUefi);
  MountedRootHolder root(partition->OpenRootDirectory(false));
  if (!root) return Common::Error::ErrorNoText(CORVANE_HERE, RepairError::kPartitionNotFound);
  std::unique_ptr<i_dir> recovery = OpenSubdirectory(root.get(), u"Recovery");
  std::unique_ptr<i_dir> windowsRe = recovery ? OpenSubdirectory(recovery.get(), u"WindowsRE") : nullptr;
  if (!windowsRe) return {};
  std::u16string name;
  {
    // The name as the folder spells it, for the rename over it.
    std::unique_ptr<i_dir::iterator> entry(windowsRe->GetIterator(u"ReAgent.xml"));
    if (entry && !entry->Failed() && entry->FileType() == FileType::kRegular) name = entry->FileName();
    // An error left by the lookup would otherwise show up as the cause when the ReAgentConfig
    // constructor takes the folder's error.
    windowsRe->ClearError();
  }
  if (name.empty()) return {};

  ReAgentConfig config(*windowsRe, name);
  if (config.GetError().HasError()) return RepairError::WithCause(CORVANE_HERE, RepairError::kWinReFailed, config.GetError());
  config.SetLocation(kWinreLocation, partition);
  config.SetLocation(kImageLocation, partition);
  PartitionInformationFinder finder(driver, computer);
  // The stored location must be read before it is overwritten, since it still describes the old
  // layout. Without a match it stays as it is.
  if (std::shared_ptr<partition_info> system = finder.Find(config.GetLocation(kOsInstallLocation)))
    config.SetLocation(kOsInstallLocation, system);

  GetRecoveryEntryGuidFunctor stores;
  static_cast<void>(IterateComputer(computer, stores));  // what the walk saw is all there is to go by
  Guid present{};
  // GetWinreBcd fills `present` before the set is asked, so the order of the two tests matters. An
  // id that names an object in one of the stores is kept, whatever kind of object it is.
  const bool named = config.GetWinreBcd(present) && stores.objects.count(present);
  // With no recovery entry, or with several, nothing tells which one is meant, so the stored id
  // stays.
  if (!named && stores.recoveries.size() == 1) config.SetWinreBcd(stores.recoveries.front());

  if (Common::Error e = config.Commit(); e.HasError()) return RepairError::WithCause(CORVANE_HERE, RepairError::kWinReFailed, e);
  return {};
}

std::uint32_t FixWinREConfigurationFunctor::Visit(const std::shared_ptr<partition_info>& partition) {
  if (partition->GetKind() != kKindNtfs) return 0;
  if (Common::Error e = FixWinREConfiguration(driver_, partition, computer_); e.HasError()) {
    Common::Trace::LogA(RepairError::kFailureLevel, RepairError::kTraceCategory, 0, "WinRE configuration");
    Common::Trace::LogError(RepairError::kFailureLevel, e);
    RecordFailedRepair(e);
  }
  return 0;
}

Common::Error FixWinRE(boot_restore_impl& driver, const std::shared_ptr<computer_info>& computer) {
  FixWinREConfigurationFunctor functor(driver, computer);
  // The answer is that of the walk alone; failures on single partitions reach the caller only
  // through RecordFailedRepair.
  return IterateComputer(computer, functor);
}

}  // namespace zarn
