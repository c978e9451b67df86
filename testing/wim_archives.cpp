/*
 * Runs wimlib's command-line tools and turns their text output into values that tests can compare.
 * WimLookupTable reads wiminfo's "name = value" lines and gathers them into blobs, each opened by
 * its hash line. FindWimBlob then picks one from that list by hashing a file with sha1sum, so both
 * hashes must be written in the same form.
 */
#include "testing/wim_archives.h"

#include <gtest/gtest.h>

#include <sstream>

#include "testing/testkit.h"

namespace testkit {

// Named, not anonymous: the test kit's sources compile together in batches.
namespace wim_listing {

// The number in "Offset in WIM     = 11569 bytes".
std::uint64_t FieldNumber(const std::string& value) { return std::stoull(value); }

// Strips spaces and tabs only; a blank text gives an empty string.
std::string Trim(const std::string& text) {
  const auto first = text.find_first_not_of(" \t");
  const auto last = text.find_last_not_of(" \t");
  return first == std::string::npos ? std::string() : text.substr(first, last - first + 1);
}

}  // namespace wim_listing

void WimCapture(const std::filesystem::path& source, const std::filesystem::path& wim,
                const std::vector<std::string>& options) {
  std::vector<std::string> argv = {"wimcapture", source.string(), wim.string()};
  argv.insert(argv.end(), options.begin(), options.end());
  RunOk(argv);
}

std::vector<WimBlob> WimLookupTable(const std::filesystem::path& wim) {
  using wim_listing::FieldNumber;
  using wim_listing::Trim;
  std::istringstream lines(RunOk({"wiminfo", wim.string(), "--lookup-table"}));
  std::vector<WimBlob> blobs;
  std::string line;
  while (std::getline(lines, line)) {
    const auto equals = line.find('=');
    if (equals == std::string::npos) continue;
    const std::string name = Trim(line.substr(0, equals));
    const std::string value = Trim(line.substr(equals + 1));
    // The hash comes first in each blob's listing, so it opens a new entry and the fields after it
    // go to the last one. The 0x prefix is dropped because sha1sum prints none.
    if (name == "Hash") {
      blobs.emplace_back();
      blobs.back().hash = value.rfind("0x", 0) == 0 ? value.substr(2) : value;
    } else if (blobs.empty()) {
      // Fields listed before the first hash belong to no blob.
      continue;
    } else if (name == "Uncompressed size") {
      blobs.back().uncompressedSize = FieldNumber(value);
    } else if (name == "Compressed size") {
      blobs.back().storedSize = FieldNumber(value);
    } else if (name == "Offset in WIM") {
      blobs.back().offset = FieldNumber(value);
    } else if (name == "Flags") {
      blobs.back().compressed = value.find("COMPRESSED") != std::string::npos;
      blobs.back().metadata = value.find("METADATA") != std::string::npos;
    }
  }
  // This check does not stop the test: the caller still receives the empty list.
  EXPECT_FALSE(blobs.empty()) << "wiminfo listed no blobs of " << wim;
  return blobs;
}

WimBlob FindWimBlob(const std::vector<WimBlob>& blobs, const std::filesystem::path& file) {
  const std::string out = RunOk({"sha1sum", file.string()});
  // sha1sum prints the digest, a space and then the file name.
  const std::string hash = out.substr(0, out.find(' '));
  for (const WimBlob& blob : blobs) {
    if (blob.hash == hash) return blob;
  }
  ADD_FAILURE() << "no blob of " << file << " (sha1 " << hash << ")";
  // After the failure is recorded the caller goes on with a blob whose hash is empty and whose
  // sizes are zero.
  return {};
}

}  // namespace testkit
