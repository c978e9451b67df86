// Tells whether a disk is a storage space (a virtual disk of a storage pool)
// and what the space is called, by asking the Storage Spaces control device
// with three requests: the pools, the spaces of one pool, one space's name.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/common/error.h"
#include "core/common/guid.h"

// Control codes of the Storage Spaces control device.
inline constexpr std::uint32_t kSpaceportListPools = 0xE70004;
inline constexpr std::uint32_t kSpaceportListSpaces = 0xE70804;
inline constexpr std::uint32_t kSpaceportSpaceName = 0xE70808;
inline constexpr std::uint32_t kErrorMoreData = 234;

// The control device: one device-control request with the Windows error code
// as result (0 success). GUID lists are a 32-bit count and the GUIDs; a buffer
// too small gives kErrorMoreData with the count filled in. A name reply holds
// the size it needs at bytes 4-7 and the UTF-16 name from byte 40.
class SpaceportDevice {
 public:
  virtual ~SpaceportDevice() = default;
  virtual std::uint32_t Control(std::uint32_t code, const std::uint8_t* input, std::uint32_t inputBytes,
                                std::uint8_t* output, std::uint32_t outputBytes, std::uint32_t& returned) = 0;
};

// The stand-in for the control device: it knows the pools and spaces that a
// test gives it and nothing else, so a normal run finds no storage space.
class MemorySpaceportDevice : public SpaceportDevice {
 public:
  struct Space {
    Common::Guid guid;
    std::u16string name;
  };
  void AddPool(const Common::Guid& pool, std::vector<Space> spaces);
  // The next request with this code fails with `error` (0: none).
  void FailRequest(std::uint32_t code, std::uint32_t error) { failures_[code] = error; }
  std::uint32_t Control(std::uint32_t code, const std::uint8_t* input, std::uint32_t inputBytes,
                        std::uint8_t* output, std::uint32_t outputBytes, std::uint32_t& returned) override;
  std::uint32_t RequestCount() const { return requests_; }

 private:
  std::vector<std::pair<Common::Guid, std::vector<Space>>> pools_;
  std::map<std::uint32_t, std::uint32_t> failures_;
  std::uint32_t requests_ = 0;
};

// Opens the control device (null when it cannot be opened; errorCode then
// holds the Windows error). Tests install their own opener.
using SpaceportOpener = std::shared_ptr<SpaceportDevice> (*)(std::uint32_t& errorCode);
void SetSpaceportOpener(SpaceportOpener opener);

class StorageSpacesHelperImpl {
 public:
  virtual ~StorageSpacesHelperImpl() = default;
  virtual Common::Error Initialize() = 0;
  virtual bool IsStorageSpace(const Common::Guid& guid) = 0;
  virtual Common::Error GetStorageSpaceName(const Common::Guid& space, std::u16string& name) = 0;
  static std::shared_ptr<StorageSpacesHelperImpl> Create();
};

class StorageSpacesHelper {
 public:
  StorageSpacesHelper() : impl_(StorageSpacesHelperImpl::Create()) {}
  StorageSpacesHelper(const StorageSpacesHelper&) = delete;
  StorageSpacesHelper& operator=(const StorageSpacesHelper&) = delete;

  Common::Error Initialize() { return impl_->Initialize(); }
  bool IsStorageSpace(const Common::Guid& guid) { return impl_->IsStorageSpace(guid); }
  Common::Error IsStorageSpace(const Common::Guid& guid, bool& answer) {
    answer = impl_->IsStorageSpace(guid);
    return {};
  }
  Common::Error GetStorageSpaceName(const Common::Guid& space, std::u16string& name) {
    return impl_->GetStorageSpaceName(space, name);
  }

 private:
  std::shared_ptr<StorageSpacesHelperImpl> impl_;
};
