// Classic disks for the partition-scheme engine without the classic model: a
// sector device and the few fields the engine reads and writes, presented
// through Fdisk::ClassicDiskAccess. Shared by the engine's tests and its fuzz
// targets (header only, so that the fuzz build needs no test library).
#pragma once

#include <cstdint>
#include <memory>

#include "core/fdisk/ver2c/local_computer.h"

namespace testkit {

struct FakeClassicDisk {
  std::unique_ptr<Fdisk::SimpleDisk> device;
  std::uint32_t number = 0;
  std::uint32_t handle = 0;
  bool unavailable = false;
  std::uint32_t openFlags = 0;
  Fdisk::ClassicDiskAccess::InterfaceAddress address;
  bool emulated = false;
  std::uint32_t schemeCode = 0;
  std::uint8_t secondaryCode = 0xAB;  // 0xAB: never written
  bool corrupted = true;              // the refresh must write it

  // The engine only passes the pointer back to the access below.
  stddisk* AsClassic() { return reinterpret_cast<stddisk*>(this); }
};

// Installed while it lives.
class FakeClassicAccess : public Fdisk::ClassicDiskAccess {
 public:
  FakeClassicAccess() { Fdisk::SetClassicDiskAccess(this); }
  ~FakeClassicAccess() override { Fdisk::SetClassicDiskAccess(nullptr); }

  static FakeClassicDisk& Of(stddisk* d) { return *reinterpret_cast<FakeClassicDisk*>(d); }
  Fdisk::SimpleDisk* SectorDevice(stddisk* d) override { return Of(d).device.get(); }
  std::uint32_t Number(stddisk* d) override { return Of(d).number; }
  std::uint32_t Handle(stddisk* d) override { return Of(d).handle; }
  bool IsUnavailable(stddisk* d) override { return Of(d).unavailable; }
  std::uint32_t OpenFlags(stddisk* d) override { return Of(d).openFlags; }
  InterfaceAddress Address(stddisk* d) override { return Of(d).address; }
  bool IsOnEmulatedComputer(stddisk* d) override { return Of(d).emulated; }
  std::uint32_t SchemeCode(stddisk* d) override { return Of(d).schemeCode; }
  void SetSchemeCode(stddisk* d, std::uint8_t c) override { Of(d).schemeCode = c; }
  void SetSecondarySchemeCode(stddisk* d, std::uint8_t c) override { Of(d).secondaryCode = c; }
  void SetCorrupted(stddisk* d, bool c) override { Of(d).corrupted = c; }
};

}  // namespace testkit
