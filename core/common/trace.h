// The engine's process-wide diagnostic log. Messages at or above the threshold
// go to the installed callbacks; a logger object, when one is installed, sees
// every message. The program installs no sink, so by default nothing is written.
#pragma once
#include <cstdint>

#include "core/common/error.h"

namespace Common {

class TraceLogger {
 public:
  virtual ~TraceLogger() = default;
  virtual void Log(void* context, int level, std::uint32_t category, std::uint32_t code, const char16_t* text) = 0;
  virtual void LogArgs(void* context, int level, std::uint32_t category, std::uint32_t code, const char16_t* text,
                       std::uint32_t arg1, std::uint32_t arg2) = 0;
  virtual void LogError(void* context, int level, const Error& error) = 0;
};

class Trace {
 public:
  using TextCallback = void (*)(void* context, int level, std::uint32_t category, std::uint32_t code,
                                const char16_t* text);
  using ArgsCallback = void (*)(void* context, int level, std::uint32_t category, std::uint32_t code,
                                const char16_t* text, std::uint32_t arg1, std::uint32_t arg2);
  using ErrorCallback = void (*)(void* context, int level, const Error& error);

  static void Log(int level, std::uint32_t category, std::uint32_t code, const char16_t* text);
  static void Log(void* context, int level, std::uint32_t category, std::uint32_t code, const char16_t* text);
  static void LogArgs(void* context, int level, std::uint32_t category, std::uint32_t code, const char16_t* text,
                      std::uint32_t arg1, std::uint32_t arg2);
  static void LogError(int level, const Error& error);
  // Narrow texts are widened byte by byte (each byte becomes the unit of the same value).
  static void LogA(int level, std::uint32_t category, std::uint32_t code, const char* text);
  static void LogArgsA(int level, std::uint32_t category, std::uint32_t code, const char* text, std::uint32_t arg1,
                       std::uint32_t arg2);

  static int GetLevel();
  static void SetLevel(int level);
  static void DefaultErrorSink(void* context, int level, const Error& error);

  // Installation points for sinks (none is installed by the program).
  static void SetCallbacks(TextCallback text, ArgsCallback args, ErrorCallback error);
  static void SetLogger(TraceLogger* logger);
  static void SetSuppressed(bool suppressed);
};

}  // namespace Common
