/*
 * Lays a chain of EBRs onto an existing image with raw sector writes, and reads such a chain back
 * through mmls. The reader shares no layout code with the writer, so its sectors are an
 * independent check on where the tables went.
 */
#include "testing/ebr_chain.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <regex>
#include <stdexcept>
#include <string>

#include "testing/testkit.h"

namespace testkit {

namespace {
// Fills the type and the two little-endian sector fields; the CHS bytes stay zero.
void PutEntry(std::uint8_t* e, std::uint8_t type, std::uint32_t start, std::uint32_t count) {
  std::memset(e, 0, 16);
  e[4] = type;
  for (int i = 0; i < 4; ++i) {
    e[8 + i] = static_cast<std::uint8_t>(start >> (8 * i));
    e[12 + i] = static_cast<std::uint8_t>(count >> (8 * i));
  }
}
}  // namespace

void WriteEbrChain(const std::filesystem::path& image, std::uint32_t count, std::uint32_t first, std::uint32_t stride) {
  const int fd = ::open(image.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error("cannot open " + image.string());
  std::uint8_t sector[512] = {};
  sector[510] = 0x55;
  sector[511] = 0xAA;
  PutEntry(sector + 446, 0x05, first, count * stride);
  bool ok = ::pwrite(fd, sector, 512, 0) == 512;
  for (std::uint32_t i = 0; i < count && ok; ++i) {
    // Stops at byte 510 to keep the 0x55 0xAA signature set before the loop.
    std::memset(sector, 0, 510);
    PutEntry(sector + 446, 0x83, 1, stride - 1);                  // relative to this EBR
    // With first 2048 and stride 64, EBR 1 lies at 2112 and its link holds 128, which means sector
    // 2176. The last EBR gets no link, which ends the chain.
    if (i + 1 < count) PutEntry(sector + 462, 0x05, (i + 1) * stride, stride);  // relative to the extended start
    ok = ::pwrite(fd, sector, 512, (static_cast<off_t>(first) + static_cast<off_t>(i) * stride) * 512) == 512;
  }
  ::close(fd);
  if (!ok) throw std::runtime_error("cannot write " + image.string());
}

std::vector<std::uint64_t> ExtendedTableSectors(const std::filesystem::path& image) {
  const std::string out = RunOk({FindTool("mmls"), image.string()});
  std::vector<std::uint64_t> sectors;
  const std::regex line(R"(Meta\s+(\d+)\s+\d+\s+\d+\s+Extended Table)");
  for (auto it = std::sregex_iterator(out.begin(), out.end(), line); it != std::sregex_iterator(); ++it) {
    sectors.push_back(std::stoull((*it)[1]));
  }
  return sectors;
}

}  // namespace testkit
