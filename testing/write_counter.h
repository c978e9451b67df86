// Runs of a program with the write counter preloaded (write_counter_preload.c):
// its writes to one file are counted and listed, and it can be stopped by a
// signal at a chosen write.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace testkit {

struct WriteCount {
  std::filesystem::path file;  // the file whose writes and flushes count
  std::filesystem::path log;   // lists each of them; empty: no list
  std::filesystem::path data;  // keeps the bytes of each write, in the list's order; empty: none
  int signal = 0;              // raised at write number `at` (from 1), none when 0,
  std::uint64_t at = 0;
  bool onward = false;         // and again at every later write
  bool skipFlushes = false;    // the file's flushes succeed without reaching the host's disk
};

// The environment entries ("NAME=VALUE", for Run) that preload the counter
// into the program run. A sanitizer runtime that this test process loaded
// from a shared library is preloaded before it: the program under test is
// built as the tests are, and AddressSanitizer refuses to start unless its
// runtime comes first.
std::vector<std::string> WriteCounterEnv(const WriteCount& count);

// One line of the counter's list.
struct CountedCall {
  std::string call;        // "pwrite", "write", "pwritev", "writev", "fsync", "fdatasync",
                           // "failed-fsync", "failed-fdatasync" or "sync_file_range"
  std::uint64_t write;     // the number of this write, or of the last write before a flush
  std::int64_t outBytes;   // what standard output held then; -1 when it is not a regular file
  std::int64_t offset = -1;  // where a write wrote (a write without an offset: only with data kept);
                             // sync_file_range: its range's start; -1 otherwise
  std::int64_t length = 0;   // bytes written (-1: the write failed); sync_file_range: its range's length
  bool IsWrite() const { return call.find("write") != std::string::npos; }
  bool IsFlush() const { return call == "fsync" || call == "fdatasync"; }
};
std::vector<CountedCall> ReadWriteLog(const std::filesystem::path& log);

}  // namespace testkit
