// The walk's overlap index: which holders of a disk's list a new holder
// overlaps, against the plain test of every pair.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <random>
#include <vector>

#include "core/fdisk/holder.h"
#include "core/fdisk/mbr.h"
#include "core/fdisk/overlaps.h"
#include "testing/image_disk.h"
#include "testing/testkit.h"

namespace {

// Compares the holders that HolderOverlapIndex::Mark marks, and its answer whether a table is
// among those overlapped, with a plain loop over every pair. Extents are turned into holders that
// the fixture owns, while the disk's list only links them, so they must be unlinked before they
// are freed. Mark leaves its result as a state bit on the holders, which has to be cleared or the
// holders dropped before the next round. One test runs fixed cases, each with a new index; the
// other keeps a single index through thousands of random steps while the list changes under it.
struct Extent {
  std::uint64_t first;
  std::uint64_t count;
  bool table = false;
};

class OverlapIndex : public ::testing::Test {
 protected:
  void SetUp() override {
    // The image has just 2048 sectors although the cases use sector numbers up to the 64-bit
    // limit: the tests compare extents and don't depend on the image's size.
    testkit::MakeSparseFile(dir_ / "disk.img", testkit::kMiB);
    disk_ = std::make_unique<testkit::ImagePlainDisk>(dir_ / "disk.img");
  }
  void TearDown() override {
    // The holders were built with a pointer to the disk, so they are destroyed before it.
    owned_.clear();
    disk_.reset();
  }

  holder* Make(const Extent& e) {
    if (e.table) {
      owned_.push_back(std::make_unique<MbrTableHolder>(disk_.get(), e.first, 0, nullptr));
      // The table holder's constructor is given a first sector but no count, so the extent is set
      // afterwards.
      owned_.back()->SetExtent(e.first, e.count);
    } else {
      owned_.push_back(std::make_unique<holder>(disk_.get(), e.first, e.count));
    }
    return owned_.back().get();
  }
  HolderList& List() { return disk_->CurrentHolders(); }
  std::uint32_t Number() { return disk_->GetDiskNumber(); }

  // Every pair compared: the marks and the answer the index must give.
  bool Reference(holder* h, std::vector<holder*>& marked) {
    bool table = false;
    for (holder* other = List().first; other; other = other->Next()) {
      // A holder met again is already in the list and must not count as overlapping itself. Its
      // own kind does not count either: the answer is true only if another holder that it overlaps
      // is a table.
      if (other == h || !ExtentsOverlap(*other, h->FirstSector(), h->SectorCount())) continue;
      marked.push_back(other);
      if (other->IsTableHolder()) table = true;
    }
    // The new holder is marked too, but only if it overlaps something.
    if (!marked.empty()) marked.push_back(h);
    return table;
  }

  // Looks through every owned holder rather than the list, so it also sees a mark on a holder that
  // is not linked yet or was removed from the list.
  std::vector<holder*> Marked() {
    std::vector<holder*> out;
    for (auto& h : owned_) {
      if ((h->StateFlags() & kHolderMatched) != 0) out.push_back(h.get());
    }
    return out;
  }

  void ClearMarks() {
    for (auto& h : owned_) h->ClearStateBits(kHolderMatched);
  }

  testkit::TempDir dir_;
  std::unique_ptr<testkit::ImagePlainDisk> disk_;
  std::vector<std::unique_ptr<holder>> owned_;
};

TEST_F(OverlapIndex, CasesOfTouchingNestedAndOverlappingExtents) {
  constexpr std::uint64_t kMax = ~std::uint64_t{0};
  struct Case {
    const char* what;
    std::vector<Extent> list;
    Extent fresh;
    std::vector<int> expected;  // indices into list; -1 for the new holder
    bool table;
  };
  // {100, 50} covers sectors 100 to 149, so a holder starting at 150 only touches it while one
  // starting at 149 shares a sector. A count of 0 still overlaps when its position lies within the
  // other extent, as 120 does here. With wrap-around, {kMax - 10, 20} would reach sector 8 and so
  // meet sector 5.
  const Case cases[] = {
      {"apart", {{0, 1, true}, {2048, 100}}, {4096, 10}, {}, false},
      {"touching before and after", {{100, 50}, {160, 40}}, {150, 10}, {}, false},
      {"one sector in common at the end", {{100, 50}}, {149, 10}, {0, -1}, false},
      {"one sector in common at the start", {{100, 50}}, {90, 11}, {0, -1}, false},
      {"nested inside", {{100, 1000}, {5000, 10}}, {200, 10}, {0, -1}, false},
      {"holding others", {{100, 10}, {200, 10}, {300, 10}, {400, 10}}, {150, 200}, {1, 2, -1}, false},
      {"same extent", {{64, 64}}, {64, 64}, {0, -1}, false},
      {"over a table sector", {{0, 1, true}, {63, 1, true}, {64, 100}}, {60, 10}, {1, 2, -1}, true},
      {"a long holder started far before", {{10, 100000}, {50, 10}, {70, 10}, {90, 10}}, {99990, 5}, {0, -1}, false},
      {"beside a holder without sectors", {{100, 50}, {200, 0}}, {120, 10}, {0, -1}, false},
      {"a holder without sectors inside the new one", {{100, 50}, {200, 0}}, {190, 20}, {1, -1}, false},
      {"the new holder has no sectors", {{100, 50}}, {120, 0}, {0, -1}, false},
      {"to the last sector number", {{kMax - 10, 11}}, {kMax - 5, 1}, {0, -1}, false},
      // The pairwise test does not wrap round: such an extent meets nothing at the disk's start.
      {"running past the last sector number", {{kMax - 10, 20}}, {5, 1}, {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<holder*> list;
    for (const Extent& e : c.list) {
      list.push_back(Make(e));
      List().Append(list.back());
    }
    holder* fresh = Make(c.fresh);
    std::vector<holder*> reference;
    const bool referenceTable = Reference(fresh, reference);
    // A new index for each case, never told of the holders through Added, has to learn them from
    // the list it is given.
    HolderOverlapIndex index;
    EXPECT_EQ(index.Mark(List(), Number(), fresh), c.table);
    std::vector<holder*> expected;
    for (int i : c.expected) expected.push_back(i < 0 ? fresh : list[i]);
    std::vector<holder*> marked = Marked();
    // The order of marking is not part of the contract, so all three sets are sorted by pointer
    // before they are compared.
    std::sort(expected.begin(), expected.end());
    std::sort(marked.begin(), marked.end());
    std::sort(reference.begin(), reference.end());
    EXPECT_EQ(marked, expected);
    // The hand-written cases agree with the pairwise test they stand for.
    EXPECT_EQ(reference, expected);
    EXPECT_EQ(referenceTable, c.table);
    // Unlinks the holders before clear() frees them. The new holder was never linked.
    for (holder* h : list) List().Remove(h);
    owned_.clear();
  }
}

// A walk's pattern: holders marked and linked one at a time, a holder met
// again in a later walk, and list changes the index is not told of (a holder
// removed, another moved, one linked by someone else) between the checks.
TEST_F(OverlapIndex, AgreesWithEveryPairWhileTheListChanges) {
  // The fixed seed makes a failure repeat at the same step.
  std::mt19937_64 random(76);
  HolderOverlapIndex index;
  std::vector<holder*> linked;
  for (int step = 0; step < 3000; ++step) {
    const std::uint64_t first = random() % 20000;
    // One holder in seven has no sectors. The others are mostly up to 60 sectors long, with one in
    // ten drawn from up to 5000, so that a few reach over many holders that start after them.
    const std::uint64_t count = random() % 7 == 0 ? 0 : 1 + random() % (random() % 10 == 0 ? 5000 : 60);
    holder* h = nullptr;
    if (!linked.empty() && random() % 5 == 0) {
      h = linked[random() % linked.size()];  // met again: already in the list
    } else {
      h = Make({first, count, random() % 4 == 0});
    }
    // Marks left from the step before would otherwise be counted by Marked.
    ClearMarks();
    std::vector<holder*> reference;
    const bool table = Reference(h, reference);
    ASSERT_EQ(index.Mark(List(), Number(), h), table) << "step " << step;
    std::vector<holder*> marked = Marked();
    std::sort(marked.begin(), marked.end());
    std::sort(reference.begin(), reference.end());
    ASSERT_EQ(marked, reference) << "step " << step;
    if (!List().Contains(h)) {
      // Searches back from the end for the last holder that does not start after the new one. If
      // there is none, after ends up null and the holder goes to the front.
      holder* after = List().last;
      while (after && after->FirstSector() > h->FirstSector()) after = after->Prev();
      List().InsertAfter(after, h);
      index.Added(List(), h);
      linked.push_back(h);
    }
    // Three of the 40 values change the list without telling the index. The modulo by
    // linked.size() never divides by zero: if linked was empty, this step has just made and linked
    // a holder.
    switch (random() % 40) {
      case 0: {
        const std::size_t at = random() % linked.size();
        // The removed holder stays in owned_, so a mark that an out-of-date index puts on it would
        // still show up.
        List().Remove(linked[at]);
        linked.erase(linked.begin() + static_cast<std::ptrdiff_t>(at));
        break;
      }
      // The holder keeps its place in the list while its extent changes, so the list need not be
      // in sector order after this.
      case 1: linked[random() % linked.size()]->SetExtent(random() % 20000, 1 + random() % 100); break;
      case 2: {
        holder* other = Make({random() % 20000, 1 + random() % 100});
        List().PushFront(other);
        linked.push_back(other);
        break;
      }
      default: break;
    }
  }
  for (holder* h : linked) List().Remove(h);
}

}  // namespace
