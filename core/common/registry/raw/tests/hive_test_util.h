// Helpers of the hive tests: open a hive of a temporary folder as a RegKey.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "core/common/registry/raw/file_pro.h"
#include "core/common/registry/raw/reg_raw.h"
#include "core/file/control_blocks.h"
#include "core/file/posix_dir.h"
#include "messages/core_file.h"
#include "testing/hive_fixture.h"
#include "testing/testkit.h"

namespace hivetest {

struct OpenHive {
  std::unique_ptr<posix_dir> dir;
  std::unique_ptr<Common::RegKey> root;
  Common::Error error;
};

inline OpenHive Open(const testkit::TempDir& tmp, const char16_t* name, bool readOnly) {
  OpenHive h;
  h.dir.reset(posix_dir::Open(tmp.path().string()));
  h.error = Common::CreateWindowsRawRegistry(*h.dir, name, readOnly, h.root);
  return h;
}

inline std::uint32_t Le32(const std::vector<std::uint8_t>& b, std::size_t at) {
  return std::uint32_t(b[at]) | std::uint32_t(b[at + 1]) << 8 | std::uint32_t(b[at + 2]) << 16 |
         std::uint32_t(b[at + 3]) << 24;
}

// True when the error or one of its causes has the id.
inline bool HasId(const Common::Error& e, Common::MessageId id) {
  for (const Common::ErrorRecord* r = e.Head(); r; r = r->cause)
    if (r->messageId == id) return true;
  return false;
}

// The content of a key and everything below it as text: names, types and
// data, in the order the iterators give them. An element that cannot be
// read shows as "<unreadable>", so damage never passes for content.
inline void DumpKey(Common::RegKey& key, const std::string& path, std::string& out, int depth = 0) {
  out += "[" + path + "]\n";
  for (auto values = key.GetValueIterator(); values->IsValid(); values->Next()) {
    std::unique_ptr<Common::RegValue> value = values->Current();
    std::u16string name;
    Common::RegValueData data;
    if (!value || !value->GetName(name).IsEmpty() || !value->GetValue(data, false).IsEmpty()) {
      out += "<unreadable value>\n";
      continue;
    }
    out += std::string(name.begin(), name.end()) + " #" + std::to_string(data.index()) + "=";
    std::visit(
        [&](const auto& v) {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, std::u16string>) {
            for (char16_t c : v) out += std::to_string(c) + ",";
          } else if constexpr (std::is_same_v<T, std::vector<std::u16string>>) {
            for (const auto& t : v) out += std::string(t.begin(), t.end()) + "|";
          } else if constexpr (std::is_same_v<T, std::vector<std::uint8_t>>) {
            for (std::uint8_t b : v) out += std::to_string(b) + ",";
          } else {
            out += std::to_string(v);
          }
        },
        data);
    out += "\n";
  }
  if (depth > 64) return;
  for (auto keys = key.GetKeyIterator(); keys->IsValid(); keys->Next()) {
    std::unique_ptr<Common::RegKey> sub = keys->Current();
    std::u16string name;
    if (!sub || !sub->GetName(name).IsEmpty()) {
      out += "<unreadable key>\n";
      continue;
    }
    DumpKey(*sub, path + "\\" + std::string(name.begin(), name.end()), out, depth + 1);
  }
}

// What a recording file saw: a write, a flush or a truncation; or a step
// outside the file that a test records in between (kMark), among them what
// a recording folder did: a rename, and a flush of the folder's entries.
struct Event {
  enum Kind { kWrite, kFlush, kTruncate, kMark, kRename, kFolderFlush } kind;
  std::uint64_t offset = 0;  // of a write; the new size of a truncation
  std::vector<std::uint8_t> bytes;
};

// Lays an event over a file's bytes: a truncation, or the first `length`
// bytes of a write.
inline void Apply(std::vector<std::uint8_t>& file, const Event& e, std::size_t length) {
  if (e.kind == Event::kTruncate) file.resize(e.offset);
  if (e.kind != Event::kWrite) return;
  if (e.offset + length > file.size()) file.resize(e.offset + length);
  std::memcpy(file.data() + e.offset, e.bytes.data(), length);
}

// Every state a cut of `events` can leave of a file that held `start`: before
// the first event, after each one, and inside each write at every 512-byte
// step (a write's first bytes reach the file first). `judge` gets the state
// and how many events lie wholly behind it.
inline void ForEachCut(std::vector<std::uint8_t> state, const std::vector<Event>& events,
                       const std::function<void(const std::vector<std::uint8_t>&, std::size_t)>& judge) {
  judge(state, 0);
  for (std::size_t i = 0; i < events.size(); ++i) {
    const Event& e = events[i];
    for (std::size_t part = 512; e.kind == Event::kWrite && part < e.bytes.size(); part += 512) {
      std::vector<std::uint8_t> partial = state;
      Apply(partial, e, part);
      judge(partial, i);
    }
    Apply(state, e, e.bytes.size());
    judge(state, i + 1);
  }
}

// A host folder that records its renames and its flushes (the "DMNT"
// control, which flushes the folder's entries) among the events of a file;
// with `failFlush` every flush fails.
class RecordingFolder : public posix_dir {
 public:
  RecordingFolder(const std::string& path, std::vector<Event>& log, bool failFlush = false)
      : posix_dir(path), log_(log), failFlush_(failFlush) {}
  void Rename(const char16_t* oldName, const char16_t* newName) override {
    posix_dir::Rename(oldName, newName);
    if (!Failed()) log_.push_back({Event::kRename, 0, {}});
  }
  void IOCTL(ControlBlock* control) override {
    const bool flush = control && control->code == ControlCode::kDismount;
    if (flush && failFlush_) {
      RecordFileError(*this, CORVANE_HERE, Msg::Id::FileWriteError);
      return;
    }
    posix_dir::IOCTL(control);
    if (flush && !Failed()) log_.push_back({Event::kFolderFlush, 0, {}});
  }

 private:
  std::vector<Event>& log_;
  bool failFlush_;
};

// A file in memory that records what is done to it (for tests that cut a
// write sequence short at every point).
class RecordingFile : public rio_file {
 public:
  RecordingFile(std::vector<std::uint8_t> content, std::vector<Event>& log)
      : data_(std::move(content)), log_(log) {}
  using i_file::Read;
  using o_file::Write;
  void Read(void* buffer, std::uint32_t count, std::uint32_t& done) override {
    done = pos_ >= data_.size() ? 0 : static_cast<std::uint32_t>(std::min<std::uint64_t>(count, data_.size() - pos_));
    if (done) std::memcpy(buffer, data_.data() + pos_, done);
    pos_ += done;
  }
  void Write(const void* buffer, std::uint32_t count, std::uint32_t& done) override {
    const auto* p = static_cast<const std::uint8_t*>(buffer);
    if (pos_ + count > data_.size()) data_.resize(pos_ + count);
    std::memcpy(data_.data() + pos_, p, count);
    log_.push_back({Event::kWrite, pos_, std::vector<std::uint8_t>(p, p + count)});
    pos_ += count;
    done = count;
  }
  void Flush() override { log_.push_back({Event::kFlush, 0, {}}); }
  void Truncate(std::uint64_t size) override {
    data_.resize(size);
    log_.push_back({Event::kTruncate, size, {}});
  }
  std::uint64_t SeekSet(std::int64_t offset) override { return pos_ = static_cast<std::uint64_t>(offset); }
  std::uint64_t SeekCurrent(std::int64_t offset) override { return pos_ += static_cast<std::uint64_t>(offset); }
  std::uint64_t SeekEnd(std::int64_t offset) override { return pos_ = data_.size() + static_cast<std::uint64_t>(offset); }
  void LockExclusive(std::uint64_t, std::uint64_t, bool) override {}

 private:
  std::vector<std::uint8_t> data_;
  std::vector<Event>& log_;
  std::uint64_t pos_ = 0;
};

// A read-only view of bytes held elsewhere (the states are never copied).
class ViewFile : public ri_file {
 public:
  explicit ViewFile(const std::vector<std::uint8_t>& data) : data_(data) {}
  using i_file::Read;
  void Read(void* buffer, std::uint32_t count, std::uint32_t& done) override {
    done = pos_ >= data_.size() ? 0 : static_cast<std::uint32_t>(std::min<std::uint64_t>(count, data_.size() - pos_));
    if (done) std::memcpy(buffer, data_.data() + pos_, done);
    pos_ += done;
  }
  std::uint64_t SeekSet(std::int64_t offset) override { return pos_ = static_cast<std::uint64_t>(offset); }
  std::uint64_t SeekCurrent(std::int64_t offset) override { return pos_ += static_cast<std::uint64_t>(offset); }
  std::uint64_t SeekEnd(std::int64_t offset) override { return pos_ = data_.size() + static_cast<std::uint64_t>(offset); }

 private:
  const std::vector<std::uint8_t>& data_;
  std::uint64_t pos_ = 0;
};

inline std::string Dump(Common::RegKey& root) {
  std::string out;
  DumpKey(root, "", out);
  return out;
}

using Bytes = std::vector<std::uint8_t>;
// What a round does to an open hive's root key before the hive is closed.
using Round = std::function<void(Common::RegKey& root)>;

// Our reader's view of a hive's bytes with `logs` beside it, or "error N".
inline std::string ReadState(const Bytes& hive, const Bytes* log, Common::Error* refusal = nullptr) {
  std::shared_ptr<Common::hive_provider> provider;
  std::uint64_t root = 0;
  const Common::hive_provider::LogReader logs = [log] { return log ? std::vector<Bytes>{*log} : std::vector<Bytes>{}; };
  const Common::Error error =
      Common::hive_provider::Open(std::make_unique<ViewFile>(hive), nullptr, provider, root, logs);
  if (!error.IsEmpty()) {
    if (refusal) *refusal = error;
    return "error " + std::to_string(error.GetCode());
  }
  Common::RawRegKey key(std::make_shared<Common::file_reg>(provider, root));
  return Dump(key);
}

// The writes, flushes and truncations of `round`'s close on a hive that
// holds `old`, with `logs` beside it; `setAside` is what moving the logs
// does. The open's own writes are left out.
inline std::vector<Event> RecordClose(const Bytes& old, const Round& round,
                                      const Common::hive_provider::LogReader& logs = {},
                                      const std::function<bool(std::vector<Event>&)>& setAside = {}) {
  std::vector<Event> events;
  auto* file = new RecordingFile(old, events);
  std::shared_ptr<Common::hive_provider> provider;
  std::uint64_t root = 0;
  Common::hive_provider::LogSetAside moveLogs;
  if (setAside) moveLogs = [&setAside, &events] { return setAside(events); };
  EXPECT_TRUE(
      Common::hive_provider::Open(std::unique_ptr<ri_file>(file), file, provider, root, logs, moveLogs).IsEmpty());
  if (!provider) return {};
  events.clear();
  {
    Common::RawRegKey key(std::make_shared<Common::file_reg>(provider, root));
    provider.reset();
    round(key);
  }
  return events;
}

inline Bytes Replayed(Bytes file, const std::vector<Event>& events) {
  for (const Event& e : events) Apply(file, e, e.bytes.size());
  return file;
}

inline std::string HivexmlError(const testkit::TempDir& tmp, const Bytes& hive) {
  testkit::WriteFile(tmp / "S", hive.data(), hive.size());
  const testkit::RunResult check = testkit::Run({"hivexml", (tmp / "S").string()});
  return check.exitCode == 0 ? std::string() : check.err + " (exit " + std::to_string(check.exitCode) + ")";
}

// True the first time a state is seen.
inline bool FirstTime(std::set<std::size_t>& seen, const Bytes& state) {
  const std::string_view bytes(reinterpret_cast<const char*>(state.data()), state.size());
  return seen.insert(std::hash<std::string_view>{}(bytes)).second;
}

}  // namespace hivetest
