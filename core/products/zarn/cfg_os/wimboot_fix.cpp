/*
 * Brings a volume's WIM overlay registration into line with the partitions as they lie after a
 * commit. FixWimboot reads the header and entries, finds each archive's partition in the earlier
 * layout, follows it to the current one and patches the entry's record in memory. The entries
 * vector carries those edits to BuildWimOverlayFile, which lays the whole file out anew. Writing
 * starts after the loop over the entries has succeeded, so a lookup that fails halfway leaves the
 * file on disk untouched.
 */
#include "core/products/zarn/cfg_os/wimboot_fix.h"

#include <algorithm>
#include <string_view>

#include "core/codec/efi/efi_codec.h"
#include "core/codec/wim/wim_codec.h"
#include "core/common/message_catalog.h"
#include "core/file/replace_file.h"
#include "core/products/zarn/cfg_os/boot_restore.h"
#include "core/products/zarn/cfg_os/repair_errors.h"
#include "core/products/zarn/os_enum/file_readers.h"
#include "core/products/zarn/os_enum/wimboot_resolver.h"
#include "core/products/zarn/zarn_da/lookups.h"
#include "messages/core_products_zarn.h"

namespace zarn {

namespace {

constexpr char16_t kOverlayFolder[] = u"System Volume Information";
constexpr char16_t kOverlayName[] = u"WimOverlay.dat";
// A record's field at 24 counts from its twentieth byte.
constexpr std::uint32_t kLengthBias = 20;

Common::Error WimbootError(const Common::ErrorLocation& where, Common::MessageId id, const char16_t* text,
                        const Common::Error& cause = {}) {
  Common::Error error(where, id, text);
  if (!cause.IsEmpty()) error.AddError(cause);
  return error;
}

template <std::size_t N>
bool SameIdentity(std::span<const std::uint8_t, N> a, const Guid& b) {
  return std::equal(a.begin(), a.end(), b.begin());
}

}  // namespace

// Patches entry.second in place through a view that is given just a pointer, so the buffer must
// hold a whole second-level record. The caller rules out a null current. A partition without a
// disk takes the signature form with signature 0.
bool UpdateWimOverlayEntryIdentity(const std::shared_ptr<partition_info>& current, Wim::WimOverlayEntry& entry) {
  std::shared_ptr<disk_info> disk = current->GetDisk();
  const auto record = Codec::ViewOver<Codec::Wim::OverlaySecondLevelView>(entry.second.data());
  if (disk && disk->GetPartitionStyle() == kStyleGpt) {
    const Guid partitionGuid = current->GetPartitionGuid();
    const Guid diskGuid = disk->GetGptGuid();
    // Compared before the copies below, because record looks at the same bytes: afterwards both
    // sides would match and no change would be reported. A different table kind counts as a change
    // on its own.
    const bool changed = record.TableKind() != Wim::kOverlayByGuid ||
                         !SameIdentity<16>(record.Partition(), partitionGuid) ||
                         !SameIdentity<16>(record.Disk(), diskGuid);
    std::copy(partitionGuid.begin(), partitionGuid.end(), record.Partition().begin());
    std::copy(diskGuid.begin(), diskGuid.end(), record.Disk().begin());
    record.SetTableKind(Wim::kOverlayByGuid);
    return changed;
  }
  const std::uint64_t start = current->GetStart();
  const std::uint32_t signature = disk ? disk->GetNtSignature() : 0;
  const bool changed = record.TableKind() != Wim::kOverlayBySignature || record.PartitionOffset() != start ||
                       record.DiskSignature() != signature;
  record.SetPartitionOffset(start);
  record.SetDiskSignature(signature);
  record.SetTableKind(Wim::kOverlayBySignature);
  return changed;
}

std::shared_ptr<partition_info> FindCurrentWimPartition(boot_restore_impl& driver,
                                                        const std::shared_ptr<partition_info>& source,
                                                        const std::shared_ptr<disk_info>& disk) {
  const std::vector<std::shared_ptr<partition_info>> copies = driver.FindCurrentPartitions(source);
  if (copies.empty()) return driver.FindCurrentPartition(source);
  // With copies on disks A and B and the repaired Windows on B, the copy on B wins even when A's
  // is listed first.
  for (const std::shared_ptr<partition_info>& copy : copies) {
    if (copy && DiskMatchesIdentifierFilter(copy->GetDisk(), disk)) return copy;
  }
  return copies.front();
}

std::vector<std::uint8_t> BuildWimOverlayFile(const Wim::WofHeader& header,
                                              const std::vector<Wim::WimOverlayEntry>& entries) {
  using Codec::Wim::OverlayFirstLevelView;
  using Codec::Wim::OverlayHeaderView;
  using Codec::Wim::OverlaySecondLevelView;
  // The records begin right behind one fixed-size head per entry, so the first record's offset
  // equals tableEnd.
  const std::size_t tableEnd = OverlayHeaderView::kSize + OverlayFirstLevelView::kSize * entries.size();
  std::vector<std::uint8_t> bytes(tableEnd, 0);
  const auto head = Codec::ViewOver<OverlayHeaderView>(bytes.data());
  for (std::size_t i = 0; i < header.fields.size(); ++i) head.SetWord(i, header.fields[i]);

  for (std::size_t i = 0; i < entries.size(); ++i) {
    const Wim::WimOverlayEntry& entry = entries[i];
    std::vector<std::uint8_t> path;
    Codec::Efi::AppendUtf16z(path, entry.path);
    // A path of three characters takes 8 bytes with its NUL, so length is kSize + 8 and the next
    // record starts that much further on.
    const auto length = static_cast<std::uint32_t>(OverlaySecondLevelView::kSize + path.size());
    const auto offset = static_cast<std::uint32_t>(bytes.size());

    // Worked out anew in each round, because the inserts below may move the vector's storage.
    std::uint8_t* first = bytes.data() + OverlayHeaderView::kSize + OverlayFirstLevelView::kSize * i;
    std::copy(entry.first.begin(), entry.first.end(), first);
    const auto entryHead = Codec::ViewOver<OverlayFirstLevelView>(first);
    entryHead.SetSecondOffset(offset);
    entryHead.SetSecondLength(length);

    bytes.insert(bytes.end(), entry.second.begin(), entry.second.end());
    // The view is made after the insert, which may reallocate, and is done with before the path is
    // appended.
    const auto record = Codec::ViewOver<OverlaySecondLevelView>(bytes.data() + offset);
    record.SetLength(length);
    record.SetLengthLess20(length - kLengthBias);
    bytes.insert(bytes.end(), path.begin(), path.end());
  }
  return bytes;
}

Common::Error WriteWimOverlayFile(const Wim::WofHeader& header, const std::vector<Wim::WimOverlayEntry>& entries,
                                  o_dir& folder) {
  const std::vector<std::uint8_t> bytes = BuildWimOverlayFile(header, entries);
  // The size is passed explicitly because the bytes contain zeros, at which a plain C string would
  // end.
  return ReplaceFileContents(folder, kOverlayName,
                             std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

Common::Error FixWimboot(boot_restore_impl& driver, const std::shared_ptr<partition_info>& partition) {
  MountedRootHolder root(partition->OpenRootDirectory(false));
  if (!root)
    return MakeErrorWithWideArg(CORVANE_HERE, Msg::Id::ZarnVolumeNotMounted,
                                Common::LocalizeText(Msg::ZarnVolumeNotMounted), partition->GetStrid());
  if (!HasWimOverlay(*root.get())) return {};

  Wim::WofHeader header;
  std::vector<Wim::WimOverlayEntry> entries;
  if (Common::Error e = Wim::ReadWimOverlay(*root.get(), header, entries); e.HasError())
    return WimbootError(CORVANE_HERE, Msg::Id::ZarnWimOverlayNotParsed, Common::LocalizeText(Msg::ZarnWimOverlayNotParsed), e);

  // A restored or copied volume brought its registration along from its source, so that partition
  // is asked for first; one that merely moved has its previous self instead.
  std::shared_ptr<partition_info> before = driver.FindSourcePartition(partition);
  if (!before) before = driver.FindPreviousPartition(partition);
  if (!before) return NotFoundError(CORVANE_HERE);
  std::shared_ptr<disk_info> beforeDisk = before->GetDisk();
  const ComputerRef sourceComputer{beforeDisk ? beforeDisk->GetComputer() : nullptr,
                                   beforeDisk ? beforeDisk->GetPit() : nullptr};
  std::shared_ptr<disk_info> disk = partition->GetDisk();

  bool changed = false;
  for (Wim::WimOverlayEntry& entry : entries) {
    std::shared_ptr<partition_info> held;
    // The entry still holds its old identity here, and that is what the lookup in the earlier
    // layout needs. The update below overwrites it, so the two steps cannot change places.
    if (Common::Error e = GetWimPartitionInfo(sourceComputer, Wim::MakeWimLocation(entry), held); e.HasError())
      return WimbootError(CORVANE_HERE, Msg::Id::ZarnWimPartitionInfoFailed,
                       Common::LocalizeText(Msg::ZarnWimPartitionInfoFailed), e);
    std::shared_ptr<partition_info> now = FindCurrentWimPartition(driver, held, disk);
    if (!now) return NotFoundError(CORVANE_HERE);
    // The update stands left of the || so that it runs for each entry. With changed first, a
    // change in entry one would skip the update of entry two and leave its old identity in the
    // file.
    changed = UpdateWimOverlayEntryIdentity(now, entry) || changed;
  }
  if (!changed) return {};
  // Only a registration that has to change is refused off GPT: one that
  // still holds leaves the Windows bootable as it is.
  if (!disk || disk->GetPartitionStyle() != kStyleGpt)
    return WimbootError(CORVANE_HERE, Msg::Id::ZarnWimbootNotGpt, Common::LocalizeText(Msg::ZarnWimbootNotGpt));

  std::unique_ptr<i_dir> folder(root.get()->OpenDir(kOverlayFolder));
  auto* writable = dynamic_cast<o_dir*>(folder.get());
  if (!writable) {
    // A folder that did not open left its reason in the root. One that opened but offers no
    // writing has no error to pass on, and WimbootError then chains nothing.
    const Common::Error cause = folder ? Common::Error() : root.get()->TakeError();
    return WimbootError(CORVANE_HERE, Msg::Id::ZarnWimOverlayNotOpened, Common::LocalizeText(Msg::ZarnWimOverlayNotOpened),
                     cause);
  }
  if (Common::Error e = WriteWimOverlayFile(header, entries, *writable); e.HasError())
    return WimbootError(CORVANE_HERE, Msg::Id::ZarnWimOverlayNotPatched,
                     Common::LocalizeText(Msg::ZarnWimOverlayNotPatched), e);
  return {};
}

}  // namespace zarn
