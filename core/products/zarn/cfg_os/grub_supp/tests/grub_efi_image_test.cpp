// GRUB 2 EFI images that grub-mkimage makes: the PE reader against objdump's
// section table, the prefix against the -p text, and the GRUB 2 UEFI
// activation over a model held in memory whose partitions are host folders
// (the EFI system partition, a /boot partition): the prefix re-pointed, one
// that does not fit refused with the file unchanged, a signed image left
// byte for byte as it was.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "core/file/memfile/memfile.h"
#include "core/products/zarn/cfg_os/grub_supp/grub2_efi_image.h"
#include "core/products/zarn/cfg_os/grub_supp/grub2_efi_pe_parser.h"
#include "core/products/zarn/cfg_os/grub_supp/grub_efi.h"
#include "core/products/zarn/cfg_os/grub_supp/uefi_common_loader.h"
#include "core/products/zarn/os_enum/file_readers.h"
#include "messages/core_file_ids.h"
#include "messages/core_products_zarn_cfg_os_grub_supp_ids.h"
#include "testing/fake_os_model.h"
#include "testing/fixture_cache.h"
#include "testing/images.h"
#include "testing/testkit.h"
#include "testing/trace_recorder.h"

namespace grub_efi_image_test {

namespace fs = std::filesystem;
using zarn::partition_info;

constexpr char kDevicePrefix[] = "(hd0,gpt2)/boot/grub";

struct MadeImage {
  const char* file;
  const char* format;
  const char* prefix;
};
// Each image is made once per test program.
const MadeImage kImages[] = {
    {"x64.efi", "x86_64-efi", kDevicePrefix},
    {"ia32.efi", "i386-efi", "/boot/grub"},
    // A prefix area too small for any prefix with a device.
    {"short.efi", "x86_64-efi", "/ggg"},
};

fs::path Images() {
  return testkit::SharedFixture("grub_efi_images", "3", [](const fs::path& folder) {
    for (const MadeImage& image : kImages) {
      testkit::RunOk({"grub-mkimage", "-O", image.format, "-p", image.prefix, "-o", (folder / image.file).string(),
                      "part_gpt", "fat"});
    }
  });
}

std::unique_ptr<Common::MemoryFile> InMemory(const fs::path& file) {
  std::unique_ptr<Common::MemoryFile> memory(Common::CreateMemoryFile());
  const std::vector<std::uint8_t> bytes = testkit::ReadFile(file);
  memory->Write(bytes.data(), static_cast<std::uint32_t>(bytes.size()));
  memory->SeekSet(0);
  return memory;
}

// The sections as `objdump -h` lists them: name -> {file offset, size}.
std::map<std::string, zarn::Grub2::SectionInfo> ObjdumpSections(const fs::path& file) {
  std::map<std::string, zarn::Grub2::SectionInfo> sections;
  std::istringstream lines(testkit::RunOk({"objdump", "-h", file.string()}));
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    std::string index, name, size, vma, lma, offset;
    if (!(words >> index >> name >> size >> vma >> lma >> offset)) continue;
    if (index.empty() || !std::isdigit(static_cast<unsigned char>(index[0]))) continue;
    sections[name] = {std::stoull(offset, nullptr, 16), std::stoull(size, nullptr, 16)};
  }
  return sections;
}

TEST(GrubEfiPeReader, SectionsAreObjdumps) {
  for (const MadeImage& image : kImages) {
    SCOPED_TRACE(image.file);
    const fs::path file = Images() / image.file;
    const auto expected = ObjdumpSections(file);
    ASSERT_GE(expected.size(), 3u);
    auto memory = InMemory(file);
    std::shared_ptr<zarn::Grub2::PEHeader> header = zarn::Grub2::PEHeader::Create(*memory);
    for (const auto& [name, section] : expected) EXPECT_EQ(header->GetSectionInfo(name), section) << name;
    EXPECT_EQ(header->GetSectionInfo("missing"), zarn::Grub2::SectionInfo{});
    EXPECT_EQ(header->GetFormat(), std::string(image.format) == "i386-efi" ? zarn::Grub2::kPeFormatI386
                                                                           : zarn::Grub2::kPeFormatX64);
    EXPECT_FALSE(header->IsSigned());
    // Names of 0 or more than 8 characters are refused.
    for (const char* name : {"", "ninechars"}) {
      try {
        header->GetSectionInfo(name);
        ADD_FAILURE() << name;
      } catch (const Common::Error& e) {
        EXPECT_EQ(e.GetCode(), Msg::Id::FileNotSupported);
      }
    }
    memory->SeekSet(0);
    EXPECT_EQ(zarn::Grub2::DefaultEfiLoaderName(*memory),
              std::string(image.format) == "i386-efi" ? u"bootia32.efi" : u"bootx64.efi");
  }
}

// Damaged headers: each is refused with its id before anything past the
// file's end is read.
TEST(GrubEfiPeReader, DamagedHeadersAreRefused) {
  const std::vector<std::uint8_t> good = testkit::ReadFile(Images() / "x64.efi");
  auto put16 = [](std::vector<std::uint8_t>& b, std::size_t at, std::uint16_t v) {
    b[at] = static_cast<std::uint8_t>(v);
    b[at + 1] = static_cast<std::uint8_t>(v >> 8);
  };
  const struct {
    const char* name;
    std::function<void(std::vector<std::uint8_t>&)> damage;
    Common::MessageId id;
  } cases[] = {
      {"ARM machine", [&](auto& b) { put16(b, 0x84, 0x01C4); }, Msg::Id::FileNotSupported},
      {"no sections", [&](auto& b) { put16(b, 0x86, 0); }, Msg::Id::FileCorrupted},
      {"ROM magic", [&](auto& b) { put16(b, 0x98, 0x0107); }, Msg::Id::FileNotSupported},
      {"section table past the end", [&](auto& b) { put16(b, 0x86, 0xFFFF); }, Msg::Id::FileCorrupted},
      {"cut inside the header", [&](auto& b) { b.resize(0x90); }, Msg::Id::FileCorrupted},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::uint8_t> bytes = good;
    c.damage(bytes);
    std::unique_ptr<Common::MemoryFile> memory(Common::CreateMemoryFile());
    memory->Write(bytes.data(), static_cast<std::uint32_t>(bytes.size()));
    try {
      zarn::Grub2::PEHeader::Create(*memory);
      ADD_FAILURE() << "accepted";
    } catch (const Common::Error& e) {
      EXPECT_EQ(e.GetCode(), c.id);
    }
  }
}

// The older layout (72 bytes after the jump at the start of ".text") and a
// module area with another module before the prefix, both hand-made images
// of the fuzz seeds: the prefix read, the limit of the area, and a commit
// that writes the whole area.
TEST(GrubEfiPeReader, PrefixAreasOfBothLayouts) {
  const struct {
    const char* seed;
    const char* prefix;
    std::uint32_t capacity;
    std::uint64_t directories;  // where the data directory starts in the optional header
  } cases[] = {
      {"ia32-jump-prefix", "/boot/grub", 72, 96},
      {"x64-mods-prefix", kDevicePrefix, 24, 112},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.seed);
    testkit::TempDir esp;
    fs::copy_file(testkit::SourceDir() / "fuzz" / "corpus" / "pe_header" / c.seed, esp / "loader.efi");
    auto model = std::make_shared<testkit::FakeModel>();
    testkit::FakeDisk disk{.number = 1, .style = zarn::kStyleGpt};
    disk.partitions.push_back({.id = 1, .start = 2048, .length = 2048, .number = 1, .root = esp.path()});
    model->computers = {testkit::FakeComputer{.id = 1, .disks = {disk}}};
    auto workspace = testkit::MakeFakeWorkspace(model);
    auto partition = workspace->GetComputers()->Get()->GetDisks()->Get()->GetPartitionByNumber(0, 1);
    // The seeds carry a certificate table: such an image is never written.
    const std::string sha = testkit::Sha256File(esp / "loader.efi");
    auto image = zarn::Grub2::Grub2UefiImage::Open(partition, u"loader.efi");
    EXPECT_TRUE(image->IsSigned());
    ASSERT_TRUE(image->SetPrefix("/b"));
    EXPECT_THROW(image->CommitChanges(), Common::Error);
    EXPECT_EQ(testkit::Sha256File(esp / "loader.efi"), sha);
    // Without it (the entry's size zeroed) the image is written.
    const std::uint32_t zero = 0;
    testkit::WriteBytes(esp / "loader.efi", 0x98 + c.directories + 4 * 8 + 4, &zero, sizeof zero);
    image = zarn::Grub2::Grub2UefiImage::Open(partition, u"loader.efi");
    EXPECT_FALSE(image->IsSigned());
    EXPECT_EQ(image->GetPrefix(), c.prefix);
    EXPECT_EQ(image->GetPrefixCapacity(), c.capacity);
    EXPECT_FALSE(image->SetPrefix(std::string(c.capacity, 'x')));
    EXPECT_EQ(image->GetPrefix(), c.prefix);
    ASSERT_TRUE(image->SetPrefix(std::string(c.capacity - 1, 'y')));
    image->CommitChanges();
    EXPECT_EQ(zarn::Grub2::Grub2UefiImage::Open(partition, u"loader.efi")->GetPrefix(), std::string(c.capacity - 1, 'y'));
    ASSERT_TRUE(image->SetPrefix("/b"));
    image->CommitChanges();
    EXPECT_EQ(zarn::Grub2::Grub2UefiImage::Open(partition, u"loader.efi")->GetPrefix(), "/b");
    // An area whose last byte is not zero is refused when the image opens.
    ASSERT_TRUE(image->SetPrefix(std::string(c.capacity - 1, 'z')));
    image->CommitChanges();
    const std::vector<std::uint8_t> bytes = testkit::ReadFile(esp / "loader.efi");
    const std::string text(bytes.begin(), bytes.end());
    const std::size_t at = text.find(std::string(c.capacity - 1, 'z'));
    ASSERT_NE(at, std::string::npos);
    testkit::WriteBytes(esp / "loader.efi", at + c.capacity - 1, "z", 1);
    try {
      zarn::Grub2::Grub2UefiImage::Open(partition, u"loader.efi");
      ADD_FAILURE() << "opened";
    } catch (const Common::Error& e) {
      EXPECT_EQ(e.GetCode(), Msg::Id::FileCorrupted);
    }
  }
}

// ---------------------------------------------------------------- activation over host folders

// The text of the error's cause.
std::u16string CauseText(const Common::Error& error) {
  Common::ErrorRecord* cause = error.Head() ? error.Head()->cause : nullptr;
  Common::AddRef(cause);
  return Common::Error::Adopt(cause).GetText();
}

// A GPT disk: the ESP (entry 1), /boot (entry 2) and another partition
// (entry 3), each a host folder.
class GrubEfiActivation : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"esp", "boot", "third"}) fs::create_directories(dir_ / name);
    fs::create_directories(dir_ / "esp" / "EFI" / "debian");
    fs::create_directories(dir_ / "boot" / "boot" / "grub");
    fs::create_directories(dir_ / "third" / "boot" / "grub");
    fs::create_directories(dir_ / "esp" / "ggg");
    for (const char* folder : {"boot/boot/grub", "third/boot/grub", "esp/ggg"})
      testkit::WriteFile(dir_ / folder / "grub.cfg", "set timeout=1\n");
    model_ = std::make_shared<testkit::FakeModel>();
    testkit::FakeComputer computer{.id = 1, .local = true, .firmwareType = 1};
    testkit::FakeDisk disk{.number = 1, .biosNumber = 0x80, .style = zarn::kStyleGpt};
    disk.guid[0] = 0x42;
    std::uint64_t start = 2048;
    int n = 0;
    for (const char* name : {"esp", "boot", "third"}) {
      ++n;
      zarn::Guid guid{};
      guid[0] = static_cast<std::uint8_t>(0x10 + n);
      disk.partitions.push_back({.id = static_cast<std::uint64_t>(10 + n), .start = start, .length = 4096,
                                 .number = static_cast<std::uint64_t>(n), .index = static_cast<std::uint64_t>(n - 1),
                                 .kind = n == 1 ? zarn::kKindFat32 : 0u, .guid = guid, .root = dir_ / name});
      start += 4096;
    }
    // A second BIOS disk, and a disk without BIOS number.
    testkit::FakeDisk second{.number = 2, .biosNumber = 0x81, .style = zarn::kStyleGpt};
    testkit::FakeDisk noBios{.number = 3, .style = zarn::kStyleGpt};
    for (testkit::FakeDisk* other : {&second, &noBios}) {
      other->guid[0] = static_cast<std::uint8_t>(0x40 + other->number);
      other->partitions.push_back({.id = other->number * 10 + 4, .start = 2048, .length = 4096, .number = 4, .index = 3});
    }
    computer.disks = {disk, second, noBios};
    model_->computers = {computer};
    workspace_ = testkit::MakeFakeWorkspace(model_);
    for (auto disks = workspace_->GetComputers()->Get()->GetDisks(); disks->IsValid(); disks->Next())
      disks_.push_back(disks->Get());
    disk_ = disks_.front();
    layout_ = zarn::CreateGrubLayout(disk_, nullptr);
  }

  std::shared_ptr<partition_info> Partition(std::uint64_t number) { return disk_->GetPartitionByNumber(0, number); }

  fs::path Loader(const char* image) {
    const fs::path loader = dir_ / "esp" / "EFI" / "debian" / "grubx64.efi";
    fs::copy_file(Images() / image, loader, fs::copy_options::overwrite_existing);
    return loader;
  }

  std::string Prefix() { return zarn::Grub2::Grub2UefiImage::Open(Partition(1), kLoaderPath)->GetPrefix(); }

  static constexpr char16_t kLoaderPath[] = u"EFI\\debian\\grubx64.efi";
  testkit::TempDir dir_;
  std::shared_ptr<testkit::FakeModel> model_;
  std::shared_ptr<zarn::computers_workspace> workspace_;
  std::vector<std::shared_ptr<zarn::disk_info>> disks_;
  std::shared_ptr<zarn::disk_info> disk_;
  std::shared_ptr<zarn::GrubLayout> layout_;
};

// The device that reaches a boot partition from the ESP.
TEST_F(GrubEfiActivation, PrefixDevices) {
  EXPECT_EQ(zarn::MakeGrubEFIPrefixDevice(Partition(1), Partition(1)), "");
  EXPECT_EQ(zarn::MakeGrubEFIPrefixDevice(Partition(1), Partition(3)), "(,3)");
  EXPECT_EQ(zarn::MakeGrubEFIPrefixDevice(Partition(1), disks_[1]->GetPartitionByNumber(0, 4)), "(hd1,4)");
  for (const auto& boot : {disks_[2]->GetPartitionByNumber(0, 4), std::shared_ptr<partition_info>()}) {
    try {
      zarn::MakeGrubEFIPrefixDevice(Partition(1), boot);
      ADD_FAILURE() << "made a device";
    } catch (const Common::Error& e) {
      EXPECT_EQ(e.GetText(), u"Invalid boot volume for GRUB2.");
    }
  }
  // As the cause of the activation's failure, with the file unchanged.
  const fs::path loader = Loader("x64.efi");
  const std::string sha = testkit::Sha256File(loader);
  const Common::Error error =
      zarn::CreateGrub2UefiActivator(layout_, Partition(1), kLoaderPath)->Activate(disks_[2]->GetPartitionByNumber(0, 4));
  EXPECT_EQ(error.GetCode(), Msg::Id::Grub2EfiActivateFailed);
  EXPECT_EQ(CauseText(error), u"Invalid boot volume for GRUB2.");
  EXPECT_EQ(testkit::Sha256File(loader), sha);
}

// The prefix read from each image is the text grub-mkimage was given.
TEST_F(GrubEfiActivation, ThePrefixIsTheMkimageOne) {
  for (const MadeImage& image : kImages) {
    SCOPED_TRACE(image.file);
    Loader(image.file);
    EXPECT_EQ(Prefix(), image.prefix);
  }
}

TEST_F(GrubEfiActivation, ThePrefixFollowsTheBootPartition) {
  const fs::path loader = Loader("x64.efi");
  const std::vector<std::uint8_t> before = testkit::ReadFile(loader);
  auto activator = zarn::CreateGrub2UefiActivator(layout_, Partition(1), kLoaderPath);
  ASSERT_NE(activator, nullptr);
  EXPECT_EQ(testkit::PartitionIdOf(activator->GetBootPartition()), 12u);
  EXPECT_EQ(activator->GetConfigPath(), "boot/grub/grub.cfg");

  ASSERT_TRUE(activator->Activate(Partition(3)).IsOk());
  EXPECT_EQ(Prefix(), "(,3)/boot/grub");
  // Only the prefix area changed, and the shorter prefix left zeros behind.
  const std::vector<std::uint8_t> after = testkit::ReadFile(loader);
  ASSERT_EQ(after.size(), before.size());
  std::size_t first = 0, last = 0, changed = 0;
  for (std::size_t i = 0; i < after.size(); ++i) {
    if (after[i] == before[i]) continue;
    if (changed++ == 0) first = i;
    last = i;
  }
  EXPECT_LE(last - first, std::string(kDevicePrefix).size());
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&after[first - 1])), "(,3)/boot/grub");
  // The GRUB 2 fixer placed the default loader: the changed image.
  EXPECT_EQ(testkit::ReadFile(dir_ / "esp" / "EFI" / "Boot" / "bootx64.efi"), after);

  // A second activation onto the same partition writes nothing.
  const auto stamp = fs::last_write_time(loader);
  ASSERT_TRUE(zarn::CreateGrub2UefiActivator(layout_, Partition(1), kLoaderPath)->Activate(Partition(3)).IsOk());
  EXPECT_EQ(fs::last_write_time(loader), stamp);
  EXPECT_EQ(testkit::ReadFile(loader), after);

  // Onto the ESP itself the prefix has no device.
  ASSERT_TRUE(zarn::CreateGrub2UefiActivator(layout_, Partition(1), kLoaderPath)->Activate(Partition(1)).IsOk());
  EXPECT_EQ(Prefix(), "/boot/grub");
}

TEST_F(GrubEfiActivation, APrefixThatDoesNotFitFailsWithTheFileUnchanged) {
  const fs::path loader = Loader("short.efi");
  const std::string sha = testkit::Sha256File(loader);
  auto activator = zarn::CreateGrub2UefiActivator(layout_, Partition(1), kLoaderPath);
  ASSERT_NE(activator, nullptr);
  EXPECT_EQ(activator->GetConfigPath(), "ggg/grub.cfg");  // no device: the ESP itself
  // grub-mkimage rounds the area up to 8 bytes: "(,3)/ggg" and its zero do not fit.
  EXPECT_EQ(zarn::Grub2::Grub2UefiImage::Open(Partition(1), kLoaderPath)->GetPrefixCapacity(), 8u);
  const Common::Error error = activator->Activate(Partition(3));
  EXPECT_EQ(error.GetCode(), Msg::Id::Grub2EfiActivateFailed);
  EXPECT_NE(error.GetText().find(u"Failed to activate GRUB 2 EFI loader.\nDisk '"), std::u16string::npos);
  EXPECT_EQ(CauseText(error).rfind(u"The prefix '(,3)/ggg' does not fit", 0), 0u) << zarn::WideToNarrow(CauseText(error));
  EXPECT_EQ(testkit::Sha256File(loader), sha);
  EXPECT_FALSE(fs::exists(dir_ / "esp" / "EFI" / "Boot"));
}

// A certificate table set by hand in the data directory (entry 4) and a
// dummy table appended: the activation leaves every byte, traces why and
// still repairs the default loader.
TEST_F(GrubEfiActivation, ASignedImageIsLeftAsItIs) {
  const fs::path loader = Loader("x64.efi");
  const std::uint64_t size = fs::file_size(loader);
  const std::vector<std::uint8_t> table(64, 0xA5);
  testkit::WriteBytes(loader, size, table.data(), table.size());
  // PE32+: the data directory starts 112 bytes into the optional header (at
  // 0x98), 8 bytes per entry.
  const std::uint32_t entry[2] = {static_cast<std::uint32_t>(size), static_cast<std::uint32_t>(table.size())};
  testkit::WriteBytes(loader, 0x98 + 112 + 4 * 8, entry, sizeof entry);
  const std::string sha = testkit::Sha256File(loader);

  testkit::TraceRecorder trace;
  auto activator = zarn::CreateGrub2UefiActivator(layout_, Partition(1), kLoaderPath);
  ASSERT_NE(activator, nullptr);
  ASSERT_TRUE(activator->Activate(Partition(3)).IsOk());
  EXPECT_EQ(testkit::Sha256File(loader), sha);
  EXPECT_EQ(Prefix(), kDevicePrefix);
  bool traced = false;
  for (const std::u16string& text : trace.Texts())
    traced |= text.find(u"is signed and was left as it is") != std::u16string::npos;
  EXPECT_TRUE(traced);
  EXPECT_EQ(testkit::Sha256File(dir_ / "esp" / "EFI" / "Boot" / "bootx64.efi"), sha);
}

// Prefix devices the loader resolves itself, and those it refuses.
TEST_F(GrubEfiActivation, PrefixDevicesOfTheLoader) {
  const fs::path loader = Loader("x64.efi");
  const struct {
    const char* prefix;
    Common::MessageId id;      // 0: the loader is made
    std::uint64_t boot;        // the boot partition's id, 0 for none
  } cases[] = {
      {"(hd0,gpt2)/boot/grub", 0, 12},
      {"(,3)/boot/grub", 0, 13},
      {"(hd0,msdos3)/boot/grub", 0, 13},
      {"(hd1,2)/boot/grub", 0, 0},  // no such disk: a loader without boot partition
      {"(hd0,9)/boot/grub", 0, 0},
      {"(hd200,1)/boot/grub", Msg::Id::FileNotSupported, 0},
      {"(hd0,0)/boot/grub", Msg::Id::FileNotSupported, 0},
      {"(hd0,129)/boot/grub", Msg::Id::FileNotSupported, 0},
      {"(hd0)/boot/grub", Msg::Id::FileNotSupported, 0},
      {"(hd0,gpt2)/nothing", Msg::Id::Grub2NoConfiguration, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.prefix);
    auto image = zarn::Grub2::Grub2UefiImage::Open(Partition(1), kLoaderPath);
    ASSERT_TRUE(image->SetPrefix(c.prefix));
    image->CommitChanges();
    try {
      zarn::Grub2::Grub2UefiLoader made(layout_, Partition(1), kLoaderPath);
      EXPECT_EQ(c.id, 0u);
      EXPECT_EQ(testkit::PartitionIdOf(made.GetBootPartition()), c.boot);
      EXPECT_EQ(made.HasBootPartition(), c.boot != 0);
    } catch (const Common::Error& e) {
      EXPECT_EQ(e.GetCode(), c.id);
    }
  }
}

}  // namespace grub_efi_image_test
