// The ReFS version 3 driver on volumes written by the test kit's ReFS writer
// (no tool of the machine makes or reads ReFS): every entry, attribute and
// byte the writer put in is read back, across cluster sizes, node checksums,
// multi-cluster nodes and shuffled containers; every damaged rule of the boot
// sector, superblock, checkpoint, container table and tree nodes refuses the
// volume (or, for data chunks, only the read that meets it).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "core/codec/refs/refs_codec.h"
#include "core/codec/refs/refs_tree.h"
#include "core/common/text_convert.h"
#include "core/file/filesys/mount/mount.h"
#include "core/file/filesys/refs_v1.h"
#include "testing/image_disk.h"
#include "testing/refs_builder.h"
#include "testing/testkit.h"
#include "testing/thrown_code.h"

namespace refs_test {

namespace rb = testkit::refs;
namespace layout = Codec::Refs;
using testkit::ThrownCode;

// The views alias the bytes they are laid over, so a Set call here changes the caller's buffer
// itself. The patches below rely on that: they edit through a view and hand back nothing.
layout::BootSectorView Boot(std::span<std::uint8_t> sector) { return Codec::ViewOver<layout::BootSectorView>(sector.data()); }
layout::CheckpointView Checkpoint(std::span<std::uint8_t> c) { return Codec::ViewOver<layout::CheckpointView>(c.data()); }
// The checkpoint's first tree reference, the object table's.
layout::ReferenceView ObjectTableReference(std::span<std::uint8_t> c) {
  // The reference's place is not fixed. The checkpoint stores an offset for each tree, counted
  // from the checkpoint's own first byte, so the offset of tree 0 has to be read before the
  // reference can be viewed.
  return Codec::ViewOver<layout::ReferenceView>(c.data() + Checkpoint(c).TreeReferenceOffset(0));
}

// Refusals are told apart by message number. ThrownCode gives 0 when the call returns normally, so
// an expected 0u in the tests below means that nothing was thrown.
constexpr Common::MessageId kCorrupted = 0x4000D;
constexpr Common::MessageId kNotFound = 0x40011;
constexpr Common::MessageId kOpenError = 0x40007;
constexpr Common::MessageId kReadOnly = 0x4000C;
constexpr Common::MessageId kNotSupported = 0x4000E;
constexpr Common::MessageId kEndOfFile = 0x40002;
// GetPhysLocation puts this in the start sector when the offset has no data on disk: inside a hole
// or beyond the valid length. The run is still set then, so a caller can skip the whole gap.
constexpr std::uint64_t kAllOnes = ~0ull;

std::string Utf8(const std::u16string& s) { return Common::WideToUtf8(s); }

// Overwrites bytes of the image file.
void Patch(const std::filesystem::path& file, std::uint64_t at, std::span<const std::uint8_t> bytes) {
  // Opened without O_CREAT or O_TRUNC: the image must already be written, and all bytes outside
  // the patch keep their values.
  const int fd = ::open(file.c_str(), O_WRONLY);
  // A failed ASSERT returns from this helper alone, which is why it has to return void. The
  // calling test records the failure but carries on.
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(at)), static_cast<ssize_t>(bytes.size()));
  ::close(fd);
}
// XOR with a nonzero mask changes the byte whatever its value was, so the damage is certain. Where
// no checksum guards the byte, tests expect to read the original value ^ 0x5A.
void FlipByte(const std::filesystem::path& file, std::uint64_t at) {
  const int fd = ::open(file.c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  std::uint8_t b = 0;
  ASSERT_EQ(::pread(fd, &b, 1, static_cast<off_t>(at)), 1);
  b ^= 0x5A;
  ASSERT_EQ(::pwrite(fd, &b, 1, static_cast<off_t>(at)), 1);
  ::close(fd);
}

// A volume file in a temporary folder and the driver mounted on it.
struct Volume {
  // The default tree is made for 4096-byte clusters, which is what default options give. A test
  // that sets another cluster size must pass a tree made for it. Members are destroyed in reverse
  // order, so the disk goes before the folder that holds its file.
  explicit Volume(const rb::Options& options = {}, const rb::DirPlan& tree = rb::SampleTree(4096))
      : image(rb::Build(options, tree)) {
    image.Write(File());
  }
  std::filesystem::path File() const { return dir / "refs.img"; }
  // Zero for either argument means the image's own sector size or the whole disk. The driver is
  // given a bare pointer to the disk, which this object owns and replaces at each mount: a driver
  // from an earlier call must be gone by then, and none may outlive the Volume.
  std::unique_ptr<ReFSDriver> Mount(std::uint32_t deviceSectorSize = 0, std::uint64_t sectors = 0) {
    disk = std::make_unique<testkit::ImageDisk>(File(), deviceSectorSize ? deviceSectorSize : image.sectorSize);
    return std::make_unique<ReFSDriver>(disk.get(), 0, sectors ? sectors : disk->SectorCount(), 31);
  }
  std::unique_ptr<ReFSDriver> MountV1() {
    disk = std::make_unique<testkit::ImageDisk>(File(), image.sectorSize);
    return std::make_unique<ReFSv1Driver>(disk.get(), 0, disk->SectorCount(), 32);
  }
  // Returns 0 if the volume mounts, else the number of the error thrown. The driver is a temporary
  // that dies inside the lambda, while its disk is still there, so the call can be repeated.
  Common::MessageId MountCode() {
    return ThrownCode([&] { Mount(); });
  }
  Common::MessageId MountV1Code() {
    return ThrownCode([&] { MountV1(); });
  }
  // Starts from the boot sector as built, not as it stands in the file, so a second call replaces
  // the first change instead of adding to it. The image in memory is left alone.
  void PatchBoot(const std::function<void(std::span<std::uint8_t>)>& change, bool fixSum = true) {
    std::vector<std::uint8_t> boot(image.BootSector().begin(), image.BootSector().end());
    change(boot);
    // With the sum made right again, the changed field itself must cause the refusal. Without this
    // step each boot sector case would fail on the checksum and prove nothing about its own rule.
    if (fixSum) rb::FixBootChecksum(boot);
    Patch(File(), 0, boot);
  }

  testkit::TempDir dir;
  rb::Image image;
  std::unique_ptr<testkit::ImageDisk> disk;
};

// A copy of one entry's values, needed because the iterator moves on to the next entry in place.
struct Listed {
  std::u16string name;
  int type = 0;
  std::uint64_t size = 0;
  int attributes = 0;
};

// Keeps the driver's order, which the tests compare. Id 0 is the root directory; other ids come
// from FindSubdir. The iterator is declared after the directory hold and so is released first.
std::vector<Listed> List(ReFSDriver& driver, std::uint64_t id) {
  std::vector<Listed> out;
  FileSystemDriver::DirectoryHold dir(driver.GetDirectory(id));
  std::unique_ptr<FileSystemDriver::IteratorObject> it(dir->GetIterator());
  // A new iterator already stands on its first entry, so Next is called only after an entry has
  // been copied. A null iterator gives an empty list.
  for (bool more = it != nullptr; more; more = it->Next())
    out.push_back({it->FileName(), it->FileType(), it->Size(), it->DOSAttributes()});
  return out;
}

// The default piece of 7000 bytes is no multiple of a sector or cluster. With 4096-byte clusters
// the first read covers bytes 0 to 6999 and the second starts inside cluster 1, so reads begin and
// end in the middle of blocks and cross their borders.
std::vector<std::uint8_t> ReadAll(ReFSDriver& driver, std::uint64_t dirId, const std::u16string& name,
                                  std::uint32_t piece = 7000) {
  FileSystemDriver::DirectoryHold dir(driver.GetDirectory(dirId));
  std::unique_ptr<FileSystemDriver::FileObject> file(dir->Open(name));
  std::vector<std::uint8_t> out(file->Size());
  for (std::uint64_t at = 0; at < out.size();) {
    std::uint32_t done = 0;
    const auto want = static_cast<std::uint32_t>(std::min<std::uint64_t>(piece, out.size() - at));
    file->Read(out.data() + at, at, want, done);
    EXPECT_EQ(done, want);
    // The check above only records a failure. Without this break a read that delivers nothing
    // would leave the position unchanged and loop forever.
    if (done == 0) break;
    at += done;
  }
  return out;
}

// The expected contents: the data up to the valid length, zeros beyond.
std::vector<std::uint8_t> Expected(const rb::FilePlan& f) {
  std::vector<std::uint8_t> v = f.data;
  // Example: short.bin in the 4 KiB tree has 12288 bytes and a valid length of 4608, so bytes 4608
  // to 12287 become zero. A valid length at or above the size changes nothing.
  for (std::size_t i = std::min<std::uint64_t>(f.validLength, v.size()); i < v.size(); ++i) v[i] = 0;
  return v;
}

// Every file of a tree is read back byte for byte, every directory listed in
// the writer's order of upper-cased names.
void CheckTree(ReFSDriver& driver, std::uint64_t id, const rb::DirPlan& plan, const std::string& path) {
  const std::vector<Listed> listed = List(driver, id);
  // The count covers what the searches by name below cannot: an entry that the plan lacks would
  // otherwise go unnoticed. It is an ASSERT, so a mismatch ends the check of this directory and
  // what lies under it.
  ASSERT_EQ(listed.size(), plan.files.size() + plan.dirs.size()) << path;
  for (const rb::FilePlan& f : plan.files) {
    auto it = std::find_if(listed.begin(), listed.end(), [&](const Listed& l) { return l.name == f.name; });
    ASSERT_NE(it, listed.end()) << path << Utf8(f.name);
    // Such an entry has no data to size or open, so its presence in the listing is all that is
    // checked.
    if (f.noStream) continue;
    EXPECT_EQ(it->size, f.data.size()) << path << Utf8(f.name);
    EXPECT_EQ(ReadAll(driver, id, f.name), Expected(f)) << path << Utf8(f.name);
  }
  for (const rb::DirPlan& d : plan.dirs) {
    // A directory with a reparse tag counts as an entry above but is not entered: it stands for a
    // link, not for a folder with planned contents.
    if (d.reparseTag) continue;
    FileSystemDriver::DirectoryHold dir(driver.GetDirectory(id));
    CheckTree(driver, dir->FindSubdir(d.name), d, path + Utf8(d.name) + "/");
  }
}

// The writer's checksums are pinned to known values for the nine digits. If writer and driver
// shared the same mistake, all read-back tests would still pass; this one would not.
TEST(ReFSBuilder, ChecksumsMatchThePublishedCheckValues) {
  const std::string text = "123456789";
  const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  EXPECT_EQ(rb::ReferenceCrc32c(bytes), 0xE3069283u);
  EXPECT_EQ(rb::ReferenceCrc64(bytes), 0xAE8B14860A799888ull);
}

// The sample tree read back on every layout the writer makes.
TEST(ReFSDriverRead, EveryLayoutReadsBackWhatWasWritten) {
  struct Case {
    const char* what;
    rb::Options options;
  };
  std::vector<Case> cases;
  cases.push_back({"4 KiB clusters, CRC-32C nodes", {}});
  {
    rb::Options o;
    o.clusterBytes = 65536;
    o.nodeChecksum = rb::Checksum::kCrc64;
    o.shuffleContainers = true;
    cases.push_back({"64 KiB clusters, CRC-64 nodes, shuffled containers", o});
  }
  {
    rb::Options o;
    o.nodeClusters = 2;
    o.nodeChecksum = rb::Checksum::kCrc64;
    cases.push_back({"two-cluster consecutive nodes", o});
  }
  {
    rb::Options o;
    o.nodeClusters = 3;
    o.scatterNodes = true;
    o.shuffleContainers = true;
    // Few rows per node force the writer to split its trees over more levels, so the driver has to
    // pass through branch nodes even for the small sample tree.
    o.maxRowsPerNode = 3;
    o.maxEmbeddedRows = 2;
    cases.push_back({"scattered three-cluster nodes, deep trees", o});
  }
  {
    rb::Options o;
    o.sectorSize = 4096;
    // Volume sizes must be multiples of 64 MiB: 576 is 9 x 64, where the default of 512 is 8 x 64.
    // With 4096-byte sectors this makes 147456 sectors.
    o.volumeBytes = 576ull << 20;
    cases.push_back({"4096-byte sectors, 576 MiB", o});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The tree is made anew for each cluster size, since its file sizes, holes and valid lengths
    // are laid out in terms of that size.
    const rb::DirPlan tree = rb::SampleTree(c.options.clusterBytes);
    Volume v(c.options, tree);
    std::unique_ptr<ReFSDriver> driver = v.Mount();
    std::uint64_t total = 0;
    driver->GetSizes(&total, nullptr, nullptr);
    EXPECT_EQ(total, c.options.volumeBytes);
    CheckTree(*driver, 0, tree, "/");
  }
}

TEST(ReFSDriverRead, EntriesCarryTheirAttributesTimesTypesAndLinkTargets) {
  Volume v;
  std::unique_ptr<ReFSDriver> driver = v.Mount();
  const std::vector<Listed> listed = List(*driver, 0);
  std::vector<std::u16string> names;
  for (const Listed& l : listed) names.push_back(l.name);
  // Upper-cased order; the self row and the non-name row are not listed.
  const std::vector<std::u16string> expected{u"bare",      u"dirlink",  u"empty.txt",     u"frag.bin",
                                             u"Hidden",    u"junction", u"link",          u"Plain.txt",
                                             u"short.bin", u"sparse.bin", u"Sub",         u"sum32.bin",
                                             u"sum64.bin", u"unaligned.bin", u"\u00e4rger.txt"};
  // Sorting by upper-cased name puts "Hidden" between "frag.bin" and "junction", although a plain
  // comparison of code units would put it first. The last name sorts as U+00C4, which is above
  // 'Z'.
  EXPECT_EQ(names, expected);

  FileSystemDriver::DirectoryHold root(driver->GetDirectory(0));
  struct Case {
    std::u16string lookup;
    std::u16string stored;
    int type;
    // Windows attribute bits added up: 0x12 is directory 0x10 plus hidden 0x02, 0x420 is reparse
    // point 0x400 plus archive 0x20, and 0x410 is reparse point plus directory.
    int attributes;
    std::u16string link;
  } cases[] = {
      {u"PLAIN.TXT", u"Plain.txt", FileType::kRegular, 0x20, u""},
      {u"\u00c4RGER.TXT", u"\u00e4rger.txt", FileType::kRegular, 0x20, u""},
      {u"sub", u"Sub", FileType::kDirectory, 0x10, u""},
      {u"hidden", u"Hidden", FileType::kDirectory, 0x12, u""},
      {u"link", u"link", FileType::kSymLinkFile, 0x420, u"C:\\"},
      {u"bare", u"bare", FileType::kSymLinkFile, 0x420, u""},
      {u"junction", u"junction", 150, 0x410, u"\\\\?\\Volume{01234567-89ab-cdef-0123-456789abcdef}\\x"},
      {u"DIRLINK", u"dirlink", FileType::kSymLinkDir, 0x410, u"..\\Sub"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Utf8(c.lookup));
    std::unique_ptr<FileSystemDriver::IteratorObject> it(root->GetIterator(c.lookup));
    EXPECT_EQ(it->FileName(), c.stored);
    EXPECT_EQ(it->FileType(), c.type);
    EXPECT_EQ(it->DOSAttributes(), c.attributes);
    EXPECT_EQ(it->IsHidden(), (c.attributes & 2) != 0);
    EXPECT_EQ(it->SymbolicLinkTarget(), c.link);
    // The four times differ by one millisecond each, so a driver that takes one field for another
    // fails here.
    EXPECT_EQ(it->CreationTime(), rb::kSampleMs);
    EXPECT_EQ(it->ModificationTime(), rb::kSampleMs + 1);
    EXPECT_EQ(it->StatusChangeTime(), rb::kSampleMs + 2);
    EXPECT_EQ(it->AccessTime(), rb::kSampleMs + 3);
  }
  std::unique_ptr<FileSystemDriver::IteratorObject> plain(root->GetIterator(u"plain.txt"));
  EXPECT_EQ(plain->Size(), 3 * 4096u + 100);
  // Allocation is counted in whole clusters: 12388 bytes need four, the last of them holding only
  // 100 bytes.
  EXPECT_EQ(plain->SizeOnDisk(), 4 * 4096u);
  // 0x1234 has four hex digits, so the second part is shifted by 16 bits and the digit count goes
  // on top: 0x4000000000561234.
  EXPECT_EQ(plain->InodeId(), ComposeInodeId(0x1234, 0x56));
  std::unique_ptr<FileSystemDriver::IteratorObject> sparse(root->GetIterator(u"sparse.bin"));
  EXPECT_EQ(sparse->SizeOnDisk(), 3 * 4096u);  // the hole takes no room
  // An empty name is treated like one that does not exist. The error also depends on the call:
  // FindSubdir does not find a plain file at all, while Open finds the directory but refuses to
  // open it.
  EXPECT_EQ(ThrownCode([&] { root->GetIterator(u"missing"); }), kNotFound);
  EXPECT_EQ(ThrownCode([&] { root->GetIterator(u""); }), kNotFound);
  EXPECT_EQ(ThrownCode([&] { root->FindSubdir(u"plain.txt"); }), kNotFound);
  EXPECT_EQ(ThrownCode([&] { root->Open(u"Sub"); }), kOpenError);
  EXPECT_EQ(ThrownCode([&] { root->Open(u"link"); }), kOpenError);  // no data stream

  const the_identifier lower(u"\u00e4rger.txt", nullptr, 0), upper(u"\u00c4RGER.TXT", nullptr, 0);
  const the_identifier other(u"\u00e4rger.txu", nullptr, 0), shorter(u"\u00e4rger", nullptr, 0);
  // Names compare without regard to case, also outside ASCII. Otherwise the first difference
  // decides ('t' before 'u'), and a name that is the beginning of another sorts before it.
  EXPECT_EQ(driver->CompareNames(&lower, &upper), 0);
  EXPECT_LT(driver->CompareNames(&lower, &other), 0);
  EXPECT_GT(driver->CompareNames(&lower, &shorter), 0);

  // The subdirectory's extra non-name row is skipped too.
  const std::uint64_t sub = root->FindSubdir(u"SUB");
  EXPECT_EQ(List(*driver, sub).size(), 2u);
}

TEST(ReFSDriverRead, LabelAndSizes) {
  {
    Volume v;
    std::unique_ptr<ReFSDriver> driver = v.Mount();
    char16_t label[32];
    // With no zero left in the buffer, the comparison can only succeed if the driver writes the
    // terminator itself.
    std::fill(std::begin(label), std::end(label), u'x');
    driver->GetVolumeLabel(label, 32);
    EXPECT_EQ(std::u16string(label), u"Backups");
    // The length counts the terminator: 4 leaves room for three characters, 1 for the terminator
    // alone, and with 0 nothing may be written.
    driver->GetVolumeLabel(label, 4);
    EXPECT_EQ(std::u16string(label), u"Bac");
    driver->GetVolumeLabel(label, 1);
    EXPECT_EQ(label[0], u'\0');
    label[0] = u'y';
    driver->GetVolumeLabel(label, 0);
    EXPECT_EQ(label[0], u'y');
    EXPECT_STREQ(driver->FSType(), "ReFS");
  }
  rb::Options o;
  o.noLabel = true;
  Volume v(o);
  std::unique_ptr<ReFSDriver> driver = v.Mount();
  // The 'x' shows that a volume without a label still gets an empty string written, not an
  // untouched buffer.
  char16_t label[8] = {u'x'};
  driver->GetVolumeLabel(label, 8);
  EXPECT_EQ(label[0], u'\0');
}

TEST(ReFSDriverRead, PhysicalLocationsHolesAndTheValidLength) {
  Volume v;
  std::unique_ptr<ReFSDriver> driver = v.Mount();
  FileSystemDriver::DirectoryHold root(driver->GetDirectory(0));
  auto open = [&](const std::u16string& name) {
    return std::unique_ptr<FileSystemDriver::FileObject>(root->Open(name));
  };
  const std::uint64_t ss = 512;
  const auto& first = v.image.layout.firstDataByte;
  std::uint64_t start = 0, run = 0;

  auto plain = open(u"Plain.txt");
  // 4096 bytes are 8 sectors into the file. From there 8292 bytes are left, which round up to 17
  // sectors. The run stops at the end of the file, not at the end of its last cluster, which would
  // give 24.
  plain->GetPhysLocation(4096, start, run);
  EXPECT_EQ(start, first.at(u"Plain.txt") / ss + 8);
  EXPECT_EQ(run, (3 * 4096 + 100 - 4096 + ss - 1) / ss);
  EXPECT_EQ(static_cast<ReFSDriver::ReFSFile*>(plain.get())->GetStartSector(), first.at(u"Plain.txt") / ss);

  auto sparse = open(u"sparse.bin");
  // The hole covers clusters 1 and 2. From byte 5120 to its end at 12288 there are 14 sectors.
  sparse->GetPhysLocation(4096 + 1024, start, run);  // in the hole
  EXPECT_EQ(start, kAllOnes);
  EXPECT_EQ(run, (3 * 4096 - 4096 - 1024) / ss);  // to the end of the hole
  sparse->GetPhysLocation(3 * 4096, start, run);  // allocated again after it
  EXPECT_NE(start, kAllOnes);

  auto shortFile = open(u"short.bin");  // valid length 4096 + 512
  // The run ends at the valid length, 4608 bytes or 9 sectors, even though the file goes on. What
  // lies on disk behind that point is not file content, so the remaining 15 sectors are reported
  // like a hole.
  shortFile->GetPhysLocation(0, start, run);
  EXPECT_EQ(run, 9u);
  shortFile->GetPhysLocation(4096 + 512, start, run);
  EXPECT_EQ(start, kAllOnes);
  EXPECT_EQ(run, (3 * 4096 - 4096 - 512) / ss);

  // Offsets that name no sector of the file: 100 is inside a sector, 16384 is past the size of
  // 12388 although it is where the allocation ends, and 1 << 63 guards against arithmetic that
  // would wrap.
  struct Refusal {
    std::u16string file;
    std::uint64_t offset;
    Common::MessageId code;
  } refusals[] = {
      {u"unaligned.bin", 0, kNotSupported},  // valid length 1000 < size, not sector-aligned
      {u"Plain.txt", 100, kEndOfFile},
      {u"Plain.txt", 4 * 4096, kEndOfFile},
      {u"Plain.txt", 1ull << 63, kEndOfFile},
  };
  for (const Refusal& r : refusals) {
    auto file = open(r.file);
    EXPECT_EQ(ThrownCode([&] { file->GetPhysLocation(r.offset, start, run); }), r.code) << Utf8(r.file);
  }
  auto empty = open(u"empty.txt");
  // An empty file has no first extent whose sector could be given, so asking for it is an error,
  // while reading from it just returns 0 bytes.
  EXPECT_EQ(ThrownCode([&] { static_cast<ReFSDriver::ReFSFile*>(empty.get())->GetStartSector(); }), kNotSupported);
  std::uint32_t done = 0;
  std::uint8_t byte = 0;
  empty->Read(&byte, 0, 1, done);
  EXPECT_EQ(done, 0u);
}

TEST(ReFSDriverRead, NothingCanBeChanged) {
  Volume v;
  std::unique_ptr<ReFSDriver> driver = v.Mount();
  FileSystemDriver::DirectoryHold root(driver->GetDirectory(0));
  std::unique_ptr<FileSystemDriver::FileObject> file(root->Open(u"Plain.txt"));
  std::uint32_t done = 0;
  const std::uint8_t byte = 1;
  // The changes to existing entries use names that do exist, such as "Plain.txt" and "Sub", so
  // that a not-found error cannot take the place of the read-only refusal.
  const std::function<void()> calls[] = {
      [&] { root->Create(u"new"); },
      [&] { root->Remove(u"Plain.txt"); },
      [&] { root->CreateDir(u"d"); },
      [&] { root->RemoveDir(u"Sub"); },
      [&] { root->Rename(u"Plain.txt", root.get(), u"x"); },
      [&] { root->CreateHardLink(u"Plain.txt", root.get(), u"x"); },
      [&] { root->CreateSymLink(u"x", u"y"); },
      [&] { root->SetDOSAttributes(u"Plain.txt", 0); },
      [&] { file->Write(&byte, 0, 1, done); },
      [&] { file->Truncate(0); },
      [&] { file->SetTime(1, 1, 1); },
  };
  for (const auto& call : calls) EXPECT_EQ(ThrownCode(call), kReadOnly);
}

// A damaged checksummed chunk fails only the reads that meet it; a plain
// extent is never checked.
TEST(ReFSDriverRead, ChunkChecksumsGuardOnlyTheirChunk) {
  for (std::uint32_t cb : {4096u, 65536u}) {
    SCOPED_TRACE(cb);
    rb::Options o;
    o.clusterBytes = cb;
    const rb::DirPlan tree = rb::SampleTree(cb);
    Volume v(o, tree);
    const auto& first = v.image.layout.firstDataByte;
    FlipByte(v.File(), first.at(u"sum32.bin") + 5);
    // A chunk is one cluster but at most 16 KiB. With 4096-byte clusters the flipped byte is 4099,
    // with 65536-byte clusters it is 16387; in both cases byte 0 belongs to an undamaged chunk.
    FlipByte(v.File(), first.at(u"sum64.bin") + std::min<std::uint32_t>(cb, 16384) + 3);  // second chunk
    FlipByte(v.File(), first.at(u"Plain.txt") + 9);
    std::unique_ptr<ReFSDriver> driver = v.Mount();
    FileSystemDriver::DirectoryHold root(driver->GetDirectory(0));
    std::vector<std::uint8_t> buffer(64);
    std::uint32_t done = 0;
    std::unique_ptr<FileSystemDriver::FileObject> sum32(root->Open(u"sum32.bin"));
    EXPECT_EQ(ThrownCode([&] { sum32->Read(buffer.data(), 0, 16, done); }), kCorrupted);
    std::unique_ptr<FileSystemDriver::FileObject> sum64(root->Open(u"sum64.bin"));
    EXPECT_EQ(ThrownCode([&] { sum64->Read(buffer.data(), 0, 64, done); }), 0u);  // first chunk is sound
    EXPECT_EQ(ThrownCode([&] { sum64->Read(buffer.data(), std::min<std::uint32_t>(cb, 16384), 64, done); }),
              kCorrupted);
    std::vector<std::uint8_t> plain = ReadAll(*driver, 0, u"Plain.txt");
    // Relies on Plain.txt being the first file in the sample plan; other tests below index it the
    // same way.
    const rb::FilePlan& sample = tree.files[0];
    EXPECT_EQ(plain[9], sample.data[9] ^ 0x5A);
  }
}

// One rule per case: each damaged volume is refused with "The file is
// corrupted."; the sound variants of the same rules mount.
TEST(ReFSDriverMount, EveryBrokenRuleRefusesTheVolume) {
  // Options change what the writer builds; damage alters the finished image file. Either may be
  // null. Checksums tell the two apart: a change through the options can reach the rule behind a
  // checksum, while a flipped byte in the file tests the checksum itself.
  struct Case {
    const char* what;
    std::function<void(rb::Options&)> options;
    std::function<void(Volume&)> damage;
    bool mounts;
  };
  // 1048576 sectors. Taking off 131072 gives 448 MiB, still a multiple of 64 MiB, so only the
  // minimum size is broken. The next case builds 576 MiB but claims 512 MiB and 8 sectors: the
  // claim fits the disk, leaving the multiple as the only rule broken.
  const std::uint64_t sectors512 = (512ull << 20) / 512;
  const Case cases[] = {
      {"smaller than 512 MiB",
       nullptr,
       [&](Volume& v) { v.PatchBoot([&](auto b) { Boot(b).SetSectorCount(sectors512 - 131072); }); },
       false},
      {"not a multiple of 64 MiB",
       [](rb::Options& o) { o.volumeBytes = 576ull << 20; },
       [&](Volume& v) { v.PatchBoot([&](auto b) { Boot(b).SetSectorCount(sectors512 + 8); }); },
       false},
      {"cluster of 8192 bytes",
       nullptr,
       [](Volume& v) { v.PatchBoot([](auto b) { Boot(b).SetSectorsPerCluster(16); }); },
       false},
      {"bad boot checksum", nullptr, [](Volume& v) { v.PatchBoot([](auto b) { b[0x38] ^= 1; }, false); }, false},
      {"FSRS length 87", nullptr, [](Volume& v) { v.PatchBoot([](auto b) { b[0x14] = 87; }); }, false},
      {"version 1", nullptr, [](Volume& v) { v.PatchBoot([](auto b) { b[0x28] = 1; }); }, false},
      {"no ReFS name", nullptr, [](Volume& v) { v.PatchBoot([](auto b) { b[7] = 'X'; }); }, false},
      {"damaged first superblock",
       nullptr,
       [](Volume& v) { FlipByte(v.File(), v.image.layout.superblock[0] * 4096 + 0x300); },
       true},
      {"both superblocks damaged",
       nullptr,
       [](Volume& v) {
         // Layout positions are cluster numbers, turned into bytes with the default cluster size
         // of 4096. The case before shows that one sound superblock is enough.
         FlipByte(v.File(), v.image.layout.superblock[0] * 4096 + 0x300);
         FlipByte(v.File(), v.image.layout.superblock[1] * 4096);
       },
       false},
      // The first checkpoint's object table reference is damaged: it must
      // not be chosen. With equal numbers the later one wins.
      {"equal checkpoint numbers: the later wins",
       [](rb::Options& o) {
         // Only checkpoint 0 carries the bad reference, so the volume mounts only if the tie goes
         // to checkpoint 1.
         o.checkpointSequence[0] = o.checkpointSequence[1] = 5;
         o.patchCheckpoint = [](int i, std::span<std::uint8_t> c) {
           if (i == 0) c[0x170 + 0x28] ^= 1;
         };
       },
       nullptr, true},
      {"greater number wins over the later",
       [](rb::Options& o) {
         // Now checkpoint 0 ranks higher and is taken, bad reference and all. The driver does not
         // go back to the older checkpoint when a tree of the chosen one proves damaged; it
         // refuses.
         o.checkpointSequence[0] = 6;
         o.checkpointSequence[1] = 5;
         o.patchCheckpoint = [](int i, std::span<std::uint8_t> c) {
           if (i == 0) c[0x170 + 0x28] ^= 1;
         };
       },
       nullptr, false},
      {"damaged checkpoints fall back",
       [](rb::Options& o) {
         // Neither checkpoint can be used: checkpoint 1 gets a flipped byte in the file, and
         // checkpoint 0, the one left to fall back on, has a damaged object table reference.
         o.patchCheckpoint = [](int i, std::span<std::uint8_t> c) {
           if (i == 0) c[0x170 + 0x28] ^= 1;
         };
       },
       [](Volume& v) { FlipByte(v.File(), v.image.layout.checkpoints[1] * 4096 + 0x400); }, false},
      {"reference count 12",
       [](rb::Options& o) {
         // The index is ignored, so both checkpoints get the same bad value. If only one did, the
         // driver might pick the other and the case would depend on their order.
         o.patchCheckpoint = [](int, std::span<std::uint8_t> c) { Checkpoint(c).SetTreeReferenceCount(12); };
       },
       nullptr, false},
      {"object table reference below 200",
       [](rb::Options& o) {
         o.patchCheckpoint = [](int, std::span<std::uint8_t> c) { Checkpoint(c).SetTreeReferenceOffset(0, 196); };
       },
       nullptr, false},
      {"container table gap",
       [](rb::Options& o) { o.patchContainers = [](auto& rows) { rows.erase(rows.begin() + 2); }; }, nullptr,
       false},
      {"container table extra row",
       [](rb::Options& o) { o.patchContainers = [](auto& rows) { rows.emplace_back(rows.back().first + 1, 0); }; },
       nullptr, false},
      {"container start not aligned",
       [](rb::Options& o) { o.patchContainers = [](auto& rows) { rows[3].second += 1; }; }, nullptr, false},
      {"container start past the volume",
       [](rb::Options& o) { o.patchContainers = [](auto& rows) { rows[3].second = 8 * 16384; }; }, nullptr, false},
      {"odd container quotient",
       [](rb::Options& o) {
         // A container is 64 MiB, or 16384 clusters of 4 KiB. Adding 16384 leaves the position
         // inside the container alone and raises the quotient by one, from even to odd. The 512
         // MiB volume has eight containers, which is why a start of 8 * 16384 above is just past
         // its end.
         o.patchCheckpoint = [](int, std::span<std::uint8_t> c) {
           ObjectTableReference(c).SetBlock(0, ObjectTableReference(c).Block(0) + 16384);
         };
       },
       nullptr, false},
      {"node block numbers with a zero inside",
       [](rb::Options& o) {
         // A zero ends the list of block numbers. With two clusters per node, moving the second
         // number one slot on turns a, b, 0 into a, 0, b, and a number after the zero is refused.
         o.nodeClusters = 2;
         o.patchCheckpoint = [](int, std::span<std::uint8_t> c) {
           const layout::ReferenceView object = ObjectTableReference(c);
           const std::uint64_t second = object.Block(1);
           object.SetBlock(1, 0);
           object.SetBlock(2, second);
         };
       },
       nullptr, false},
      {"node checksum",
       [](rb::Options& o) {
         o.patchCheckpoint = [](int, std::span<std::uint8_t> c) { c[0x170 + 0x28] ^= 1; };
       },
       nullptr, false},
      {"unknown node checksum kind",
       [](rb::Options& o) {
         o.patchCheckpoint = [](int, std::span<std::uint8_t> c) { ObjectTableReference(c).SetDescriptor(0x08030000); };
       },
       nullptr, false},
      {"damaged upper-case node",
       nullptr,
       [](Volume& v) { FlipByte(v.File(), v.image.layout.objectRootCluster.at(7) * 4096 + 200); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    rb::Options o;
    if (c.options) c.options(o);
    // The order matters: options must be set before the image is built and written here, and
    // damage needs the finished file.
    Volume v(o);
    if (c.damage) c.damage(v);
    EXPECT_EQ(v.MountCode(), c.mounts ? 0u : kCorrupted);
  }
}

TEST(ReFSDriverMount, DeviceSectorSizeAndPartitionLengthMustHoldTheVolume) {
  Volume v;
  EXPECT_EQ(ThrownCode([&] { v.Mount(4096); }), kCorrupted);
  // One sector short of the volume's length is refused, and the exact length on the next line
  // mounts, which pins the limit from both sides.
  EXPECT_EQ(ThrownCode([&] { v.Mount(512, (512ull << 20) / 512 - 1); }), kCorrupted);
  EXPECT_EQ(ThrownCode([&] { v.Mount(512, (512ull << 20) / 512); }), 0u);
}

// A tree deeper than any sound volume has (as a corrupt loop of child
// references makes) is refused, not walked until memory runs out.
TEST(ReFSDriverMount, TreeDescentIsBounded) {
  // One depth has to stay below kMaxTreeDepth and the other at or above it, or one of the two
  // outcomes is no longer tested.
  for (std::uint32_t depth : {5u, 40u}) {
    rb::Options o;
    o.rootChainDepth = depth;
    Volume v(o);
    std::unique_ptr<ReFSDriver> driver = v.Mount();
    // Only the root directory's tree is deepened, so both volumes mount and the limit is met when
    // the directory is listed.
    const Common::MessageId code = ThrownCode([&] { List(*driver, 0); });
    EXPECT_EQ(code, depth < ReFSDriver::kMaxTreeDepth ? 0u : kCorrupted) << depth;
  }
}

// Index headers and rows: every offset, size and count is checked before use.
TEST(ReFSDriverNodes, IndexHeaderAndRowBoundsAreChecked) {
  // A sound index block: header, one row (key 4 bytes, value 8 bytes) at 40,
  // key index at 72.
  static constexpr std::uint32_t kRowAt = 40, kKeyIndexAt = 72;
  using Header = layout::IndexHeaderView;
  using Row = layout::RowHeaderView;
  // The block is 76 bytes: the row at 40 to 71, the key index entry at 72 to 75. Inside the row
  // the key takes bytes 16 to 19 and the value 24 to 31, so the value ends exactly with the row.
  // Fields not set stay zero.
  auto sound = [] {
    std::vector<std::uint8_t> b(kRowAt + 32 + 4);
    const auto header = Codec::ViewOver<layout::IndexHeaderView>(b.data());
    header.SetRowStart(kRowAt);
    header.SetRowEnd(kKeyIndexAt);
    header.SetKeyStart(kKeyIndexAt);
    header.SetKeyCount(1);
    header.SetKeyEnd(kKeyIndexAt + 4);
    const auto row = Codec::ViewOver<layout::RowHeaderView>(b.data() + kRowAt);
    row.SetSize(32);
    row.SetKeyOffset(16);
    row.SetKeySize(4);
    row.SetValueOffset(24);
    row.SetValueSize(8);
    Codec::ViewOver<layout::KeyIndexEntryView>(b.data() + kKeyIndexAt).SetRowOffset(kRowAt);
    return b;
  };
  // The views of a block's header, its row and its key index.
  static constexpr auto H = [](std::vector<std::uint8_t>& b) { return Codec::ViewOver<Header>(b.data()); };
  static constexpr auto R = [](std::vector<std::uint8_t>& b) { return Codec::ViewOver<Row>(b.data() + kRowAt); };
  static constexpr auto K = [](std::vector<std::uint8_t>& b) {
    return Codec::ViewOver<layout::KeyIndexEntryView>(b.data() + kKeyIndexAt);
  };
  // Most values are just past a limit: key index end 77 in a 76-byte block, key 16 + 17 and value
  // 24 + 9 against a row of 32 bytes. Two keys would need 8 bytes of index where 4 exist, and row
  // offset 60 leaves 12 bytes before 72, too few for a 16-byte row header.
  struct Case {
    const char* what;
    // A plain function pointer, so the lambdas below cannot capture. They can still use H, R and K
    // because those are static.
    void (*damage)(std::vector<std::uint8_t>&);
    // Open checks the header only; the key index entries and rows are checked when GetRow asks for
    // them. A faulty row therefore passes Open and must be caught later.
    bool atOpen;
  } cases[] = {
      {"row area starts inside the header", [](auto& b) { H(b).SetRowStart(35); }, true},
      {"row area ends before it starts", [](auto& b) { H(b).SetRowEnd(39); }, true},
      {"key index starts inside the rows", [](auto& b) { H(b).SetKeyStart(71); }, true},
      {"key index ends past the block", [](auto& b) { H(b).SetKeyEnd(77); }, true},
      {"more rows than key-index room", [](auto& b) { H(b).SetKeyCount(2); }, true},
      {"row offset before the row area", [](auto& b) { K(b).SetRowOffset(36); }, false},
      {"row offset within 16 bytes of the end", [](auto& b) { K(b).SetRowOffset(60); }, false},
      {"row size under 16", [](auto& b) { R(b).SetSize(15); }, false},
      {"row larger than the row area", [](auto& b) { R(b).SetSize(40); }, false},
      {"key offset inside the row header", [](auto& b) { R(b).SetKeyOffset(15); }, false},
      {"key past the row", [](auto& b) { R(b).SetKeySize(17); }, false},
      {"value past the row", [](auto& b) { R(b).SetValueSize(9); }, false},
      {"value offset inside the row header", [](auto& b) { R(b).SetValueOffset(8); }, false},
  };

  {
    // The undamaged block has to pass first. Otherwise the refusals below could come from the
    // block itself and not from the one field each case changes.
    std::vector<std::uint8_t> b = sound();
    ReFSDriver::BTreeIterator::Node node;
    node.Open(b.data(), b.size());
    const ReFSDriver::Row row = node.GetRow(0);
    EXPECT_EQ(row.key.size(), 4u);
    EXPECT_EQ(row.value.size(), 8u);
    EXPECT_FALSE(node.IsBranchNode());
    EXPECT_EQ(ThrownCode([&] { node.GetRow(1); }), kCorrupted);
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::uint8_t> b = sound();
    c.damage(b);
    ReFSDriver::BTreeIterator::Node node;
    const Common::MessageId opened = ThrownCode([&] { node.Open(b.data(), b.size()); });
    if (c.atOpen) {
      EXPECT_EQ(opened, kCorrupted);
      continue;
    }
    ASSERT_EQ(opened, 0u);
    EXPECT_EQ(ThrownCode([&] { node.GetRow(0); }), kCorrupted);
  }
  // Too short to hold even the header, so Open must refuse on the size alone.
  std::vector<std::uint8_t> tiny(35);
  ReFSDriver::BTreeIterator::Node node;
  EXPECT_EQ(ThrownCode([&] { node.Open(tiny.data(), tiny.size()); }), kCorrupted);
}

// The id packs both numbers as a | b << 4n | n << 60, where n is the count of hex digits in a.
// Storing n keeps different pairs apart: 0xF and 2 give n = 1 and low bits 0x2F. The two parts
// share 60 bits, so 0x1234 leaves 44 for b. What does not fit gives 0.
TEST(ReFSDriverNodes, ComposeInodeId) {
  struct Case {
    std::uint64_t a, b, id;
  } cases[] = {
      {0x600, 0, 0x600 | (3ull << 60)},
      {0, 0, 0},
      {0, 5, 5},
      {0xF, 0x2, 0xF | (0x2 << 4) | (1ull << 60)},
      {1ull << 60, 0, 0},                                // 61 bits: no room
      {0xFFFFFFFFFFFFFFFull, 0, 0xFFFFFFFFFFFFFFFull | (15ull << 60)},
      {0xFFFFFFFFFFFFFFFull, 1, 0},                      // the second part does not fit
      {0x1234, 1ull << 44, 0},
      {0x1234, (1ull << 44) - 1, 0x1234 | (((1ull << 44) - 1) << 16) | (4ull << 60)},
  };
  for (const Case& c : cases) EXPECT_EQ(ComposeInodeId(c.a, c.b), c.id) << std::hex << c.a << " " << c.b;
}

// In the probe chain after a partition of garbage; never with a second
// extra value, never in the reduced set.
TEST(ReFSDriverMount, ProbeChainTakesTheVolumeBehindGarbage) {
  Volume v;
  const std::filesystem::path disk = v.dir / "disk.img";
  constexpr std::uint64_t kGarbage = 4 << 20;
  // The volume is written 4 MiB into the file, behind a stretch of 0xC3 bytes. The driver must add
  // the partition's start, sector 8192, to what it reads; positions taken from the start of the
  // disk would hit the garbage.
  v.image.Write(disk, kGarbage, 0xC3);
  testkit::ImageDisk image(disk, 512);
  ProbeArguments garbage{&image, 0, kGarbage / 512, 5};
  EXPECT_EQ(MountProbeChainFull(garbage), nullptr);
  ProbeArguments arguments{&image, kGarbage / 512, (512ull << 20) / 512, 5};
  FileSystemDriver* driver = MountProbeChainFull(arguments);
  ASSERT_TRUE(driver);
  EXPECT_STREQ(driver->FSType(), "ReFS");
  // The adapters keep the driver; the last one to go releases it.
  std::unique_ptr<i_dir> root(driver->OpenRootDirectory());
  ASSERT_TRUE(root);
  // Unlike the driver's own calls, the adapters do not throw here: failures are kept in the
  // object, so both null and Failed have to be looked at.
  std::unique_ptr<i_dir::iterator> it(root->GetIterator(u"plain.TXT"));
  ASSERT_TRUE(it && !it->Failed());
  EXPECT_EQ(it->FileName(), u"Plain.txt");
  std::unique_ptr<ri_file> file(root->OpenI(u"Sub\\deeper\\leaf.txt", false));
  ASSERT_TRUE(file) << Utf8(root->LastError().GetText());
  std::vector<std::uint8_t> bytes(64);
  std::uint32_t done = 0;
  file->Read(bytes.data(), 64, done);
  EXPECT_FALSE(file->Failed());
  // done tells how many of the 64 bytes asked for were really read; the rest of the buffer is left
  // out of the comparison.
  EXPECT_EQ(std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + done), rb::Pattern(33, 10));
  // All three are let go before the next probes, so that the first mount's driver is gone when the
  // same partition is tried again.
  file.reset();
  it.reset();
  root.reset();

  arguments.extra2 = 1;
  EXPECT_EQ(MountProbeChainFull(arguments), nullptr);
  // Reset first, so that the refusal by the reduced chain is due to the chain and not to the extra
  // value.
  arguments.extra2 = 0;
  EXPECT_EQ(MountProbeChainReduced(arguments), nullptr);
}

// Version 1 volumes here have 64 KiB clusters, but their metadata positions and file extents count
// 16 KiB blocks. That is why these tests build the sample tree with 16384 and not with the cluster
// size.
rb::Options V1Options() {
  rb::Options o;
  o.version = 1;
  o.clusterBytes = 65536;
  return o;
}

TEST(ReFSv1Driver, TheSampleTreeReadsBack) {
  const rb::DirPlan tree = rb::SampleTree(16384);
  rb::Options o = V1Options();
  Volume v(o, tree);
  std::unique_ptr<ReFSDriver> driver = v.MountV1();
  std::uint64_t total = 0;
  driver->GetSizes(&total, nullptr, nullptr);
  EXPECT_EQ(total, 512ull << 20);
  char16_t label[16];
  driver->GetVolumeLabel(label, 16);
  EXPECT_EQ(std::u16string(label), u"Backups");
  CheckTree(*driver, 0, tree, "/");

  FileSystemDriver::DirectoryHold root(driver->GetDirectory(0));
  std::unique_ptr<FileSystemDriver::IteratorObject> it(root->GetIterator(u"\u00c4RGER.TXT"));
  EXPECT_EQ(it->FileName(), u"\u00e4rger.txt");
  std::unique_ptr<FileSystemDriver::IteratorObject> plain(root->GetIterator(u"plain.txt"));
  EXPECT_EQ(plain->Size(), 3 * 16384u + 100);
  EXPECT_EQ(plain->SizeOnDisk(), 4 * 16384u);
  EXPECT_EQ(plain->ModificationTime(), rb::kSampleMs + 1);
  EXPECT_EQ(plain->StartSector(), v.image.layout.firstDataByte.at(u"Plain.txt") / 512);
  std::unique_ptr<FileSystemDriver::IteratorObject> sub(root->GetIterator(u"sub"));
  EXPECT_EQ(sub->FileType(), FileType::kDirectory);
  std::unique_ptr<FileSystemDriver::IteratorObject> link(root->GetIterator(u"link"));
  EXPECT_EQ(link->FileType(), FileType::kSymLinkFile);
  EXPECT_EQ(link->SymbolicLinkTarget(), u"C:\\");
  std::unique_ptr<FileSystemDriver::IteratorObject> junction(root->GetIterator(u"junction"));
  EXPECT_EQ(junction->SymbolicLinkTarget(), u"\\\\?\\Volume{01234567-89ab-cdef-0123-456789abcdef}\\x");
  const the_identifier a(u"Plain.TXT", nullptr, 0), b(u"pLAIN.txt", nullptr, 0);
  EXPECT_EQ(driver->CompareNames(&a, &b), 0);

  std::unique_ptr<FileSystemDriver::FileObject> file(root->Open(u"Plain.txt"));
  std::uint64_t start = 0, run = 0;
  // 16384 bytes are 32 sectors into the file. Two full blocks and 100 bytes follow: 64 sectors and
  // one more for the rest, 65 in all.
  file->GetPhysLocation(16384, start, run);
  EXPECT_EQ(start, v.image.layout.firstDataByte.at(u"Plain.txt") / 512 + 32);
  EXPECT_EQ(run, (2 * 16384u + 100 + 511) / 512);
  std::unique_ptr<FileSystemDriver::FileObject> shortFile(root->Open(u"short.bin"));
  shortFile->GetPhysLocation(16384 + 512, start, run);
  EXPECT_EQ(start, kAllOnes);
  std::uint32_t done = 0;
  EXPECT_EQ(ThrownCode([&] { file->Write(&done, 0, 1, done); }), kReadOnly);
  EXPECT_EQ(ThrownCode([&] { root->Create(u"x"); }), kReadOnly);
}

TEST(ReFSv1Driver, BrokenRulesAreRefused) {
  struct Case {
    const char* what;
    std::function<void(rb::Options&)> options;
    std::function<void(Volume&)> damage;
  };
  const Case cases[] = {
      {"cluster of 4 KiB", nullptr,
       [](Volume& v) { v.PatchBoot([](auto b) { Boot(b).SetSectorsPerCluster(8); }); }},
      {"version 3 byte", nullptr, [](Volume& v) { v.PatchBoot([](auto b) { b[0x28] = 3; }); }},
      {"no upper-case row", [](rb::Options& o) { o.v1NoUpcaseRow = true; }, nullptr},
      {"node of another tree", [](rb::Options& o) { o.v1ObjectTableTreeId = 3; }, nullptr},
      {"both superblocks damaged", nullptr,
       [](Volume& v) {
         // Multiplied by 16384, the version 1 block size, and not by the cluster size set in the
         // options.
         FlipByte(v.File(), v.image.layout.superblock[0] * 16384 + 0x300);
         FlipByte(v.File(), v.image.layout.superblock[1] * 16384 + 0x300);
       }},
      {"reference count 5",
       [](rb::Options& o) {
         // The version 1 checkpoint has its own view; the version 3 one used further up would not
         // describe these bytes.
         o.patchCheckpoint = [](int, std::span<std::uint8_t> c) {
           Codec::ViewOver<layout::CheckpointV1View>(c.data()).SetTreeReferenceCount(5);
         };
       },
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    rb::Options o = V1Options();
    if (c.options) c.options(o);
    Volume v(o, rb::SampleTree(16384));
    if (c.damage) c.damage(v);
    EXPECT_EQ(v.MountV1Code(), kCorrupted);
  }
  // A damaged first superblock leaves the second.
  Volume v(V1Options(), rb::SampleTree(16384));
  FlipByte(v.File(), v.image.layout.superblock[0] * 16384 + 0x300);
  EXPECT_EQ(v.MountV1Code(), 0u);
  // Each version's driver leaves the other version's volume alone.
  EXPECT_EQ(v.MountCode(), kCorrupted);
  Volume v3;
  EXPECT_EQ(v3.MountV1Code(), kCorrupted);
}

// Extent records: checksum bytes must match the kind and the block count;
// a damaged data block fails only its own read.
TEST(ReFSv1Driver, ExtentRulesAndBlockChecksums) {
  static constexpr auto Extent = [](std::vector<std::uint8_t>& r) {
    return Codec::ViewOver<layout::ExtentV1View>(r.data());
  };
  // The volume is 512 MiB, or 32768 blocks of 16 KiB, so an extent of more than four blocks
  // starting at 32768 - 4 runs past the end. Checksummed extents carry 8 bytes for each block, and
  // 8 bytes are too few for this file.
  struct Case {
    const char* what;
    std::function<void(std::vector<std::uint8_t>&)> patch;
  } cases[] = {
      {"checksummed kind without checksum bytes", [](auto& r) { Extent(r).SetChecksumBytes(0); }},
      {"checksum bytes not 8 per block", [](auto& r) { Extent(r).SetChecksumBytes(8); }},
      {"plain kind with checksum bytes", [](auto& r) { Extent(r).SetKind(0x08000000); }},
      {"2048 checksummed blocks", [](auto& r) { Extent(r).SetBlockCount(2048); }},
      {"unknown kind", [](auto& r) { Extent(r).SetKind(0x08010001); }},
      {"volume block 0", [](auto& r) { Extent(r).SetVolumeBlock(0); }},
      {"volume blocks past the end", [](auto& r) { Extent(r).SetVolumeBlock(32768 - 4); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    rb::Options o = V1Options();
    // Holds c by reference, which is fine because the writer runs it while the Volume below is
    // built, within the same round of the loop. Only the records of sum64.bin are changed.
    o.v1PatchExtent = [&](const std::u16string& name, std::vector<std::uint8_t>& record) {
      if (name == u"sum64.bin") c.patch(record);
    };
    const rb::DirPlan tree = rb::SampleTree(16384);
    Volume v(o, tree);
    std::unique_ptr<ReFSDriver> driver = v.MountV1();
    FileSystemDriver::DirectoryHold root(driver->GetDirectory(0));
    // Opening is expected to succeed: the bad extent record is met only when data is read. The
    // intact Plain.txt at the end shows that one bad record does not spoil the other files.
    std::unique_ptr<FileSystemDriver::FileObject> file(root->Open(u"sum64.bin"));
    std::uint8_t byte = 0;
    std::uint32_t done = 0;
    EXPECT_EQ(ThrownCode([&] { file->Read(&byte, 0, 1, done); }), kCorrupted);
    EXPECT_EQ(ReadAll(*driver, 0, u"Plain.txt"), tree.files[0].data);
  }
  const rb::DirPlan tree = rb::SampleTree(16384);
  Volume v(V1Options(), tree);
  FlipByte(v.File(), v.image.layout.firstDataByte.at(u"sum64.bin") + 16384 + 1);  // second block
  FlipByte(v.File(), v.image.layout.firstDataByte.at(u"Plain.txt") + 1);           // not checked
  std::unique_ptr<ReFSDriver> driver = v.MountV1();
  FileSystemDriver::DirectoryHold root(driver->GetDirectory(0));
  std::unique_ptr<FileSystemDriver::FileObject> file(root->Open(u"sum64.bin"));
  std::vector<std::uint8_t> bytes(100);
  std::uint32_t done = 0;
  // The first block still reads while the second, with its flipped byte, fails. Plain.txt has no
  // checksums, so its damage comes back as data.
  EXPECT_EQ(ThrownCode([&] { file->Read(bytes.data(), 0, 100, done); }), 0u);
  EXPECT_EQ(ThrownCode([&] { file->Read(bytes.data(), 16384, 100, done); }), kCorrupted);
  EXPECT_EQ(ReadAll(*driver, 0, u"Plain.txt")[1], tree.files[0].data[1] ^ 0x5A);
}

TEST(ReFSv1Driver, ProbeChainTriesVersionOneAfterVersionThree) {
  Volume v(V1Options(), rb::SampleTree(16384));
  testkit::ImageDisk image(v.File(), 512);
  FileSystemDriver* driver = MountProbeChainFull(ProbeArguments{&image, 0, image.SectorCount(), 6});
  ASSERT_TRUE(driver);
  // Taken before the next assertion, so that the driver is released even if that one fails and
  // returns early.
  std::unique_ptr<i_dir> root(driver->OpenRootDirectory());
  // ReFSv1Driver can also be held as a ReFSDriver, so the cast is what shows which of the two took
  // the volume.
  ASSERT_TRUE(dynamic_cast<ReFSv1Driver*>(driver));
  std::unique_ptr<ri_file> file(root->OpenI(u"Sub\\deeper\\leaf.txt", false));
  ASSERT_TRUE(file) << Utf8(root->LastError().GetText());
  std::vector<std::uint8_t> bytes(64);
  std::uint32_t done = 0;
  file->Read(bytes.data(), 64, done);
  EXPECT_EQ(std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + done), rb::Pattern(33, 10));
}

}  // namespace refs_test
