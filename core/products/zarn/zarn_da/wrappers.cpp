/*
 * Builds the wrapping model and keeps callers inside it while they navigate. Each factory
 * operation puts an object into the matching wrapper together with the factory's own pointer; the
 * wrapper methods ask the wrapped object first and pass what it returns back through that factory.
 * Those calls are virtual, so a derived factory's override takes effect on the way up from
 * partition to disk and computer as well as on the way down. Arguments such as filters, paths and
 * sector numbers reach the wrapped model as given.
 */
#include "core/products/zarn/zarn_da/wrappers.h"

namespace zarn {

namespace {

// The wrapper of `object` made with `creator`; empty for an empty object.
template <typename Wrapper, typename T>
std::shared_ptr<T> MakeWrapper(WrapperObjectCreator* creator, const std::shared_ptr<T>& object) {
  // The wrappers use their wrapped object without a test, so an empty one must not get a wrapper.
  // A lookup that found nothing therefore reaches the caller as an empty pointer, not as a wrapper
  // around nothing.
  if (!object) return nullptr;
  return std::make_shared<Wrapper>(creator, object);
}

void WrapEach(WrapperObjectCreator* creator, VolumeLocations& locations) {
  // Entries are replaced in place, so the number and order of the locations stay as the wrapped
  // model gave them.
  for (std::shared_ptr<volume_location>& location : locations) location = creator->WrapVolumeLocation(location);
}

}  // namespace

// ---------------------------------------------------------------- the factory

std::shared_ptr<volume_location> WrapperObjectCreator::WrapVolumeLocation(
    const std::shared_ptr<volume_location>& object) {
  // In a derived factory that does not override this operation, the pointer passed on is still the
  // derived object, so the new wrapper calls the derived overrides.
  return MakeWrapper<VolumeLocationWrapper>(this, object);
}

std::shared_ptr<partition_info> WrapperObjectCreator::WrapPartition(const std::shared_ptr<partition_info>& object) {
  return MakeWrapper<PartitionInfoWrapper>(this, object);
}

std::shared_ptr<partition_iterator> WrapperObjectCreator::WrapPartitionIterator(
    const std::shared_ptr<partition_iterator>& object) {
  // Only the iterator is wrapped at this point; its partitions go through WrapPartition one by
  // one, when Get is called.
  return MakeWrapper<PartitionIteratorWrapper>(this, object);
}

std::shared_ptr<disk_info> WrapperObjectCreator::WrapDisk(const std::shared_ptr<disk_info>& object) {
  return MakeWrapper<DiskInfoWrapper>(this, object);
}

std::shared_ptr<disk_iterator> WrapperObjectCreator::WrapDiskIterator(const std::shared_ptr<disk_iterator>& object) {
  return MakeWrapper<DiskIteratorWrapper>(this, object);
}

std::shared_ptr<computer_info> WrapperObjectCreator::WrapComputer(const std::shared_ptr<computer_info>& object) {
  return MakeWrapper<ComputerInfoWrapper>(this, object);
}

std::shared_ptr<computer_iterator> WrapperObjectCreator::WrapComputerIterator(
    const std::shared_ptr<computer_iterator>& object) {
  return MakeWrapper<ComputerIteratorWrapper>(this, object);
}

std::shared_ptr<computers_workspace> WrapperObjectCreator::WrapComputersWorkspace(
    const std::shared_ptr<computers_workspace>& object) {
  return MakeWrapper<ComputersWorkspaceWrapper>(this, object);
}

// ---------------------------------------------------------------- re-wrapping

std::shared_ptr<computer_info> ComputersWorkspaceWrapper::GetLocalComputer() {
  return creator_->WrapComputer(wrapped_->GetLocalComputer());
}

std::shared_ptr<computer_iterator> ComputersWorkspaceWrapper::GetComputers() {
  return creator_->WrapComputerIterator(wrapped_->GetComputers());
}

std::shared_ptr<disk_iterator> ComputerInfoWrapper::GetDisks(const std::shared_ptr<pit_identifier>& filter) {
  return creator_->WrapDiskIterator(wrapped_->GetDisks(filter));
}

Common::Error ComputerInfoWrapper::GetPartitionByDir(const std::u16string& path,
                                                     std::shared_ptr<partition_info>& partition) {
  Common::Error error = wrapped_->GetPartitionByDir(path, partition);
  // Done whatever the error says, so a partition returned along with an error is wrapped too. Pass
  // the pointer in empty: one that the wrapped call leaves alone would be wrapped as if it were a
  // result.
  partition = creator_->WrapPartition(partition);
  return error;
}

Common::Error ComputerInfoWrapper::GetPartitionByLetter(const std::shared_ptr<pit_identifier>& filter, char letter,
                                                        std::uint32_t letterMode,
                                                        std::shared_ptr<partition_info>& partition) {
  Common::Error error = wrapped_->GetPartitionByLetter(filter, letter, letterMode, partition);
  partition = creator_->WrapPartition(partition);
  return error;
}

Common::Error ComputerInfoWrapper::ResolveStrid(const std::u16string& strid,
                                                std::shared_ptr<partition_info>& partition,
                                                std::shared_ptr<disk_info>& disk) {
  Common::Error error = wrapped_->ResolveStrid(strid, partition, disk);
  // The two results are wrapped separately. With the base factory, disk and the disk reached
  // through partition->GetDisk() are different wrappers even if the wrapped disk is the same, so
  // comparing pointers does not tell.
  partition = creator_->WrapPartition(partition);
  disk = creator_->WrapDisk(disk);
  return error;
}

VolumeLocations ComputerInfoWrapper::GetActivatableLocations(i_dir* dir) {
  VolumeLocations locations = wrapped_->GetActivatableLocations(dir);
  WrapEach(creator_, locations);
  return locations;
}

std::shared_ptr<computer_info> DiskInfoWrapper::GetComputer() {
  // Gives a new wrapper with the base factory, not the one through which the caller reached this
  // disk.
  return creator_->WrapComputer(wrapped_->GetComputer());
}

std::shared_ptr<partition_iterator> DiskInfoWrapper::GetPartitions() {
  return creator_->WrapPartitionIterator(wrapped_->GetPartitions());
}

std::shared_ptr<partition_info> DiskInfoWrapper::GetPartitionByStart(std::uint64_t sector) {
  return creator_->WrapPartition(wrapped_->GetPartitionByStart(sector));
}

std::shared_ptr<partition_info> DiskInfoWrapper::GetPartitionBySector(std::uint64_t sector) {
  return creator_->WrapPartition(wrapped_->GetPartitionBySector(sector));
}

std::shared_ptr<volume_location> DiskInfoWrapper::GetLocationBySector(std::uint64_t sector) {
  return creator_->WrapVolumeLocation(wrapped_->GetLocationBySector(sector));
}

std::shared_ptr<partition_info> DiskInfoWrapper::GetPartitionByNumber(std::uint32_t scheme, std::uint64_t number) {
  return creator_->WrapPartition(wrapped_->GetPartitionByNumber(scheme, number));
}

std::shared_ptr<disk_info> PartitionInfoWrapper::GetDisk() { return creator_->WrapDisk(wrapped_->GetDisk()); }

VolumeLocations PartitionInfoWrapper::GetLocations() {
  VolumeLocations locations = wrapped_->GetLocations();
  // The list was returned by value, so the replacement changes this copy and not a list the
  // wrapped model may keep.
  WrapEach(creator_, locations);
  return locations;
}

}  // namespace zarn
