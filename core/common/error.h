// Engine errors: a handle on an immutable, reference-counted chain of records.
// A null handle means success. Operations return the handle (alone or inside a
// Common::Result) or throw it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/common/message_slot.h"

namespace Common {

// Facility in the high 16 bits, number within the facility in the low 16 bits.
using MessageId = std::uint32_t;

constexpr MessageId MakeMessageId(std::uint16_t facility, std::uint16_t number) {
  return (std::uint32_t{facility} << 16) | number;
}

// Message ids of this module.
inline constexpr MessageId kOsCodeMessageId = 0xFFF0;
inline constexpr MessageId kOutOfMemoryMessageId = 0xFFF2;
// Bit that marks an NT status inside an OS-code record.
inline constexpr std::uint32_t kNtStatusFlag = 0x10000000;

// Where an error was raised. The location code is the source file's base number
// plus the line, the file number a second number fixed per source file; the
// two identify the raising site even without file and function names.
struct ErrorLocation {
  std::uint32_t code = 0;
  std::uint32_t fileNumber = 0;
  const char* sourceFile = nullptr;
  const char* function = nullptr;  // as the compiler spells it; see FunctionName()
  std::uint32_t line = 0;
};

namespace detail {
constexpr std::uint32_t Fnv1a(const char* s) {
  std::uint32_t h = 2166136261u;
  for (; *s; ++s) h = (h ^ static_cast<unsigned char>(*s)) * 16777619u;
  return h;
}
}  // namespace detail

// The raising site as a Common::ErrorLocation. __FILE__ is relative to the
// repository root (the build maps the prefix away), so the numbers are stable.
#define CORVANE_HERE                                                                     \
  (::Common::ErrorLocation{((::Common::detail::Fnv1a(__FILE__) & 0x7FFFu) << 16) + __LINE__, \
                           ::Common::detail::Fnv1a(__FILE__), __FILE__, __PRETTY_FUNCTION__,   \
                           static_cast<std::uint32_t>(__LINE__)})

struct ErrorRecord;

// The table of record operations; it decides the record's kind. Its order is
// part of the record's interface (error reporting reads records through it).
struct ErrorRecordOps {
  void (*Destroy)(ErrorRecord* record);
  ErrorRecord* (*Clone)(const ErrorRecord* record);
  void (*GetText)(std::u16string& out, const ErrorRecord* record);
  std::uint64_t (*GetNumberField)(const ErrorRecord* record, const char* name);
  const char* (*GetStringField)(const ErrorRecord* record, const char* name);
  const char16_t* (*GetOtherField)(const ErrorRecord* record, const char* name);
  const char* (*GetFieldNames)(const ErrorRecord* record);
};

// One error. Allocated in one block: this header, then any words of the kind,
// then the inline texts.
struct ErrorRecord {
  std::atomic<std::int32_t> refCount{0};
  MessageId messageId = 0;
  ErrorRecord* cause = nullptr;  // owns one reference
  const ErrorRecordOps* ops = nullptr;
  std::uint32_t locationCode = 0;
  std::uint32_t fileNumber = 0;
  const char* sourceFile = nullptr;
  const char* function = nullptr;
  std::uint32_t line = 0;
  std::uint32_t reserved = 0;
  // For an OS-code record the OS code; for every other kind the record's total
  // size in bytes (header, kind words and inline texts).
  std::uintptr_t kindWord = 0;
  // 0: no text; below the total size: offset of the inline text from the start
  // of the record; otherwise the address of a text that outlives the record.
  std::uintptr_t textRef = 0;

  // Resolves a text reference of this record by the rule above.
  const void* ResolveText(std::uintptr_t ref) const;
  const void* Text() const { return ResolveText(textRef); }
  std::u16string GetText() const;
  // "Class::Method" of the raising function.
  std::string FunctionName() const;
};

inline constexpr std::size_t kErrorRecordHeaderSize = sizeof(ErrorRecord);

class [[nodiscard]] Error {
 public:
  Error() noexcept = default;
  // A wide-text record; none when id is 0 (the handle stays empty: success).
  Error(const ErrorLocation& where, MessageId id, const char16_t* text);
  Error(const ErrorLocation& where, MessageId id, Common::WideMessage text);
  Error(const Error& other) noexcept;
  Error(Error&& other) noexcept;
  Error& operator=(const Error& other) noexcept;
  Error& operator=(Error&& other) noexcept;
  virtual ~Error();

  static Error ErrorA(const ErrorLocation& where, MessageId id, const char* text);
  static Error ErrorNoText(const ErrorLocation& where, MessageId id);
  static Error MakeWithoutText(const ErrorLocation& where, MessageId id) { return ErrorNoText(where, id); }
  static Error ErrorErrno(const ErrorLocation& where, MessageId id, std::int64_t errnoValue);
  // Takes over one reference of an existing record (null allowed).
  static Error Adopt(ErrorRecord* record) noexcept;

  // Makes other the cause of this chain's head (replacing an older cause). A
  // shared head is cloned first, so other handles never see the change.
  Error& AddError(const Error& other);
  // Adds an OS-code record as the cause. Win32 codes above 0 become HRESULTs
  // 0x8007xxxx; NT statuses are flagged with kNtStatusFlag.
  Error& AddWindowsError(std::int32_t code);
  Error& AddHResult(std::uint32_t hresult);
  Error& AddNTStatus(std::uint32_t status);

  void Assign(const Error& other) { *this = other; }
  MessageId GetCode() const noexcept;
  // The first record of the chain with this id (sharing the rest of the chain).
  Error FindCode(MessageId id) const;
  bool IsOk() const noexcept { return GetCode() == 0; }
  bool HasError() const noexcept { return !IsOk(); }
  bool IsEmpty() const noexcept { return head_ == nullptr; }
  ErrorRecord* Head() const noexcept { return head_; }
  // The head record's text (empty without a record).
  std::u16string GetText() const;
  // Gives up the handle's reference without releasing it.
  ErrorRecord* Detach() noexcept;

  static ErrorRecord* OutOfMemoryRecord() noexcept;
  static std::u16string FormatSystemMessage(const ErrorRecord* osRecord);
  static const char* LookupModuleName(const ErrorRecord* record, const char* name);

 private:
  explicit Error(ErrorRecord* adopted) noexcept : head_(adopted) {}
  ErrorRecord* head_ = nullptr;
};

void AddRef(ErrorRecord* record) noexcept;
void ReleaseErrorChain(ErrorRecord* head) noexcept;
Error NoErrorRef();

// The module name answered for the "$module" field of every record.
inline constexpr const char* kModuleName = "ombrik_size_vs_39823";

// Building blocks for record kinds defined by other modules: a record of
// `headerBytes` (at least kErrorRecordHeaderSize) followed by room for the
// texts, which are copied inline unless they lie in the loaded catalogue.
namespace detail {
struct TextArg {
  const void* text = nullptr;  // narrow or UTF-16 by `wide`
  bool wide = false;
};
// Makes a record whose extra text references are stored at the given offsets
// inside the record (each a std::uintptr_t); `texts[0]` goes to textRef.
// Returns the out-of-memory record when allocation fails.
ErrorRecord* MakeRecord(const ErrorRecordOps* ops, const ErrorLocation& where, MessageId id,
                        std::size_t headerBytes, const TextArg* texts, const std::size_t* refOffsets,
                        std::size_t textCount);
ErrorRecord* CloneBlock(const ErrorRecord* record);
void DestroyBlock(ErrorRecord* record);
std::uint64_t NoNumberFields(const ErrorRecord*, const char*);
const char16_t* NoOtherFields(const ErrorRecord*, const char*);
// Appends the text at `ref` (narrow widened byte by byte, or UTF-16) to out.
void AppendText(std::u16string& out, const ErrorRecord* record, std::uintptr_t ref, bool wide);
}  // namespace detail

// A 32-bit value and an error.
struct [[nodiscard]] Result {
  std::int32_t value = 0;
  Error error;

  bool IsOk() const noexcept { return error.IsOk(); }
  bool HasError() const noexcept { return !IsOk(); }
  Error TakeError() noexcept {
    Error e = std::move(error);
    error = Error();
    return e;
  }
};

inline Result MakeErrorResult(Error e) { return Result{0, std::move(e)}; }
inline Result NoErrorResult() { return Result{}; }

}  // namespace Common
