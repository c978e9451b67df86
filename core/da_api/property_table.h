// The rows behind DaGetProperty and DaSetProperty. Every property number has
// one row of core/da_api/properties.txt (generated into kRows): its read
// group and getter, what a set call needs and its setter, its journal policy
// and the kind of value it takes. The two dispatchers look the row up, find
// the object the row asks for (failing with that object's error when it is
// missing), check the value and call the row's function; the functions are
// short and see only what the row says they need.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/common/error.h"
#include "core/da_api/command_guard.h"
#include "core/da_api/journal.h"
#include "properties/property_functions.h"

class da_computer;
class holder;
class stddisk;
struct DaContext;
namespace resizer {
struct PartitionParameters;
}

namespace DaProperty {

// The object a read needs; a missing one fails with its error.
enum class Read : std::uint8_t {
  kNone,       // not readable: 0x2160006
  kComputer,   // the current computer (0x2160013)
  kDisk,       // the current disk (0x2160003)
  kPartition,  // the current partition (0x2160007)
  kFigure,     // a file-system figure of the current partition (0x2160007)
  kParameter,  // the working parameters, or else the current partition (0x2160007)
  kLimits,     // the limits of the parameter partition (0x2160001; 0x2160012 when not computed)
  kContext,    // the context: nothing needs to exist
};

// What a set call needs before its setter runs.
enum class Write : std::uint8_t {
  kNone,       // not settable: 0x2160006
  kComputer,   // the current computer (0x2160013)
  kDisk,       // the current disk (0x2160003)
  kPartition,  // the current partition (0x2160007)
  kEdit,       // an edit of the working parameters: initialised first, refreshed after
  kAny,        // the setter looks for what it needs itself
};

enum class Journal : std::uint8_t {
  kJournal,  // a set call that succeeds is journalled, unless a mode holds journalling off
  kNever,    // never journalled
  kMode,     // a mode setting: never journalled, and a pop restores it outside temporary mode
};

// How the value of a set call is taken. The address kinds are checked and
// copied before the setter runs; the journal keeps the copy.
enum class Value : std::uint8_t {
  kNumber,  // the 64-bit value as given
  kText,    // a NUL-ended UTF-16 text of at most kMaxStrIdUnits units; 0x2160006 otherwise
  kTextOrZero,  // 0 for the empty text, else as kText
  kBlock,   // 0, or a block of a 32-bit total length (4 bytes to 16 MiB), then its contents; 0x2160006 otherwise
  kGuid,    // the address of 16 bytes; 0x2160006 for 0
};

// A read of one number, with the context it reads and the object its read
// group asked for.
struct GetCall {
  explicit GetCall(DaContext& context) : ctx(context) {}

  DaContext& ctx;
  std::uint32_t number = 0;
  da_computer* computer = nullptr;
  stddisk* disk = nullptr;
  // kPartition and kFigure: the current partition; kParameter: the current
  // partition when the working parameters do not answer, null when they do.
  holder* partition = nullptr;
  // kFigure: the record the partition's figures come from (never null).
  const resizer::PartitionParameters* figures = nullptr;
};

// A set call: the context it changes, what it was given, the object its row
// asked for, and what it leaves for the journal.
struct SetCall {
  explicit SetCall(DaContext& context) : ctx(context) {}

  DaContext& ctx;
  std::uint32_t number = 0;
  std::uint64_t value = 0;
  da_computer* computer = nullptr;
  stddisk* disk = nullptr;
  holder* partition = nullptr;
  // The copies of kText, kBlock (null for value 0) and kGuid values.
  std::u16string text;
  const std::uint8_t* block = nullptr;
  GuidBytes guid{};

  // The result of DaSetProperty, the number and value to journal (the call's
  // own unless the setter names another) and what the journal entry owns.
  std::uint64_t result = 0;
  std::uint32_t journalNumber = 0;
  std::uint64_t journalValue = 0;
  DaOwnedValue owned;
  bool journal = true;
};

using Getter = std::uint64_t (*)(const GetCall&);
using Setter = void (*)(SetCall&);

struct Row {
  std::uint32_t number = 0;
  Read read = Read::kNone;
  Getter get = nullptr;
  Write write = Write::kNone;
  Setter set = nullptr;
  Journal journal = Journal::kJournal;
  Value value = Value::kNumber;
};

// The row of a number; a row without getter and setter for numbers the table
// does not list.
const Row& RowOf(std::uint32_t number);
inline bool IsModeSetting(std::uint32_t number) { return RowOf(number).journal == Journal::kMode; }

// Getters and setters refuse with DaFail (command_guard.h); the dispatcher
// turns the refusal into the last error. The error record of a read or a set
// call with the id and its catalogue text, raised in get_prop.cpp and
// set_prop.cpp, where every façade error of a property call comes from.
Common::Error GetError(Common::MessageId id);
Common::Error SetError(Common::MessageId id);

// The record the file-system figures of a partition are read from: with
// `original` (203) its original description, for the parameter partition
// after an edit the working parameters, else its façade data; null when it
// has none.
const resizer::PartitionParameters* FiguresOf(const DaContext& ctx, holder* h);
// Whether the working parameters answer the parameter group (a parameter
// partition is selected, or a planned partition is not placed yet), and
// whether there are limits to read.
bool WorkingParametersAnswer(DaContext& ctx);
bool LimitsAvailable(const DaContext& ctx);

// Throws the last error: commands that leave it instead of throwing end with
// this, so that their call fails and is not journalled.
void ThrowLastError(const DaContext& ctx);

// Answers of reads.
inline std::uint64_t Flag(bool on) { return on ? 1 : 0; }
inline std::uint64_t Address(const void* p) { return reinterpret_cast<std::uintptr_t>(p); }
inline std::uint64_t SignExtend(std::int32_t v) { return static_cast<std::uint64_t>(static_cast<std::int64_t>(v)); }

// A NUL-ended UTF-16 text passed by address; none for address 0 or a text
// longer than kMaxStrIdUnits.
std::optional<std::u16string> ReadText(std::uint64_t address);

}  // namespace DaProperty
