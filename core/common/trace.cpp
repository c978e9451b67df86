/*
 * Sends each diagnostic message to two places: the callback installed for its kind, and the logger
 * object if there is one. The threshold and the suppression flag filter the callbacks but not the
 * logger. The settings are process-wide atomics, so they can change while other threads log, and
 * default functions fill the callback pointers so that they are never null. The narrow-text calls
 * widen their text first and then take the same path as the wide ones.
 */
#include "core/common/trace.h"

#include <atomic>
#include <string>

namespace Common {
namespace {

void NoText(void*, int, std::uint32_t, std::uint32_t, const char16_t*) {}
void NoArgs(void*, int, std::uint32_t, std::uint32_t, const char16_t*, std::uint32_t, std::uint32_t) {}

std::atomic<int> g_threshold{2};
std::atomic<bool> g_suppressed{false};
std::atomic<Trace::TextCallback> g_text{&NoText};
std::atomic<Trace::ArgsCallback> g_args{&NoArgs};
std::atomic<Trace::ErrorCallback> g_error{&Trace::DefaultErrorSink};
std::atomic<TraceLogger*> g_logger{nullptr};

// With the initial threshold of 2, level 2 passes and level 1 does not. Suppression holds back the
// callbacks whatever the level.
bool Passes(int level) { return level >= g_threshold.load(std::memory_order_relaxed) && !g_suppressed.load(); }

std::u16string Widen(const char* text) {
  // Reading through unsigned char keeps bytes from 0x80 up from being sign-extended: 0xE9 becomes
  // 0x00E9, not 0xFFE9. A null text gives an empty string.
  std::u16string wide;
  if (text)
    for (const auto* p = reinterpret_cast<const unsigned char*>(text); *p; ++p) wide.push_back(static_cast<char16_t>(*p));
  return wide;
}

}  // namespace

void Trace::Log(int level, std::uint32_t category, std::uint32_t code, const char16_t* text) {
  Log(nullptr, level, category, code, text);
}

void Trace::Log(void* context, int level, std::uint32_t category, std::uint32_t code, const char16_t* text) {
  if (Passes(level)) g_text.load()(context, level, category, code, text);
  if (TraceLogger* logger = g_logger.load()) logger->Log(context, level, category, code, text);
}

void Trace::LogArgs(void* context, int level, std::uint32_t category, std::uint32_t code, const char16_t* text,
                    std::uint32_t arg1, std::uint32_t arg2) {
  if (Passes(level)) g_args.load()(context, level, category, code, text, arg1, arg2);
  if (TraceLogger* logger = g_logger.load()) logger->LogArgs(context, level, category, code, text, arg1, arg2);
}

void Trace::LogError(int level, const Error& error) {
  if (Passes(level)) g_error.load()(nullptr, level, error);
  if (TraceLogger* logger = g_logger.load()) logger->LogError(nullptr, level, error);
}

void Trace::LogA(int level, std::uint32_t category, std::uint32_t code, const char* text) {
  // The wide copy lives only until this call returns, so a receiver that wants to keep the text
  // must copy it.
  std::u16string wide = Widen(text);
  Log(nullptr, level, category, code, wide.c_str());
}

void Trace::LogArgsA(int level, std::uint32_t category, std::uint32_t code, const char* text, std::uint32_t arg1,
                     std::uint32_t arg2) {
  std::u16string wide = Widen(text);
  LogArgs(nullptr, level, category, code, wide.c_str(), arg1, arg2);
}

int Trace::GetLevel() { return g_threshold.load(std::memory_order_relaxed); }
void Trace::SetLevel(int level) { g_threshold.store(level, std::memory_order_relaxed); }

void Trace::DefaultErrorSink(void*, int, const Error& error) {
  // Builds what a sink would write, then discards it: no sink is installed.
  std::u16string text = error.GetText();
  MessageId id = error.GetCode();
  // The upper 16 bits are the facility and the lower 16 the number: 0x00030015 splits into 3 and
  // 0x15.
  [[maybe_unused]] std::uint32_t facility = id >> 16;
  [[maybe_unused]] std::uint32_t number = id & 0xFFFF;
}

// A null argument restores the default for that kind, which keeps the unchecked calls through
// these pointers valid.
void Trace::SetCallbacks(TextCallback text, ArgsCallback args, ErrorCallback error) {
  g_text.store(text ? text : &NoText);
  g_args.store(args ? args : &NoArgs);
  g_error.store(error ? error : &Trace::DefaultErrorSink);
}

void Trace::SetLogger(TraceLogger* logger) { g_logger.store(logger); }
void Trace::SetSuppressed(bool suppressed) { g_suppressed.store(suppressed); }

}  // namespace Common
