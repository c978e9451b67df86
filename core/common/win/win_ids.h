// Message ids (facility 0) of the synchronisation and thread primitives.
#pragma once
#include "core/common/error.h"

namespace Common {

inline constexpr MessageId kThreadErrorId = 7;
inline constexpr MessageId kEventCreateErrorId = 13;
inline constexpr MessageId kEventSetErrorId = 14;
inline constexpr MessageId kEventWaitErrorId = 17;
inline constexpr MessageId kSemaphoreCreateErrorId = 20;
inline constexpr MessageId kSemaphoreSignalErrorId = 21;
inline constexpr MessageId kSemaphoreWaitErrorId = 22;
inline constexpr MessageId kThreadTokenErrorId = 26;

}  // namespace Common
