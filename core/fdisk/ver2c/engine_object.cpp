/*
 * Hands out object ids from one counter, formats trace text and builds the errors of the
 * named-variable bag. The printf-style functions share one formatter, which passes a finished
 * string to the trace log. The error builders only return an error; raising it is left to the
 * caller.
 */
#include "core/fdisk/ver2c/engine_object.h"

#include <cstdarg>
#include <cstdio>

#include "core/common/trace.h"
#include "core/include/fdisk/ver2c/advanced_locus.h"
#include "core/include/fdisk/ver2c/named_vars_tools.h"
#include "messages/core_fdisk.h"
#include "messages/core_fdisk_ver2c.h"

namespace Fdisk {

namespace {
ObjectId g_lastId = 0;
}

// Increments before returning, so the first id is 1 and 0 stays free to mean no object.
ObjectId IdObject::NextId() { return ++g_lastId; }

namespace {
void TraceV(std::uint32_t category, const char* format, va_list args) {
  // Text beyond 1023 characters is cut, since vsnprintf keeps the last byte for the closing zero.
  char text[1024] = {};
  std::vsnprintf(text, sizeof text, format, args);
  Common::Trace::LogA(1, category, 0, text);
}
}  // namespace

void TraceF(const char* format, ...) {
  va_list args;
  va_start(args, format);
  TraceV(16, format, args);
  va_end(args);
}

void TraceCategoryF(std::uint32_t category, const char* format, ...) {
  va_list args;
  va_start(args, format);
  TraceV(category, format, args);
  va_end(args);
}

void TraceError(const Common::Error& error) { Common::Trace::LogError(1, error); }

namespace NamedVars {
Common::Error MakeReadOnlyError(const char*) {
  return Common::Error(CORVANE_HERE, Msg::Id::PsVarReadOnly, Msg::PsVarReadOnly);
}
Common::Error MakeBadCastError(const char*) {
  return Common::Error(CORVANE_HERE, Msg::Id::PsVarBadCast, Msg::PsVarBadCast);
}
Common::Error MakeMissingError(const char*) {
  return Common::Error(CORVANE_HERE, Msg::Id::PsVarMissing, Msg::PsVarMissing);
}
Common::Error MakeVariableNotFoundError() { return Common::Error(CORVANE_HERE, Msg::Id::PsVariableNotFound, Msg::PsVariableNotFound); }
}  // namespace NamedVars

}  // namespace Fdisk
