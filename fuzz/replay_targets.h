// The fuzz targets that the replay program holds: each entry point by the
// target's name (the table is written by CMake).
#pragma once

#include <cstddef>
#include <cstdint>

struct FuzzReplayTarget {
  const char* name;
  int (*entry)(const std::uint8_t* data, std::size_t size);
};

extern const FuzzReplayTarget kFuzzReplayTargets[];
extern const std::size_t kFuzzReplayTargetCount;
