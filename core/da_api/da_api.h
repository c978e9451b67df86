// The disk-administrator façade: every other part of the engine reads and
// edits the disk model through two calls on one process-wide context. A
// caller selects a computer, a disk and a partition with set calls and then
// reads or edits the selection by property number (DaProp, generated from
// core/da_api/properties.txt).
//
// Calls never fail directly: each clears the last error first, a failure sets
// it and returns 0; DaGetLastError reads it. A set call that the journal
// records returns the entry's id, any other its command's result.
//
// Values passed by address: a text is a NUL-terminated char16_t string, a
// GUID 16 bytes, a block begins with its own 32-bit size. The façade copies
// them at once; the caller keeps its own. Texts that a read hands out as
// "newly allocated" are `new char16_t[]` (or `new char[]`) that the caller
// frees with delete[]; other addresses stay valid until the next call.
#pragma once

#include <cstdint>

#include "core/common/error.h"
#include "properties/property_ids.h"

std::uint64_t DaGetProperty(std::uint32_t number);
std::uint64_t DaSetProperty(std::uint32_t number, std::uint64_t value);
// A new reference to the last error (null: success).
Common::Error DaGetLastError();
// The error that the current computer keeps; 0x101C05 without one.
Common::Error DaGetComputerError();
