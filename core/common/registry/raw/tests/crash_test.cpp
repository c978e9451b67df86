// A close of a changed hive cut short at any point: a recording file under
// the hive provider keeps every write and flush of the close; the file is
// rebuilt as it would stand after each write and at every 512-byte step
// inside each write, and every such state must read as the old content, the
// new content, or a hive that our reader reports as dirty. Clean states must
// also be accepted by hivexml.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/common/registry/raw/file_pro.h"
#include "core/common/registry/raw/reg_raw.h"
#include "hive_test_util.h"

namespace {

using Common::RegKey;
using Common::RegValue;
using Common::RegValueData;
using hivetest::Event;
using hivetest::RecordingFile;
using hivetest::ViewFile;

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

using Round = std::function<void(RegKey& root)>;

struct Scenario {
  const char* name;
  std::vector<Round> before;  // rounds closed normally
  Round cut;                  // the round whose close is cut short
};

std::vector<std::uint8_t> Bytes(std::size_t n, int seed) {
  std::vector<std::uint8_t> b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 13 + seed);
  return b;
}

std::vector<Scenario> Scenarios() {
  return {
      {"a deleted key and a value added next to a big value",
       {[](RegKey& root) {
         auto a = Create(root, u"A");
         Set(*a, u"big", Bytes(6000, 1));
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
           auto k = Create(root, std::u16string(n.begin(), n.end()));
           Set(*k, u"v", std::u16string(u"value of ") + std::u16string(n.begin(), n.end()));
           if (i % 10 == 0) Set(*k, u"blob", Bytes(3000, i));
         }
       }},
       [](RegKey& root) {
         for (int i = 0; i < 300; i += 3) {
           const std::string n = "K" + std::to_string(1000 + i);
           ASSERT_TRUE(root.DeleteSubkeyForced(std::u16string(n.begin(), n.end()), 0).IsEmpty());
         }
         for (int i = 1; i < 300; i += 6) {
           const std::string n = "K" + std::to_string(1000 + i);
           auto k = Create(root, std::u16string(n.begin(), n.end()));
           Set(*k, u"v", std::uint32_t(i));
           ASSERT_TRUE(k->DeleteValue(u"blob").IsEmpty() || i % 10 != 0);
         }
         for (int i = 0; i < 6; ++i) {
           const std::string n = "New" + std::to_string(i);
           auto k = Create(root, std::u16string(n.begin(), n.end()));
           Set(*k, u"data", Bytes(20000, i));
         }
       }},
  };
}

TEST(HiveCrashTest, EveryCutOfACloseReadsAsOldNewOrDirty) {
  for (const Scenario& s : Scenarios()) {
    SCOPED_TRACE(s.name);
    testkit::TempDir tmp;
    const auto path = tmp / "H";
    testkit::MakeEmptyHive(path);
    for (const Round& round : s.before) {
      auto h = hivetest::Open(tmp, u"H", false);
      ASSERT_TRUE(h.error.IsEmpty());
      round(*h.root);
    }
    const std::vector<std::uint8_t> old = testkit::ReadFile(path);
    std::string oldDump;
    {
      auto h = hivetest::Open(tmp, u"H", true);
      ASSERT_TRUE(h.error.IsEmpty());
      oldDump = hivetest::Dump(*h.root);
    }

    // The cut round, on a recording file.
    std::vector<Event> log;
    {
      auto* file = new RecordingFile(old, log);
      std::shared_ptr<Common::hive_provider> provider;
      std::uint64_t root = 0;
      ASSERT_TRUE(
          Common::hive_provider::Open(std::unique_ptr<ri_file>(file), file, provider, root).IsEmpty());
      log.clear();  // what the open did is not part of the close
      Common::RawRegKey key(std::make_shared<Common::file_reg>(provider, root));
      provider.reset();
      s.cut(key);
    }
    // Replaying every event gives the new hive.
    std::vector<std::uint8_t> state = old;
    auto apply = [](std::vector<std::uint8_t>& file, const Event& e, std::size_t length) {
      if (e.kind == Event::kTruncate) {
        file.resize(e.offset);
      } else if (e.kind == Event::kWrite) {
        if (e.offset + length > file.size()) file.resize(e.offset + length);
        std::memcpy(file.data() + e.offset, e.bytes.data(), length);
      }
    };
    testkit::WriteFile(tmp / "H", old.data(), old.size());
    std::vector<std::uint8_t> final = old;
    for (const Event& e : log) apply(final, e, e.bytes.size());
    testkit::WriteFile(tmp / "H", final.data(), final.size());
    std::string newDump;
    {
      auto h = hivetest::Open(tmp, u"H", true);
      ASSERT_TRUE(h.error.IsEmpty());
      newDump = hivetest::Dump(*h.root);
    }
    ASSERT_NE(newDump, oldDump);
    const bool flushed = std::any_of(log.begin(), log.end(), [](const Event& e) { return e.kind == Event::kFlush; });
    EXPECT_TRUE(flushed);

    // Each state is read from memory; the clean ones also go to hivexml.
    int dirty = 0, clean = 0, index = 0;
    std::set<std::size_t> seen;
    auto judge = [&](const std::vector<std::uint8_t>& cut) {
      const int i = index++;
      if (!seen.insert(std::hash<std::string_view>{}(std::string_view(
                           reinterpret_cast<const char*>(cut.data()), cut.size())))
               .second)
        return;
      std::shared_ptr<Common::hive_provider> provider;
      std::uint64_t root = 0;
      const Common::Error error = Common::hive_provider::Open(std::make_unique<ViewFile>(cut), nullptr, provider, root);
      if (!error.IsEmpty()) {
        EXPECT_TRUE(hivetest::HasId(error, Common::hive::DirtyHiveId())) << "state " << i << " refused, not as dirty";
        ++dirty;
        return;
      }
      ++clean;
      Common::RawRegKey key(std::make_shared<Common::file_reg>(provider, root));
      const std::string dump = hivetest::Dump(key);
      EXPECT_TRUE(dump == oldDump || dump == newDump) << "state " << i << " reads as other content:\n" << dump;
      testkit::WriteFile(tmp / "S", cut.data(), cut.size());
      const testkit::RunResult check = testkit::Run({"hivexml", (tmp / "S").string()});
      EXPECT_EQ(check.exitCode, 0) << "state " << i << ": " << check.err;
    };
    judge(state);
    for (const Event& e : log) {
      if (e.kind == Event::kWrite)
        // The write's first bytes reach the file first: each longer part
        // is applied over the shorter one.
        for (std::size_t part = 512; part < e.bytes.size(); part += 512) {
          apply(state, e, part);
          judge(state);
        }
      apply(state, e, e.bytes.size());
      judge(state);
    }
    EXPECT_GT(dirty, 0);
    EXPECT_GE(clean, 2);  // the old and the new hive
  }
}

}  // namespace
