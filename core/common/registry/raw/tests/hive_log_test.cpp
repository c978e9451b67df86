// Recovery of a dirty hive from its transaction logs. Fixtures: a hive filled
// by hivexsh, changed by our own writer into newer versions; the dirty hive is
// the older file with part of the newer pages written and its sequence
// numbers apart, as a cut-short write leaves it; the logs are made from the
// pages that differ. The recovered hive must read as the newest version (our
// reader, hivexregedit --export, hivexml, regfexport), a damaged or
// incomplete log must leave hive and logs byte for byte as they were, and a
// write-back of a recovery cut short at any point must recover again.
#include "core/common/registry/raw/hive_log.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "core/common/registry/raw/file_pro.h"
#include "core/common/registry/raw/file_reg.h"
#include "hive_test_util.h"

namespace hive_log_test {
namespace {

using namespace Common::hive;
using Bytes = std::vector<std::uint8_t>;

std::uint32_t Seq(const Bytes& hive) { return hivetest::Le32(hive, 4); }
std::uint32_t DataSize(const Bytes& hive) { return hivetest::Le32(hive, 0x28); }

void SetDirty(Bytes& hive, std::uint32_t primary, std::uint32_t secondary) {
  Put32(hive.data() + 4, primary);
  Put32(hive.data() + 8, secondary);
  Put32(hive.data() + 0x1FC, BaseBlockChecksum(hive.data()));
}

// The 4096-byte pages of `to`'s bins that differ from `from`'s (or lie past
// its end), as log pages pointing into `to`.
std::vector<LogPage> ChangedPages(const Bytes& from, const Bytes& to) {
  std::vector<LogPage> pages;
  for (std::size_t at = 4096; at < to.size(); at += 4096) {
    if (at + 4096 <= from.size() && std::memcmp(from.data() + at, to.data() + at, 4096) == 0) continue;
    pages.push_back({static_cast<std::uint32_t>(at - 4096), std::span<const std::uint8_t>(to.data() + at, 4096)});
  }
  return pages;
}

// `hive` with the first `count` of `pages` written over it.
Bytes WithPages(Bytes hive, const std::vector<LogPage>& pages, std::size_t count) {
  for (std::size_t i = 0; i < count && i < pages.size(); ++i) {
    const std::size_t at = 4096 + pages[i].offset;
    if (hive.size() < at + pages[i].bytes.size()) hive.resize(at + pages[i].bytes.size());
    std::memcpy(hive.data() + at, pages[i].bytes.data(), pages[i].bytes.size());
  }
  return hive;
}

Bytes BigData(std::size_t n, int seed) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 7 + seed);
  return b;
}

// Three versions of one hive: v0 filled by hivexsh, v1 and v2 each one close
// of our writer later (sequence numbers s, s + 1, s + 2).
class HiveLogTest : public ::testing::Test {
 public:
  void SetUp() override {
    const auto path = tmp_ / "H";
    testkit::MakeEmptyHive(path);
    std::vector<std::string> commands;
    for (int i = 0; i < 40; ++i) {
      commands.push_back("add Key" + std::to_string(i));
      commands.push_back("cd Key" + std::to_string(i));
      commands.push_back("setval 1");
      commands.push_back("Name");
      commands.push_back("string:value " + std::to_string(i));
      commands.push_back("cd ..");
    }
    testkit::HivexshWrite(path, commands);
    versions_.push_back(testkit::ReadFile(path));
    {
      auto h = hivetest::Open(tmp_, u"H", false);
      ASSERT_TRUE(h.error.IsEmpty());
      std::unique_ptr<Common::RegKey> a;
      ASSERT_TRUE(h.root->CreateSubkey(u"Added\\Deep", a, 0).IsEmpty());
      std::unique_ptr<Common::RegValue> v;
      ASSERT_TRUE(a->CreateValue(u"big", v).IsEmpty());
      ASSERT_TRUE(v->SetValue(BigData(9000, 1), false).IsEmpty());
      ASSERT_TRUE(h.root->DeleteSubkey(u"Key3").IsEmpty());
    }
    versions_.push_back(testkit::ReadFile(path));
    {
      auto h = hivetest::Open(tmp_, u"H", false);
      ASSERT_TRUE(h.error.IsEmpty());
      for (int i = 10; i < 20; ++i) ASSERT_TRUE(h.root->DeleteSubkey(u"Key" + Num(i)).IsEmpty());
      std::unique_ptr<Common::RegKey> k;
      ASSERT_TRUE(h.root->CreateSubkey(u"Later", k, 0).IsEmpty());
      std::unique_ptr<Common::RegValue> v;
      ASSERT_TRUE(k->CreateValue(u"w", v).IsEmpty());
      ASSERT_TRUE(v->SetValue(std::uint32_t{7}, false).IsEmpty());
      ASSERT_TRUE(k->CreateValue(u"blob", v).IsEmpty());
      ASSERT_TRUE(v->SetValue(BigData(20000, 2), false).IsEmpty());
    }
    versions_.push_back(testkit::ReadFile(path));
    for (std::size_t i = 0; i < versions_.size(); ++i) {
      ASSERT_EQ(Seq(versions_[i]), Seq(versions_[0]) + i);
      WriteHive(versions_[i]);
      dumps_.push_back(ReadDump());
      exports_.push_back(Export());
      regfExports_.push_back(RegfExport());
    }
    ASSERT_NE(dumps_[0], dumps_[1]);
    ASSERT_NE(dumps_[1], dumps_[2]);
    std::filesystem::remove(path);
  }

  static std::u16string Num(int i) {
    const std::string n = std::to_string(i);
    return std::u16string(n.begin(), n.end());
  }
  void WriteHive(const Bytes& hive) { testkit::WriteFile(tmp_ / "H", hive.data(), hive.size()); }
  // Our reader's view of H, or the error's id in its place.
  std::string ReadDump() {
    auto h = hivetest::Open(tmp_, u"H", true);
    if (!h.error.IsEmpty()) return "error " + std::to_string(h.error.GetCode());
    return hivetest::Dump(*h.root);
  }
  std::string Export() {
    const auto r = testkit::Run({"hivexregedit", "--export", (tmp_ / "H").string(), "\\"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    return r.out;
  }
  std::string RegfExport() {
    const auto r = testkit::Run({testkit::FindTool("regfexport"), (tmp_ / "H").string()});
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    return r.out;
  }
  // An entry log whose entries are the changes from version `first` - 1 up
  // to `last`.
  Bytes EntryLog(std::size_t first, std::size_t last) {
    Bytes log = MakeLogBaseBlock(versions_[first - 1], kFileTypeEntryLog, Seq(versions_[first - 1]));
    for (std::size_t v = first; v <= last; ++v) {
      const std::vector<LogPage> pages = ChangedPages(versions_[v - 1], versions_[v]);
      AppendLogEntry(log, Seq(versions_[v]), DataSize(versions_[v]), 0, pages);
    }
    return log;
  }
  // The file a write from version `from` to version `to` leaves when cut
  // after `written` of its changed pages: the base block says the write
  // began (primary number raised), the bins are a mix.
  Bytes CutWrite(std::size_t from, std::size_t to, std::size_t written) {
    Bytes hive = WithPages(versions_[from], ChangedPages(versions_[from], versions_[to]), written);
    SetDirty(hive, Seq(versions_[to]), Seq(versions_[from]));
    return hive;
  }

  testkit::TempDir tmp_;
  std::vector<Bytes> versions_;
  std::vector<std::string> dumps_, exports_, regfExports_;
};

TEST(HiveLogHash, MarvinVectors) {
  // Published test vectors of the hash (seed 0x004FB61A001BDBCC).
  const std::uint64_t seed = 0x004FB61A001BDBCCull;
  const struct {
    Bytes data;
    std::uint64_t hash;
  } cases[] = {
      {{0xAF}, 0x48E73FC77D75DDC1ull},
      {{0xE7, 0x0F}, 0xB5F6E1FC485DBFF8ull},
      {{0x37, 0xF4, 0x95}, 0xF0B07C789B8CF7E8ull},
      {{0x86, 0x42, 0xDC, 0x59}, 0x7008F2E87E9CF556ull},
      {{0x15, 0x3F, 0xB7, 0x98, 0x26}, 0xE6C08C6DA2AFA997ull},
      {{0x09, 0x32, 0xE6, 0x24, 0x6C, 0x47}, 0x6F04BF1A5EA24060ull},
      {{0xAB, 0x42, 0x7E, 0xA8, 0xD1, 0x0F, 0xC7}, 0xE11847E4F0678C41ull},
  };
  for (const auto& c : cases) EXPECT_EQ(Marvin32(c.data, seed), c.hash) << c.data.size();
}

// Which logs lie beside the dirty hive, and what the open must give.
struct RecoveryCase {
  const char* what;
  std::size_t from, to, written;  // the cut-short write
  std::function<Bytes(HiveLogTest&)> log1, log2, logOld;
};

class HiveLogRecovery : public HiveLogTest {
 protected:
  void Place(const RecoveryCase& c) {
    WriteHive(CutWrite(c.from, c.to, c.written));
    for (const auto& [name, make] : {std::pair{"H.LOG1", c.log1}, {"H.LOG2", c.log2}, {"H.LOG", c.logOld}}) {
      if (!make) continue;
      const Bytes log = make(*this);
      testkit::WriteFile(tmp_ / name, log.data(), log.size());
    }
  }
};

TEST_F(HiveLogRecovery, UsableLogsBringTheHiveToItsNewestVersion) {
  const RecoveryCase cases[] = {
      {"one entry, half the pages written", 0, 1, 2, [](HiveLogTest& t) { return t.EntryLog(1, 1); }, {}, {}},
      {"one entry, no page written", 0, 1, 0, [](HiveLogTest& t) { return t.EntryLog(1, 1); }, {}, {}},
      {"two entries from the version before", 0, 2, 3, [](HiveLogTest& t) { return t.EntryLog(1, 2); }, {}, {}},
      // The first entry is already in the hive; applying it again is harmless.
      {"an entry the hive already holds", 1, 2, 1, [](HiveLogTest& t) { return t.EntryLog(1, 2); }, {}, {}},
      {"a stale first log, a good second one", 1, 2, 2, [](HiveLogTest& t) { return t.EntryLog(1, 1); },
       [](HiveLogTest& t) { return t.EntryLog(2, 2); }, {}},
      {"a dirty-vector log", 1, 2, 1, {}, {},
       [](HiveLogTest& t) {
         std::vector<bool> dirty((t.versions_[2].size() - 4096) / 512, false);
         for (const LogPage& p : ChangedPages(t.versions_[1], t.versions_[2]))
           for (std::uint32_t s = p.offset / 512; s < (p.offset + 4096) / 512; ++s) dirty[s] = true;
         const Bytes bins(t.versions_[2].begin() + 4096, t.versions_[2].end());
         return MakeDirtyVectorLog(t.versions_[2], Seq(t.versions_[2]), bins, dirty);
       }},
  };
  for (const RecoveryCase& c : cases) {
    SCOPED_TRACE(c.what);
    for (const char* log : {"H.LOG1", "H.LOG2", "H.LOG"}) std::filesystem::remove(tmp_ / log);
    Place(c);
    const Bytes dirty = testkit::ReadFile(tmp_ / "H");
    // Reading recovers in memory and leaves the file alone.
    EXPECT_EQ(ReadDump(), dumps_[c.to]);
    EXPECT_EQ(testkit::ReadFile(tmp_ / "H"), dirty);
    // A writable open writes the recovery back: a clean hive of the newest
    // content that the other readers take as well.
    {
      auto h = hivetest::Open(tmp_, u"H", false);
      ASSERT_TRUE(h.error.IsEmpty()) << h.error.GetCode();
    }
    const Bytes written = testkit::ReadFile(tmp_ / "H");
    EXPECT_EQ(Seq(written), hivetest::Le32(written, 8));
    // Byte for byte the newest version's bins.
    EXPECT_TRUE(std::equal(written.begin() + 4096, written.end(), versions_[c.to].begin() + 4096,
                           versions_[c.to].end()));
    EXPECT_EQ(ReadDump(), dumps_[c.to]);
    EXPECT_EQ(Export(), exports_[c.to]);
    const auto xml = testkit::Run({"hivexml", (tmp_ / "H").string()});
    EXPECT_EQ(xml.exitCode, 0) << xml.err;
    EXPECT_EQ(RegfExport(), regfExports_[c.to]);
  }
}

TEST_F(HiveLogRecovery, DamagedOrIncompleteLogsLeaveEverythingAsItWas) {
  // A good log of the write from version 1 to 2, then one thing wrong.
  auto patched = [](std::size_t at, std::uint8_t x) {
    return [at, x](HiveLogTest& t) {
      Bytes log = t.EntryLog(2, 2);
      log[at] ^= x;
      return log;
    };
  };
  auto rehashed = [](std::function<void(Bytes&)> change) {
    // A change to an entry's header whose hash is made to fit again.
    return [change](HiveLogTest& t) {
      Bytes log = t.EntryLog(2, 2);
      change(log);
      std::uint8_t* e = log.data() + 512;
      Put64(e + 0x18, Marvin32(std::span<const std::uint8_t>(e + 0x28, Get32(e + 4) - 0x28), kLogHashSeed));
      Put64(e + 0x20, Marvin32(std::span<const std::uint8_t>(e, 0x20), kLogHashSeed));
      return log;
    };
  };
  const RecoveryCase cases[] = {
      {"a page's byte changed", 1, 2, 1, patched(512 + 4096 - 8, 0x40), {}, {}},
      {"the entry's sequence number changed", 1, 2, 1, patched(512 + 0x0C, 0x01), {}, {}},
      {"the log base block's checksum", 1, 2, 1, patched(0x1FC, 0x01), {}, {}},
      {"the entry size not a multiple of 512", 1, 2, 1,
       rehashed([](Bytes& log) { Put32(log.data() + 512 + 4, Get32(log.data() + 512 + 4) - 8); }), {}, {}},
      {"a page past the hive's size", 1, 2, 1,
       rehashed([](Bytes& log) { Put32(log.data() + 512 + 0x28, 0x7FFFF000); }), {}, {}},
      {"a page count past the entry", 1, 2, 1,
       rehashed([](Bytes& log) { Put32(log.data() + 512 + 0x14, 0x10000000); }), {}, {}},
      {"the log ends before the hive's last write", 0, 2, 2, [](HiveLogTest& t) { return t.EntryLog(1, 1); }, {}, {}},
      {"a write missing between hive and log", 0, 2, 2, [](HiveLogTest& t) { return t.EntryLog(2, 2); }, {}, {}},
      {"the log cut inside its entry", 1, 2, 1,
       [](HiveLogTest& t) {
         Bytes log = t.EntryLog(2, 2);
         log.resize(log.size() - 512);
         return log;
       },
       {}, {}},
      {"a dirty-vector log whose own write was cut short", 1, 2, 1, {}, {},
       [](HiveLogTest& t) {
         const Bytes bins(t.versions_[2].begin() + 4096, t.versions_[2].end());
         Bytes log = MakeDirtyVectorLog(t.versions_[2], Seq(t.versions_[2]), bins,
                                        std::vector<bool>(bins.size() / 512, true));
         Put32(log.data() + 8, Seq(t.versions_[2]) - 1);
         Put32(log.data() + 0x1FC, BaseBlockChecksum(log.data()));
         return log;
       }},
      {"a dirty-vector log missing its last page", 1, 2, 1, {}, {},
       [](HiveLogTest& t) {
         const Bytes bins(t.versions_[2].begin() + 4096, t.versions_[2].end());
         Bytes log = MakeDirtyVectorLog(t.versions_[2], Seq(t.versions_[2]), bins,
                                        std::vector<bool>(bins.size() / 512, true));
         log.resize(log.size() - 512);
         return log;
       }},
      {"an empty log file", 1, 2, 1, [](HiveLogTest&) { return Bytes{}; }, {}, {}},
  };
  for (const RecoveryCase& c : cases) {
    SCOPED_TRACE(c.what);
    for (const char* log : {"H.LOG1", "H.LOG2", "H.LOG"}) std::filesystem::remove(tmp_ / log);
    Place(c);
    std::vector<std::pair<std::filesystem::path, Bytes>> before;
    for (const auto& entry : std::filesystem::directory_iterator(tmp_.path()))
      before.emplace_back(entry.path(), testkit::ReadFile(entry.path()));
    for (const bool readOnly : {true, false}) {
      auto h = hivetest::Open(tmp_, u"H", readOnly);
      EXPECT_TRUE(hivetest::HasId(h.error, DirtyHiveId())) << readOnly;
      EXPECT_TRUE(hivetest::HasId(h.error, Common::RegistryMessageId(0x57))) << readOnly;
      EXPECT_EQ(h.root, nullptr);
    }
    for (const auto& [file, bytes] : before) EXPECT_EQ(testkit::ReadFile(file), bytes) << file;
  }
  // Without any log the hive is dirty, and no cause speaks of logs.
  for (const char* log : {"H.LOG1", "H.LOG2", "H.LOG"}) std::filesystem::remove(tmp_ / log);
  auto h = hivetest::Open(tmp_, u"H", true);
  EXPECT_TRUE(hivetest::HasId(h.error, DirtyHiveId()));
  EXPECT_FALSE(hivetest::HasId(h.error, Common::RegistryMessageId(0x57)));
}

// The files of the test folder and their bytes, the test's scratch files left out.
std::map<std::string, Bytes> Folder(const testkit::TempDir& tmp) {
  std::map<std::string, Bytes> files;
  for (const auto& entry : std::filesystem::directory_iterator(tmp.path()))
    files[entry.path().filename().string()] = testkit::ReadFile(entry.path());
  return files;
}

// Logs that lie beside a hive that needs none of them (clean, or brought up
// to date at the open) are renamed before the first write of a session's
// changes, their bytes kept; an open that changes nothing moves nothing.
TEST_F(HiveLogTest, LogsAreRenamedBeforeTheFirstWriteOfChanges) {
  struct Case {
    const char* what;
    std::function<Bytes(HiveLogTest&)> hive;
    std::size_t content;  // the version the hive reads as
  } cases[] = {
      {"a clean hive with newer logs", [](HiveLogTest& t) { return t.versions_[0]; }, 0},
      {"a dirty hive the log brings up to date", [](HiveLogTest& t) { return t.CutWrite(0, 2, 2); }, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const auto& entry : std::filesystem::directory_iterator(tmp_.path())) std::filesystem::remove(entry.path());
    WriteHive(c.hive(*this));
    const Bytes log1 = EntryLog(1, 2), log2 = EntryLog(1, 1);
    testkit::WriteFile(tmp_ / "H.LOG1", log1.data(), log1.size());
    testkit::WriteFile(tmp_ / "H.LOG2", log2.data(), log2.size());
    { auto h = hivetest::Open(tmp_, u"H", true); }
    { auto h = hivetest::Open(tmp_, u"H", false); }
    const std::map<std::string, Bytes> opened = Folder(tmp_);
    EXPECT_EQ(opened.at("H.LOG1"), log1);
    EXPECT_EQ(opened.at("H.LOG2"), log2);
    EXPECT_EQ(opened.size(), 3u);
    EXPECT_EQ(ReadDump(), dumps_[c.content]);

    for (const char16_t* name : {u"Ours", u"Again"}) {
      {
        auto h = hivetest::Open(tmp_, u"H", false);
        ASSERT_TRUE(h.error.IsEmpty()) << h.error.GetCode();
        std::unique_ptr<Common::RegKey> key;
        ASSERT_TRUE(h.root->CreateSubkey(name, key, 0).IsEmpty());
      }
      // A new stale log for the second round: the first one's place is taken.
      if (name[0] == u'O') testkit::WriteFile(tmp_ / "H.LOG1", log2.data(), log2.size());
    }
    const std::map<std::string, Bytes> after = Folder(tmp_);
    EXPECT_EQ(after.at("H.LOG1.old"), log1);
    EXPECT_EQ(after.at("H.LOG2.old"), log2);
    EXPECT_EQ(after.at("H.LOG1.old2"), log2);
    EXPECT_EQ(after.count("H.LOG2"), 0u);
    const std::string dump = ReadDump();
    EXPECT_NE(dump.find("[\\Ours]"), std::string::npos) << dump;
    EXPECT_NE(dump.find("[\\Again]"), std::string::npos) << dump;
    const auto exported = Export();
    EXPECT_NE(exported.find("[\\Again]"), std::string::npos) << exported;
    const auto xml = testkit::Run({"hivexml", (tmp_ / "H").string()});
    EXPECT_EQ(xml.exitCode, 0) << xml.err;
  }
}

// A host directory whose renames fail when asked, and which may give no
// handle on itself.
class GuardedDir : public posix_dir {
 public:
  GuardedDir(const std::filesystem::path& path, bool self, bool failRenames)
      : posix_dir(path.string()), path_(path), self_(self), failRenames_(failRenames) {}
  i_dir* OpenSelf() override { return self_ ? new GuardedDir(path_, true, failRenames_) : nullptr; }
  void Rename(const char16_t* from, const char16_t* to) override {
    if (failRenames_) {
      RecordFileError(*this, CORVANE_HERE, Msg::Id::FileRenameError);
      return;
    }
    posix_dir::Rename(from, to);
  }

 private:
  std::filesystem::path path_;
  bool self_, failRenames_;
};

// While a log cannot be moved the hive is not written, and hive and logs
// stay byte for byte; a directory that gives no handle on itself has the
// logs moved at the open, or the writable open refused.
TEST_F(HiveLogTest, LogsThatCannotBeMovedKeepTheHiveAsItWas) {
  const struct {
    const char* what;
    bool self, failRenames;
  } cases[] = {
      {"renames fail, the directory kept for the close", true, true},
      {"renames fail, no handle on the directory", false, true},
      {"no handle on the directory", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (const auto& entry : std::filesystem::directory_iterator(tmp_.path())) std::filesystem::remove(entry.path());
    WriteHive(versions_[0]);
    const Bytes log = EntryLog(1, 1);
    testkit::WriteFile(tmp_ / "H.LOG1", log.data(), log.size());
    const std::map<std::string, Bytes> before = Folder(tmp_);
    GuardedDir dir(tmp_.path(), c.self, c.failRenames);
    std::unique_ptr<Common::RegKey> root;
    const Common::Error error = Common::CreateWindowsRawRegistry(dir, u"H", false, root);
    if (!c.self && c.failRenames) {
      EXPECT_TRUE(hivetest::HasId(error, Common::RegistryMessageId(0x58))) << error.GetCode();
      EXPECT_EQ(root, nullptr);
    } else {
      ASSERT_TRUE(error.IsEmpty()) << error.GetCode();
      EXPECT_EQ(Folder(tmp_).count("H.LOG1.old"), c.self ? 0u : 1u) << "moved at the open";
      std::unique_ptr<Common::RegKey> key;
      ASSERT_TRUE(root->CreateSubkey(u"Ours", key, 0).IsEmpty());
      key.reset();
      root.reset();
    }
    if (c.failRenames) {
      EXPECT_EQ(Folder(tmp_), before);
    } else {
      EXPECT_EQ(Folder(tmp_).at("H.LOG1.old"), log);
      EXPECT_NE(ReadDump().find("[\\Ours]"), std::string::npos);
    }
  }
}

TEST_F(HiveLogTest, AWriteBackCutShortRecoversAgain) {
  // The recovery's write-back, on a recording file: every state it can leave
  // reads (with the same log) as the newest version, never as anything else.
  const Bytes dirty = CutWrite(0, 2, 3);
  const Bytes log = EntryLog(1, 2);
  const Common::hive_provider::LogReader logs = [&log] { return std::vector<Bytes>{log}; };
  std::vector<hivetest::Event> events;
  {
    auto* file = new hivetest::RecordingFile(dirty, events);
    std::shared_ptr<Common::hive_provider> provider;
    std::uint64_t root = 0;
    ASSERT_TRUE(Common::hive_provider::Open(std::unique_ptr<ri_file>(file), file, provider, root, logs).IsEmpty());
  }
  ASSERT_FALSE(events.empty());
  int judged = 0;
  Bytes last;
  hivetest::ForEachCut(dirty, events, [&](const Bytes& cut, std::size_t) {
    std::shared_ptr<Common::hive_provider> provider;
    std::uint64_t root = 0;
    const Common::Error error =
        Common::hive_provider::Open(std::make_unique<hivetest::ViewFile>(cut), nullptr, provider, root, logs);
    ASSERT_TRUE(error.IsEmpty()) << "state " << judged << ": " << error.GetCode();
    Common::RawRegKey key(std::make_shared<Common::file_reg>(provider, root));
    EXPECT_EQ(hivetest::Dump(key), dumps_[2]) << "state " << judged;
    ++judged;
    last = cut;
  });
  // The last state is clean: it reads as the newest version without the log.
  std::shared_ptr<Common::hive_provider> provider;
  std::uint64_t root = 0;
  ASSERT_TRUE(
      Common::hive_provider::Open(std::make_unique<hivetest::ViewFile>(last), nullptr, provider, root).IsEmpty());
  Common::RawRegKey key(std::make_shared<Common::file_reg>(provider, root));
  EXPECT_EQ(hivetest::Dump(key), dumps_[2]);
}

}  // namespace
}  // namespace hive_log_test
