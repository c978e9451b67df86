// Records what the engine writes to its trace while the object lives (it is
// the installed trace logger): text lines and error chains, with their levels.
#pragma once

#include <string>
#include <vector>

#include "core/common/trace.h"

namespace testkit {

class TraceRecorder : public Common::TraceLogger {
 public:
  TraceRecorder() { Common::Trace::SetLogger(this); }
  ~TraceRecorder() override { Common::Trace::SetLogger(nullptr); }
  TraceRecorder(const TraceRecorder&) = delete;
  TraceRecorder& operator=(const TraceRecorder&) = delete;

  void Log(void*, int level, std::uint32_t category, std::uint32_t, const char16_t* text) override {
    lines.push_back({level, category, text ? text : u""});
  }
  void LogArgs(void*, int level, std::uint32_t category, std::uint32_t, const char16_t* text, std::uint32_t,
               std::uint32_t) override {
    lines.push_back({level, category, text ? text : u""});
  }
  void LogError(void*, int level, const Common::Error& error) override { errors.push_back({level, error}); }

  struct Line {
    int level;
    std::uint32_t category;
    std::u16string text;
  };
  struct ErrorLine {
    int level;
    Common::Error error;
  };
  std::vector<Line> lines;
  std::vector<ErrorLine> errors;
};

}  // namespace testkit
