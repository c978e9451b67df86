/*
 * Cuts diagnostic text to a fixed line length and hands it to the shared trace logger, behind two
 * process-wide atomic switches. Formatted lines and sector dumps both end in LdmTraceText, where
 * the trace switch is tested, so a dump comes out only with both switches on. The scoped guard
 * saves the trace switch and puts it back, for all threads at once.
 */
#include "core/fdisk/ver2c/ldm/ldm_trace.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "core/common/trace.h"

namespace Fdisk {

namespace {

// The line buffer holds 1023 characters and the terminator.
constexpr std::size_t kLineBytes = 1024;
// The dump's own text holds at most this many characters.
constexpr std::size_t kDumpChars = 4095;
constexpr std::size_t kBytesPerDumpLine = 16;

std::atomic<bool> g_traceOn{true};
std::atomic<bool> g_dumpOn{false};

}  // namespace

void LdmTraceText(std::uint32_t code, const char* text) {
  if (!g_traceOn.load(std::memory_order_relaxed)) return;
  // The bounded scan means text needs no terminator within its first 1023 characters; null gives
  // an empty line.
  const std::size_t length = text ? strnlen(text, kLineBytes - 1) : 0;
  const std::string line(text ? text : "", length);
  Common::Trace::LogA(1, kLdmTraceCategory, code, line.c_str());
}

void LdmTraceF(const char* format, ...) {
  char line[kLineBytes] = {};
  va_list args;
  va_start(args, format);
  std::vsnprintf(line, sizeof line, format, args);
  va_end(args);
  LdmTraceText(0, line);
}

void SetLdmTrace(bool on) { g_traceOn.store(on, std::memory_order_relaxed); }
bool IsLdmTraceOn() { return g_traceOn.load(std::memory_order_relaxed); }

ScopedLdmTraceOff::ScopedLdmTraceOff() : was_(IsLdmTraceOn()) { SetLdmTrace(false); }
ScopedLdmTraceOff::~ScopedLdmTraceOff() { SetLdmTrace(was_); }

void LdmDumpSector(const char* title, const std::uint8_t* bytes, std::size_t length) {
  if (!g_dumpOn.load(std::memory_order_relaxed)) return;
  std::string dump;
  for (std::size_t i = 0; i < length && bytes; ++i) {
    char hex[4];
    std::snprintf(hex, sizeof hex, "%02X ", bytes[i]);
    // A byte takes three characters and a full row one more, so 512 bytes make 1568, which the
    // trace line then cuts.
    if (dump.size() + 3 > kDumpChars) break;
    dump += hex;
    if ((i + 1) % kBytesPerDumpLine == 0 && dump.size() < kDumpChars) dump += '\n';
  }
  LdmTraceF("%s\n%s", title ? title : "", dump.c_str());
}

void SetLdmSectorDumpForTest(bool on) { g_dumpOn.store(on, std::memory_order_relaxed); }

}  // namespace Fdisk
