// The NTFS file filter and the removal of excluded files. A volume made by
// mkntfs and wimapply holds a few nested folders, two hard links and a
// folder of 2000 entries whose index is a tree of several levels. A filter
// walks it and leaves folders and entries out; a copy of the volume then
// goes through the restore's repair. ntfs-3g's checkers (ntfsresize
// --check, ntfsfix -n), ntfsls (which reads the rewritten index through its
// tree) and sleuthkit (fls, icat) judge the result.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <set>
#include <sstream>

#include "core/codec/ntfs/ntfs_codec.h"
#include "core/resizer/ntfs/tests/ntfs_volume.h"
#include "testing/fixture_cache.h"
#include "testing/images.h"
#include "testing/ntfs_images.h"
#include "testing/resizer_records.h"

namespace resizer::ntfs_filter_test {
namespace {

using ntfs_test::OpenProcessor;
using ntfs_test::Volume;

namespace fs = std::filesystem;
namespace ntfs = Codec::Ntfs;
constexpr std::uint64_t kMiB = 1024 * 1024;
constexpr std::size_t kManyEntries = 2000;

// A filter that answers through a function of the path below the start
// text ("/folder0/file1.bin").
class PathFilter : public BackupFileFilter {
 public:
  explicit PathFilter(std::function<std::int32_t(const std::string&)> decide) : decide_(std::move(decide)) {}
  std::int32_t Filter(const char16_t* path) override {
    std::string narrow;
    for (const char16_t* p = path; *p; ++p) narrow.push_back(static_cast<char>(*p));
    asked.push_back(narrow);
    const std::string prefix = "C:";
    EXPECT_EQ(narrow.rfind(prefix, 0), 0u) << narrow;
    return decide_(narrow.substr(prefix.size()));
  }
  std::vector<std::string> asked;

 private:
  std::function<std::int32_t(const std::string&)> decide_;
};

std::string ManyName(std::size_t i) {
  char name[32];
  std::snprintf(name, sizeof name, "entry%05zu.txt", i);
  return name;
}

// Names ntfs-3g finds in a folder by walking its index.
std::set<std::string> NtfsLs(const fs::path& volume, const std::string& folder) {
  std::istringstream in(testkit::RunOk({"ntfsls", "-a", "-p", folder, volume.string()}));
  std::set<std::string> names;
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line != "." && line != "..") names.insert(line);
  }
  return names;
}

// Volume copies stay sparse: the machine's disk is shared.
void SparseCopy(const fs::path& from, const fs::path& to) { testkit::CopyImage(from, to); }

class RecordingCallback : public ResizerCallback {
 public:
  void OnProgress(std::uint32_t, std::uint32_t, std::uint64_t, std::uint64_t) override {}
  void OnError(const Common::Error& error) override { errors.push_back(error); }
  std::vector<Common::Error> errors;
};

class NtfsFilter : public ::testing::Test {
 protected:
  // The source volume and the tree it was made from are made once for every
  // test process of the build; the tests only read them.
  static void SetUpTestSuite() {
    dir_ = new testkit::TempDir;
    const fs::path shared = testkit::SharedFixture("filter-source", "1", MakeSource);
    volume_ = shared / "source.vol";
    // The files' contents, as written on the host.
    files_ = new std::map<std::string, std::string>;
    for (const auto& entry : fs::recursive_directory_iterator(shared / "tree")) {
      if (!entry.is_regular_file()) continue;
      std::ifstream in(entry.path(), std::ios::binary);
      (*files_)[fs::relative(entry.path(), shared / "tree").string()] =
          std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
  }
  static void MakeSource(const fs::path& folder) {
    const fs::path volume = folder / "source.vol";
    testkit::MakeNtfsVolume(volume, 24 * kMiB, {512, 4096, "FILTER"});
    testkit::NtfsTreeShape shape;
    shape.folders = 3;
    shape.filesPerFolder = 4;
    shape.bigFolderEntries = kManyEntries;
    shape.hardLinks = 2;
    shape.maxFileBytes = 30000;
    const fs::path tree = folder / "tree";
    testkit::WriteNtfsTree(tree, shape);
    const testkit::TempDir work;
    testkit::ApplyTreeToNtfs(volume, tree, work.path());
  }
  static void TearDownTestSuite() {
    delete files_;
    delete dir_;
  }

  // Walks the source with the filter and returns the filter value it leaves.
  static std::uint32_t Walk(PathFilter& filter, Bitmap& value) {
    Volume v(volume_);
    auto p = OpenProcessor(v);
    p->TraverseDirectoryTree(&filter, u"C:", false);
    const std::uint32_t mode = p->FileFilterMode();
    const FileFilterArg arg{&value};
    p->GetFilterBitmap(&arg);
    return mode;
  }

  // A copy of the source repaired with the filter value, as after a restore.
  static fs::path Restore(const Bitmap& value, const std::string& name, RecordingCallback* callback = nullptr,
                          const std::function<void(const fs::path&)>& damage = {}) {
    const fs::path copy = *dir_ / name;
    SparseCopy(volume_, copy);
    if (damage) damage(copy);
    Volume v(copy);
    auto p = OpenProcessor(v);
    if (callback) p->SetProgressTarget(callback, nullptr, 0, 1000);
    Bitmap installed;
    installed.Assign(value);
    const FileFilterArg arg{&installed};
    p->SetFileFilterBitmap(&arg);
    p->FixAfterRestore(TargetParameters{});
    return copy;
  }

  // The oracles' verdicts on a repaired copy: clean, the kept files equal to
  // the source's, the left-out names gone.
  static void ExpectCleanWithout(const fs::path& copy, const std::function<bool(const std::string&)>& excluded) {
    const testkit::Verdict check = testkit::CheckNtfs(copy);
    EXPECT_TRUE(check.ok) << check.output;
    const testkit::RunResult fix = testkit::Run({"ntfsfix", "-n", copy.string()});
    EXPECT_EQ(fix.exitCode, 0) << fix.out << fix.err;
    std::set<std::string> listed;
    for (const testkit::FlsEntry& e : testkit::ListNtfsTree(copy)) listed.insert("/" + e.path);
    const auto after = testkit::ReadAllFiles(copy);
    for (const auto& [path, data] : *files_) {
      const std::string rooted = "/" + path;
      if (excluded(rooted)) {
        EXPECT_FALSE(listed.count(rooted)) << rooted;
        EXPECT_FALSE(after.count(path)) << path;
      } else {
        const auto it = after.find(path);
        ASSERT_NE(it, after.end()) << path;
        EXPECT_TRUE(it->second == data) << path;
      }
    }
    // ntfs-3g reads the big folder through its tree.
    std::set<std::string> wanted;
    for (std::size_t i = 0; i < kManyEntries; ++i) {
      if (!excluded("/many/" + ManyName(i))) wanted.insert(ManyName(i));
    }
    EXPECT_EQ(NtfsLs(copy, "/many"), wanted);
    // Our own deep check reads every record and index block again.
    Volume v(copy);
    auto p = OpenProcessor(v);
    EXPECT_NO_THROW(p->ReadControlStructures(0, nullptr));
  }

  static testkit::TempDir* dir_;
  static fs::path volume_;
  static std::map<std::string, std::string>* files_;
};

testkit::TempDir* NtfsFilter::dir_ = nullptr;
fs::path NtfsFilter::volume_;
std::map<std::string, std::string>* NtfsFilter::files_ = nullptr;

std::size_t ManyIndex(const std::string& path) {
  if (path.rfind("/many/entry", 0) != 0) return SIZE_MAX;
  return std::stoul(path.substr(11, 5));
}

// A few exclusions: the walk leaves a list of references, and the repair
// frees their records and removes their names from the folders' trees.
TEST_F(NtfsFilter, ShortListOfExclusionsRestoresClean) {
  const auto excluded = [](const std::string& path) {
    if (path.rfind("/folder0/folder1", 0) == 0) return true;
    const std::size_t i = ManyIndex(path);
    return i != SIZE_MAX && i % 200 == 7;
  };
  PathFilter filter([&](const std::string& path) { return excluded(path) ? kFilterLeaveOut : kFilterKeepAndDescend; });
  Bitmap value;
  ASSERT_EQ(Walk(filter, value), NTFSProcessor::kFilterExcludeList);
  // Folder1, its four files, folder2 with its four files, ten entries.
  ASSERT_EQ(value.BitCount(), 32u + 64u * 20);
  EXPECT_EQ(Codec::ViewOver<Codec::Ntfs::ConstRecordFilterHeadView>(value.Bits()).Magic(), NTFSProcessor::kExcludeListMagic);
  // Nothing below a left-out folder is asked for.
  for (const std::string& asked : filter.asked) EXPECT_EQ(asked.find("/folder1/"), std::string::npos) << asked;
  ExpectCleanWithout(Restore(value, "list.vol"), excluded);
}

// Half of the big folder: too many references for the list, so the walk
// leaves the bitmap of kept records; the big folder's tree loses half its
// entries and is packed again into the blocks it owns.
TEST_F(NtfsFilter, ManyExclusionsUseKeptRecordBitmap) {
  const auto excluded = [](const std::string& path) {
    const std::size_t i = ManyIndex(path);
    return path == "/folder0/folder1/file2.bin" || (i != SIZE_MAX && i % 2 == 1);
  };
  PathFilter filter([&](const std::string& path) { return excluded(path) ? kFilterLeaveOut : kFilterKeepAndDescend; });
  Bitmap value;
  ASSERT_EQ(Walk(filter, value), NTFSProcessor::kFilterKeptRecords);
  const fs::path copy = Restore(value, "bitmap.vol");
  ExpectCleanWithout(copy, excluded);
}

// All but three entries of the big folder left out: the rest fits into the
// root, which then has no sub-nodes; the allocation keeps its size.
TEST_F(NtfsFilter, FolderShrinksIntoItsRoot) {
  const auto excluded = [](const std::string& path) {
    const std::size_t i = ManyIndex(path);
    return i != SIZE_MAX && i != 0 && i != 999 && i != kManyEntries - 1;
  };
  PathFilter filter([&](const std::string& path) { return excluded(path) ? kFilterLeaveOut : kFilterKeepAndDescend; });
  Bitmap value;
  ASSERT_EQ(Walk(filter, value), NTFSProcessor::kFilterKeptRecords);
  const fs::path copy = Restore(value, "root.vol");
  ExpectCleanWithout(copy, excluded);
  const std::uint64_t many = testkit::NtfsInodeOf(copy, "/many");
  const std::string dump = testkit::NtfsInodeDump(copy, many);
  EXPECT_NE(dump.find("$INDEX_ALLOCATION"), std::string::npos) << dump;
  // The root holds the three entries; no block is in use.
  const auto bitmap = testkit::NtfsCat(copy, many, ntfs::kBitmap, "$I30");
  EXPECT_EQ(bitmap.find_first_not_of('\0'), std::string::npos);
}

// The filtered copy to another image: the excluded files' clusters are not
// copied, their records are freed and their names leave the folders (the
// big folder's tree is packed anew on the destination), with a list and with
// a bitmap of kept records.
TEST_F(NtfsFilter, FilteredCopyToAnotherImage) {
  struct Case {
    const char* what;
    std::uint32_t mode;
    std::function<bool(const std::string&)> excluded;
  };
  const Case cases[] = {
      {"list", NTFSProcessor::kFilterExcludeList,
       [](const std::string& path) { return path.rfind("/folder0/folder1", 0) == 0 || path == "/many/entry00500.txt"; }},
      {"bitmap", NTFSProcessor::kFilterKeptRecords,
       [](const std::string& path) {
         const std::size_t i = ManyIndex(path);
         return path == "/folder0/file2.bin" || (i != SIZE_MAX && i % 3 != 0);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PathFilter filter([&](const std::string& path) { return c.excluded(path) ? kFilterLeaveOut : kFilterKeepAndDescend; });
    Bitmap value;
    ASSERT_EQ(Walk(filter, value), c.mode);
    const fs::path other = *dir_ / "other.vol";
    testkit::MakeSparseFile(other, fs::file_size(volume_));
    {
      testkit::ImageDisk disk(volume_);
      testkit::ImageDisk target(other);
      PartitionParameters source = testkit::PlaceRecord(&disk, 0, fs::file_size(volume_) / 512);
      source.candidateKinds = 1u << kFSNTFS;
      ASSERT_TRUE(QueryPartitionInfo(source).IsOk());
      PartitionParameters destination = testkit::PlaceRecord(&target, 0, fs::file_size(other) / 512);
      TargetParameters wanted;
      wanted.kind = kFSNTFS;
      const FileFilterArg arg{&value};
      ASSERT_NO_THROW(FilteredCopy(destination, source, wanted, arg, 0, 1000));
    }
    ExpectCleanWithout(other, c.excluded);
    fs::remove(other);
  }
}

// A hard-linked file kept through one folder and left out through another
// is kept whole: the list is dropped for the bitmap, and both names stay.
// (link0.bin in the root is folder0/file0.bin; link1.bin is file1.bin.)
TEST_F(NtfsFilter, HardLinkKeptThroughOneName) {
  PathFilter filter([](const std::string& path) {
    return path == "/link0.bin" || path == "/folder0/file3.bin" ? kFilterLeaveOut : kFilterKeepAndDescend;
  });
  Bitmap value;
  ASSERT_EQ(Walk(filter, value), NTFSProcessor::kFilterKeptRecords);
  const fs::path copy = Restore(value, "link.vol");
  ExpectCleanWithout(copy, [](const std::string& path) { return path == "/folder0/file3.bin"; });
}

// A folder left out unless something below it is kept.
TEST_F(NtfsFilter, FolderLeftOutUnlessContentKept) {
  PathFilter filter([](const std::string& path) {
    if (path == "/folder0/folder1" || path == "/folder0/folder1/folder2" || path == "/many") {
      return kFilterLeaveOutButDescend;
    }
    if (path.rfind("/folder0/folder1/", 0) == 0) {
      return path == "/folder0/folder1/folder2/file1.bin" ? kFilterKeepItem : kFilterLeaveOut;
    }
    if (path.rfind("/many/", 0) == 0) return kFilterLeaveOut;
    return kFilterKeepAndDescend;
  });
  Bitmap value;
  ASSERT_EQ(Walk(filter, value), NTFSProcessor::kFilterKeptRecords);
  const fs::path copy = Restore(value, "content.vol");
  std::set<std::string> listed;
  for (const testkit::FlsEntry& e : testkit::ListNtfsTree(copy)) listed.insert("/" + e.path);
  EXPECT_TRUE(listed.count("/folder0/folder1/folder2/file1.bin"));
  EXPECT_FALSE(listed.count("/folder0/folder1/file0.bin"));
  EXPECT_FALSE(listed.count("/many"));
  const testkit::Verdict check = testkit::CheckNtfs(copy);
  EXPECT_TRUE(check.ok) << check.output;
}

// A filter answer past the known decisions cancels the walk.
TEST_F(NtfsFilter, FilterAnswerFiveCancels) {
  PathFilter filter([](const std::string& path) {
    return path == "/folder0/folder1" ? kFilterCannotExamine : kFilterKeepAndDescend;
  });
  Volume v(volume_);
  auto p = OpenProcessor(v);
  try {
    p->TraverseDirectoryTree(&filter, u"C:", false);
    FAIL() << "the walk went on";
  } catch (const Common::Error& error) {
    EXPECT_EQ(error.GetCode(), Msg::Id::ResizerCanceled);
  }
  EXPECT_EQ(p->FileFilterMode(), NTFSProcessor::kFilterOff);
}

// A folder whose tree points at a block that holds none of its entries keeps
// its index; the repair goes on and reports the folder once.
TEST_F(NtfsFilter, InconsistentTreeIsReportedAndKept) {
  const auto excluded = [](const std::string& path) {
    return path == "/folder0/file2.bin" || path == "/many/entry00010.txt";
  };
  PathFilter filter([&](const std::string& path) { return excluded(path) ? kFilterLeaveOut : kFilterKeepAndDescend; });
  Bitmap value;
  ASSERT_EQ(Walk(filter, value), NTFSProcessor::kFilterExcludeList);
  const std::uint64_t many = testkit::NtfsInodeOf(volume_, "/many");
  std::uint64_t manyReference = 0;
  // The root's last entry points past the allocation.
  const auto damage = [&](const fs::path& copy) {
    testkit::PatchNtfsRecord(copy, many, [&](std::span<std::uint8_t> record) {
      manyReference = ntfs::MakeReference(many, ntfs::DecodeFileRecordHeader(record).sequenceNumber);
      const std::size_t at = testkit::FindNtfsAttribute(record, ntfs::kIndexRoot, u"$I30");
      ASSERT_NE(at, std::size_t(~0));
      const auto rootValue = ntfs::ResidentValue(record.subspan(at));
      const auto node = rootValue.subspan(ntfs::kIndexRootHeaderOffset);
      const ntfs::IndexNodeHeader h = ntfs::DecodeIndexNodeHeader(node);
      ASSERT_TRUE(h.flags & ntfs::kIndexNodeHasChildren);
      // The end entry closes the bytes in use: its sub-node VCN is their last 8.
      ntfs::SetSubnodeVcn(node.first(h.bytesInUse), 0x4000);
    });
  };
  RecordingCallback callback;
  const fs::path copy = Restore(value, "broken.vol", &callback, damage);
  ASSERT_EQ(callback.errors.size(), 1u);
  const Common::Error& warning = callback.errors[0];
  EXPECT_EQ(warning.GetCode(), 0x70033u);
  EXPECT_EQ(warning.GetText(),
            u"Failed to apply the file exclusions due to disk errors. Please use CHKDSK to fix the errors.");
  const Common::ErrorRecord* r = warning.Head();
  EXPECT_EQ(r->ops->GetNumberField(r, "fileid"), manyReference);
  EXPECT_STREQ(r->ops->GetFieldNames(r), "fileid,$module");
  // The other folder was cleaned; the damaged one still names its entry.
  std::set<std::string> listed;
  for (const testkit::FlsEntry& e : testkit::ListNtfsTree(copy)) listed.insert("/" + e.path);
  EXPECT_FALSE(listed.count("/folder0/file2.bin"));
  EXPECT_TRUE(listed.count("/folder0/file3.bin"));
  EXPECT_TRUE(listed.count("/many/entry00010.txt"));
}

// A volume whose journal still holds changes is refused before anything is
// written: the repair would otherwise throw the journal away.
TEST_F(NtfsFilter, RepairRefusesVolumeWithPendingChanges) {
  PathFilter filter([](const std::string& path) {
    return path == "/folder0/file2.bin" ? kFilterLeaveOut : kFilterKeepAndDescend;
  });
  Bitmap value;
  ASSERT_EQ(Walk(filter, value), NTFSProcessor::kFilterExcludeList);
  const fs::path copy = *dir_ / "dirty.vol";
  SparseCopy(volume_, copy);
  {
    Volume v(copy);
    auto p = OpenProcessor(v);
    p->SetVolumeLabel([] {
      TargetParameters t;
      t.forceCheck = 1;
      return t;
    }());
  }
  const auto before = testkit::ReadFile(copy);
  Volume v(copy);
  auto p = OpenProcessor(v);
  const FileFilterArg arg{&value};
  p->SetFileFilterBitmap(&arg);
  try {
    p->DeleteExcludedFiles();
    FAIL() << "the repair went on";
  } catch (const Common::Error& error) {
    EXPECT_EQ(error.GetCode(), Msg::Id::ResizerUnfinishedTransactions);
  }
  EXPECT_EQ(v.Writes(), 0u);
  EXPECT_TRUE(testkit::ReadFile(copy) == before);
}

// The two layouts of the filter value.
TEST(NtfsFilterValue, LayoutsAndTheirFaults) {
  const auto listValue = [](std::vector<std::uint64_t> refs, std::uint32_t extraBits = 0) {
    auto bitmap = std::make_unique<Bitmap>();
    bitmap->Create(static_cast<std::uint32_t>(32 + 64 * refs.size() + extraBits), 4 + 8 * refs.size() + 8);
    Codec::ViewOver<Codec::Ntfs::RecordFilterHeadView>(bitmap->Bits()).SetMagic(NTFSProcessor::kExcludeListMagic);
    for (std::size_t i = 0; i < refs.size(); ++i) {
      Codec::ViewOver<Codec::Ntfs::RecordFilterEntryView>(bitmap->Bits() + Codec::Ntfs::RecordFilterEntryOffset(i))
          .SetReference(refs[i]);
    }
    return bitmap;
  };
  const std::uint64_t a = ntfs::MakeReference(40, 1);
  const std::uint64_t b = ntfs::MakeReference(41, 3);
  {
    NTFSProcessor p;
    auto value = listValue({a, b});
    const FileFilterArg arg{value.get()};
    p.SetFileFilterBitmap(&arg);
    EXPECT_EQ(p.FileFilterMode(), NTFSProcessor::kFilterExcludeList);
    EXPECT_TRUE(p.IsExcluded(a));
    EXPECT_TRUE(p.IsExcluded(b));
    EXPECT_FALSE(p.IsExcluded(ntfs::MakeReference(40, 2)));  // the record was reused
    Bitmap out;
    const FileFilterArg back{&out};
    p.GetFilterBitmap(&back);
    ASSERT_EQ(out.BitCount(), value->BitCount());
    EXPECT_EQ(std::memcmp(out.Bits(), value->Bits(), 20), 0);
  }
  struct Fault {
    const char* what;
    std::vector<std::uint64_t> refs;
    std::uint32_t extraBits;
    const char16_t* text;
  };
  for (const Fault& f : {Fault{"repeated", {5, 5, 7}, 0, u"Internal error: invalid exclude list order"},
                         Fault{"descending", {7, 5}, 0, u"Internal error: invalid exclude list order"},
                         Fault{"partial reference", {}, 60, u"Internal error: invalid exclude list size"}}) {
    NTFSProcessor p;
    auto value = listValue(f.refs, f.extraBits);
    const FileFilterArg arg{value.get()};
    try {
      p.SetFileFilterBitmap(&arg);
      ADD_FAILURE() << f.what;
    } catch (const Common::Error& error) {
      EXPECT_EQ(error.GetCode(), Msg::Id::ResizerInternalError) << f.what;
      EXPECT_EQ(error.GetText(), f.text) << f.what;
    }
  }
  // A short value, or one with another first word, is a bitmap of kept
  // records; records past its end are left out.
  for (const std::uint32_t bits : {31u, 96u}) {
    NTFSProcessor p;
    Bitmap value;
    value.Create(bits);
    value.Set(20, true);
    const FileFilterArg arg{&value};
    p.SetFileFilterBitmap(&arg);
    EXPECT_EQ(p.FileFilterMode(), NTFSProcessor::kFilterKeptRecords) << bits;
    EXPECT_FALSE(p.IsExcluded(ntfs::MakeReference(20, 9))) << bits;
    EXPECT_TRUE(p.IsExcluded(ntfs::MakeReference(21, 1))) << bits;
    EXPECT_TRUE(p.IsExcluded(ntfs::MakeReference(bits, 1))) << bits;
  }
}

}  // namespace
}  // namespace resizer::ntfs_filter_test
