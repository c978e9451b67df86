// WIM archives made by wimlib's tools (wimcapture, wimsplit) and the blob
// table that `wiminfo --lookup-table` lists: where each stream lies in the
// archive and how large it is stored and uncompressed. Every helper fails
// the current test with the tool's output when a tool fails.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace testkit {

// `wimcapture SOURCE WIM` with extra options ("--compress=XPRESS", ...).
void WimCapture(const std::filesystem::path& source, const std::filesystem::path& wim,
                const std::vector<std::string>& options);

struct WimBlob {
  std::string hash;  // SHA-1 of the uncompressed bytes, 40 lower-case hex digits
  std::uint64_t uncompressedSize = 0;
  std::uint64_t storedSize = 0;
  std::uint64_t offset = 0;
  bool compressed = false;
  bool metadata = false;
};
std::vector<WimBlob> WimLookupTable(const std::filesystem::path& wim);

// The blob that holds the bytes of `file` (matched by SHA-1); fails the test
// when the table has none.
WimBlob FindWimBlob(const std::vector<WimBlob>& blobs, const std::filesystem::path& file);

}  // namespace testkit
