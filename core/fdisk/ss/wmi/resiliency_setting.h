// A resiliency setting of a storage pool (MSFT_ResiliencySetting): its
// minimum, default and maximum resiliency values, and new defaults.
#pragma once
#include "core/fdisk/ss/wmi/storage_object_impl.h"

namespace Fdisk::StorageSpaces::Wmi {

class ResiliencySetting : public virtual StorageObject {
 public:
  virtual Common::Error GetName(std::u16string& out) const = 0;
  virtual Common::Error GetDescription(std::u16string& out) const = 0;
  // Read in order, stopping at the first failure (earlier fields keep their values).
  virtual Common::Error GetMin(ResiliencyParameters& out) const = 0;
  virtual Common::Error GetDefault(ResiliencyParameters& out) const = 0;
  virtual Common::Error GetMax(ResiliencyParameters& out) const = 0;
  virtual Common::Error GetParityLayout(std::uint16_t& out) const = 0;
  virtual Common::Error GetRequestNoSinglePointOfFailure(bool& out) const = 0;
  // "NumberOfColumnsDefault" is sent only when the columns are not chosen automatically.
  virtual Common::Error SetDefaults(const ResiliencyParameters& values, bool autoNumberOfColumns) = 0;
};

class ResiliencySettingImpl : public ResiliencySetting, public StorageObjectImpl {
 public:
  ResiliencySettingImpl(WmiServices services, WmiObject instance)
      : StorageObjectImpl(std::move(services), std::move(instance), u"MSFT_ResiliencySetting") {}

  Common::Error GetName(std::u16string& out) const override { return GetStringProperty(u"Name", out); }
  Common::Error GetDescription(std::u16string& out) const override { return GetStringProperty(u"Description", out); }
  Common::Error GetMin(ResiliencyParameters& out) const override;
  Common::Error GetDefault(ResiliencyParameters& out) const override;
  Common::Error GetMax(ResiliencyParameters& out) const override;
  Common::Error GetParityLayout(std::uint16_t& out) const override { return GetUInt16Property(u"ParityLayout", out); }
  Common::Error GetRequestNoSinglePointOfFailure(bool& out) const override {
    return GetBoolProperty(u"RequestNoSinglePointOfFailure", out);
  }
  Common::Error SetDefaults(const ResiliencyParameters& values, bool autoNumberOfColumns) override;
};

}  // namespace Fdisk::StorageSpaces::Wmi
