// A close of a changed hive cut short at any point: a recording file under
// the hive provider keeps every write and flush of the close; the file is
// rebuilt as it would stand after each write and at every 512-byte step
// inside each write, and every such state must read as the old content, the
// new content, or a hive that our reader reports as dirty. Clean states must
// also be accepted by hivexml.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/common/registry/raw/file_pro.h"
#include "core/common/registry/raw/hive_log.h"
#include "core/common/registry/raw/reg_raw.h"
#include "hive_test_util.h"

namespace {

using Common::RegKey;
using Common::RegValue;
using Common::RegValueData;
using hivetest::Event;
using hivetest::RecordingFile;
using hivetest::ViewFile;
using Bytes = std::vector<std::uint8_t>;

void Set(RegKey& key, const std::u16string& name, const RegValueData& data) {
  std::unique_ptr<RegValue> v;
  ASSERT_TRUE(key.CreateValue(name, v).IsEmpty());
  ASSERT_TRUE(v->SetValue(data, false).IsEmpty()) << std::string(name.begin(), name.end());
}

std::unique_ptr<RegKey> Create(RegKey& key, const std::u16string& path) {
  std::unique_ptr<RegKey> sub;
  EXPECT_TRUE(key.CreateSubkey(path, sub, 0).IsEmpty()) << std::string(path.begin(), path.end());
  return sub;
}

std::u16string Wide(const std::string& s) { return std::u16string(s.begin(), s.end()); }

using hivetest::FirstTime;
using hivetest::HivexmlError;
using hivetest::ReadState;
using hivetest::RecordClose;
using hivetest::Replayed;
using Round = hivetest::Round;

struct Scenario {
  const char* name;
  std::vector<Round> before;  // rounds closed normally
  Round cut;                  // the round whose close is cut short
};

Bytes Pattern(std::size_t n, int seed) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 13 + seed);
  return b;
}

// Rounds closed normally on the hive H of `tmp`.
void RunRounds(const testkit::TempDir& tmp, const std::vector<Round>& rounds) {
  for (const Round& round : rounds) {
    auto h = hivetest::Open(tmp, u"H", false);
    ASSERT_TRUE(h.error.IsEmpty());
    round(*h.root);
  }
}

std::vector<Scenario> Scenarios() {
  return {
      {"a deleted key and a value added next to a big value",
       {[](RegKey& root) {
         auto a = Create(root, u"A");
         Set(*a, u"big", Pattern(6000, 1));
         Create(root, u"B");
       }},
       [](RegKey& root) {
         ASSERT_TRUE(root.DeleteSubkey(u"B").IsEmpty());
         auto a = Create(root, u"A");
         Set(*a, u"w", std::uint32_t{1});
       }},
      {"many keys changed, deleted and added across bins",
       {[](RegKey& root) {
         for (int i = 0; i < 300; ++i) {
           const std::string n = "K" + std::to_string(1000 + i);
           auto k = Create(root, Wide(n));
           Set(*k, u"v", std::u16string(u"value of ") + Wide(n));
           if (i % 10 == 0) Set(*k, u"blob", Pattern(3000, i));
         }
       }},
       [](RegKey& root) {
         for (int i = 0; i < 300; i += 3) {
           const std::string n = "K" + std::to_string(1000 + i);
           ASSERT_TRUE(root.DeleteSubkeyForced(Wide(n), 0).IsEmpty());
         }
         for (int i = 1; i < 300; i += 6) {
           const std::string n = "K" + std::to_string(1000 + i);
           auto k = Create(root, Wide(n));
           Set(*k, u"v", std::uint32_t(i));
           ASSERT_TRUE(k->DeleteValue(u"blob").IsEmpty() || i % 10 != 0);
         }
         for (int i = 0; i < 6; ++i) {
           auto k = Create(root, Wide("New" + std::to_string(i)));
           Set(*k, u"data", Pattern(20000, i));
         }
       }},
  };
}

TEST(HiveCrashTest, EveryCutOfACloseReadsAsOldNewOrDirty) {
  for (const Scenario& s : Scenarios()) {
    SCOPED_TRACE(s.name);
    testkit::TempDir tmp;
    testkit::MakeEmptyHive(tmp / "H");
    RunRounds(tmp, s.before);
    const Bytes old = testkit::ReadFile(tmp / "H");
    const std::string oldDump = ReadState(old, nullptr);

    const std::vector<Event> events = RecordClose(old, s.cut);
    const std::string newDump = ReadState(Replayed(old, events), nullptr);
    ASSERT_NE(newDump, oldDump);
    EXPECT_TRUE(std::any_of(events.begin(), events.end(), [](const Event& e) { return e.kind == Event::kFlush; }));

    // Each state is read from memory; the clean ones also go to hivexml.
    int dirty = 0, clean = 0, index = 0;
    std::set<std::size_t> seen;
    hivetest::ForEachCut(old, events, [&](const Bytes& cut, std::size_t) {
      const int i = index++;
      if (!FirstTime(seen, cut)) return;
      Common::Error refusal;
      const std::string dump = ReadState(cut, nullptr, &refusal);
      if (!refusal.IsEmpty()) {
        EXPECT_TRUE(hivetest::HasId(refusal, Common::hive::DirtyHiveId())) << "state " << i << " refused, not as dirty";
        ++dirty;
        return;
      }
      ++clean;
      EXPECT_TRUE(dump == oldDump || dump == newDump) << "state " << i << " reads as other content:\n" << dump;
      EXPECT_EQ(HivexmlError(tmp, cut), "") << "state " << i;
    });
    EXPECT_GT(dirty, 0);
    EXPECT_GE(clean, 2);  // the old and the new hive
  }
}

// The 4096-byte pages of `to`'s bins that differ from `from`'s, as one entry
// of an entry log.
void AppendChanges(Bytes& log, const Bytes& from, const Bytes& to) {
  std::vector<Common::hive::LogPage> pages;
  for (std::size_t at = 4096; at < to.size(); at += 4096)
    if (at + 4096 > from.size() || std::memcmp(from.data() + at, to.data() + at, 4096) != 0)
      pages.push_back({static_cast<std::uint32_t>(at - 4096), std::span<const std::uint8_t>(to.data() + at, 4096)});
  Common::hive::AppendLogEntry(log, hivetest::Le32(to, 4), hivetest::Le32(to, 0x28), 0, pages);
}

// A hive restored from an older copy next to the logs of its newer self: the
// hive is clean, its log holds writes numbered like the ones our next close
// makes. Wherever that close is cut short, the hive must read as before, as
// after, or be refused as needing recovery: never as the log's content. The
// log is moved aside by the writer's own rename in a host folder, recorded
// among the close's writes; a rename counts only once the folder is flushed,
// so each state between the rename and the folder's flush is judged twice:
// with the rename lost (the log beside the hive) and kept.
TEST(HiveCrashTest, AStaleLogBesideACleanHiveIsNeverReplayedOverACutClose) {
  testkit::TempDir tmp;
  testkit::MakeEmptyHive(tmp / "H");
  RunRounds(tmp, {[](RegKey& root) {
              for (int i = 0; i < 60; ++i) {
                auto k = Create(root, Wide("K" + std::to_string(100 + i)));
                Set(*k, u"v", Pattern(i % 4 == 0 ? 900 : 40, i));
              }
            }});
  const Bytes older = testkit::ReadFile(tmp / "H");
  // Its newer selves, one and two closes later.
  std::vector<Bytes> newer;
  RunRounds(tmp, {[](RegKey& root) {
              for (int i = 0; i < 60; i += 2)
                ASSERT_TRUE(root.DeleteSubkey(Wide("K" + std::to_string(100 + i))).IsEmpty());
              Set(*Create(root, u"Live"), u"state", Pattern(5000, 7));
            }});
  newer.push_back(testkit::ReadFile(tmp / "H"));
  RunRounds(tmp, {[](RegKey& root) { Set(*Create(root, u"Live\\Later"), u"w", std::uint32_t{9}); }});
  newer.push_back(testkit::ReadFile(tmp / "H"));

  const Round ours = [](RegKey& root) {
    for (int i = 1; i < 60; i += 3) ASSERT_TRUE(root.DeleteSubkey(Wide("K" + std::to_string(100 + i))).IsEmpty());
    Set(*Create(root, u"Ours"), u"data", Pattern(7000, 3));
    Set(*Create(root, u"K104"), u"v", std::uint32_t{4});
  };
  const std::string oldDump = ReadState(older, nullptr);
  struct Case {
    const char* what;
    std::size_t writes;  // of the newer selves the log holds
  } cases[] = {{"the log holds the next write", 1}, {"the log holds the next two writes", 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes log = Common::hive::MakeLogBaseBlock(older, Common::hive::kFileTypeEntryLog, hivetest::Le32(older, 4));
    for (std::size_t w = 0; w < c.writes; ++w) AppendChanges(log, w == 0 ? older : newer[w - 1], newer[w]);
    const std::string logDump = ReadState(newer[c.writes - 1], nullptr);

    const std::filesystem::path folder = tmp / c.what;
    std::filesystem::create_directories(folder);
    testkit::WriteFile(folder / "H.LOG1", log.data(), log.size());
    bool moved = false;
    const Common::hive_provider::LogReader beside = [&] {
      return moved ? std::vector<Bytes>{} : std::vector<Bytes>{log};
    };
    const std::vector<Event> events = RecordClose(older, ours, beside, [&](std::vector<Event>& recorded) {
      hivetest::RecordingFolder dir(folder.string(), recorded);
      moved = Common::hive::SetAsideLogs(dir, dir, {u"H.LOG1"});
      return moved;
    });
    ASSERT_TRUE(moved);
    ASSERT_TRUE(std::filesystem::exists(folder / "H.LOG1.old"));
    ASSERT_EQ(events.front().kind, Event::kRename) << "the log moves before the hive is written";
    const auto firstWrite =
        std::find_if(events.begin(), events.end(), [](const Event& e) { return e.kind == Event::kWrite; });
    EXPECT_TRUE(std::any_of(events.begin(), firstWrite, [](const Event& e) { return e.kind == Event::kFolderFlush; }))
        << "the rename is not flushed before the hive is written";
    const std::string newDump = ReadState(Replayed(older, events), nullptr);
    ASSERT_NE(newDump, oldDump);
    ASSERT_NE(logDump, oldDump);
    ASSERT_NE(logDump, newDump);
    // The fixture is sound: the hive's first cut state, with the log still
    // beside it, is one the log completes.
    Bytes firstCut = older;
    for (const Event& e : events)
      if (e.kind == Event::kWrite) {
        hivetest::Apply(firstCut, e, e.bytes.size());
        break;
      }
    ASSERT_EQ(ReadState(firstCut, &log), logDump);

    int asOld = 0, asNew = 0, refused = 0, states = 0, renameLost = 0;
    hivetest::ForEachCut(older, events, [&](const Bytes& cut, std::size_t done) {
      const auto behind = events.begin() + static_cast<std::ptrdiff_t>(done);
      const auto renamed =
          std::find_if(events.begin(), behind, [](const Event& e) { return e.kind == Event::kRename; });
      const bool flushed = std::any_of(renamed, behind, [](const Event& e) { return e.kind == Event::kFolderFlush; });
      // Before the rename the log is beside the hive; after the folder's
      // flush it is not; in between it may be either.
      std::vector<bool> logBeside;
      if (renamed == behind || !flushed) logBeside.push_back(true);
      if (renamed != behind) logBeside.push_back(false);
      for (const bool withLog : logBeside) {
        const int i = states++;
        renameLost += withLog && renamed != behind;
        Common::Error refusal;
        const std::string dump = ReadState(cut, withLog ? &log : nullptr, &refusal);
        if (!refusal.IsEmpty()) {
          EXPECT_TRUE(hivetest::HasId(refusal, Common::hive::DirtyHiveId())) << "state " << i;
          ++refused;
          continue;
        }
        EXPECT_NE(dump, logDump) << "state " << i << (withLog ? " (rename lost)" : "")
                                 << " reads as the stale log's content";
        EXPECT_TRUE(dump == oldDump || dump == newDump) << "state " << i << " reads as other content:\n" << dump;
        asOld += dump == oldDump;
        asNew += dump == newDump;
        EXPECT_EQ(HivexmlError(tmp, cut), "") << "state " << i;
      }
    });
    std::printf("%s: %d states (%d with the rename lost): %d old, %d new, %d refused as needing recovery\n", c.what,
                states, renameLost, asOld, asNew, refused);
    EXPECT_GT(renameLost, 0);
    EXPECT_GT(refused, 0);
    EXPECT_GE(asOld, 1);
    EXPECT_GE(asNew, 1);
  }
}

// A folder flush that fails after the logs were renamed fails the close
// before the hive is touched: the rename may not be on the disk, and a log
// left beside a changed hive could complete a write cut short.
TEST(HiveCrashTest, AFolderFlushThatFailsStopsTheCloseBeforeTheHiveIsWritten) {
  testkit::TempDir tmp;
  testkit::MakeEmptyHive(tmp / "H");
  RunRounds(tmp, {[](RegKey& root) { Set(*Create(root, u"A"), u"v", std::uint32_t{1}); }});
  const Bytes old = testkit::ReadFile(tmp / "H");
  const Bytes log = Common::hive::MakeLogBaseBlock(old, Common::hive::kFileTypeEntryLog, hivetest::Le32(old, 4));
  const std::filesystem::path folder = tmp / "logs";
  std::filesystem::create_directories(folder);
  testkit::WriteFile(folder / "H.LOG1", log.data(), log.size());
  bool setAside = true;
  const std::vector<Event> events = RecordClose(
      old, [](RegKey& root) { Set(*Create(root, u"B"), u"w", std::uint32_t{2}); },
      [&] { return std::vector<Bytes>{log}; },
      [&](std::vector<Event>& recorded) {
        hivetest::RecordingFolder dir(folder.string(), recorded, true);
        setAside = Common::hive::SetAsideLogs(dir, dir, {u"H.LOG1"});
        return setAside;
      });
  EXPECT_FALSE(setAside);
  EXPECT_FALSE(std::any_of(events.begin(), events.end(), [](const Event& e) { return e.kind == Event::kWrite; }))
      << "the hive was written after a folder flush that failed";
  EXPECT_EQ(Replayed(old, events), old);
}

}  // namespace
