// Short forms that the disk-administrator sources share: the façade calls,
// catalogue texts and patterns, plain numbers and the façade's wide texts.
// Each source brings in the ones it uses with a using-declaration inside its
// own unnamed namespace, so that sources compiled together never define one
// name twice.
#pragma once

#include <cstdint>
#include <initializer_list>

#include "core/common/message_catalog.h"
#include "core/da_api/da_api.h"
#include "processor/facade_link.h"
#include "processor/utils/variant.h"

namespace DaProcessor {

// The façade's property calls through Processor::Facade() (the façade, or the
// fake a test installed). Set calls answer a journal entry or a command
// result; callers read what they need back through Get.
inline std::uint64_t Get(std::uint32_t number) { return Processor::Facade().get(number); }
inline void Set(std::uint32_t number, std::uint64_t value) { (void)Processor::Facade().set(number, value); }

namespace Shared {

// Straight to the façade's entry points, for the operations that run the
// façade itself (the increase operation and the processor's operation).
inline std::uint64_t DirectGet(std::uint32_t number) { return DaGetProperty(number); }
inline std::uint64_t DirectSet(std::uint32_t number, std::uint64_t value) { return DaSetProperty(number, value); }

// A catalogue text as the processor's string.
inline String Catalogue(Common::WideMessage message) { return String(Common::LocalizeText(message)); }

// A catalogue pattern filled with the arguments.
inline String Pattern(Common::WideMessage message, std::initializer_list<Processor::Variant> arguments) {
  return Processor::FormatPattern(Catalogue(message), arguments.begin(), static_cast<std::int32_t>(arguments.size()));
}

// A number in the regional format (plain decimal until the formatting has
// installed it).
inline String Number(const Processor::Variant& value) { return Processor::SimpleText(value); }

// A wide text the façade keeps (not freed by the reader).
inline String WideAt(std::uint64_t address) {
  const auto* text = reinterpret_cast<const char16_t*>(static_cast<std::uintptr_t>(address));
  return text ? String(text) : String();
}

// The trace level of error records.
constexpr int kTraceErrorLevel = 4;

}  // namespace Shared

}  // namespace DaProcessor
