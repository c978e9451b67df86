/*
 * Builds, copies and destroys portions together with the locations they own. A portion's location
 * always comes first, because the window is made over the device that the location hands out.
 * Copying clones the location, and clones of MBR, GPT and dynamic-volume locations share one
 * device by reference count, so the device lasts as long as some copy does.
 */
#include "core/fdisk/ver2c/ps_portion.h"

#include "core/include/fdisk/ver2/fdisk_error.h"
#include "messages/core_fdisk_ver2c.h"

namespace Fdisk {

PSPortion::PSPortion(ObjectId driverId, std::unique_ptr<Location> location, bool isFree, std::int32_t mode)
    : driverId_(driverId), isFree_(isFree), location_(std::move(location)) {
  window_ = std::make_unique<SimpleDiskRestricted>(location_->GetSimpleDisk(), mode);
}

PSPortion::PSPortion(const PSPortion& other)
    : IdObject(other.GetId()), driverId_(other.driverId_), isFree_(other.isFree_),
      location_(other.location_->Clone()) {
  window_ = std::make_unique<SimpleDiskRestricted>(location_->GetSimpleDisk(), other.window_->GetMode());
}

PSPortion& PSPortion::operator=(const PSPortion& other) {
  if (this == &other) return *this;
  // Build the new parts first so that a failure leaves this portion whole.
  auto location = other.location_->Clone();
  auto window = std::make_unique<SimpleDiskRestricted>(location->GetSimpleDisk(), other.window_->GetMode());
  SetId(other.GetId());
  driverId_ = other.driverId_;
  isFree_ = other.isFree_;
  // The window goes first: replacing it destroys the old window while the old location, and so the
  // device under it, still exists.
  window_ = std::move(window);
  location_ = std::move(location);
  return *this;
}

PSPortion::PSPortion() : location_(std::make_unique<DummyLocation>()) {
  // The dummy's GetSimpleDisk throws here, so construction never finishes; operator[] with a
  // missing key passes the error on and leaves the map unchanged.
  window_ = std::make_unique<SimpleDiskRestricted>(location_->GetSimpleDisk(), SimpleDiskRestricted::Offline);
}

PSPortion::~PSPortion() {
  window_.reset();
  location_.reset();
}

void DummyLocation::Accept(LocationVisitor&) {
  throw Fdisk::Error(Common::Error(CORVANE_HERE, Msg::Id::PsCodeNotImplemented, Msg::PsCodeNotImplemented));
}

SimpleDisk* DummyLocation::GetSimpleDisk() {
  throw Fdisk::Error(Common::Error(CORVANE_HERE, Msg::Id::PsCodeNotImplemented, Msg::PsCodeNotImplemented));
}

// Only `start` and `length` shape the device; the entry values are just recorded. After
// SetStart(4096), a location made at 2048 still has the device built at 2048.
MbrLocation::MbrLocation(ObjectId diskId, std::uint64_t start, std::uint64_t length, std::uint64_t entryLength,
                         std::uint64_t relativeStart, std::int32_t type, SimpleDisk* below, std::int32_t isLogical,
                         bool isActive, const std::int32_t* numbers)
    : diskId_(diskId), start_(start), length_(length), entryLength_(entryLength), relativeStart_(relativeStart),
      type_(type), disk_(std::make_shared<ContiguousDisk>(below, start, length)), isLogical_(isLogical),
      isActive_(isActive) {
  // When given, `numbers` must hold three values; null leaves the zeros set in the class.
  if (numbers)
    for (int i = 0; i < 3; ++i) numbers_[i] = numbers[i];
}

GptLocation::GptLocation(ObjectId diskId, std::uint64_t start, std::uint64_t size, std::uint32_t index,
                         const Guid& guid, const Guid& typeGuid, SimpleDisk* below)
    : diskId_(diskId), start_(start), size_(size), index_(index), guid_(guid), typeGuid_(typeGuid),
      disk_(std::make_shared<ContiguousDisk>(below, start, size)) {}

// The extents are only recorded; the device comes ready-made and passes into shared ownership.
LdmLocation::LdmLocation(std::map<std::uint32_t, LdmExtent> extents, std::unique_ptr<SimpleDisk> volumeDisk,
                         bool flag21, bool flag22)
    : extents_(std::move(extents)), disk_(std::move(volumeDisk)), flag21_(flag21), flag22_(flag22) {}

}  // namespace Fdisk
