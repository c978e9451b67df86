/*
 * Answers "which disk or partition is this" by walking the model with a predicate and stopping at
 * the first hit. The small templates at the top do the walking; the lookups supply a comparison,
 * and the list builders reuse the same walk with a predicate that never accepts, so that it
 * reaches the end. Comparisons of model identifiers go through IdentifierAccepts, in which the
 * order of the two arguments matters. The naming functions at the end fall back from the device
 * name to the alternative name to a computed Linux name, and the lookup by device name depends on
 * that chain.
 */
#include "core/products/zarn/zarn_da/lookups.h"

#include <cctype>
#include <set>
#include <tuple>

#include "core/common/format_message.h"
#include "core/common/message_catalog.h"
#include "core/common/trace.h"
#include "messages/core_products_zarn.h"

namespace zarn {

namespace {

// Trace category of the OS enumeration, which the Linux names belong to.
constexpr std::uint32_t kOsEnumCategory = 57;

// The iterator may be absent and a position may yield no disk; both are passed over, so a
// predicate can dereference its argument without a check. An exhausted walk gives an empty
// pointer.
template <typename Match>
std::shared_ptr<disk_info> FirstDisk(const ComputerRef& computer, Match match) {
  std::shared_ptr<disk_iterator> disks = computer.GetDisks();
  for (; disks && disks->IsValid(); disks->Next()) {
    std::shared_ptr<disk_info> disk = disks->Get();
    if (disk && match(disk)) return disk;
  }
  return nullptr;
}

// The same walk one level down. An absent disk counts as a disk without partitions.
template <typename Match>
std::shared_ptr<partition_info> FirstPartitionOf(const std::shared_ptr<disk_info>& disk, Match match) {
  std::shared_ptr<partition_iterator> parts = disk ? disk->GetPartitions() : nullptr;
  for (; parts && parts->IsValid(); parts->Next()) {
    std::shared_ptr<partition_info> partition = parts->Get();
    if (partition && match(partition)) return partition;
  }
  return nullptr;
}

// Nests the two walks: the disk predicate searches that disk's partitions, stores the hit in
// `found` and returns true to stop the outer walk. The disk returned by FirstDisk is not needed.
// `match` is copied for each disk, so a predicate that gathers results must capture its state by
// reference.
template <typename Match>
std::shared_ptr<partition_info> FirstPartition(const ComputerRef& computer, Match match) {
  std::shared_ptr<partition_info> found;
  FirstDisk(computer, [&](const std::shared_ptr<disk_info>& disk) {
    found = FirstPartitionOf(disk, match);
    return found != nullptr;
  });
  return found;
}

// Turns a search result into the output and error pair: an empty pointer becomes the no-match
// error, and `out` is then empty as well.
template <typename T>
Common::Error Answer(const std::shared_ptr<T>& found, std::shared_ptr<T>& out) {
  out = found;
  return found ? Common::Error() : NoMatchError(CORVANE_HERE);
}

// Keeps the low byte of each UTF-16 unit. ASCII names come through unchanged, but U+0142 turns
// into 0x42, the letter B, so the result is not a reversible encoding.
std::string Narrow(const std::u16string& text) {
  std::string out;
  for (char16_t c : text) out += static_cast<char>(c & 0xFF);
  return out;
}

// Called for a computed name even when it is empty, so a disk that got no letter also leaves a
// trace entry.
void TraceLinuxName(const std::string& name) {
  Fdisk::FormatMessage text(Common::LocalizeText(Msg::ZarnLinuxDeviceName));
  text.AddArgument(name);
  Common::Trace::Log(1, kOsEnumCategory, 0, text.Text().c_str());
}

}  // namespace

// ---------------------------------------------------------------- by identity

Common::Error GetDiskByBiosNumber(const ComputerRef& computer, std::uint32_t biosNumber,
                                  std::shared_ptr<disk_info>& disk) {
  disk.reset();
  return Answer(FirstDisk(computer, [&](const auto& d) { return d->GetBiosNumber() == biosNumber; }), disk);
}

Common::Error GetDiskByGuid(const ComputerRef& computer, const Guid& guid, std::shared_ptr<disk_info>& disk) {
  disk.reset();
  return Answer(FirstDisk(computer, [&](const auto& d) { return d->GetGptGuid() == guid; }), disk);
}

// A signature of 0 is compared like any other value and finds the first disk that reports 0.
Common::Error GetDiskByNtSerial(const ComputerRef& computer, std::uint32_t signature,
                                std::shared_ptr<disk_info>& disk) {
  disk.reset();
  return Answer(FirstDisk(computer, [&](const auto& d) { return d->GetNtSignature() == signature; }), disk);
}

// The name is worked out anew for each partition visited. Where a partition has neither a usable
// device name nor an alternative name, that can mean walking all disks of the computer and writing
// trace entries, so the cost grows with the number of disks.
Common::Error GetPartitionByDeviceName(const ComputerRef& computer, const std::string& name,
                                       std::shared_ptr<partition_info>& partition) {
  partition.reset();
  return Answer(FirstPartition(computer, [&](const auto& p) { return GetPartitionDeviceName(p) == name; }),
                partition);
}

// An empty label is not special: it finds the first partition whose label is empty.
Common::Error GetPartitionByFSLabel(const ComputerRef& computer, const std::u16string& label,
                                    std::shared_ptr<partition_info>& partition) {
  partition.reset();
  return Answer(FirstPartition(computer, [&](const auto& p) { return p->GetLabel() == label; }), partition);
}

Common::Error GetPartitionByGuid(const ComputerRef& computer, const Guid& guid,
                                 std::shared_ptr<partition_info>& partition) {
  partition.reset();
  return Answer(FirstPartition(computer,
                               [&](const auto& p) {
                                 // Zero stands for "no GUID" here. Without the first test, a
                                 // search for the zero GUID would return the first partition that
                                 // has none.
                                 const Guid own = p->GetPartitionGuid();
                                 return !IsZeroGuid(own) && own == guid;
                               }),
                partition);
}

std::shared_ptr<disk_info> FindDiskByNumber(const ComputerRef& computer, std::uint32_t number) {
  // The model's number is wider than the argument. Both sides are compared in 32 bits, so a disk
  // numbered 0x100000002 is found as 2.
  return FirstDisk(computer, [&](const auto& d) { return static_cast<std::uint32_t>(d->GetNumber()) == number; });
}

std::shared_ptr<partition_info> FindPartitionByNumber(const std::shared_ptr<disk_info>& disk, std::uint32_t number) {
  return FirstPartitionOf(disk, [&](const auto& p) { return static_cast<std::uint32_t>(p->GetNumber(0)) == number; });
}

std::shared_ptr<disk_info> FindDiskOnComputer(const std::shared_ptr<computer_info>& computer,
                                              const std::shared_ptr<disk_identifier>& id) {
  if (!id) return nullptr;
  // No point-in-time filter is given, so on an archive the disks of all its points in time are
  // candidates and the first accepted one wins.
  return FirstDisk(ComputerRef{computer, nullptr},
                   [&](const auto& d) { return IdentifierAccepts(id, d->GetIdentifier()); });
}

std::shared_ptr<disk_info> FindDiskInWorkspace(const std::shared_ptr<computers_workspace>& workspace,
                                               const std::shared_ptr<disk_identifier>& id) {
  std::shared_ptr<computer_iterator> computers = workspace ? workspace->GetComputers() : nullptr;
  for (; computers && computers->IsValid(); computers->Next()) {
    // Computers are searched one after another, so an identifier accepted on two of them resolves
    // to the earlier computer.
    if (std::shared_ptr<disk_info> disk = FindDiskOnComputer(computers->Get(), id)) return disk;
  }
  return nullptr;
}

std::shared_ptr<partition_info> FindPartitionOnDisk(const std::shared_ptr<disk_info>& disk,
                                                    const std::shared_ptr<partition_identifier>& id) {
  if (!id) return nullptr;
  return FirstPartitionOf(disk, [&](const auto& p) { return IdentifierAccepts(id, p->GetIdentifier()); });
}

std::shared_ptr<partition_info> FindPartitionOnComputer(const ComputerRef& computer,
                                                        const std::shared_ptr<partition_identifier>& id) {
  if (!id) return nullptr;
  return FirstPartition(computer, [&](const auto& p) { return IdentifierAccepts(id, p->GetIdentifier()); });
}

std::shared_ptr<partition_info> FindPartitionInWorkspace(const std::shared_ptr<computers_workspace>& workspace,
                                                         const std::shared_ptr<partition_identifier>& id,
                                                         const std::shared_ptr<pit_identifier>& pit) {
  std::shared_ptr<computer_iterator> computers = workspace ? workspace->GetComputers() : nullptr;
  // `id` is tested in the loop condition, so a missing identifier ends the search before any
  // computer is fetched.
  for (; id && computers && computers->IsValid(); computers->Next()) {
    std::shared_ptr<computer_info> computer = computers->Get();
    if (!computer) continue;
    // The filter is dropped for a computer that is not an archive, so its disks stay candidates
    // when the caller asks for a point in time. The null check above is needed because IsArchive
    // is called here.
    const ComputerRef ref{computer, computer->IsArchive() ? pit : nullptr};
    if (std::shared_ptr<partition_info> found = FindPartitionOnComputer(ref, id)) return found;
  }
  return nullptr;
}

std::shared_ptr<partition_info> FindPartitionBySerial(const std::shared_ptr<computer_info>& computer,
                                                      const std::string& serial) {
  return FirstPartition(ComputerRef{computer, nullptr}, [&](const auto& p) { return p->GetFsSerial() == serial; });
}

// ---------------------------------------------------------------- lists

PartitionList CollectUniquePartitions(const std::shared_ptr<computer_info>& computer) {
  PartitionList list;
  // The walk is used for its side effect: the predicate appends to `list` and returns false, which
  // keeps it going to the last partition. The returned pointer is empty and ignored.
  FirstPartition(ComputerRef{computer, nullptr}, [&](const std::shared_ptr<partition_info>& p) {
    const std::shared_ptr<partition_identifier> id = p->GetIdentifier();
    bool seen = false;
    // The new partition's identifier is the accepting side here, while FindRestoredPartitions
    // below lets the kept one accept the new one. Where acceptance is not symmetric, the two can
    // differ.
    for (const auto& taken : list) seen = seen || IdentifierAccepts(id, taken->GetIdentifier());
    if (!seen) list.push_back(p);
    return false;
  });
  return list;
}

PartitionList FindRestoredPartitions(const ComputerRef& computer, const std::shared_ptr<partition_identifier>& id) {
  PartitionList found;
  if (!id) return found;
  // First pass: gather the partitions whose restore origin is accepted by `id`, in disk order.
  // Returning false keeps the walk going after a hit.
  FirstPartition(computer, [&](const std::shared_ptr<partition_info>& p) {
    if (IdentifierAccepts(id, p->GetRestoredFrom())) found.push_back(p);
    return false;
  });
  // Later duplicates go: every element drops the later ones its identifier
  // accepts.
  PartitionList unique;
  // Second pass, quadratic in the number of hits. With hits A, B, A it keeps A and B in that
  // order; a hit without an identifier is kept, since nothing accepts it.
  for (const auto& p : found) {
    bool duplicate = false;
    for (const auto& kept : unique) {
      duplicate = duplicate || IdentifierAccepts(kept->GetIdentifier(), p->GetIdentifier());
    }
    if (!duplicate) unique.push_back(p);
  }
  return unique;
}

// ---------------------------------------------------------------- same-object tests

bool MatchesAnyIdentifierFilter(const std::shared_ptr<computer_info>& computer, const ComputerIdentifiers& filters) {
  if (!computer) return false;
  const std::shared_ptr<computer_identifier> id = computer->GetIdentifier();
  // The filters are the accepting side and the computer's identifier is the one tested; one
  // accepting filter is enough.
  for (const auto& filter : filters) {
    if (IdentifierAccepts(filter, id)) return true;
  }
  return false;
}

// Not symmetric: `b` plays the filter and `a` the candidate, so swapping the arguments can change
// the answer. The disk and partition tests below keep the same order.
bool ComputerMatchesIdentifierFilter(const std::shared_ptr<computer_info>& a,
                                     const std::shared_ptr<computer_info>& b) {
  return a && b && IdentifierAccepts(b->GetIdentifier(), a->GetIdentifier());
}

bool DiskMatchesIdentifierFilter(const std::shared_ptr<disk_info>& a, const std::shared_ptr<disk_info>& b) {
  return a && b && IdentifierAccepts(b->GetIdentifier(), a->GetIdentifier());
}

bool PartitionMatchesIdentifierFilter(const std::shared_ptr<partition_info>& a,
                                      const std::shared_ptr<partition_info>& b) {
  return a && b && IdentifierAccepts(b->GetIdentifier(), a->GetIdentifier());
}

// ---------------------------------------------------------------- names

std::string GetPartitionDeviceName(const std::shared_ptr<partition_info>& partition) {
  const std::u16string device = partition->GetDeviceName();
  // The prefix has 5 characters, so the minimum of 6 demands at least one after it: "/dev/sda1"
  // gives "sda1", while a bare "/dev/" falls through to the system name.
  if (device.size() >= 6 && device.compare(0, 5, u"/dev/") == 0) return Narrow(device.substr(5));
  return GetPartitionSystemName(partition);
}

std::string GetPartitionSystemName(const std::shared_ptr<partition_info>& partition) {
  // The alternative name is taken whole; no prefix is cut off as is done for the device name.
  const std::u16string alternative = partition->GetAlternativeName();
  if (!alternative.empty()) return Narrow(alternative);
  return GetLinuxPartitionName(partition);
}

std::string GetLinuxDiskName(const std::shared_ptr<disk_info>& disk) {
  constexpr std::uint32_t kBusAta = 3;
  constexpr std::uint32_t kFirstUnnamedBus = 19;
  const std::uint32_t bus = disk->GetBusType();
  if (bus >= kFirstUnnamedBus) return {};
  std::string name;
  if (bus == kBusAta) {
    // Each host takes four letters, two buses of two targets. Host 1, bus 0, target 1 gives 'a' +
    // 4 + 0 + 1, so the disk is "hdf". The letter follows from the address alone, so gaps between
    // disks leave gaps in the letters.
    const auto letter = static_cast<std::uint8_t>('a' + 4 * disk->GetInterfaceHost() + 2 * disk->GetInterfaceBus() +
                                                  disk->GetInterfaceTarget());
    name = std::string("hd") + static_cast<char>(letter);
  } else if (std::shared_ptr<computer_info> computer = disk->GetComputer()) {
    // The disk's rank among the distinct interface addresses of the disks
    // that take part: those of its point in time, or all without one.
    using Key = std::tuple<std::uint32_t, std::uint32_t, std::uint32_t>;
    const Key own{disk->GetInterfaceHost(), disk->GetInterfaceBus(), disk->GetInterfaceTarget()};
    const std::shared_ptr<pit_identifier> pit = disk->GetPit();
    // A set both sorts the addresses by host, then bus, then target, and merges equal ones, so two
    // disks at the same address share one letter.
    std::set<Key> keys;
    std::shared_ptr<disk_iterator> disks = computer->GetDisks();
    for (; disks && disks->IsValid(); disks->Next()) {
      std::shared_ptr<disk_info> other = disks->Get();
      if (!other) continue;
      // The disk's own point in time limits the ranking, otherwise copies of the machine from
      // other points in time could shift the letters.
      if (pit && !IdentifierAccepts(other->GetPit(), pit)) continue;
      keys.insert(Key{other->GetInterfaceHost(), other->GetInterfaceBus(), other->GetInterfaceTarget()});
    }
    // With addresses (0,0,0), (0,0,1) and (2,0,0), the disk at (2,0,0) is at distance 2 and
    // becomes "sdc". If its own address was not collected, the name stays empty.
    if (const auto it = keys.find(own); it != keys.end())
      name = std::string("sd") + static_cast<char>('a' + std::distance(keys.begin(), it));
  }
  TraceLinuxName(name);
  return name;
}

std::string GetLinuxPartitionName(const std::shared_ptr<partition_info>& partition) {
  std::shared_ptr<disk_info> disk = partition->GetDisk();
  if (!disk) return {};
  std::string name = GetLinuxDiskName(disk);
  // An empty disk name must end it here, or the result would be a bare number such as "3".
  if (name.empty()) return name;
  const std::uint64_t number = partition->GetNumber(0);
  if (number == 0) return {};
  name += std::to_string(number);
  TraceLinuxName(name);
  return name;
}

}  // namespace zarn
