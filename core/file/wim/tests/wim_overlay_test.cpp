// The WIMBoot overlay database read from a volume root: its entries become
// locations with both readings of the partition fields, and every damaged
// count, offset, length or path is refused before anything is sized from it.
// Nothing on Linux writes the database, so the tests write it from its layout.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/codec/le.h"
#include "core/file/control_blocks.h"
#include "core/file/memfile/memfile.h"
#include "core/file/posix_dir.h"
#include "core/file/wim/wim_overlay.h"
#include "testing/testkit.h"

namespace wim_overlay_test {

namespace fs = std::filesystem;
namespace le = Codec;
using testkit::TempDir;

struct OverlaySource {
  std::uint64_t id = 0;
  std::u16string path;
  std::uint32_t tableKind = Wim::kOverlayByGuid;  // 0 by GUID, 1 by signature
  std::uint8_t fill = 0;                           // seeds the GUIDs and values
};

// The database bytes for `sources`, each second-level entry right after the
// first-level table, in order.
std::vector<std::uint8_t> BuildOverlay(const std::vector<OverlaySource>& sources) {
  const std::size_t tableEnd = 24 + 40 * sources.size();
  std::vector<std::uint8_t> out(tableEnd);
  std::memcpy(out.data(), "WoCf", 4);
  le::StoreLe32(out.data() + 4, 1);
  le::StoreLe32(out.data() + 12, static_cast<std::uint32_t>(sources.size()));
  for (std::size_t i = 0; i < sources.size(); ++i) {
    const OverlaySource& s = sources[i];
    const std::size_t length = 104 + 2 * (s.path.size() + 1);
    std::uint8_t* first = out.data() + 24 + 40 * i;
    le::StoreLe64(first, s.id);
    le::StoreLe32(first + 8, static_cast<std::uint32_t>(out.size()));
    le::StoreLe32(first + 12, static_cast<std::uint32_t>(length));
    le::StoreLe32(first + 16, 1);
    for (int k = 0; k < 16; ++k) first[24 + k] = static_cast<std::uint8_t>(s.fill + 0x40 + k);
    std::vector<std::uint8_t> second(length);
    le::StoreLe32(second.data() + 8, static_cast<std::uint32_t>(length));
    le::StoreLe32(second.data() + 24, static_cast<std::uint32_t>(length - 20));
    for (int k = 0; k < 16; ++k) second[48 + k] = static_cast<std::uint8_t>(s.fill + k);
    le::StoreLe32(second.data() + 68, s.tableKind);
    for (int k = 0; k < 16; ++k) second[72 + k] = static_cast<std::uint8_t>(s.fill + 0x20 + k);
    for (std::size_t k = 0; k < s.path.size(); ++k) le::StoreLe16(second.data() + 104 + 2 * k, s.path[k]);
    out.insert(out.end(), second.begin(), second.end());
  }
  return out;
}

// A volume root on the host with the database in place.
struct OverlayVolume {
  TempDir dir;
  std::unique_ptr<posix_dir> root;
  explicit OverlayVolume(const std::vector<std::uint8_t>& database) {
    fs::create_directories(dir / "System Volume Information");
    testkit::WriteFile(dir / "System Volume Information" / "WimOverlay.dat", database.data(), database.size());
    root.reset(posix_dir::Open(dir.path().string()));
  }
};

const std::vector<OverlaySource> kTwoSources = {
    {0x1122334455667788ull, u"\\Windows\\WIMBoot\\install.wim", Wim::kOverlayByGuid, 0x10},
    {7, u"\\Images\\\u00e9t\u00e9.wim", Wim::kOverlayBySignature, 0x80},
};

TEST(WimOverlay, LocationsFromAPosixVolumeRoot) {
  OverlayVolume volume(BuildOverlay(kTwoSources));
  std::vector<Wim::WimLocation> locations(3);  // replaced, not appended to
  ASSERT_EQ(Wim::GetWimLocations(*volume.root, locations).GetCode(), 0u);
  ASSERT_EQ(locations.size(), 2u);
  for (std::size_t i = 0; i < locations.size(); ++i) {
    SCOPED_TRACE(i);
    const OverlaySource& s = kTwoSources[i];
    const Wim::WimLocation& l = locations[i];
    EXPECT_EQ(l.dataSourceId, s.id);
    EXPECT_TRUE(l.wimPath == s.path);
    EXPECT_EQ(l.foundByGuid, s.tableKind == Wim::kOverlayByGuid);
    EXPECT_EQ(l.value[0], s.fill + 0x40);
    EXPECT_EQ(l.partitionGuid[15], s.fill + 15);
    EXPECT_EQ(l.diskGuid[0], s.fill + 0x20);
    // Both readings of the shared fields.
    EXPECT_EQ(l.diskSignature, le::LoadLe32(l.diskGuid.data()));
    EXPECT_EQ(l.partitionOffset, le::LoadLe64(l.partitionGuid.data()));
  }
}

TEST(WimOverlay, MissingDatabaseGivesTheDirectorysError) {
  TempDir dir;
  std::unique_ptr<posix_dir> root(posix_dir::Open(dir.path().string()));
  std::vector<Wim::WimLocation> locations;
  const Common::Error e = Wim::GetWimLocations(*root, locations);
  EXPECT_TRUE(e.HasError());
  EXPECT_NE(e.GetCode(), Msg::Id::FileCorrupted);
}

// Damaged copies: each edit names what breaks, and all are refused as
// corrupt, the caller's list untouched.
TEST(WimOverlay, DamagedDatabasesAreRefused) {
  const std::vector<std::uint8_t> good = BuildOverlay(kTwoSources);
  const std::size_t second0 = le::LoadLe32(good.data() + 24 + 8);
  const std::size_t length0 = le::LoadLe32(good.data() + 24 + 12);
  struct Edit {
    const char* what;
    std::function<void(std::vector<std::uint8_t>&)> apply;
  };
  const std::vector<Edit> edits = {
      {"bad magic", [](auto& b) { b[0] = 'X'; }},
      {"no entries", [](auto& b) { le::StoreLe32(b.data() + 12, 0); }},
      {"count beyond the file", [](auto& b) { le::StoreLe32(b.data() + 12, 0x10000000); }},
      {"count that makes the table fill the file",
       [](auto& b) { le::StoreLe32(b.data() + 12, static_cast<std::uint32_t>((b.size() - 24) / 40)); }},
      {"second level of 104 bytes", [](auto& b) { le::StoreLe32(b.data() + 24 + 12, 104); }},
      {"second level of 106 bytes",
       [&](auto& b) {
         le::StoreLe32(b.data() + 24 + 12, 106);
         le::StoreLe32(b.data() + second0 + 8, 106);
         le::StoreLe32(b.data() + second0 + 24, 86);
         le::StoreLe16(b.data() + second0 + 104, 0);
       }},
      {"kind 2", [](auto& b) { le::StoreLe32(b.data() + 24 + 16, 2); }},
      {"second level inside the first-level table", [](auto& b) { le::StoreLe32(b.data() + 24 + 8, 40); }},
      {"second level past the end", [](auto& b) { le::StoreLe32(b.data() + 24 + 8 + 40, 0xFFFFFF00u); }},
      {"length field differs", [&](auto& b) { le::StoreLe32(b.data() + second0 + 8, 200); }},
      {"length less 20 differs", [&](auto& b) { le::StoreLe32(b.data() + second0 + 24, 0); }},
      {"partition-table kind 2", [&](auto& b) { le::StoreLe32(b.data() + second0 + 68, 2); }},
      {"unterminated path", [&](auto& b) { le::StoreLe16(b.data() + second0 + length0 - 2, u'x'); }},
      {"odd path length",
       [&](auto& b) {
         le::StoreLe32(b.data() + 24 + 12, static_cast<std::uint32_t>(length0 - 1));
         le::StoreLe32(b.data() + second0 + 8, static_cast<std::uint32_t>(length0 - 1));
         le::StoreLe32(b.data() + second0 + 24, static_cast<std::uint32_t>(length0 - 21));
       }},
      {"truncated header", [](auto& b) { b.resize(20); }},
  };
  for (const Edit& edit : edits) {
    SCOPED_TRACE(edit.what);
    std::vector<std::uint8_t> bytes = good;
    edit.apply(bytes);
    OverlayVolume volume(bytes);
    std::vector<Wim::WimLocation> locations(1);
    const Common::Error e = Wim::GetWimLocations(*volume.root, locations);
    EXPECT_EQ(e.GetCode(),
              std::string(edit.what) == "truncated header" ? Msg::Id::FileEndOfFile : Msg::Id::FileCorrupted);
    EXPECT_EQ(locations.size(), 1u);
  }
}

// A root that answers the volume's own open request, or breaks it.
class SystemOpenDir : public posix_dir {
 public:
  enum class Answer { kFile, kNothing, kError };
  SystemOpenDir(std::string path, Answer answer, std::vector<std::uint8_t> bytes)
      : posix_dir(std::move(path)), answer_(answer), bytes_(std::move(bytes)) {}
  void IOCTL(ControlBlock* control) override {
    if (control->code != OpenFileBySystemBlock::kCode) return posix_dir::IOCTL(control);
    auto* request = static_cast<OpenFileBySystemBlock*>(control);
    seenPath = request->path;
    seenMode = request->mode;
    if (answer_ == Answer::kError) return RecordFileError(*this, CORVANE_HERE, Msg::Id::FileAccessDenied);
    if (answer_ == Answer::kNothing) return;
    Common::MemoryFile* file = Common::CreateMemoryFile();
    file->o_file::Write(bytes_.data(), static_cast<std::uint32_t>(bytes_.size()));
    file->SeekSet(0);
    request->file = file;
  }
  std::u16string seenPath;
  std::uint32_t seenMode = 0;

 private:
  Answer answer_;
  std::vector<std::uint8_t> bytes_;
};

TEST(WimOverlay, TheVolumesOwnOpenComesFirst) {
  TempDir dir;  // holds no database: only the request can give one
  const auto database = BuildOverlay(kTwoSources);
  {
    SystemOpenDir root(dir.path().string(), SystemOpenDir::Answer::kFile, database);
    std::vector<Wim::WimLocation> locations;
    ASSERT_EQ(Wim::GetWimLocations(root, locations).GetCode(), 0u);
    EXPECT_EQ(locations.size(), 2u);
    EXPECT_TRUE(root.seenPath == u"/System Volume Information/WimOverlay.dat");
    EXPECT_EQ(root.seenMode, 1u);
  }
  {
    SystemOpenDir root(dir.path().string(), SystemOpenDir::Answer::kError, database);
    std::unique_ptr<ri_file> file;
    EXPECT_EQ(Wim::OpenWimOverlayFile(root, file).GetCode(), Msg::Id::FileAccessDenied);
  }
  {
    SystemOpenDir root(dir.path().string(), SystemOpenDir::Answer::kNothing, database);
    std::unique_ptr<ri_file> file;
    EXPECT_EQ(Wim::OpenWimOverlayFile(root, file).GetCode(), Msg::Id::FileCorrupted);
    EXPECT_EQ(file, nullptr);
  }
}

}  // namespace wim_overlay_test
