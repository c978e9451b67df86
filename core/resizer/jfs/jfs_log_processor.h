// resizer::JFSProcessor::LogProcessor: one replay of a JFS aggregate's inline
// log (jfs_log.cpp) with the block-map and inode-map rebuild after it
// (jfs_log_maps.cpp). Internal to the JFS processor.
//
// The log is read backwards from its end down to the last sync point; only
// records of committed transactions are used and a newer record always wins
// over an older one for the same bytes, so every page keeps a redo state of
// what is already reconstructed. In overlay mode every replayed piece becomes
// a piece of the processor's replay overlay and nothing is written; in write
// mode the replay changes cached copies of the pages and writes them all at
// the end.
#pragma once

#include <array>
#include <bitset>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <span>
#include <vector>

#include "core/codec/jfs/jfs_codec.h"
#include "core/resizer/jfs/jfs_processor.h"

namespace resizer {

class JFSProcessor::LogProcessor {
 public:
  LogProcessor(JFSProcessor& processor, bool overlay);
  // Replays the log; returns true when the inode map was rebuilt (the
  // aggregate is not marked for a repair).
  bool ReplayLog();

 private:
  // A 4 KiB page, aligned for sector transfers.
  struct alignas(Codec::Jfs::kPageSize) Page : std::array<std::uint8_t, Codec::Jfs::kPageSize> {};
  static constexpr std::uint16_t kNoRedo = 0x1000;

  // What newer records already wrote into one page.
  struct RedoState {
    std::uint16_t kind = 0;  // of the first redo record that reached the page; kNoRedo: none applies
    std::bitset<256> lines;  // data and directory-tree pages: 16-byte pieces written
    bool headerWritten = false;  // extent-tree pages
    std::uint16_t lowestEntry = 0;  // extent-tree pages: 0 before any record, 255 before any entry
    // Inode pages, one bit per inode slot of the page.
    std::uint8_t parts[4] = {};  // bytes 0-127, 128-255, 256-383, 384-511 written
    std::uint8_t rootHeader = 0;
    std::uint8_t rootClaimed = 0;
    std::uint16_t lowestRootEntry[8] = {};
    std::uint16_t dtreeRootSlots[8] = {};  // 9-bit maps
  };

  // One segment of a page record's data: `lines` lines from `first`, its
  // bytes at `at` in the record buffer.
  struct Segment {
    std::uint32_t first = 0, lines = 0, at = 0;
  };

  // The record being handled.
  struct Record {
    Codec::Jfs::ConstLogRecordView head;
    std::uint32_t dataEnd = 0;    // log position where the record's data ends
    std::uint32_t dataWords = 0;  // words the data occupies in the log
  };

  Page& GetPage(std::uint64_t block, bool* fresh = nullptr);
  // Reads log page `k` into the cache when its head and trailer disagree
  // (repaired); returns its end-of-records offset and page number.
  std::uint16_t ReadLogPage(std::uint32_t k, std::uint32_t& number);
  std::uint32_t FindLogEnd();
  std::uint32_t PreviousPage(std::uint32_t page) const { return page == 2 ? pages_ - 1 : page - 1; }
  // The log position that lies `bytes` of log data before `position`.
  std::uint32_t LogBack(std::uint32_t position, std::uint32_t bytes) const;

  void HandleUpdateMap(const Record& record, std::span<const std::uint8_t> data);
  void HandleNoRedoInodeExtent(const Record& record);
  void HandleNoRedoPage(const Record& record);
  void HandleRedoPage(const Record& record, std::span<const std::uint8_t> data);
  bool NeedsRedo(const Record& record, RedoState& state, std::uint16_t length);
  void ProcessRedoPage(const Record& record, std::span<const std::uint8_t> data, RedoState& state);
  // Applies `length` bytes of the record buffer from `at` to byte `offset` of
  // the page: into the work copy (write mode) or as an overlay piece.
  void Apply(const Record& record, std::uint64_t page, std::uint32_t offset, std::uint32_t at,
             std::uint32_t length, bool entries);
  // The IAG page of IAG `g`, its working maps cleared when it is read fresh.
  Page& IagPage(std::uint64_t g);
  // After a part-0 line of an inode of the fileset inode table: the inode's
  // bit of its IAG, and its extent descriptor when it is in use.
  bool NoteInode(const Record& record, std::span<const std::uint8_t> inodeHead);

  // ---- map rebuild (jfs_log_maps.cpp) ----
  // Sets (allocate) or clears the blocks of an extent in the block map
  // (write mode). In overlay mode nothing changes: the full check that
  // follows builds both used-block bitmaps from the replayed metadata.
  void MarkRange(std::uint64_t address, std::uint32_t length, bool allocate);
  void SetDmapRange(std::uint64_t address, std::uint32_t length, bool allocate);
  void UpdateBmap(std::span<const std::uint8_t> inode);
  void UpdateImap(std::span<const std::uint8_t> inode);
  void CheckBlockMapFile();
  // Writes every cached page, runs of neighbouring pages in one write.
  void Flush();

  JFSProcessor& p_;
  bool overlay_;
  std::uint32_t blockSize_;
  std::uint32_t blocksPerPage_;
  std::uint32_t pages_ = 0;  // log pages
  std::map<std::uint64_t, std::unique_ptr<Page>> cache_;
  std::set<std::uint32_t> committed_;
  std::set<std::uint32_t> noRedoFiles_;
  std::map<std::uint64_t, RedoState> states_;
  std::vector<std::uint64_t> rebuildList_;
  std::size_t iagPageCount_ = 0;
  std::uint64_t bmapEndPage_ = 0;  // the page after the block-map file's last
  std::array<std::uint8_t, 4096 + Codec::Jfs::kLogRecordSize> buffer_{};
  Page work_{};
};

}  // namespace resizer
