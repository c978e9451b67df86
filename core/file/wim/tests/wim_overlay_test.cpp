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
#include "core/codec/wim/wim_codec.h"
#include "core/file/control_blocks.h"
#include "core/file/memfile/memfile.h"
#include "core/file/posix_dir.h"
#include "core/file/wim/wim_overlay.h"
#include "testing/testkit.h"

namespace wim_overlay_test {

namespace fs = std::filesystem;
namespace le = Codec;
using Header = Codec::Wim::OverlayHeaderView;
using First = Codec::Wim::OverlayFirstLevelView;
using Second = Codec::Wim::OverlaySecondLevelView;

// The view of record View over `bytes` from `at`; the caller has sized them.
template <class View>
View At(std::vector<std::uint8_t>& bytes, std::size_t at = 0) {
  // The view writes straight into the vector's storage, so it is usable until the vector
  // reallocates; anything that grows the vector needs a fresh view afterwards.
  return Codec::ViewOver<View>(bytes.data() + at);
}
// The first-level entry of archive `i`.
First FirstAt(std::vector<std::uint8_t>& bytes, std::size_t i) { return At<First>(bytes, Header::kSize + First::kSize * i); }
using testkit::TempDir;

// What one archive's pair of entries is built from. The `fill` byte gives the three 16-byte fields
// separate ranges: 0x10 yields 0x10 to 0x1F for the partition, 0x30 to 0x3F for the disk and 0x50
// to 0x5F for the value, so a reader that swaps two fields fails the comparison.
struct OverlaySource {
  std::uint64_t id = 0;
  std::u16string path;
  std::uint32_t tableKind = Wim::kOverlayByGuid;  // 0 by GUID, 1 by signature
  std::uint8_t fill = 0;                           // seeds the GUIDs and values
};

// The database bytes for `sources`, each second-level entry right after the
// first-level table, in order.
std::vector<std::uint8_t> BuildOverlay(const std::vector<OverlaySource>& sources) {
  // The header and the whole first-level table are sized up front, so second-level entries can be
  // appended without moving any table slot to another offset.
  const std::size_t tableEnd = Header::kSize + First::kSize * sources.size();
  std::vector<std::uint8_t> out(tableEnd);
  const auto header = At<Header>(out);
  std::memcpy(header.Magic().data(), "WoCf", 4);
  header.SetWord(1, 1);  // the second word as Windows writes it
  header.SetEntryCount(static_cast<std::uint32_t>(sources.size()));
  for (std::size_t i = 0; i < sources.size(); ++i) {
    const OverlaySource& s = sources[i];
    // The extra unit is the path's terminating zero, and units take two bytes: the 28 characters
    // of the first path in kTwoSources add 58 bytes to the fixed part.
    const std::size_t length = Second::kSize + 2 * (s.path.size() + 1);
    // Taken anew in every round, because the insert at the end of the previous one may have moved
    // the buffer.
    const First first = FirstAt(out, i);
    first.SetDataSourceId(s.id);
    // The current size is the offset at which this entry is appended below, so it must be read
    // before the insert.
    first.SetSecondOffset(static_cast<std::uint32_t>(out.size()));
    first.SetSecondLength(static_cast<std::uint32_t>(length));
    first.SetKind(1);
    for (int k = 0; k < 16; ++k) first.Value()[k] = static_cast<std::uint8_t>(s.fill + 0x40 + k);
    // Starts zero-filled; the loop over the path leaves the last two bytes alone, and they become
    // the terminator.
    std::vector<std::uint8_t> second(length);
    const auto fixed = At<Second>(second);
    fixed.SetLength(static_cast<std::uint32_t>(length));
    fixed.SetLengthLess20(static_cast<std::uint32_t>(length - 20));
    for (int k = 0; k < 16; ++k) fixed.Partition()[k] = static_cast<std::uint8_t>(s.fill + k);
    fixed.SetTableKind(s.tableKind);
    for (int k = 0; k < 16; ++k) fixed.Disk()[k] = static_cast<std::uint8_t>(s.fill + 0x20 + k);
    for (std::size_t k = 0; k < s.path.size(); ++k) {
      // Low byte first: the é of the second path, 0x00E9, is stored as E9 00.
      second[Second::kSize + 2 * k] = static_cast<std::uint8_t>(s.path[k]);
      second[Second::kSize + 2 * k + 1] = static_cast<std::uint8_t>(s.path[k] >> 8);
    }
    out.insert(out.end(), second.begin(), second.end());
  }
  return out;
}

// A volume root on the host with the database in place.
struct OverlayVolume {
  // Declared before `root` so that it is destroyed after it: the directory object goes away while
  // the host directory still exists.
  TempDir dir;
  std::unique_ptr<posix_dir> root;
  explicit OverlayVolume(const std::vector<std::uint8_t>& database) {
    fs::create_directories(dir / "System Volume Information");
    testkit::WriteFile(dir / "System Volume Information" / "WimOverlay.dat", database.data(), database.size());
    root.reset(posix_dir::Open(dir.path().string()));
  }
};

// One source per partition-table kind, with different fills, and a path outside ASCII so that both
// bytes of a UTF-16 unit go through the conversion.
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
    // For the first source the partition bytes 10 to 17 hex read as offset 0x1716151413121110, and
    // the disk bytes 30 to 33 as signature 0x33323130. Both readings are filled whatever the table
    // kind says, so `foundByGuid` tells the caller which one applies.
    EXPECT_EQ(l.partitionOffset, le::LoadLe64(l.partitionGuid.data()));
  }
}

// An absent database must stay distinguishable from a damaged one, so the code may be any error
// except FileCorrupted.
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
  std::vector<std::uint8_t> good = BuildOverlay(kTwoSources);
  // Position and length of the first second-level entry, captured by the edits below. They hold
  // for every copy because each edit starts from the same `good` bytes.
  const std::size_t second0 = FirstAt(good, 0).SecondOffset();
  const std::size_t length0 = FirstAt(good, 0).SecondLength();
  struct Edit {
    const char* what;
    std::function<void(std::vector<std::uint8_t>&)> apply;
  };
  // Where a value is stored in several places, an edit either changes one of them to test the
  // comparison, or changes all of them to get past it and reach a later check. The count
  // 0x10000000 is 2^28 entries of more than 16 bytes, so a table size computed in 32 bits would
  // wrap.
  const std::vector<Edit> edits = {
      {"bad magic", [](auto& b) { b[0] = 'X'; }},
      {"no entries", [](auto& b) { At<Header>(b).SetEntryCount(0); }},
      {"count beyond the file", [](auto& b) { At<Header>(b).SetEntryCount(0x10000000); }},
      {"count that makes the table fill the file",
       [](auto& b) { At<Header>(b).SetEntryCount(static_cast<std::uint32_t>((b.size() - Header::kSize) / First::kSize)); }},
      {"second level of 104 bytes", [](auto& b) { FirstAt(b, 0).SetSecondLength(104); }},
      {"second level of 106 bytes",
       [&](auto& b) {
         // All three length fields agree here (86 is 106 - 20) and the first path unit is zeroed,
         // so the refusal has to come from the empty path and not from a length mismatch.
         FirstAt(b, 0).SetSecondLength(106);
         At<Second>(b, second0).SetLength(106);
         At<Second>(b, second0).SetLengthLess20(86);
         b[second0 + Second::kSize] = b[second0 + Second::kSize + 1] = 0;
       }},
      {"kind 2", [](auto& b) { FirstAt(b, 0).SetKind(2); }},
      {"second level inside the first-level table", [](auto& b) { FirstAt(b, 0).SetSecondOffset(40); }},
      {"second level past the end", [](auto& b) { FirstAt(b, 1).SetSecondOffset(0xFFFFFF00u); }},
      {"length field differs", [&](auto& b) { At<Second>(b, second0).SetLength(200); }},
      {"length less 20 differs", [&](auto& b) { At<Second>(b, second0).SetLengthLess20(0); }},
      {"partition-table kind 2", [&](auto& b) { At<Second>(b, second0).SetTableKind(2); }},
      {"unterminated path", [&](auto& b) { b[second0 + length0 - 2] = 'x'; }},
      {"odd path length",
       [&](auto& b) {
         // Again the three lengths agree, since length0 - 21 is (length0 - 1) - 20; what remains
         // wrong is a path that is not a whole number of two-byte units.
         FirstAt(b, 0).SetSecondLength(static_cast<std::uint32_t>(length0 - 1));
         At<Second>(b, second0).SetLength(static_cast<std::uint32_t>(length0 - 1));
         At<Second>(b, second0).SetLengthLess20(static_cast<std::uint32_t>(length0 - 21));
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
    // Twenty bytes end inside the header, so the read itself falls short and its end-of-file error
    // is passed on; the other copies are long enough to be read and fail a check.
    EXPECT_EQ(e.GetCode(),
              std::string(edit.what) == "truncated header" ? Msg::Id::FileEndOfFile : Msg::Id::FileCorrupted);
    // The list went in with one element, so a size of 1 shows that a failure neither clears it nor
    // adds entries decoded before the damage was met.
    EXPECT_EQ(locations.size(), 1u);
  }
}

// A root that answers the volume's own open request, or breaks it.
class SystemOpenDir : public posix_dir {
 public:
  // The request can be answered with a file, left without file or error, or failed with an error
  // on the directory.
  enum class Answer { kFile, kNothing, kError };
  SystemOpenDir(std::string path, Answer answer, std::vector<std::uint8_t> bytes)
      : posix_dir(std::move(path)), answer_(answer), bytes_(std::move(bytes)) {}
  void IOCTL(ControlBlock* control) override {
    // Other control codes keep the behaviour of the ordinary directory.
    if (control->code != OpenFileBySystemBlock::kCode) return posix_dir::IOCTL(control);
    auto* request = static_cast<OpenFileBySystemBlock*>(control);
    seenPath = request->path;
    seenMode = request->mode;
    if (answer_ == Answer::kError) return RecordFileError(*this, CORVANE_HERE, Msg::Id::FileAccessDenied);
    if (answer_ == Answer::kNothing) return;
    Common::MemoryFile* file = Common::CreateMemoryFile();
    file->o_file::Write(bytes_.data(), static_cast<std::uint32_t>(bytes_.size()));
    // Writing left the position at the end; without the seek a reader that starts at the current
    // position would find nothing.
    file->SeekSet(0);
    request->file = file;
  }
  std::u16string seenPath;
  std::uint32_t seenMode = 0;

 private:
  Answer answer_;
  std::vector<std::uint8_t> bytes_;
};

// The host directory has no database, so a fall back to an ordinary open could not produce these
// results: MissingDatabaseGivesTheDirectorysError expects a code other than FileCorrupted there,
// while an unanswered request gives FileCorrupted here.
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
