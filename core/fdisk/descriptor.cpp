/*
 * Builds, copies and frees the member table of a partition descriptor, kept as one heap block with
 * the members first and all their extents behind them. Each member points at its own run of
 * extents in that block, so a copy has to redirect those pointers, and a single delete frees
 * everything. Descriptors are raw records without automatic cleanup: every filled or copied one
 * needs FreePartitionDescriptor.
 */
#include "core/fdisk/descriptor.h"

#include <cstring>
#include <new>

#include "core/common/error.h"
#include "messages/core_fdisk.h"

namespace {

// Extents start right where the member array ends, so that address must suit their alignment for
// any member count.
static_assert(alignof(DescriptorExtent) <= alignof(DescriptorMember));
static_assert(sizeof(DescriptorMember) % alignof(DescriptorExtent) == 0);

// One block: `members` members followed by `extents` extents.
DescriptorMember* AllocateBlock(std::uint64_t members, std::uint64_t extents) {
  const std::uint64_t bytes = members * sizeof(DescriptorMember) + extents * sizeof(DescriptorExtent);
  if (members > UINT32_MAX || extents > UINT32_MAX) {
    throw Common::Error(CORVANE_HERE, Msg::Id::FdiskOutOfMemory, Msg::FdiskOutOfMemory);
  }
  void* block = ::operator new(static_cast<std::size_t>(bytes), std::nothrow);
  if (!block) throw Common::Error(CORVANE_HERE, Msg::Id::FdiskOutOfMemory, Msg::FdiskOutOfMemory);
  // Fields that the callers do not fill, including the extents themselves, therefore read as zero.
  std::memset(block, 0, static_cast<std::size_t>(bytes));
  return static_cast<DescriptorMember*>(block);
}

DescriptorExtent* ExtentsStart(DescriptorMember* block, std::uint32_t members) {
  return reinterpret_cast<DescriptorExtent*>(block + members);
}

}  // namespace

PartitionDescriptor MakeEmptyDescriptor() {
  PartitionDescriptor d;
  std::memset(&d, 0, sizeof d);
  return d;
}

// Overwrites the table without freeing a previous one. For counts 2, 0, 1 it reserves three
// extents: member 0 starts at extent 0, member 1 gets null and member 2 starts at extent 2.
void AllocateMemberTable(PartitionDescriptor& d, std::uint32_t layoutCode,
                         const std::vector<std::uint32_t>& extentCounts) {
  std::uint64_t extents = 0;
  for (std::uint32_t c : extentCounts) extents += c;
  const auto n = static_cast<std::uint32_t>(extentCounts.size());
  DescriptorMember* block = n ? AllocateBlock(n, extents) : nullptr;
  DescriptorExtent* next = block ? ExtentsStart(block, n) : nullptr;
  for (std::uint32_t i = 0; i < n; ++i) {
    block[i].kind = 1;
    block[i].extentCount = extentCounts[i];
    block[i].extents = extentCounts[i] ? next : nullptr;
    next += extentCounts[i];
  }
  d.memberTable = {layoutCode, n, block};
}

// On entry the table still points at another record's block; on return it has a block of its own.
void CopyMemberTable(DescriptorMemberTable& table) {
  const DescriptorMember* source = table.members;
  const std::uint32_t n = table.memberCount;
  if (n == 0 || !source) {
    table.members = nullptr;
    return;
  }
  std::uint64_t extents = 0;
  for (std::uint32_t i = 0; i < n; ++i) extents += source[i].extentCount;
  DescriptorMember* block = AllocateBlock(n, extents);
  // This also copies the extent pointers, which still lead into the source block until the loop
  // replaces them.
  std::memcpy(block, source, sizeof(DescriptorMember) * n);
  DescriptorExtent* next = ExtentsStart(block, n);
  for (std::uint32_t i = 0; i < n; ++i) {
    if (block[i].extentCount == 0) {
      block[i].extents = nullptr;
      continue;
    }
    std::memcpy(next, source[i].extents, sizeof(DescriptorExtent) * block[i].extentCount);
    block[i].extents = next;
    next += block[i].extentCount;
  }
  table.members = block;
}

void CopyPartitionDescriptor(PartitionDescriptor& target, const PartitionDescriptor& source) {
  std::memcpy(&target, &source, sizeof target);
  // The byte copy shares the source's pointer; keeping it would have both records delete the same
  // vector.
  target.paths = nullptr;
  if ((source.styleWord & kStylesWithMembers) != 0) {
    CopyMemberTable(target.memberTable);
  } else {
    // Drops the pointer taken over by the byte copy, which still belongs to the source.
    target.memberTable = {0, 0, nullptr};
  }
  if (source.paths) target.paths = new std::vector<std::u16string>(*source.paths);
}

void FreePartitionDescriptor(PartitionDescriptor& d) {
  // The record owns whatever block it holds, whatever its style: a copy of a
  // style without members gets none, but a holder may fill one for any
  // style (an easy volume lists its extents as members).
  ::operator delete(d.memberTable.members);
  // Null pointers and zero counts make a second call harmless, as deleting null does nothing.
  d.memberTable = {0, 0, nullptr};
  delete d.paths;
  d.paths = nullptr;
}
