// The activator's errors: thrown as Common::Error with the table's text,
// formatted with their arguments, and a cause when there is one.
#pragma once

#include <initializer_list>
#include <string>

#include "core/common/error.h"
#include "messages/core_activator.h"

namespace LoaderActivator {

// The activator's trace category and level.
inline constexpr std::uint32_t kTraceCategory = 0x5F;
inline constexpr int kTraceLevel = 1;

Common::Error MakeError(const Common::ErrorLocation& where, Common::MessageId id, Common::WideMessage text,
                        std::initializer_list<std::string> arguments = {});
Common::Error MakeError(const Common::ErrorLocation& where, Common::MessageId id, Common::WideMessage text,
                        const Common::Error& cause, std::initializer_list<std::string> arguments = {});
[[noreturn]] void Throw(Common::Error error);

// 0x5F0014 "File error" with the object's error as cause, or 0x5F0015
// "Unknown file error" when it holds none.
Common::Error FileError(const Common::ErrorLocation& where, const Common::Error& fileError);

void TraceLine(const char* text);

}  // namespace LoaderActivator
