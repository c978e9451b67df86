// The main function of the program and its two helpers: the search for the
// rescue partition and its neighbour, and the wanted size.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "core/common/error.h"

#include "core/common/registry/win32/registry.h"
#include "exe/engine_seam.h"

namespace OmbrikSize {

// The label of the rescue partition, compared code unit by code unit.
inline constexpr char16_t kRescueLabel[] = u"CORVANE PX";
inline constexpr std::uint64_t kGiB = std::uint64_t{1} << 30;

struct FoundPartitions {
  std::uint64_t rescue = 0;  // 0: not found
  std::uint64_t donor = 0;
  // Why the file system of the first USB partition that could not be read
  // was refused: the rescue partition may be that one.
  Common::Error unreadable;
  // The rescue's disk as the user knows it: its device path and model.
  std::string disk;
};

// Walks the USB disks of the façade's current computer for the first one
// holding a partition labelled kRescueLabel, with journalling off.
FoundPartitions FindOmbrikPartitions(Engine& engine);

// N GiB from the DWORD value `valueName` under HKEY_LOCAL_MACHINE\`keyPath`:
// values outside 1..25, a value that is not 4 bytes long or a missing value
// give 4 GiB.
std::uint64_t ReadWantedSize(const Windows::Registry& localMachine, const std::u16string& keyPath,
                             const std::u16string& valueName);
// GetWantedOmbrikSize with its diagnostics on standard error.
std::uint64_t GetWantedOmbrikSize();

// The wanted size, computed once per process: the value and key names come
// from the branding strings "ombrik_size" and "registry_settings" of the
// resource archive (without them, the default of 4 GiB). When the registry
// file cannot be read, the size falls back to 4 GiB and one line naming the
// file, the line and what is wrong goes to `diagnostics`.
std::uint64_t GetWantedOmbrikSize(std::FILE* diagnostics);
// Forgets the computed wanted size, so that the next call reads it again
// (for tests that run several cases in one process).
void ResetWantedOmbrikSizeForTesting();

// The program takes no arguments: any argument gets the usage line on
// `diagnostics` and exit code 1, before anything is opened.
int RefuseArguments(std::FILE* diagnostics);

// Writes one line to `diagnostics`: the texts of the error chain's records
// from the outermost to the innermost cause, joined by ": " (records without
// a text are left out; nothing is written for an empty chain).
void PrintErrorChain(std::FILE* diagnostics, const Common::Error& error);

using WantedSizeSource = std::uint64_t (*)();

// Runs the main job and returns the exit code: 0 on success or when nothing
// needs to be done, 1 when a step before the run fails (an engine error thrown
// out of a step included), else the run's result. Console lines go to `out`;
// every failure adds one line with its reason to `diagnostics`, and so does
// each boot repair that failed (which never fails the run). A run that fails
// also names the disk when it went away, and says that running the program
// again finishes the job when a partition had already moved. While the run
// writes to the disk, SIGINT, SIGTERM and SIGHUP do not end the process: the
// first one asks the engine to stop at its next safe point and says so on
// `diagnostics`'s descriptor.
int RunMain(Engine& engine, std::FILE* out, WantedSizeSource wantedSize = &GetWantedOmbrikSize,
            std::FILE* diagnostics = stderr);

}  // namespace OmbrikSize
