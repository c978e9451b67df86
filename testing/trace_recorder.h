// Records what the engine writes to its trace while the object lives (it is
// the installed trace logger): text lines with their level, category and
// code, and error chains with their level.
#pragma once

#include <cstdint>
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

  void Log(void*, int level, std::uint32_t category, std::uint32_t code, const char16_t* text) override {
    lines.push_back({level, category, code, text ? text : u""});
  }
  void LogArgs(void*, int level, std::uint32_t category, std::uint32_t code, const char16_t* text, std::uint32_t,
               std::uint32_t) override {
    lines.push_back({level, category, code, text ? text : u""});
  }
  void LogError(void*, int level, const Common::Error& error) override { errors.push_back({level, error}); }

  // The texts of the lines, then the head texts of the errors.
  std::vector<std::u16string> Texts() const {
    std::vector<std::u16string> texts;
    for (const Line& line : lines) texts.push_back(line.text);
    for (const ErrorLine& e : errors) texts.push_back(e.error.GetText());
    return texts;
  }

  struct Line {
    int level;
    std::uint32_t category;
    std::uint32_t code;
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
