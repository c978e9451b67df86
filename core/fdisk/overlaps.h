// An index of a disk's holder list by extent, for the walk that checks every
// holder it meets against the holders met before: a check costs a search in
// the index and a step per overlapping holder, not a step per holder of the
// list, so long EBR chains refresh in n log n.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

class holder;
struct HolderList;

class HolderOverlapIndex {
 public:
  // Clears the holder's matched bit, then sets it on the holder and on every
  // holder of the list on the disk numbered `diskNumber` whose extent
  // overlaps it; true when one of those is a table holder. The index follows
  // the list: any change to it since the last call (told through Added or
  // not) is seen through the list's version.
  bool Mark(HolderList& list, std::uint32_t diskNumber, holder* h);
  // The holder was just linked into the list, the list's only change since
  // the index last looked at it.
  void Added(const HolderList& list, holder* h);

 private:
  struct Item {
    std::uint64_t first;
    std::uint64_t end;  // one past the last sector
    holder* h;
  };

  void Rebuild(HolderList& list, std::uint32_t diskNumber);
  template <class Fn>
  void Visit(std::size_t node, std::size_t lo, std::size_t width, std::size_t stop, std::uint64_t first, Fn& fn);

  const HolderList* list_ = nullptr;
  std::uint64_t version_ = 0;
  std::uint32_t disk_ = 0;
  // The list's holders with an ordinary extent, by first sector, and a tree
  // over them holding the greatest end under each node.
  std::vector<Item> sorted_;
  std::vector<std::uint64_t> reach_;
  std::size_t leaves_ = 0;
  // Holders linked since the index was sorted, and holders whose extent has
  // no sectors or runs past the last sector number: checked one by one.
  std::vector<holder*> pending_;
  std::vector<holder*> odd_;
};
