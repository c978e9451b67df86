// Kernel image headers for tests: the setup header of a Linux/x86 bzImage
// with its boot flag, "HdrS", a protocol version and the version text at the
// place its pointer names.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>

#include "core/codec/linux_kernel_codec.h"

namespace kernel_image {

namespace K = Codec::LinuxKernel;

// `text` is the kernel's version line ("6.1.0-9-amd64 (builder) #1 SMP ..."),
// written NUL-terminated; the image is padded to `size` bytes.
inline std::string Image(std::uint16_t protocol, const std::string& text, std::uint16_t pointer = 0x3A0,
                         std::size_t size = 0x1000) {
  std::string bytes(size, '\0');
  auto* data = reinterpret_cast<std::uint8_t*>(bytes.data());
  const auto header = Codec::ViewOver<K::SetupHeaderView>(data);
  header.SetBootFlag(K::kBootFlag);
  std::memcpy(header.Signature().data(), K::kSignature, 4);
  header.SetProtocolVersion(protocol);
  header.SetKernelVersionPointer(pointer);
  header.SetLoadFlags(K::kLoadedHigh);
  const std::size_t at = pointer + K::kVersionPointerBase;
  if (at < size) bytes.replace(at, std::min(text.size(), size - at), text.substr(0, size - at));
  return bytes;
}

}  // namespace kernel_image
