// Windows backup stream data (the records of chunk kind 2) taken apart for
// tests: each WIN32_STREAM_ID record with its name and data, and the
// contents of the data streams put back together from plain records and
// sparse blocks. Written from the record layout alone, so a producer's
// mistake in a header does not cancel out against the same mistake here.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace testkit {

struct WinStreamRecord {
  std::uint32_t id = 0;
  std::uint32_t attributes = 0;
  std::uint64_t size = 0;  // as the header says
  std::u16string name;
  std::vector<std::uint8_t> data;  // `size` bytes
  // Sparse blocks (id 9): the offset in their first 8 bytes, then the bytes.
  std::uint64_t SparseOffset() const {
    std::uint64_t v = 0;
    for (int i = 0; i < 8 && i < static_cast<int>(data.size()); ++i) v |= std::uint64_t{data[i]} << (8 * i);
    return v;
  }
};

struct WinStreamParse {
  std::vector<WinStreamRecord> records;
  std::string error;  // empty when every byte belonged to a whole record
};

inline WinStreamParse ParseWinStreams(std::span<const std::uint8_t> bytes) {
  const auto le = [&](std::size_t at, int n) {
    std::uint64_t v = 0;
    for (int i = 0; i < n; ++i) v |= std::uint64_t{bytes[at + i]} << (8 * i);
    return v;
  };
  WinStreamParse out;
  std::size_t at = 0;
  while (at < bytes.size()) {
    if (bytes.size() - at < 20) {
      out.error = "a header cut short at byte " + std::to_string(at);
      return out;
    }
    WinStreamRecord r;
    r.id = static_cast<std::uint32_t>(le(at, 4));
    r.attributes = static_cast<std::uint32_t>(le(at + 4, 4));
    r.size = le(at + 8, 8);
    const std::uint64_t nameBytes = le(at + 16, 4);
    at += 20;
    if (nameBytes % 2 != 0 || nameBytes > bytes.size() - at) {
      out.error = "a bad name size at byte " + std::to_string(at - 4);
      return out;
    }
    for (std::uint64_t i = 0; i < nameBytes; i += 2) r.name.push_back(static_cast<char16_t>(le(at + i, 2)));
    at += nameBytes;
    if (r.size > bytes.size() - at) {
      out.error = "data cut short in the record at byte " + std::to_string(at);
      return out;
    }
    r.data.assign(bytes.begin() + static_cast<std::ptrdiff_t>(at), bytes.begin() + static_cast<std::ptrdiff_t>(at + r.size));
    at += r.size;
    out.records.push_back(std::move(r));
  }
  return out;
}

// The contents of every data stream (ids 1 and 4, and the sparse blocks of
// id 9 that follow them) by stream name, holes as zeros; nullopt when a
// sparse block comes without its stream's header or lies before its end.
inline std::optional<std::map<std::u16string, std::vector<std::uint8_t>>> WinStreamContents(
    const std::vector<WinStreamRecord>& records) {
  std::map<std::u16string, std::vector<std::uint8_t>> streams;
  for (const WinStreamRecord& r : records) {
    if (r.id == 1 || r.id == 4) {
      streams[r.name] = r.data;
    } else if (r.id == 9) {
      auto it = streams.find(r.name);
      if (it == streams.end() || r.data.size() < 8) return std::nullopt;
      const std::uint64_t offset = r.SparseOffset();
      if (offset < it->second.size()) return std::nullopt;
      it->second.resize(offset, 0);
      it->second.insert(it->second.end(), r.data.begin() + 8, r.data.end());
    }
  }
  return streams;
}

}  // namespace testkit
