// The system calls that the firmware-variable code shares: looking a
// procedure up in a loaded module, enabling the firmware privilege for one
// call, the cached native functions, and the errors made of NT statuses.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "core/common/error.h"
#include "core/common/message_slot.h"
#include "core/platform/efivars/efivars.h"
#include "core/platform/system/modules.h"

namespace Uefi {

inline constexpr char16_t kNtdll[] = u"ntdll.dll";
inline constexpr char kPrivilegeName[] = "SeSystemEnvironmentPrivilege";

// A firmware that keeps answering "buffer too small" is not followed for
// ever: after this many larger buffers, or when it asks for more than the
// size below, the read fails (0x12F0004).
inline constexpr int kMaxBufferRetries = 8;
inline constexpr std::uint32_t kMaxFirmwareBuffer = 1u << 20;

// Calls `call(buffer, &length)` with a buffer of `firstSize` bytes and
// again with the size the firmware asks for while it answers "buffer too
// small", within the limits above (the last answer is returned). On success
// `length` bytes of `buffer` hold the result.
template <typename Call>
efivars::NtStatus CallWithGrowingBuffer(Call call, std::uint32_t firstSize, std::vector<std::uint8_t>& buffer,
                                        std::uint32_t& length) {
  buffer.assign(firstSize, 0);
  length = firstSize;
  efivars::NtStatus status = call(buffer.data(), &length);
  for (int retries = 0; status == efivars::kStatusBufferTooSmall && retries < kMaxBufferRetries &&
                        length <= kMaxFirmwareBuffer;
       ++retries) {
    buffer.assign(length, 0);
    status = call(buffer.data(), &length);
  }
  // A length past the buffer it was given would read beyond it.
  if (status == efivars::kStatusSuccess && length > buffer.size()) return efivars::kStatusBufferTooSmall;
  return status;
}

using QueryValueFunction = efivars::NtStatus (*)(const efivars::UnicodeString*, const efivars::GuidRecord*, void*,
                                                 std::uint32_t*, std::uint32_t*);
using SetValueFunction = efivars::NtStatus (*)(const efivars::UnicodeString*, const efivars::GuidRecord*,
                                               const void*, std::uint32_t, std::uint32_t);
using EnumerateBootEntriesFunction = efivars::NtStatus (*)(void*, std::uint32_t*);
using InitUnicodeStringFunction = void (*)(efivars::UnicodeString*, const char16_t*);

// The procedure's address in a module the process has loaded (the module is
// not loaded here). Null gives 0x12F0001 with a Windows error record of the
// system's last error.
Common::Error GetPointerToFunction(const std::u16string& module, const char* procedure, Platform::Proc& address);

// The three native functions, looked up in "ntdll.dll" on first use and kept
// once found; a failed look-up is tried again next time.
Common::Error GetQueryValueFunction(QueryValueFunction& function);
Common::Error GetSetValueFunction(SetValueFunction& function);
Common::Error GetEnumerateBootEntriesFunction(EnumerateBootEntriesFunction& function);
// Forgets the functions found (tests that take a procedure away).
void ResetNativeFunctionsForTesting();

// Enables the firmware privilege in the caller's token (the thread's, else
// the process's) and puts the privilege back as it found it when destroyed,
// so that no call leaves the token more powerful than it was.
class PrivilegeHold {
 public:
  PrivilegeHold() = default;
  ~PrivilegeHold();
  PrivilegeHold(const PrivilegeHold&) = delete;
  PrivilegeHold& operator=(const PrivilegeHold&) = delete;

  // 0x12F0002 when the token lacks the privilege or cannot be changed.
  Common::Error Obtain();

 private:
  bool disableAgain_ = false;
};

// Enables the firmware privilege for the life of `hold`.
Common::Error ObtainPriviledge(PrivilegeHold& hold);

// The engine error of a failing NT status: 0xC0000002 "Not implemented.",
// 0xC0000100 "Boot Entry '{name}' cannot be found.", 0xC0000454 without
// text, any other "An error of Boot Entry '{name}'."; the status follows as
// an NT status record.
Common::Error GetUefiErrorFromNtStatus(std::uint32_t status, const std::u16string& name);

// An error whose catalogue text has its placeholders filled with `arguments`
// in order ({0} first).
Common::Error MakeTextError(const Common::ErrorLocation& where, Common::MessageId id, Common::WideMessage text,
                            std::initializer_list<std::u16string> arguments);

}  // namespace Uefi
