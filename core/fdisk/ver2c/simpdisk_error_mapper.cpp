/*
 * Simulates sector faults by placing a mapper between a disk and the code that does sector I/O on
 * it. WrapInSimulator moves the disk into a simulator and turns each configured area into a region
 * with a description of its fault. IoOp then cuts a request at the region borders and lets the
 * description fail or damage the parts inside. The regions stay sorted by operation and sector
 * without overlap, which the binary search in Find depends on. Calls other than sector I/O go to
 * the wrapped disk after the simulator's id and properties are copied down to it.
 */
#include "core/fdisk/ver2c/simpdisk_error_mapper.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/include/fdisk/ver2c/named_var_keys.h"
#include "messages/core_fdisk_ver2c.h"

namespace Fdisk::ErrorSimulation {

namespace {
// The remainder gives 0 to 32767 whatever RAND_MAX is, as the standard guarantees at least 32767.
// The state is that of std::rand, so other callers and std::srand influence the sequence.
int Draw() { return std::rand() % 32768; }
}  // namespace

// A limit of zero or less yields 0 instead of dividing by zero.
int RandomGenerator::Next() { return n_ > 0 ? Draw() % n_ : 0; }

Common::Error AbortedErrorDescription::SimulateIO(int, std::uint64_t, void*, std::uint64_t) {
  return Common::Error(CORVANE_HERE, Msg::Id::PsSimulatedError, Msg::PsSimulatedError);
}

Common::Error NotAbortedErrorDescription::SimulateIO(int, std::uint64_t, void* buffer, std::uint64_t count) {
  const std::uint64_t bytes = std::uint64_t{sectorSize_} * count;
  auto* data = static_cast<std::uint8_t*>(buffer);
  switch (mode_) {
    case 1:
      std::memset(data, 0, bytes);
      break;
    case 2:
    case 3:
      // Whole 32-bit words only; memcpy is used because the buffer need not be aligned for them.
      for (std::uint64_t w = 0; w < bytes / 4; ++w) {
        // 32 of the 32768 possible draws pass, which is 1 in 1024. Mode 3 skips this draw and
        // replaces each word.
        if (mode_ == 2 && Draw() >= 32) continue;
        // A draw is at most 32767, so the upper 17 bits of a replaced word are zero.
        const std::uint32_t word = static_cast<std::uint32_t>(Draw());
        std::memcpy(data + 4 * w, &word, 4);
      }
      break;
    default:
      break;
  }
  return Common::Error();
}

Common::Error TwoComposeErrorDescription::SimulateIO(int op, std::uint64_t firstSector, void* buffer,
                                                     std::uint64_t count) {
  // One draw decides for the whole call. IoOp calls once per stretch inside a region, so all
  // sectors of a stretch share the same fate.
  return (generator_->Next() != 0 ? second_ : first_)->SimulateIO(op, firstSector, buffer, count);
}

// The wrapped device is not owned and must outlive the mapper. Its sector size, size and geometry
// are copied once, here.
SimpleDiskErrorMapper::SimpleDiskErrorMapper(SimpleDisk* wrapped) : wrapped_(wrapped) {
  sectorSize_ = wrapped_->GetSectorSize();
  size_ = wrapped_->GetSize();
  geometry_ = *wrapped_->GetGeometry();
}

// The first region of `op` that does not end before `sector`, or the first
// region of a greater operation.
std::vector<SimpleDiskErrorMapper::MappedRegion>::iterator SimpleDiskErrorMapper::Find(int op, std::uint64_t sector) {
  return std::lower_bound(regions_.begin(), regions_.end(), std::make_pair(op, sector),
                          [](const MappedRegion& r, const std::pair<int, std::uint64_t>& key) {
                            // Comparing with the last sector rather than the one after it avoids a
                            // wrap at the top of the range; count is at least 1 because AddRegion
                            // refuses zero.
                            return r.op < key.first || (r.op == key.first && r.first + r.count - 1 < key.second);
                          });
}

void SimpleDiskErrorMapper::AddRegion(int op, std::uint64_t first, std::uint64_t count,
                                      std::unique_ptr<ErrorDescription> description) {
  const std::uint64_t last = first + count - 1;
  // Zero needs its own test: with first 0 and count 0, last wraps to the highest number and would
  // pass the second one.
  if (count == 0 || last < first) throw Fdisk::Error(Common::Error(CORVANE_HERE, Msg::Id::PsSimulatedError, Msg::PsSimulatedError));
  // Earlier regions of this operation end before first, so p is the only one that can overlap.
  // With sectors 10 to 14 mapped, a region starting at 12 finds that one and is refused, while one
  // starting at 15 goes behind it. Inserting before p keeps the order.
  auto p = Find(op, first);
  if (p == regions_.end()) {
    if (!(last < size_)) throw Fdisk::Error(Common::Error(CORVANE_HERE, Msg::Id::PsSimulatedError, Msg::PsSimulatedError));
  } else if (p->op == op) {
    if (!(last < p->first)) throw Fdisk::Error(Common::Error(CORVANE_HERE, Msg::Id::PsSimulatedError, Msg::PsSimulatedError));
  }
  regions_.insert(p, MappedRegion{op, first, count, std::move(description)});
}

Common::Error SimpleDiskErrorMapper::IoOp(std::uint32_t op, std::uint64_t firstSector, void* buffer,
                                          std::uint64_t count) {
  const std::uint32_t s = wrapped_->GetSectorSize();
  // The full range is read up front, so sectors outside the regions are already right and the loop
  // only has to damage those inside.
  if (op == kIoRead) {
    Common::Error e = wrapped_->IoOp(op, firstSector, buffer, count);
    if (e.HasError()) return e;
  }
  if (op != kIoRead && op != kIoWrite) return wrapped_->IoOp(op, firstSector, buffer, count);
  if (count == 0) return Common::Error();
  std::uint64_t cur = firstSector, left = count;
  auto* position = static_cast<std::uint8_t*>(buffer);
  const int iop = static_cast<int>(op);
  // A write of sectors 8 to 17 over a region of 10 to 14 goes in three steps: 2 sectors directly,
  // 5 through the damaged copy, then the last 3 directly. Find returns no region that ends before
  // cur, so each step advances by at least one sector.
  while (left > 0) {
    auto r = Find(iop, cur);
    if (r == regions_.end() || r->op != iop) {
      return op == kIoWrite ? wrapped_->IoOp(op, cur, position, left) : Common::Error();
    }
    std::uint64_t stretch;
    if (r->first > cur) {
      stretch = std::min(r->first - cur, left);
      if (op == kIoWrite) {
        Common::Error e = wrapped_->IoOp(op, cur, position, stretch);
        if (e.HasError()) return e;
      }
    } else {
      stretch = std::min(r->first + r->count - cur, left);
      if (op == kIoRead) {
        Common::Error e = r->description->SimulateIO(iop, cur, position, stretch);
        if (e.HasError()) return e;
      } else {
        // The damage goes to a copy: the caller's data stays as it was.
        std::vector<std::uint8_t> copy(position, position + stretch * s);
        Common::Error e = r->description->SimulateIO(iop, cur, copy.data(), stretch);
        // Nothing of this stretch is written then, but earlier stretches have already reached the
        // device.
        if (e.HasError()) return e;
        e = wrapped_->IoOp(op, cur, copy.data(), stretch);
        if (e.HasError()) return e;
      }
    }
    cur += stretch;
    position += stretch * s;
    left -= stretch;
  }
  return Common::Error();
}

// The mapper is built from the member wrapped_, since the parameter is empty after the move; this
// relies on wrapped_ being declared before mapper_.
DiskErrorSimulator::DiskErrorSimulator(std::unique_ptr<Disk> wrapped)
    : wrapped_(std::move(wrapped)), mapper_(wrapped_->GetSimpleDisk()) {
  window_ = std::make_unique<SimpleDiskRestricted>(&mapper_, SimpleDiskRestricted::Healthy);
  SetId(wrapped_->GetId());
  Properties() = wrapped_->Properties();
}

// The window refers to the mapper and the mapper to the wrapped disk's device, so they must go in
// that order.
DiskErrorSimulator::~DiskErrorSimulator() { window_.reset(); }

// Id and properties may have changed on the simulator since construction, so they are copied
// before each delegated call. The copy goes downwards only.
void DiskErrorSimulator::MirrorDown() {
  wrapped_->SetId(GetId());
  wrapped_->Properties() = Properties();
}

void DiskErrorSimulator::Accept(DiskVisitor& visitor) {
  MirrorDown();
  wrapped_->Accept(visitor);
}
Common::Error DiskErrorSimulator::Lock() {
  MirrorDown();
  return wrapped_->Lock();
}
Common::Error DiskErrorSimulator::Unlock() {
  MirrorDown();
  return wrapped_->Unlock();
}
Common::Error DiskErrorSimulator::Invalidate() {
  MirrorDown();
  return wrapped_->Invalidate();
}

DiskInterfaceAddress AddressOf(const Disk& disk) {
  const auto& p = disk.Properties();
  DiskInterfaceAddress a;
  a.target = p.Get<unsigned int>(Keys::kHDInterfaceTarget);
  a.bus = p.Get<unsigned int>(Keys::kHDInterfaceBus);
  a.host = p.Get<unsigned int>(Keys::kHDInterfaceHost);
  a.type = p.Get<HDInterfaceType>(Keys::kHDInterfaceType);
  return a;
}

std::unique_ptr<Disk> WrapInSimulator(std::unique_ptr<Disk> disk, const std::list<ErrorRegion>& regions) {
  auto simulator = std::make_unique<DiskErrorSimulator>(std::move(disk));
  const std::uint32_t sectorSize = simulator->Properties().Get<unsigned int>(Keys::kSectorSize);
  for (const ErrorRegion& r : regions) {
    std::unique_ptr<ErrorDescription> d;
    switch (r.kind) {
      case 0:
        d = std::make_unique<AbortedErrorDescription>(r.value);
        break;
      case 1:
        // The mode 0 description succeeds and leaves the data alone, so it serves as the faultless
        // half; RandomGenerator(2) picks between the two with 0 or 1.
        d = std::make_unique<TwoComposeErrorDescription>(std::make_unique<AbortedErrorDescription>(r.value),
                                                         std::make_unique<NotAbortedErrorDescription>(0, sectorSize),
                                                         std::make_unique<RandomGenerator>(2));
        break;
      case 2:
        d = std::make_unique<NotAbortedErrorDescription>(r.mode, sectorSize);
        break;
      case 3:
        d = std::make_unique<TwoComposeErrorDescription>(std::make_unique<NotAbortedErrorDescription>(r.mode, sectorSize),
                                                         std::make_unique<NotAbortedErrorDescription>(0, sectorSize),
                                                         std::make_unique<RandomGenerator>(2));
        break;
      default:
        // Leaves the switch and the loop body, so no region without a description is added.
        continue;
    }
    // If this throws, the simulator is destroyed together with the disk moved into it.
    simulator->Mapper().AddRegion(r.op, r.first, r.count, std::move(d));
  }
  return simulator;
}

}  // namespace Fdisk::ErrorSimulation
