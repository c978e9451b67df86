// One index node from outside: the first input byte says whether it is a root
// (the node is the rest of the input) or a 4096-byte buffer (header at 24).
// The node check runs first; a node that passes is walked entry by entry up
// to its end entry, reading every key and child VCN as a search would. The
// walk must stay inside the node and end; every refusal is 0x4000D.
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "core/common/error.h"
#include "core/file/filesys/ntfs/ntfs_index.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const bool root = (data[0] & 1) != 0;
  std::vector<std::uint8_t> bytes(root ? size - 1 : 4096);
  std::memcpy(bytes.data(), data + 1, std::min(size - 1, bytes.size()));
  const std::size_t headerAt = root ? 0 : 24;
  if (bytes.size() < headerAt + 16) return 0;
  const std::span<const std::uint8_t> node(bytes.data() + headerAt, bytes.size() - headerAt);
  try {
    ntfs::CheckIndexNode(node, node.size(), &ntfs::NTFSFileName::IsWhole);
  } catch (const Common::Error& e) {
    if (e.GetCode() != 0x4000D) __builtin_trap();
    return 0;
  }
  std::uint32_t first = 0;
  std::memcpy(&first, node.data(), 4);
  std::uint64_t sum = 0;
  for (const std::uint8_t* e = node.data() + first;;) {
    if (e < node.data() || e + 16 > node.data() + node.size()) __builtin_trap();
    const auto key = ntfs::index_entry::Key(e);
    if (key.data() + key.size() > node.data() + node.size()) __builtin_trap();
    for (std::uint8_t b : key) sum += b;
    if (ntfs::index_entry::Flags(e) & ntfs::index_entry::kHasChild) sum += ntfs::index_entry::ChildVcn(e);
    if (ntfs::index_entry::IsEnd(e)) break;
    e += ntfs::index_entry::Length(e);
  }
  return static_cast<int>(sum & 0);
}
