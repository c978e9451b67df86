/*
 * Finds storage spaces and their names through a control device that answers numbered requests
 * with raw bytes. Initialize must run first: it opens the device through the installed opener,
 * lists the pools, lists each pool's spaces and records which pool every listed space belongs to.
 * Later questions rest on that map, which is not refreshed, while names are fetched from the
 * device on demand. The in-memory device at the end answers the same requests in the same byte
 * layout, so the parsing code runs unchanged against it.
 */
#include "core/fdisk/ss/storage_spaces_helper_win.h"

#include <cstring>

#include "messages/core_fdisk_windows.h"

namespace {

constexpr std::uint32_t kFileNotFound = 2;
constexpr std::uint32_t kInvalidParameter = 87;
constexpr std::uint32_t kNameReplyHeader = 40;
// After the 40-byte header this leaves 2792 bytes, room for 1395 UTF-16 units and the NUL, before
// a second request is needed.
constexpr std::uint32_t kFirstNameBuffer = 2832;
// A device that keeps answering "more data" must not make us grow forever.
constexpr int kMaxRetries = 8;
// 16 MiB. A reply that claims to need more is not allocated for; the request then ends with the
// device's "more data" error.
constexpr std::uint32_t kMaxReplyBytes = 16u << 20;

std::shared_ptr<SpaceportDevice> NoDevice(std::uint32_t& errorCode) {
  // No control device exists here: the stand-in knows no pools.
  errorCode = 0;
  return std::make_shared<MemorySpaceportDevice>();
}

SpaceportOpener g_opener = NoDevice;

// Writes the lowest byte first whatever the host's byte order, so that GetU32 reads the same value
// back: 50 is stored as 32 00 00 00 in hex.
void PutU32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
std::uint32_t GetU32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
}

// Gives the map a strict order over the GUIDs' bytes. The order has no other meaning, but it must
// agree with equality, or lookups would miss.
bool GuidLess(const Common::Guid& a, const Common::Guid& b) { return a.ToBytes() < b.ToBytes(); }
struct GuidOrder {
  bool operator()(const Common::Guid& a, const Common::Guid& b) const { return GuidLess(a, b); }
};

class StorageSpacesHelperWin8Impl : public StorageSpacesHelperImpl {
 public:
  Common::Error Initialize() override {
    // A device that is already open makes a repeated call return at once, without listing anything
    // again.
    if (device_) return {};
    std::uint32_t code = 0;
    device_ = g_opener(code);
    if (!device_) {
      Common::Error error(CORVANE_HERE, Msg::Id::WinSpaceportOpen, Msg::WinSpaceportOpen);
      // An opener may return null and leave the code at 0. "File not found" stands in then, so
      // that the error does not carry a success code.
      error.AddWindowsError(static_cast<std::int32_t>(code ? code : kFileNotFound));
      return error;
    }
    std::vector<Common::Guid> pools;
    if (Common::Error error = GetPools(pools); error.HasError()) return error;
    for (const Common::Guid& pool : pools) {
      std::vector<Common::Guid> spaces;
      // One pool that cannot be listed does not spoil the others: it is passed over, and its
      // spaces are then not recognised by IsStorageSpace.
      if (GetPoolSpaces(pool, spaces).HasError()) continue;
      for (const Common::Guid& space : spaces) map_.emplace(space, pool);
    }
    return {};
  }

  bool IsStorageSpace(const Common::Guid& guid) override { return map_.count(guid) != 0; }

  // A space that is not in the map gives success with an empty name, as does a call before
  // Initialize. Use IsStorageSpace to tell an unknown space from one without a name.
  Common::Error GetStorageSpaceName(const Common::Guid& space, std::u16string& name) override {
    name.clear();
    const auto it = map_.find(space);
    if (it == map_.end() || !device_) return {};
    std::uint8_t input[32];
    const auto pool = it->second.ToBytes();
    const auto spaceBytes = space.ToBytes();
    // The request is 32 bytes: the pool's GUID first, then the space's. The pool comes from the
    // map, so the caller needs to know only the space.
    std::memcpy(input, pool.data(), 16);
    std::memcpy(input + 16, spaceBytes.data(), 16);
    std::vector<std::uint8_t> output(kFirstNameBuffer);
    for (int attempt = 0;; ++attempt) {
      std::uint32_t returned = 0;
      const std::uint32_t result = device_->Control(kSpaceportSpaceName, input, sizeof input, output.data(),
                                                    static_cast<std::uint32_t>(output.size()), returned);
      if (result == kErrorMoreData && attempt < kMaxRetries && output.size() >= 8) {
        const std::uint32_t needed = GetU32(output.data() + 4);
        // Asks again only when the wanted size is really larger and within the cap. Otherwise the
        // same request would be repeated to no purpose, so the code falls through and reports the
        // error.
        if (needed > output.size() && needed <= kMaxReplyBytes) {
          output.assign(needed, 0);
          continue;
        }
      }
      if (result != 0) {
        Common::Error error(CORVANE_HERE, Msg::Id::WinSpaceportName, Msg::WinSpaceportName);
        error.AddWindowsError(static_cast<std::int32_t>(result));
        return error;
      }
      break;
    }
    // The name is read up to its NUL, and never past the reply buffer.
    for (std::size_t at = kNameReplyHeader; at + 1 < output.size(); at += 2) {
      // The low byte comes first: the bytes 41 00 in hex make the letter A.
      const char16_t c = static_cast<char16_t>(output[at] | output[at + 1] << 8);
      if (c == 0) break;
      name.push_back(c);
    }
    return {};
  }

 private:
  Common::Error FetchGuids(std::uint32_t code, const std::uint8_t* input, std::uint32_t inputBytes,
                           std::vector<Common::Guid>& out) {
    // Room for the count and a single GUID (4 + 16). With three GUIDs the device answers "more
    // data" and the count 3, and the second request uses 4 + 16 * 3 = 52 bytes.
    std::vector<std::uint8_t> output(20);
    for (int attempt = 0;; ++attempt) {
      std::uint32_t returned = 0;
      const std::uint32_t result = device_->Control(code, inputBytes ? input : nullptr, inputBytes, output.data(),
                                                    static_cast<std::uint32_t>(output.size()), returned);
      if (result == kErrorMoreData && attempt < kMaxRetries) {
        // Worked out in 64 bits, because a large count times 16 would wrap in 32 bits and could
        // pass the size check below.
        const std::uint64_t needed = 4 + 16ull * GetU32(output.data());
        if (needed > output.size() && needed <= kMaxReplyBytes) {
          output.assign(static_cast<std::size_t>(needed), 0);
          continue;
        }
      }
      if (result != 0) {
        Common::Error error(CORVANE_HERE, Msg::Id::WinInternalError, Msg::WinInternalError);
        error.AddWindowsError(static_cast<std::int32_t>(result));
        return error;
      }
      break;
    }
    const std::uint64_t count = GetU32(output.data());
    // The count is the device's word, so the buffer's size limits the loop as well; no GUID is
    // read past its end. Results are appended to whatever the caller's list holds.
    for (std::uint64_t i = 0; i < count && 4 + 16 * (i + 1) <= output.size(); ++i) {
      out.push_back(Common::Guid::FromBytes(output.data() + 4 + 16 * i));
    }
    return {};
  }

  Common::Error GetPools(std::vector<Common::Guid>& pools) {
    if (Common::Error e = FetchGuids(kSpaceportListPools, nullptr, 0, pools); e.HasError()) {
      Common::Error error(CORVANE_HERE, Msg::Id::WinSpaceportPools, Msg::WinSpaceportPools);
      error.AddError(e);
      return error;
    }
    return {};
  }

  Common::Error GetPoolSpaces(const Common::Guid& pool, std::vector<Common::Guid>& spaces) {
    const auto bytes = pool.ToBytes();
    if (Common::Error e = FetchGuids(kSpaceportListSpaces, bytes.data(), 16, spaces); e.HasError()) {
      Common::Error error(CORVANE_HERE, Msg::Id::WinSpaceportSpaces, Msg::WinSpaceportSpaces);
      error.AddError(e);
      return error;
    }
    return {};
  }

  std::shared_ptr<SpaceportDevice> device_;
  // From a space's GUID to the GUID of its pool.
  std::map<Common::Guid, Common::Guid, GuidOrder> map_;
};

}  // namespace

// Null restores the default opener. A helper that has already opened its device keeps it, so
// install an opener before calling Initialize.
void SetSpaceportOpener(SpaceportOpener opener) { g_opener = opener ? opener : NoDevice; }

// The system this runs on is taken as a current one: the Windows 8 way of
// asking the control device always applies.
std::shared_ptr<StorageSpacesHelperImpl> StorageSpacesHelperImpl::Create() {
  return std::make_shared<StorageSpacesHelperWin8Impl>();
}

void MemorySpaceportDevice::AddPool(const Common::Guid& pool, std::vector<Space> spaces) {
  pools_.emplace_back(pool, std::move(spaces));
}

std::uint32_t MemorySpaceportDevice::Control(std::uint32_t code, const std::uint8_t* input, std::uint32_t inputBytes,
                                             std::uint8_t* output, std::uint32_t outputBytes,
                                             std::uint32_t& returned) {
  ++requests_;
  returned = 0;
  // A planned failure is used up by the request it hits, so the next request with that code is
  // answered normally.
  if (auto it = failures_.find(code); it != failures_.end() && it->second != 0) {
    const std::uint32_t error = it->second;
    failures_.erase(it);
    return error;
  }
  auto guidList = [&](const std::vector<Common::Guid>& guids) -> std::uint32_t {
    if (outputBytes < 4) return kInvalidParameter;
    // The count is written before the size check, since FetchGuids reads it from a "more data"
    // reply to size its next buffer.
    PutU32(output, static_cast<std::uint32_t>(guids.size()));
    if (outputBytes < 4 + 16 * guids.size()) return kErrorMoreData;
    for (std::size_t i = 0; i < guids.size(); ++i) std::memcpy(output + 4 + 16 * i, guids[i].ToBytes().data(), 16);
    returned = static_cast<std::uint32_t>(4 + 16 * guids.size());
    return 0;
  };
  switch (code) {
    case kSpaceportListPools: {
      std::vector<Common::Guid> guids;
      for (const auto& p : pools_) guids.push_back(p.first);
      return guidList(guids);
    }
    case kSpaceportListSpaces: {
      if (inputBytes != 16) return kInvalidParameter;
      const Common::Guid pool = Common::Guid::FromBytes(input);
      for (const auto& p : pools_) {
        if (!(p.first == pool)) continue;
        std::vector<Common::Guid> guids;
        for (const Space& s : p.second) guids.push_back(s.guid);
        return guidList(guids);
      }
      return kInvalidParameter;
    }
    case kSpaceportSpaceName: {
      if (inputBytes != 32 || outputBytes < 8) return kInvalidParameter;
      const Common::Guid pool = Common::Guid::FromBytes(input);
      const Common::Guid space = Common::Guid::FromBytes(input + 16);
      for (const auto& p : pools_) {
        if (!(p.first == pool)) continue;
        for (const Space& s : p.second) {
          if (!(s.guid == space)) continue;
          // The extra unit is the NUL: a four-letter name needs 40 + 2 * 5 = 50 bytes.
          const std::uint32_t needed = kNameReplyHeader + 2 * static_cast<std::uint32_t>(s.name.size() + 1);
          PutU32(output + 4, needed);
          if (outputBytes < needed) return kErrorMoreData;
          // Clears all after the size field, which also puts the closing NUL behind the name.
          std::memset(output + 8, 0, needed - 8);
          for (std::size_t i = 0; i < s.name.size(); ++i) {
            output[kNameReplyHeader + 2 * i] = static_cast<std::uint8_t>(s.name[i]);
            output[kNameReplyHeader + 2 * i + 1] = static_cast<std::uint8_t>(s.name[i] >> 8);
          }
          returned = needed;
          return 0;
        }
      }
      return kInvalidParameter;
    }
    default:
      return 1;
  }
}
