// The fixture of the disk-group tests: a group's images written by the
// test kit's own writer, loaded into an engine computer with the LDM
// driver, and readers of what a store leaves on each image.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "core/fdisk/ver2c/ldm/ps_ldm_driver.h"
#include "core/fdisk/ver2c/tests/engine_fixture.h"
#include "testing/ldm_images.h"
#include "testing/scoped_env.h"
#include "testing/testkit.h"

namespace ldmtest {

inline std::uint64_t Be(const std::vector<std::uint8_t>& bytes, std::size_t at, std::size_t width) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < width; ++i) v = (v << 8) | bytes.at(at + i);
  return v;
}

// What a store changes on one member, read from its image.
struct Headers {
  std::uint64_t privHeadSequence = 0;  // the copy at the end of the private region
  std::vector<std::uint64_t> tocSequences;
  std::uint16_t vmdbStatus = 0;
  std::uint64_t klogPrevious = 0, klogCurrent = 0;
};

inline Headers ReadHeaders(const std::filesystem::path& image, const testkit::LdmDiskLayout& d) {
  auto sector = [&](std::uint64_t s) { return testkit::ReadBytes(image, s * 512, 512); };
  Headers h;
  h.privHeadSequence = Be(sector(d.privateStart + 2047), 0x18, 8);
  for (std::uint64_t rel : {1, 2, 2045, 2046}) h.tocSequences.push_back(Be(sector(d.privateStart + rel), 0x0C, 8));
  h.vmdbStatus = static_cast<std::uint16_t>(Be(sector(d.configStart), 0x10, 2));
  const auto klog = sector(d.logStart);
  h.klogPrevious = Be(klog, 0x19, 8);
  h.klogCurrent = Be(klog, 0x21, 8);
  return h;
}

inline std::vector<std::uint8_t> ConfigArea(const std::filesystem::path& image, const testkit::LdmDiskLayout& d) {
  return testkit::ReadBytes(image, d.configStart * 512, 1481 * 512);
}

// The sectors a store may write: the first eight (PRIVHEAD at 6 on MBR
// disks) and the private region.
inline std::vector<std::uint8_t> DatabaseBytes(const std::filesystem::path& image, const testkit::LdmDiskLayout& d) {
  auto bytes = testkit::ReadBytes(image, 0, 8 * 512);
  const auto region = testkit::ReadBytes(image, d.privateStart * 512, 2048 * 512);
  bytes.insert(bytes.end(), region.begin(), region.end());
  return bytes;
}

class LdmGroupTest : public enginetest::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    Fdisk::InstallLdmDriver();
  }
  void Load(const testkit::LdmGroupPlan& plan) { LoadWithout(plan, {}); }
  // Loads the images of `plan` except those named in `absent`: the group
  // then has those members missing.
  void LoadWithout(const testkit::LdmGroupPlan& plan, const std::set<std::size_t>& absent) {
    set_ = testkit::WriteLdmGroup(plan, dir_.path());
    std::uint32_t n = 0;
    for (std::size_t i = 0; i < set_.images.size(); ++i)
      if (!absent.count(i)) devices_.push_back(&Device(AddImage(set_.images[i].string(), n++)));
    Refresh();
  }
  Fdisk::PSLdmDriver& Driver() {
    for (const auto& [id, driver] : computer_->GetDriverFactory()->GetDrivers())
      if (auto* ldm = dynamic_cast<Fdisk::PSLdmDriver*>(driver.get())) return *ldm;
    throw std::runtime_error("no LDM driver");
  }
  Fdisk::LdmDgAccess& Group() { return *Driver().GetLdmComputer().GetGroups().front(); }
  // The member index (image) of an LDM disk.
  std::size_t IndexOf(const Fdisk::LdmDisk& disk) const {
    for (std::size_t i = 0; i < set_.disks.size(); ++i)
      if (set_.disks[i].diskGuid == disk.GetName()) return i;
    throw std::runtime_error("not a member");
  }
  const Fdisk::LdmVblkRecord* Named(const std::string& name) {
    for (const auto& r : Group().GetRecords())
      if (r.fields.name == name) return &r;
    return nullptr;
  }
  void DropVolume(const std::string& name) {
    const Fdisk::LdmVblkRecord* volume = Named(name);
    ASSERT_NE(volume, nullptr);
    Group().DeleteVolume(*volume);
  }
  // The member disk of image `index`.
  Fdisk::LdmDisk& Member(std::size_t index) {
    for (Fdisk::LdmDisk* d : Group().GetMembers())
      if (IndexOf(*d) == index) return *d;
    throw std::runtime_error("no such member");
  }
  // Every record of the group encoded, in list order, and every member's
  // free extents and state: what an edit that fails must leave as it was.
  std::vector<std::string> Dump() {
    std::vector<std::string> out;
    for (const auto& r : Group().GetRecords()) {
      Codec::Ldm::Record copy = r.fields;
      const auto bytes = Codec::Ldm::EncodeRecord(copy);
      out.push_back(std::to_string(static_cast<int>(copy.kind)) + ":" + std::string(bytes.begin(), bytes.end()) +
                    ":" + std::to_string(r.children.size()) + ":" + std::to_string(r.diskSubdisks.size()));
    }
    for (const Fdisk::LdmDisk* d : Group().GetMembers()) {
      std::string line = d->GetName() + " state " + std::to_string(static_cast<int>(d->GetState()));
      for (const auto& f : d->GetFreeSpaces()) line += " " + std::to_string(f.start) + "+" + std::to_string(f.length);
      out.push_back(line);
    }
    for (const auto& v : Group().GetVolumes())
      out.push_back(v.name + " kind " + std::to_string(static_cast<int>(v.kind)) + " size " + std::to_string(v.size));
    // A rollback puts restored records at the head of the list: the order
    // of the records is not what is compared.
    std::sort(out.begin(), out.end());
    return out;
  }
  std::set<std::string> LdmToolVolumes() {
    std::set<std::string> names;
    const auto group = testkit::LdmTool(set_.images).Show({"diskgroup", set_.groupGuid});
    for (const auto& v : group["volumes"]) names.insert(v.get<std::string>());
    return names;
  }

  testkit::ScopedEnv drives_{"CORVANE_DRIVES", (dir_ / "drives").string()};
  testkit::LdmImageSet set_;
  std::vector<testkit::ImageDisk*> devices_;
};

}  // namespace ldmtest
