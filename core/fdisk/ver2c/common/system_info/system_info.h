// On which platform and which Windows the engine runs, as objects dispatched
// to visitors (the dynamic-disk code picks its ways of working by visiting
// them), and three small helpers of the partition-table code.
#pragma once
#include <cstdint>
#include <memory>

#include "core/common/error.h"

namespace Fdisk {

// Current system time as a FILETIME (100 ns units since 1601).
std::uint64_t GetCurrentFileTime();
// 0x05, 0x0F and 0x85.
bool IsExtendedPartitionType(std::uint8_t type);
// 0x01, 0x04, 0x06, 0x07, 0x0B, 0x0C and 0x0E.
bool IsWindowsPartitionType(std::uint8_t type);

namespace SysInfo {

class PlatformVisitor {
 public:
  virtual ~PlatformVisitor() = default;
  virtual void VisitX86() {}
  virtual void VisitAmd64() {}
  virtual void VisitOther() {}
};

class Platform {
 public:
  virtual ~Platform() = default;
  virtual void Accept(PlatformVisitor& visitor) = 0;
};
class PlatformX86 : public Platform {
 public:
  void Accept(PlatformVisitor& visitor) override { visitor.VisitX86(); }
};
class PlatformAmd64 : public Platform {
 public:
  void Accept(PlatformVisitor& visitor) override { visitor.VisitAmd64(); }
};

class PlatformX86OS;
class PlatformAmd64OS;

class PlatformX86Visitor {
 public:
  virtual ~PlatformX86Visitor() = default;
  virtual void VisitOS(PlatformX86OS&) {}
  virtual void VisitOther(PlatformX86OS&) {}
};
class PlatformAmd64Visitor {
 public:
  virtual ~PlatformAmd64Visitor() = default;
  virtual void VisitOS(PlatformAmd64OS&) {}
  virtual void VisitOther(PlatformAmd64OS&) {}
};

class PlatformX86OS {
 public:
  virtual ~PlatformX86OS() = default;
  virtual void Accept(PlatformX86Visitor& visitor) { visitor.VisitOS(*this); }
};
class PlatformAmd64OS {
 public:
  virtual ~PlatformAmd64OS() = default;
  virtual void Accept(PlatformAmd64Visitor& visitor) { visitor.VisitOS(*this); }
};

struct WindowsVersion {
  std::uint32_t versionCode = 0;
  std::uint32_t productKind = 0;
  std::uint32_t servicePack = 0;  // major in the low 16 bits, minor in the high 16 bits
  std::uint32_t build = 0;
};

// A 32-bit Windows: version codes 1 (Win32s) to 8 (6.1 and later).
class WindowsOS : public PlatformX86OS {
 public:
  WindowsOS();  // throws Msg::Id::SysInfoError when the version cannot be read
  std::uint32_t GetVersion() const { return version_.versionCode; }
  std::uint32_t GetServicePack() const { return version_.servicePack; }
  std::uint32_t GetProductKind() const { return version_.productKind; }
  std::uint32_t GetBuild() const { return version_.build; }

 private:
  WindowsVersion version_;
};

// A 64-bit Windows: version codes 1 (up to 5.1) to 4 (6.1 and later).
class WindowsOSAmd64 : public PlatformAmd64OS {
 public:
  WindowsOSAmd64();  // throws Msg::Id::SysInfoError when the version cannot be read
  std::uint32_t GetVersion() const { return version_.versionCode; }
  std::uint32_t GetServicePack() const { return version_.servicePack; }
  std::uint32_t GetProductKind() const { return version_.productKind; }
  std::uint32_t GetBuild() const { return version_.build; }

 private:
  WindowsVersion version_;
};

// PlatformAmd64 for a 32-bit process under WOW64, else PlatformX86. Throws
// Msg::Id::SysInfoError when the WOW64 query fails.
std::unique_ptr<Platform> GetPlatform();
std::unique_ptr<WindowsOS> GetWindowsOS();
std::unique_ptr<WindowsOSAmd64> GetWindowsOSAmd64();

}  // namespace SysInfo
}  // namespace Fdisk
