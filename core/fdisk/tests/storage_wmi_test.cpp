// The Storage Spaces objects over WMI, the return-code table, the storage
// managers and the stages of a computer, against the in-memory WMI stand-in:
// what each call sends is read back from the stand-in's log.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <thread>

#include "core/fdisk/ss/real_storage_manager.h"
#include "core/fdisk/ss/wmi/resiliency_setting.h"
#include "core/fdisk/ss/wmi/return_codes.h"
#include "core/fdisk/ss/wmi/storage_subsystem_impl.h"
#include "core/fdisk/ss/wmi/virtual_disk.h"
#include "core/fdisk/stage.h"
#include "core/platform/system/security.h"
#include "core/platform/wmi/wmi.h"
#include "testing/windows_fixture.h"

namespace storage_wmi_test {

namespace W = Platform::Wmi;
namespace SW = Fdisk::StorageSpaces::Wmi;
using W::Variant;

void OnMtaThread(const std::function<void()>& body) {
  std::thread t([&] { body(); });
  t.join();
}

std::uint32_t CauseOf(const Common::Error& e) {
  const Common::ErrorRecord* c = e.Head() ? e.Head()->cause : nullptr;
  return c ? c->messageId : 0;
}
std::uint32_t CauseCode(const Common::Error& e) {
  const Common::ErrorRecord* c = e.Head() ? e.Head()->cause : nullptr;
  return c ? static_cast<std::uint32_t>(c->kindWord) : 0;
}

// The parameters the last call of `method` sent, by name.
std::map<std::u16string, Variant> Sent(const std::u16string& method) {
  std::map<std::u16string, Variant> out;
  auto calls = W::Repository::LogOf(W::Call::ExecMethod);
  for (auto it = calls.rbegin(); it != calls.rend(); ++it) {
    if (it->text.size() >= method.size() && it->text.ends_with(u"::" + method)) {
      for (auto& [n, v] : it->values) out[n] = v;
      return out;
    }
  }
  ADD_FAILURE() << "no call";
  return out;
}

// A storage namespace: one subsystem, the primordial pool and one pool, two
// physical disks, a virtual disk and a resiliency setting. Every method answers
// the ReturnValue set for it (0 by default).
class StorageNamespace {
 public:
  StorageNamespace() {
    ns_ = W::Repository::AddNamespace(SW::kStorageNamespace);
    auto handler = [this](const std::u16string& method) {
      return [this, method](W::ClassObject*, const W::ClassObject*, W::Ptr<W::ClassObject>& out) {
        std::vector<std::pair<std::u16string, Variant>> props{{u"ReturnValue", Variant::I4(returns[method])}};
        if (method == u"CreateStoragePool" && createdPool) props.emplace_back(u"CreatedStoragePool", Variant::Object(createdPool));
        if (method == u"CreateVirtualDisk" && createdDisk) props.emplace_back(u"CreatedVirtualDisk", Variant::Object(createdDisk));
        out = W::Namespace::Output(std::move(props));
        return W::kSOk;
      };
    };
    auto methods = [&](std::initializer_list<std::pair<const char16_t*, std::vector<std::u16string>>> list) {
      std::vector<W::Namespace::MethodDef> defs;
      for (auto& [name, params] : list) defs.push_back({name, !params.empty(), params, handler(name)});
      return defs;
    };
    ns_->AddClass(u"MSFT_StorageSubSystem",
                  methods({{u"CreateStoragePool",
                            {u"FriendlyName", u"OtherUsageDescription", u"PhysicalDisks", u"LogicalSectorSizeDefault"}}}));
    ns_->AddClass(u"MSFT_StoragePool",
                  methods({{u"SetUsage", {u"Usage", u"OtherUsageDescription"}},
                           {u"AddPhysicalDisk", {u"PhysicalDisks", u"Usage"}},
                           {u"RemovePhysicalDisk", {u"PhysicalDisks"}},
                           {u"DeleteObject", {}},
                           {u"CreateVirtualDisk",
                            {u"FriendlyName", u"ProvisioningType", u"ResiliencySettingName", u"OtherUsageDescription",
                             u"AutoNumberOfColumns", u"Size", u"PhysicalDisksToUse", u"Interleave", u"NumberOfDataCopies",
                             u"PhysicalDiskRedundancy", u"NumberOfColumns"}}}));
    ns_->AddClass(u"MSFT_VirtualDisk", methods({{u"SetUsage", {u"Usage", u"OtherUsageDescription"}},
                                                 {u"AddPhysicalDisk", {u"PhysicalDisks", u"Usage"}},
                                                 {u"RemovePhysicalDisk", {u"PhysicalDisks"}},
                                                 {u"Resize", {u"Size"}},
                                                 {u"Repair", {}}}));
    ns_->AddClass(u"MSFT_PhysicalDisk", methods({{u"Maintenance", {u"EnableIndication"}}}));
    ns_->AddClass(u"MSFT_ResiliencySetting",
                  methods({{u"SetDefaults",
                            {u"NumberOfDataCopiesDefault", u"PhysicalDiskRedundancyDefault", u"AutoNumberOfColumns",
                             u"InterleaveDefault", u"NumberOfColumnsDefault"}}}));
    // An ObjectId as Windows writes them: backslashes and double quotes inside.
    subsystem = ns_->AddInstance(u"MSFT_StorageSubSystem", u"ObjectId",
                                 {{u"ObjectId", Variant::Bstr(u"{1}\\\\HOST\\root/ss:Sub=\"1\"")}});
    primordial = ns_->AddInstance(u"MSFT_StoragePool", u"ObjectId",
                                  {{u"ObjectId", Variant::Bstr(u"primordial")}, {u"IsPrimordial", Variant::Bool(true)}});
    pool = ns_->AddInstance(u"MSFT_StoragePool", u"ObjectId",
                            {{u"ObjectId", Variant::Bstr(u"{1}\\pool=\"2\"")},
                             {u"IsPrimordial", Variant::Bool(false)},
                             {u"Size", Variant::Bstr(u"4294967296")},
                             {u"FriendlyName", Variant::Null()}});
    disk0 = ns_->AddInstance(u"MSFT_PhysicalDisk", u"ObjectId",
                             {{u"ObjectId", Variant::Bstr(u"pd0")}, {u"DeviceId", Variant::Bstr(u"0")},
                              {u"CanPool", Variant::Bool(true)}, {u"CannotPoolReason", Variant::I4Array({1, 7})},
                              {u"OtherCannotPoolReasonDescription", Variant::Bstr(u"other")}});
    disk1 = ns_->AddInstance(u"MSFT_PhysicalDisk", u"ObjectId",
                             {{u"ObjectId", Variant::Bstr(u"pd1")}, {u"DeviceId", Variant::Null()},
                              {u"CanPool", Variant::Bool(false)}, {u"CannotPoolReason", Variant::I4Array({7})}});
    vdisk = ns_->AddInstance(u"MSFT_VirtualDisk", u"ObjectId",
                             {{u"ObjectId", Variant::Bstr(u"vd")},
                              {u"OperationalStatus", Variant::I4Array({2, 0x8002})},
                              {u"Interleave", Variant::Bstr(u"65536")},
                              {u"NumberOfDataCopies", Variant::Bstr(u"many")}});
    setting = ns_->AddInstance(u"MSFT_ResiliencySetting", u"ObjectId",
                               {{u"ObjectId", Variant::Bstr(u"mirror")}, {u"NumberOfDataCopiesDefault", Variant::I4(2)}});
    ns_->Associate(subsystem, primordial);
    ns_->Associate(subsystem, pool);
    ns_->Associate(pool, disk0);
    ns_->Associate(pool, vdisk);
    ns_->Associate(pool, setting);
    ns_->Associate(vdisk, disk1);
    createdPool = pool;
    createdDisk = vdisk;
  }
  W::Namespace& Ns() { return *ns_; }

  std::map<std::u16string, std::int32_t> returns;
  W::Ptr<W::ClassObject> subsystem, primordial, pool, disk0, disk1, vdisk, setting, createdPool, createdDisk;

 private:
  std::shared_ptr<W::Namespace> ns_;
};

class StorageWmiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    W::Repository::Reset();
    storage_ = std::make_unique<StorageNamespace>();
  }
  void TearDown() override {
    storage_.reset();
    W::Repository::Reset();
    EXPECT_EQ(W::Repository::LiveObjects(), 0);
  }
  std::shared_ptr<SW::StorageSubsystem> Open() {
    std::shared_ptr<SW::StorageSubsystem> s;
    Common::Error e = SW::StorageSubsystemImpl::Create(s);
    EXPECT_TRUE(e.IsOk()) << std::hex << e.GetCode();
    return s;
  }
  std::shared_ptr<SW::StoragePool> ThePool(SW::StorageSubsystem& s) {
    std::vector<std::shared_ptr<SW::StoragePool>> pools;
    EXPECT_TRUE(s.GetStoragePools(pools).IsOk());
    return pools.empty() ? nullptr : pools[0];
  }
  std::unique_ptr<StorageNamespace> storage_;
};

TEST(StorageReturnCodesTest, EveryCodeHasItsIdAndText) {
  struct Case {
    std::int32_t code;
    std::uint32_t id;
    const char16_t* text;
  } cases[] = {
      {1, 0x104403, u"Call not supported."},
      {2, 0x104404, u"Unspecified error."},
      {3, 0x104405, u"Call timeout."},
      {4, 0x104406, u"Call failed."},
      {5, 0x104407, u"Invalid parameter."},
      {6, 0x104420, u"Object is in use."},
      {4096, 0x104421, u"Method parameters checked - job started."},
      {4097, 0x104408, u"Size not supported."},
      {4098, 0x104422, u"Timeout not supported."},
      {4099, 0x104423, u"The device is busy."},
      {40000, 0x104409, u"Not enough free space."},
      {40001, 0x10440A, u"Access denied."},
      {40002, 0x10440B, u"There are not enough resources to complete the operation."},
      {40003, 0x10441F, u"Cache out of date."},
      {40004, 0x104424, u"An unexpected I/O error has occurred."},
      {40005, 0x10440C,
       u"You must specify a size by using either the Size or the UseMaximumSize parameter. You can specify only one of "
       u"these parameters at a time."},
      {40006, 0x104425, u"The object or object type requested does not exist in cache."},
      {41000, 0x104426, u"The disk has not been initialized."},
      {41001, 0x104427, u"The disk has already been initialized."},
      {41002, 0x104428, u"The disk is read only."},
      {41003, 0x104429, u"The disk is offline."},
      {41004, 0x10442A, u"The disk's partition limit has been reached."},
      {41005, 0x10442B, u"The specified partition alignment is not valid. It must be a multiple of the disk's sector size."},
      {41006, 0x10442C, u"A parameter is not valid for this type of partition."},
      {41007, 0x10442D, u"Cannot clear with OEM partitions present. To clear OEM partitions, use the RemoveOEM flag."},
      {41008, 0x10442E, u"Cannot clear with data partitions present. To clear data partitions, use the RemoveData flag."},
      {41009, 0x10442F, u"Operation not supported on a critical disk."},
      {41010, 0x104430, u"The specified partition type is not valid."},
      {41011, 0x104431, u"Only the first 2 TB are usable on MBR disks."},
      {41012, 0x104432, u"The specified offset is not valid."},
      {41013, 0x104433, u"Cannot convert the style of a disk with data or other known partitions on it."},
      {41014, 0x104434, u"The disk is not large enough to support a GPT partition style."},
      {46000, 0x10440D, u"Cannot connect to the storage provider."},
      {46001, 0x10440E, u"The storage provider cannot connect to the storage subsystem."},
      {46002, 0x104435, u"The storage provider does not support a required profile."},
      {46003, 0x104436, u"The storage provider does not support a required association."},
      {47000, 0x104437, u"No storage pools were found that can support this virtual disk configuration."},
      {48000, 0x104438, u"This operation is not supported on primordial storage pools."},
      {48001, 0x10440F, u"The storage pool is reserved for special usage only."},
      {48002, 0x104410, u"The specified resiliency setting is not supported by this storage pool."},
      {48004, 0x104411,
       u"There are not enough physical disks in the storage pool to create the specified virtual disk configuration."},
      {48005, 0x104439, u"The specified storage pool could not be found."},
      {48006, 0x104412,
       u"The storage pool could not complete the operation because its health or operational status does not permit "
       u"it."},
      {48007, 0x104413, u"The storage pool could not complete the operation because its configuration is read-only."},
      {48008, 0x10443A, u"The storage pool contains virtual disks."},
      {48009, 0x10443B, u"The number of thin provisioning alert thresholds specified exceeds the limit for this storage pool."},
      {49000, 0x104414, u"No resiliency setting with that name exists."},
      {49001, 0x104415, u"The value for NoSinglePointOfFailure is not supported."},
      {49002, 0x104416, u"The value for PhysicalDiskRedundancy is outside of the supported range of values."},
      {49003, 0x104417, u"The value for NumberOfDataCopies is outside of the supported range of values."},
      {49004, 0x104418, u"The value for ParityLayout is outside of the supported range of values."},
      {49005, 0x104419, u"The value for Interleave is outside of the supported range of values."},
      {49006, 0x10441A, u"The value for NumberOfColumns is outside of the supported range of values."},
      {50000, 0x10443C, u"The specified virtual disk could not be found."},
      {50001, 0x10443D,
       u"Could not repair the virtual disk because too many physical disks failed. Not enough information exists on the "
       u"remaining physical disks to reconstruct the lost data."},
      {50002, 0x10443E, u"The virtual disk could not complete the operation because another computer controls its configuration."},
      {50003, 0x10443F,
       u"The virtual disk could not complete the operation because its health or operational status does not permit it."},
      {50004, 0x104440,
       u"The virtual disk could not complete the operation because its Manual Attach status does not permit it."},
      {51000, 0x10441B, u"One of the physical disks specified is not supported by this operation."},
      {51001, 0x10441C, u"Not enough physical disks were specified to successfully complete the operation."},
      {51002, 0x10441D, u"One of the physical disks specified is already in use."},
      {51003, 0x10441E, u"One of the physical disks specified uses a sector size that is not supported by this storage pool."},
      {51004, 0x104441, u"One of the physical disks specified could not be removed because it is still in use."},
  };
  EXPECT_EQ(std::size(cases), 63u);
  const std::u16string prefix = u"WMI storage subsystem error: ";
  for (const Case& c : cases) {
    std::u16string text;
    EXPECT_EQ(SW::TranslateReturnCode(c.code, &text), c.id) << c.code;
    EXPECT_EQ(text, prefix + c.text) << c.code;
  }
  struct Unknown {
    std::int32_t code;
    const char16_t* digits;
  } unknown[] = {{48003, u"48003"}, {1234, u"1234"}, {-1, u"4294967295"}, {0, u"0"}};
  for (const Unknown& u : unknown) {
    std::u16string text;
    EXPECT_EQ(SW::TranslateReturnCode(u.code, &text), 0x104401u);
    EXPECT_EQ(text, prefix + u"Unknown error." + u.digits);
  }
  EXPECT_EQ(SW::TranslateReturnCode(40001, nullptr), 0x10440Au);
}

TEST_F(StorageWmiTest, SubsystemListsPoolsWithoutThePrimordialOne) {
  OnMtaThread([&] {
    auto s = Open();
    ASSERT_TRUE(s);
    std::vector<std::shared_ptr<SW::StoragePool>> pools;
    ASSERT_TRUE(s->GetStoragePools(pools).IsOk());
    ASSERT_EQ(pools.size(), 1u);
    std::u16string id;
    ASSERT_TRUE(pools[0]->GetObjectId(id).IsOk());
    EXPECT_EQ(id, u"{1}\\pool=\"2\"");
    // The subsystem's ObjectId went into the path escaped.
    EXPECT_EQ(W::Repository::LogOf(W::Call::ExecQuery).front().text,
              u"ASSOCIATORS OF {MSFT_StorageSubSystem.ObjectId=\"{1}\\\\\\\\HOST\\\\root/ss:Sub=\\\"1\\\"\"} "
              u"WHERE RESULTCLASS=MSFT_StoragePool");

    std::vector<std::shared_ptr<SW::PhysicalDisk>> disks;
    ASSERT_TRUE(s->GetPoolablePhysicalDisks(disks).IsOk());
    ASSERT_EQ(disks.size(), 1u);
    ASSERT_TRUE(disks[0]->GetObjectId(id).IsOk());
    EXPECT_EQ(id, u"pd0");
    std::vector<std::shared_ptr<SW::Disk>> none;
    EXPECT_EQ(s->GetDisks(none).GetCode(), 0x1403F0u);  // no MSFT_Disk class in this namespace
  });
}

TEST_F(StorageWmiTest, SubsystemCreationFailures) {
  // A thread in a single-threaded apartment cannot join the multithreaded one.
  std::thread sta([] {
    ASSERT_EQ(Platform::CoInitializeEx(Platform::kCoInitApartmentThreaded), Platform::kSOk);
    std::shared_ptr<SW::StorageSubsystem> s;
    Common::Error e = SW::StorageSubsystemImpl::Create(s);
    EXPECT_EQ(e.GetCode(), 0x1403E8u);
    EXPECT_EQ(CauseCode(e), 0x80010106u);
    EXPECT_FALSE(s);
    Platform::CoUninitialize();
  });
  sta.join();
  // A namespace without a subsystem.
  W::Repository::Reset();
  W::Repository::AddNamespace(SW::kStorageNamespace)->AddClass(u"MSFT_StorageSubSystem");
  OnMtaThread([] {
    std::shared_ptr<SW::StorageSubsystem> s;
    Common::Error e = SW::StorageSubsystemImpl::Create(s);
    EXPECT_EQ(e.GetCode(), 0x104402u);
    EXPECT_EQ(e.GetText(), u"WMI storage subsystem error: No storage subsystems found in WMI storage namespace.");
  });
}

TEST_F(StorageWmiTest, TypedReadsOfProperties) {
  OnMtaThread([&] {
    auto s = Open();
    auto pool = ThePool(*s);
    ASSERT_TRUE(pool);
    std::uint64_t size = 0;
    ASSERT_TRUE(pool->GetSize(size).IsOk());
    EXPECT_EQ(size, 4294967296u);
    std::u16string name = u"old";
    EXPECT_TRUE(pool->GetFriendlyName(name).IsOk());
    EXPECT_EQ(name, u"");

    // A property the class does not have.
    std::uint64_t allocated = 5;
    Common::Error e = pool->GetAllocatedSize(allocated);
    EXPECT_EQ(e.GetCode(), 0x104402u);
    EXPECT_EQ(e.GetText(), u"WMI storage subsystem error: Failed to get WMI object property.");
    const Common::ErrorRecord* r = e.Head();
    EXPECT_EQ(std::u16string(r->ops->GetOtherField(r, "wmiPropertyName")), u"AllocatedSize");
    EXPECT_EQ(std::u16string(r->ops->GetOtherField(r, "wmiClassName")), u"MSFT_StoragePool");
    EXPECT_STREQ(r->ops->GetFieldNames(r), "wmiClassName,wmiPropertyName,$module");
    EXPECT_EQ(CauseCode(e), 0x80041002u);
    EXPECT_EQ(allocated, 0u);

    std::vector<std::shared_ptr<SW::PhysicalDisk>> disks;
    ASSERT_TRUE(s->GetPhysicalDisks(disks).IsOk());
    ASSERT_EQ(disks.size(), 2u);
    std::set<std::uint16_t> reasons;
    std::u16string other;
    ASSERT_TRUE(disks[0]->GetCannotPoolReasons(reasons, other).IsOk());
    EXPECT_EQ(reasons, (std::set<std::uint16_t>{1, 7}));
    EXPECT_EQ(other, u"other");
    W::Repository::ClearLog();
    ASSERT_TRUE(disks[1]->GetCannotPoolReasons(reasons, other).IsOk());
    EXPECT_EQ(reasons, (std::set<std::uint16_t>{7}));
    EXPECT_EQ(W::Repository::LogOf(W::Call::Get).size(), 1u);  // no description asked
    std::u16string device = u"x";
    EXPECT_TRUE(disks[1]->GetDeviceId(device).IsOk());  // NULL reads as empty
    EXPECT_EQ(device, u"");

    // A value that does not convert is a property error with the HRESULT.
    std::vector<std::shared_ptr<SW::VirtualDisk>> spaces;
    ASSERT_TRUE(pool->GetVirtualDisks(spaces).IsOk());
    ASSERT_EQ(spaces.size(), 1u);
    SW::ResiliencyParameters params;
    params.NumberOfColumns = 9;
    e = spaces[0]->GetResiliencyParameters(params);
    EXPECT_EQ(e.GetCode(), 0x104402u);
    EXPECT_EQ(CauseCode(e), static_cast<std::uint32_t>(W::kDispETypeMismatch));
    EXPECT_EQ(params.Interleave, 65536u);
    EXPECT_EQ(params.NumberOfColumns, 9u);
    bool degraded = false;
    ASSERT_TRUE(spaces[0]->HasOperationalStatus8002(degraded).IsOk());
    EXPECT_TRUE(degraded);

    // A resiliency setting's defaults stop at the first name that fails.
    std::vector<std::shared_ptr<SW::ResiliencySetting>> settings;
    ASSERT_TRUE(pool->GetResiliencySettings(settings).IsOk());
    ASSERT_EQ(settings.size(), 1u);
    W::Repository::ClearLog();
    EXPECT_EQ(settings[0]->GetDefault(params).GetCode(), 0x104402u);
    auto gets = W::Repository::LogOf(W::Call::Get);
    ASSERT_EQ(gets.size(), 1u);
    EXPECT_EQ(gets[0].text, u"InterleaveDefault");
  });
}

TEST_F(StorageWmiTest, MethodsSendTheirParameters) {
  OnMtaThread([&] {
    auto s = Open();
    auto pool = ThePool(*s);
    ASSERT_TRUE(pool);
    ASSERT_TRUE(pool->SetUsage(1, u"d").IsOk());
    EXPECT_EQ(Sent(u"SetUsage").size(), 2u);
    ASSERT_TRUE(pool->SetUsage(3, u"d").IsOk());
    auto sent = Sent(u"SetUsage");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[u"Usage"].i4, 3);

    std::vector<std::shared_ptr<SW::PhysicalDisk>> disks;
    ASSERT_TRUE(pool->GetPhysicalDisks(disks).IsOk());
    SW::ResiliencyParameters r{262144, 4, 2, 1};
    std::shared_ptr<SW::VirtualDisk> space;
    ASSERT_TRUE(pool->CreateVirtualDisk(u"space", 1, u"Mirror", 1u << 30, u"", &disks, &r, true, space).IsOk());
    ASSERT_TRUE(space);
    sent = Sent(u"CreateVirtualDisk");
    EXPECT_EQ(sent.count(u"NumberOfColumns"), 0u);
    EXPECT_EQ(sent[u"Interleave"].bstr, u"262144");
    EXPECT_EQ(sent[u"AutoNumberOfColumns"].boolean, true);
    EXPECT_EQ(sent[u"Size"].bstr, u"1073741824");
    EXPECT_EQ(sent[u"PhysicalDisksToUse"].objects.size(), 1u);
    ASSERT_TRUE(pool->CreateVirtualDisk(u"plain", 1, u"Simple", 1u << 20, u"", nullptr, nullptr, false, space).IsOk());
    sent = Sent(u"CreateVirtualDisk");
    for (const char16_t* absent : {u"Interleave", u"NumberOfDataCopies", u"PhysicalDiskRedundancy", u"NumberOfColumns",
                                   u"PhysicalDisksToUse"})
      EXPECT_EQ(sent.count(absent), 0u);
    EXPECT_EQ(sent.size(), 6u);

    ASSERT_TRUE(space->Resize(10737418240u).IsOk());
    EXPECT_EQ(Sent(u"Resize")[u"Size"].bstr, u"10737418240");

    // A new pool with no disks still sends the disk parameter, as an empty array.
    std::shared_ptr<SW::StoragePool> created;
    ASSERT_TRUE(s->CreateStoragePool(u"p", u"", {}, 512, created).IsOk());
    ASSERT_TRUE(created);
    sent = Sent(u"CreateStoragePool");
    EXPECT_EQ(sent[u"PhysicalDisks"].kind, Variant::Kind::ObjectArray);
    EXPECT_TRUE(sent[u"PhysicalDisks"].objects.empty());
    EXPECT_EQ(sent[u"LogicalSectorSizeDefault"].bstr, u"512");
    EXPECT_EQ(sent[u"OtherUsageDescription"].kind, Variant::Kind::Bstr);

    // A physical disk's maintenance switch goes as VARIANT_TRUE.
    ASSERT_TRUE(disks[0]->Maintenance(true).IsOk());
    EXPECT_EQ(Sent(u"Maintenance")[u"EnableIndication"].kind, Variant::Kind::Bool);
    EXPECT_TRUE(Sent(u"Maintenance")[u"EnableIndication"].boolean);

    std::vector<std::shared_ptr<SW::ResiliencySetting>> settings;
    ASSERT_TRUE(pool->GetResiliencySettings(settings).IsOk());
    ASSERT_TRUE(settings[0]->SetDefaults(r, true).IsOk());
    EXPECT_EQ(Sent(u"SetDefaults").size(), 4u);
    ASSERT_TRUE(settings[0]->SetDefaults(r, false).IsOk());
    EXPECT_EQ(Sent(u"SetDefaults")[u"NumberOfColumnsDefault"].i4, 4);
  });
}

TEST_F(StorageWmiTest, ReturnValuesDecideTheOutcome) {
  OnMtaThread([&] {
    auto s = Open();
    auto pool = ThePool(*s);
    std::vector<std::shared_ptr<SW::VirtualDisk>> spaces;
    ASSERT_TRUE(pool->GetVirtualDisks(spaces).IsOk());
    std::vector<std::shared_ptr<SW::PhysicalDisk>> disks;
    ASSERT_TRUE(spaces[0]->GetPhysicalDisks(disks).IsOk());
    ASSERT_EQ(disks.size(), 1u);

    // A refusal of a space's AddPhysicalDisk fails it, as the pool's does.
    storage_->returns[u"AddPhysicalDisk"] = 51002;
    EXPECT_EQ(spaces[0]->AddPhysicalDisk(disks, 3).GetCode(), 0x10441Du);
    EXPECT_EQ(pool->AddPhysicalDisk(disks, 3).GetCode(), 0x10441Du);
    storage_->returns[u"RemovePhysicalDisk"] = 51004;
    Common::Error e = spaces[0]->RemovePhysicalDisk(disks);
    EXPECT_EQ(e.GetCode(), 0x104441u);
    EXPECT_EQ(e.GetText(), u"WMI storage subsystem error: One of the physical disks specified could not be removed "
                           u"because it is still in use.");
    EXPECT_EQ(e.Head()->cause, nullptr);
    storage_->returns[u"Repair"] = 4096;
    EXPECT_EQ(spaces[0]->Repair().GetCode(), 0x104421u);

    // A successful call that hands out no created object has not made one.
    storage_->createdPool.Reset();
    storage_->createdDisk.Reset();
    std::shared_ptr<SW::StoragePool> created;
    EXPECT_EQ(s->CreateStoragePool(u"p", u"", {}, 512, created).GetCode(), 0x104402u);
    EXPECT_FALSE(created);
    std::shared_ptr<SW::VirtualDisk> space;
    EXPECT_EQ(pool->CreateVirtualDisk(u"v", 1, u"Simple", 1, u"", nullptr, nullptr, false, space).GetCode(), 0x104402u);
    EXPECT_FALSE(space);
  });
}

// ---------------------------------------------------------------- stages

class StorageStageTest : public WindowsModelTest {
 protected:
  void SetUp() override {
    WindowsModelTest::SetUp();
    W::Repository::Reset();
  }
  void TearDown() override {
    WindowsModelTest::TearDown();
    W::Repository::Reset();
    EXPECT_EQ(W::Repository::LiveObjects(), 0);
  }
};

TEST_F(StorageStageTest, VirtualPoolsTakeProcessWideIds) {
  struct OtherComputer : da_computer {};
  Table("");
  auto* first = new OtherComputer;
  auto* second = new OtherComputer;
  ASSERT_TRUE(first->GetVirtualStage()->CreateStoragePool(u"a").IsOk());
  ASSERT_TRUE(first->GetVirtualStage()->CreateStoragePool(u"").IsOk());
  ASSERT_TRUE(second->GetVirtualStage()->CreateStoragePool(u"c").IsOk());
  ASSERT_EQ(first->GetVirtualStage()->Pools().size(), 2u);
  EXPECT_EQ(first->GetVirtualStage()->Pools()[0]->Id(), 2u);
  EXPECT_EQ(first->GetVirtualStage()->Pools()[1]->Id(), 4u);
  ASSERT_EQ(second->GetVirtualStage()->Pools().size(), 1u);
  EXPECT_EQ(second->GetVirtualStage()->Pools()[0]->Id(), 6u);
  EXPECT_TRUE(first->GetRealStage()->Pools().empty());

  // A manager kept past its stage does not reach it.
  std::shared_ptr<Fdisk::StorageSpaces::StorageManager> manager;
  ASSERT_TRUE(second->GetVirtualStage()->GetManager(manager).IsOk());
  delete first;
  delete second;
  EXPECT_EQ(manager->CreateStoragePool(u"late", {}, u"").GetCode(), 0x10047Fu);
  EXPECT_TRUE(W::Repository::Log().empty());  // the virtual stage never asks WMI
}

TEST_F(StorageStageTest, RealStageWithoutWmiFailsWithTheConnectionCause) {
  Table("");
  OnMtaThread([] {
    auto stage = RealStage::Create();
    Common::Error e = stage->CreateStoragePool(u"pool");
    EXPECT_EQ(e.GetCode(), 0x10047Fu);
    EXPECT_EQ(CauseOf(e), 0x10047Fu);  // the stage's manager could not be made...
    const Common::ErrorRecord* cause = e.Head()->cause;
    ASSERT_NE(cause->cause, nullptr);
    EXPECT_EQ(cause->cause->messageId, 0x1403ECu);  // ...because WMI could not be reached
  });
}

TEST_F(StorageStageTest, RealPoolTakesThePhysicalDisksOfTheComputersDisks) {
  auto a = dir_ / "a.img";
  auto b = dir_ / "b.img";
  testkit::MakeSparseFile(a, 8 * testkit::kMiB);
  testkit::MakeSparseFile(b, 8 * testkit::kMiB);
  Table("image " + a.string() + "\nimage " + b.string() + "\n");
  LocalComputerWithWindowsImpl* computer = Load();
  ASSERT_NE(computer, nullptr);
  std::vector<stddisk*> disks;
  for (stddisk* d = computer->FirstDisk(); d; d = d->NextDisk()) disks.push_back(d);
  ASSERT_EQ(disks.size(), 2u);

  StorageNamespace storage;
  storage.Ns().AddInstance(u"MSFT_PhysicalDisk", u"ObjectId",
                           {{u"ObjectId", Variant::Bstr(u"pd2")}, {u"DeviceId", Variant::Bstr(u"1")}});
  storage.Ns().AddInstance(u"MSFT_PhysicalDisk", u"ObjectId",
                           {{u"ObjectId", Variant::Bstr(u"pdx")}, {u"DeviceId", Variant::Bstr(u"x")}});
  storage.Ns().AddInstance(u"MSFT_PhysicalDisk", u"ObjectId",
                           {{u"ObjectId", Variant::Bstr(u"pd0again")}, {u"DeviceId", Variant::Bstr(u"0")}});
  OnMtaThread([&] {
    std::shared_ptr<Fdisk::StorageSpaces::StorageManager> manager;
    ASSERT_TRUE(computer->GetRealStage()->GetManager(manager).IsOk());
    ASSERT_TRUE(manager->CreateStoragePool(u"pool", disks, u"").IsOk());
    auto sent = Sent(u"CreateStoragePool");
    ASSERT_EQ(sent[u"PhysicalDisks"].objects.size(), 2u);
    std::vector<std::u16string> ids;
    for (auto& o : sent[u"PhysicalDisks"].objects) {
      Variant v;
      ASSERT_EQ(o->Get(u"ObjectId", v), W::kSOk);
      ids.push_back(v.bstr);
    }
    // Disk 1 is DeviceId "0" (the first one listed), disk 2 DeviceId "1"; the
    // NULL and "x" ids match nothing.
    EXPECT_EQ(ids, (std::vector<std::u16string>{u"pd0", u"pd2"}));
    EXPECT_EQ(sent[u"LogicalSectorSizeDefault"].bstr, u"512");

    // A failing pool creation names its cause.
    storage.returns[u"CreateStoragePool"] = 40000;
    Common::Error e = manager->CreateStoragePool(u"pool", disks, u"");
    EXPECT_EQ(e.GetCode(), 0x104802u);
    EXPECT_EQ(e.GetText(), u"Cannot create a storage pool.");
    EXPECT_EQ(CauseOf(e), 0x104409u);
    // And a failing enumeration of the physical disks.
    W::Repository::FailNext(W::Call::CreateInstanceEnum, W::kEFail);
    e = manager->CreateStoragePool(u"pool", disks, u"");
    EXPECT_EQ(e.GetCode(), 0x104803u);
    EXPECT_EQ(CauseOf(e), 0x104801u);
  });
}

}  // namespace storage_wmi_test
