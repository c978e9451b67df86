// The Storage Spaces helper over the in-memory control device: the wire
// format's "more data" answers, the space map and names.
#include <gtest/gtest.h>

#include <memory>

#include "core/fdisk/ss/storage_spaces_helper_win.h"

namespace {

Common::Guid MakeGuid(std::uint8_t n) {
  Common::Guid g;
  g.Data1 = 0x1000 + n;
  g.Data4[7] = n;
  return g;
}

std::shared_ptr<MemorySpaceportDevice> g_device;
std::shared_ptr<SpaceportDevice> OpenTestDevice(std::uint32_t& code) {
  code = g_device ? 0 : 2;
  return g_device;
}

// Records the output sizes the helper offers.
class SizeRecorder : public MemorySpaceportDevice {
 public:
  std::vector<std::uint32_t> sizes;
  std::uint32_t Control(std::uint32_t code, const std::uint8_t* in, std::uint32_t inBytes, std::uint8_t* out,
                        std::uint32_t outBytes, std::uint32_t& returned) override {
    sizes.push_back(outBytes);
    return MemorySpaceportDevice::Control(code, in, inBytes, out, outBytes, returned);
  }
};

class StorageSpacesTest : public ::testing::Test {
 protected:
  void SetUp() override { SetSpaceportOpener(OpenTestDevice); }
  void TearDown() override {
    SetSpaceportOpener(nullptr);
    g_device.reset();
  }
};

TEST_F(StorageSpacesTest, ThreePoolsAreReadAfterAMoreDataAnswer) {
  auto device = std::make_shared<SizeRecorder>();
  device->AddPool(MakeGuid(1), {{MakeGuid(11), u"Space one"}});
  device->AddPool(MakeGuid(2), {});
  device->AddPool(MakeGuid(3), {{MakeGuid(31), u"Backup"}, {MakeGuid(32), std::u16string(2000, u'x')}});
  g_device = device;
  StorageSpacesHelper helper;
  ASSERT_TRUE(helper.Initialize().IsOk());
  ASSERT_GE(device->sizes.size(), 2u);
  EXPECT_EQ(device->sizes[0], 20u);
  EXPECT_EQ(device->sizes[1], 52u);  // 4 + 3 GUIDs
  EXPECT_TRUE(helper.IsStorageSpace(MakeGuid(11)));
  EXPECT_TRUE(helper.IsStorageSpace(MakeGuid(32)));
  EXPECT_FALSE(helper.IsStorageSpace(MakeGuid(1)));

  std::u16string name;
  ASSERT_TRUE(helper.GetStorageSpaceName(MakeGuid(31), name).IsOk());
  EXPECT_EQ(name, u"Backup");
  // A name longer than the first reply allows is asked again with the size given.
  device->sizes.clear();
  ASSERT_TRUE(helper.GetStorageSpaceName(MakeGuid(32), name).IsOk());
  EXPECT_EQ(name, std::u16string(2000, u'x'));
  ASSERT_EQ(device->sizes.size(), 2u);
  EXPECT_EQ(device->sizes[0], 2832u);
  EXPECT_EQ(device->sizes[1], 40u + 2 * 2001);
  // An unknown GUID has an empty name and costs no request.
  const std::uint32_t requests = device->RequestCount();
  ASSERT_TRUE(helper.GetStorageSpaceName(MakeGuid(99), name).IsOk());
  EXPECT_TRUE(name.empty());
  EXPECT_EQ(device->RequestCount(), requests);
  // A second initialisation asks nothing.
  ASSERT_TRUE(helper.Initialize().IsOk());
  EXPECT_EQ(device->RequestCount(), requests);
}

TEST_F(StorageSpacesTest, FailuresOfTheDevice) {
  // No device: the open fails and a later call tries again.
  StorageSpacesHelper none;
  EXPECT_EQ(none.Initialize().GetCode(), 0x10C46Du);
  EXPECT_FALSE(none.IsStorageSpace(MakeGuid(1)));

  g_device = std::make_shared<MemorySpaceportDevice>();
  g_device->AddPool(MakeGuid(1), {{MakeGuid(11), u"A"}});
  g_device->AddPool(MakeGuid(2), {{MakeGuid(21), u"B"}});
  g_device->FailRequest(kSpaceportListPools, 31);
  StorageSpacesHelper failedPools;
  const Common::Error error = failedPools.Initialize();
  EXPECT_EQ(error.GetCode(), 0x10C46Eu);
  EXPECT_FALSE(error.FindCode(0x10047F).IsEmpty());
  EXPECT_TRUE(failedPools.Initialize().IsOk());  // the device stays open, the map empty
  EXPECT_FALSE(failedPools.IsStorageSpace(MakeGuid(11)));

  // A pool whose spaces cannot be listed leaves only its spaces out.
  g_device->FailRequest(kSpaceportListSpaces, 31);
  StorageSpacesHelper onePool;
  ASSERT_TRUE(onePool.Initialize().IsOk());
  EXPECT_FALSE(onePool.IsStorageSpace(MakeGuid(11)));
  EXPECT_TRUE(onePool.IsStorageSpace(MakeGuid(21)));
  g_device->FailRequest(kSpaceportSpaceName, 5);
  std::u16string name = u"old";
  EXPECT_EQ(onePool.GetStorageSpaceName(MakeGuid(21), name).GetCode(), 0x10C470u);
}

TEST_F(StorageSpacesTest, TheStandInDeviceKnowsNoSpaces) {
  SetSpaceportOpener(nullptr);
  StorageSpacesHelper helper;
  ASSERT_TRUE(helper.Initialize().IsOk());
  EXPECT_FALSE(helper.IsStorageSpace(MakeGuid(1)));
}

}  // namespace
