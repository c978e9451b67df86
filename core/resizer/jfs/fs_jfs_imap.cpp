#include "core/resizer/jfs/fs_jfs_imap.h"

#include <algorithm>
#include <cstring>

#include "core/codec/jfs/jfs_codec.h"
#include "core/resizer/library/errors.h"
#include "messages/core_resizer_jfs.h"

namespace resizer {

namespace {
namespace J = Codec::Jfs;
constexpr std::uint32_t kMaxIags = 1032256;
constexpr std::uint32_t kGroups = 128;

std::uint32_t Log2(std::uint32_t v) {
  std::uint32_t l = 0;
  while (v > 1) v >>= 1, ++l;
  return l;
}
}  // namespace

std::map<std::uint32_t, std::uint32_t> NumberInodeExtents(const JfsInodeMapShape& shape,
                                                          std::vector<std::uint32_t> extentBlocks,
                                                          std::uint32_t& iags) {
  if (shape.agSize == 0) ThrowInternalError(CORVANE_HERE, Msg::JfsIntIagCount);
  std::sort(extentBlocks.begin(), extentBlocks.end());
  std::map<std::uint32_t, std::uint32_t> numbered;
  std::uint64_t next = 0;  // IAGs used so far
  for (std::size_t i = 0; i < extentBlocks.size();) {
    // The extents of one allocation group start an IAG of their own.
    const std::uint32_t group = extentBlocks[i] / shape.agSize;
    std::uint64_t k = 0;
    for (; i < extentBlocks.size() && extentBlocks[i] / shape.agSize == group; ++i, ++k) {
      const std::uint64_t first = (next * J::kIagExtents + k) * J::kInodesPerExtent;
      if (first > 0xFFFFFFFFu) ThrowInternalError(CORVANE_HERE, Msg::JfsIntIagCount);
      numbered[static_cast<std::uint32_t>(first)] = extentBlocks[i];
    }
    next += (k + J::kIagExtents - 1) / J::kIagExtents;
    if (next > kMaxIags) ThrowInternalError(CORVANE_HERE, Msg::JfsIntIagCount);
  }
  iags = static_cast<std::uint32_t>(next);
  return numbered;
}

void BuildInodeMapPages(const JfsInodeMapShape& shape, const std::map<std::uint32_t, std::uint32_t>& extents,
                        std::uint32_t iags, std::span<std::uint8_t> pages) {
  if (pages.size() < (std::uint64_t{iags} + 1) * J::kPageSize || shape.agSize == 0)
    ThrowInternalError(CORVANE_HERE, Msg::JfsIntIagCount);
  std::memset(pages.data(), 0, (std::size_t{iags} + 1) * J::kPageSize);
  const auto control = Codec::ViewOver<J::InodeMapControlView>(pages.data());
  auto group = [&](std::uint32_t g) {
    return Codec::ViewOver<J::InodeMapAgView>(pages.data() + J::kInodeMapAgOffset + 16 * std::size_t{g});
  };
  control.SetFreeIag(0xFFFFFFFFu);
  control.SetNextIag(iags);
  control.SetExtentBlocks(shape.blocksPerExtent);
  control.SetLog2ExtentBlocks(Log2(shape.blocksPerExtent));
  for (std::uint32_t g = 0; g < kGroups; ++g) {
    group(g).SetFreeInodeList(-1);
    group(g).SetFreeExtentList(-1);
  }
  // The last allocated extent holds the inodes past the full ones.
  const std::uint32_t partial = shape.usedInodes % J::kInodesPerExtent;
  const std::uint32_t lastFirst = extents.empty() ? 0 : extents.rbegin()->first;
  std::uint32_t inodes = 0, freeInodes = 0;
  std::vector<std::uint64_t> starts(iags);
  for (std::uint32_t k = 0; k < iags; ++k) {
    const auto head = extents.find(k * J::kInodesPerIag);
    if (head == extents.end()) throw CorruptInodeBitmap(CORVANE_HERE);
    const std::uint64_t agStart = std::uint64_t{head->second} / shape.agSize * shape.agSize;
    const auto g = static_cast<std::uint32_t>(agStart / shape.agSize);
    if (g >= kGroups) throw CorruptInodeBitmap(CORVANE_HERE);
    starts[k] = agStart;
    const auto iag = Codec::ViewOver<J::IagView>(pages.data() + (std::size_t{k} + 1) * J::kPageSize);
    iag.SetAgStart(agStart);
    iag.SetNumber(k);
    iag.SetInodeFreeNext(-1);
    iag.SetInodeFreePrev(-1);
    iag.SetExtentFreeNext(-1);
    iag.SetExtentFreePrev(-1);
    iag.SetFreeIagNext(-1);
    std::uint32_t summary[4] = {0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu};
    std::uint32_t allocated[4] = {};
    std::uint32_t slots = 0, free = 0;
    for (std::uint32_t j = 0; j < J::kIagExtents; ++j) {
      const std::uint32_t first = (k * J::kIagExtents + j) * J::kInodesPerExtent;
      const auto it = extents.find(first);
      if (it == extents.end() || std::uint64_t{it->second} / shape.agSize * shape.agSize != agStart) continue;
      const std::uint32_t bit = 0x80000000u >> (j % 32);
      std::uint32_t map = 0xFFFFFFFFu;
      if (first == lastFirst && partial != 0) {
        map = ~(0xFFFFFFFFu >> partial);
        summary[j / 32] &= ~bit;
        free += J::kInodesPerExtent - partial;
      }
      allocated[j / 32] |= bit;
      iag.SetWorking(j, map);
      iag.SetPersistent(j, map);
      iag.Extent(j).Set(shape.blocksPerExtent, it->second);
      ++slots;
    }
    for (std::uint32_t w = 0; w < 4; ++w) {
      iag.SetInodeSummary(w, summary[w]);
      iag.SetExtentSummary(w, allocated[w]);
    }
    iag.SetFreeInodes(free);
    iag.SetFreeExtents(J::kIagExtents - slots);
    group(g).SetInodes(group(g).Inodes() + static_cast<std::int32_t>(slots * J::kInodesPerExtent));
    group(g).SetFreeInodes(group(g).FreeInodes() + static_cast<std::int32_t>(free));
    inodes += slots * J::kInodesPerExtent;
    freeInodes += free;
    if (slots < J::kIagExtents && group(g).FreeExtentList() == -1) group(g).SetFreeExtentList(static_cast<std::int32_t>(k));
    if (free != 0 && group(g).FreeInodeList() == -1) group(g).SetFreeInodeList(static_cast<std::int32_t>(k));
  }
  control.SetInodeCount(inodes);
  control.SetFreeInodes(freeInodes);
  // Each group's IAGs with free slots form its free-extent list, in order.
  for (std::uint32_t g = 0; g < kGroups; ++g) {
    const std::int32_t head = group(g).FreeExtentList();
    if (head < 0) continue;
    std::uint32_t previous = static_cast<std::uint32_t>(head);
    auto view = [&](std::uint32_t k) { return Codec::ViewOver<J::IagView>(pages.data() + (std::size_t{k} + 1) * J::kPageSize); };
    for (std::uint32_t k = previous + 1; k < iags; ++k) {
      if (starts[k] != starts[previous] || view(k).FreeExtents() == 0) continue;
      view(previous).SetExtentFreeNext(static_cast<std::int32_t>(k));
      view(k).SetExtentFreePrev(static_cast<std::int32_t>(previous));
      previous = k;
    }
  }
}

}  // namespace resizer
