/*
 * Keeps two function pointers, null until their setters run, and forwards volume building and
 * partition creation through them.
 */
#include "core/fdisk/ldm_volumes.h"

#include "core/fdisk/stddisk.h"
#include "messages/core_fdisk.h"

namespace {

MappedDiskFactory g_mappedFactory = nullptr;
Fdisk::Old::CreatePartitionHook g_createPartition = nullptr;

}  // namespace

void SetMappedDiskFactory(MappedDiskFactory factory) { g_mappedFactory = factory; }

// Resets the result before looking for a factory, so even a refused call destroys a disk that the
// caller left in it.
Common::Error BuildMappedVolume(std::span<const std::uint8_t> layoutRecord, MappedVolume& out) {
  out = MappedVolume{};
  if (!g_mappedFactory) return Common::Error(CORVANE_HERE, Msg::Id::CodeNotImplemented, Msg::CodeNotImplemented);
  return g_mappedFactory(layoutRecord, out);
}

namespace Fdisk::Old {

void SetCreatePartitionHook(CreatePartitionHook hook) { g_createPartition = hook; }

holder* CreatePartitionForward(bool real, holder* source, CreateRecord& record, std::uint64_t size, stddisk* disk,
                               bool retain) {
  // Nothing has touched the record here, so the handler reference in it is still the caller's.
  if (!g_createPartition) return nullptr;
  return g_createPartition(real, source, record, size, disk, retain);
}

}  // namespace Fdisk::Old
