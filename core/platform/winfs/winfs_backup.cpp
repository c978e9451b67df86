// Backup streams over host files, the scripted stream of the tests and the
// encrypted-file raw functions (which the host cannot serve).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>

#include "core/platform/system/win_error.h"
#include "core/platform/winfs/winfs.h"
#include "core/platform/winfs/winfs_detail.h"

namespace WinFs {

namespace backup_streams {

// Turns a host file into a run of backup records, each a 20-byte little-endian header, an optional
// name and data, and parses such records back into host writes. Reading lists the pieces of the
// stream once and then walks them with a cursor; writing feeds bytes to a parser that may be cut
// off at any point. Both keep their state in the caller's context, made by the first call and
// deleted by a call with abort set; the two kinds of context have different types and must not be
// mixed. Hooks shared under one mutex let tests replace the stream read and record or suppress
// writes.
constexpr std::size_t kHeaderSize = 20;

// Sets the last error and returns false, so a failing caller can leave in one return statement.
bool FailWith(std::uint32_t code) {
  Platform::SetLastError(code);
  return false;
}
bool Succeed() {
  Platform::SetLastError(0);
  return true;
}

void PutLe(std::uint8_t* p, std::uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
// Each byte is widened to 64 bits before the shift; as a promoted int it could not be shifted by
// 32 or more.
std::uint64_t GetLe(const std::uint8_t* p, int bytes) {
  std::uint64_t v = 0;
  for (int i = 0; i < bytes; ++i) v |= std::uint64_t(p[i]) << (8 * i);
  return v;
}

// One piece of a stream: bytes held here, or a range of the host file. Data
// pieces may be sought over; headers and names may not.
struct Piece {
  std::vector<std::uint8_t> bytes;
  std::int64_t fileOffset = -1;  // -1: the bytes above
  // Set for held bytes as well, so the cursor code treats both kinds of piece alike.
  std::uint64_t length = 0;
  bool data = false;
};

// The cursor rests at the start of or inside a piece, never at its end: whoever consumes the last
// byte steps to the next piece and zeroes within. This relies on no piece being empty.
struct ReadState {
  std::vector<Piece> pieces;
  std::size_t piece = 0;
  std::uint64_t within = 0;  // bytes of the current piece consumed
  // An empty piece list is a valid result, so it cannot serve as the sign that nothing was built
  // yet.
  bool built = false;
};

// Bytes 16 to 19, the name size, stay zero because records built here carry no name. The size
// counts everything after the header, including a sparse record's offset word.
std::vector<std::uint8_t> Header(std::uint32_t id, std::uint32_t attributes, std::uint64_t size) {
  std::vector<std::uint8_t> h(kHeaderSize, 0);
  PutLe(h.data(), id, 4);
  PutLe(h.data() + 4, attributes, 4);
  PutLe(h.data() + 8, size, 8);
  return h;
}

// The data ranges of a host file (SEEK_DATA / SEEK_HOLE); one range over the
// whole file when the host cannot tell.
std::vector<std::pair<std::uint64_t, std::uint64_t>> DataRanges(int fd, std::uint64_t size, bool& holes) {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;
  holes = false;
  off_t at = 0;
  while (static_cast<std::uint64_t>(at) < size) {
    // This moves the descriptor's own position, which the reads and writes here do not depend on,
    // since pread and pwrite take explicit offsets.
    const off_t start = lseek(fd, at, SEEK_DATA);
    if (start < 0) {
      if (errno == ENXIO) break;  // only a hole remains
      return {{0, size}};
    }
    off_t end = lseek(fd, start, SEEK_HOLE);
    if (end < 0) end = static_cast<off_t>(size);
    // Example: a 12288-byte file with data only in its middle 4096 bytes gives start 4096 and end
    // 8192, so the range is {4096, 4096}; the next search meets ENXIO.
    ranges.push_back({static_cast<std::uint64_t>(start), static_cast<std::uint64_t>(end - start)});
    at = end;
  }
  std::uint64_t covered = 0;
  for (const auto& r : ranges) covered += r.second;
  // The ranges do not overlap, so a sum below the size means a hole somewhere. An empty file has 0
  // of 0 covered and counts as without holes.
  holes = covered != size;
  return ranges;
}

struct BackupHooks {
  std::optional<std::vector<std::uint8_t>> script;
  bool record = false;
  bool recordOnly = false;
  std::vector<test::BackupWriteCall> writes;
};
// Guards g_backupHooks only; the states held in callers' contexts are not covered by it.
std::mutex g_backupLock;
BackupHooks g_backupHooks;

// Splits stream bytes into pieces by their record headers; a cut record ends
// as plain bytes.
std::vector<Piece> PiecesOfScript(const std::vector<std::uint8_t>& s) {
  std::vector<Piece> pieces;
  std::size_t at = 0;
  // Takes the next n bytes, clipped to what is left, as one piece. Zero bytes make no piece, which
  // keeps the cursor from stopping on an empty one.
  auto add = [&](std::size_t n, bool data) {
    n = std::min(n, s.size() - at);
    if (n == 0) return;
    Piece p;
    p.bytes.assign(s.begin() + static_cast<std::ptrdiff_t>(at), s.begin() + static_cast<std::ptrdiff_t>(at + n));
    p.length = n;
    p.data = data;
    pieces.push_back(std::move(p));
    at += n;
  };
  while (at < s.size()) {
    if (s.size() - at < kHeaderSize) {
      add(s.size() - at, false);
      break;
    }
    // Both sizes are read before add moves the position past the header.
    const std::uint64_t size = GetLe(&s[at + 8], 8);
    const std::uint32_t nameSize = static_cast<std::uint32_t>(GetLe(&s[at + 16], 4));
    add(kHeaderSize, false);
    add(nameSize, false);
    // The 64-bit size is bounded before it is narrowed, and add clips it again. With 30 script
    // bytes and a header claiming 100 data bytes and no name, the pieces are 20 and 10 bytes long.
    add(static_cast<std::size_t>(std::min<std::uint64_t>(size, s.size())), true);
  }
  return pieces;
}

bool BuildPieces(const detail::HostFile& file, ReadState& state) {
  {
    std::lock_guard<std::mutex> hold(g_backupLock);
    // A script, even an empty one, takes the place of the file's content. Its bytes are copied
    // into pieces under the lock, so a later change of script does not affect this context.
    if (g_backupHooks.script) {
      state.pieces = PiecesOfScript(*g_backupHooks.script);
      state.built = true;
      return true;
    }
  }
  state.built = true;
  // Directories and links keep an empty list, so reading them succeeds with zero bytes.
  if (file.directory || file.linkItself) return true;
  struct stat st;
  if (fstat(file.fd, &st) != 0) return FailWith(Err::kIoDevice);
  const auto size = static_cast<std::uint64_t>(st.st_size);
  bool holes = false;
  const auto ranges = DataRanges(file.fd, size, holes);
  auto add = [&](std::vector<std::uint8_t> bytes) {
    Piece p;
    p.length = bytes.size();
    p.bytes = std::move(bytes);
    state.pieces.push_back(std::move(p));
  };
  auto addData = [&](std::uint64_t offset, std::uint64_t length) {
    if (length == 0) return;
    Piece p;
    p.fileOffset = static_cast<std::int64_t>(offset);
    p.length = length;
    p.data = true;
    state.pieces.push_back(std::move(p));
  };
  // Without holes one record covers the file; an empty file yields the header alone, as addData
  // drops a zero length.
  if (!holes) {
    add(Header(kBackupData, 0, size));
    addData(0, size);
    return true;
  }
  std::uint64_t end = 0;
  for (const auto& [offset, length] : ranges) {
    // The 8 extra bytes are the offset word in front of the range: 4096 data bytes give a record
    // size of 4104.
    add(Header(kBackupSparseBlock, kStreamSparseAttribute, 8 + length));
    std::vector<std::uint8_t> word(8);
    PutLe(word.data(), offset, 8);
    Piece p;
    p.bytes = word;
    p.length = 8;
    p.data = true;
    state.pieces.push_back(std::move(p));
    addData(offset, length);
    end = offset + length;
  }
  // A hole at the end has no range of its own, so a record with just the offset word, holding the
  // file size, carries the length. For data ending at 8192 in a 12288-byte file the word is 12288.
  if (end < size) {
    add(Header(kBackupSparseBlock, kStreamSparseAttribute, 8));
    std::vector<std::uint8_t> word(8);
    PutLe(word.data(), size, 8);
    Piece p;
    p.bytes = word;
    p.length = 8;
    p.data = true;
    state.pieces.push_back(std::move(p));
  }
  return true;
}

// What BackupWrite has seen of the record it is in.
struct WriteState {
  std::vector<std::uint8_t> header;  // collected header bytes
  std::uint32_t id = 0;
  std::uint64_t nameLeft = 0;
  std::uint64_t dataLeft = 0;
  std::vector<std::uint8_t> offsetWord;  // a sparse record's offset, as it comes
  std::uint64_t writeAt = 0;            // where the next data byte goes
  std::uint64_t dataEnd = 0;            // end of the unnamed data stream
  bool inRecord = false;
};

// pwrite may take fewer bytes than asked, so the loop advances by what was written and retries
// after an interrupt.
bool WriteHost(int fd, const std::uint8_t* p, std::size_t n, std::uint64_t at) {
  while (n > 0) {
    const ssize_t w = pwrite(fd, p, n, static_cast<off_t>(at));
    if (w < 0) {
      if (errno == EINTR) continue;
      return FailWith(errno == ENOSPC ? Err::kDiskFull : Err::kIoDevice);
    }
    p += w;
    n -= static_cast<std::size_t>(w);
    at += static_cast<std::uint64_t>(w);
  }
  return true;
}

// A record's data is complete: a sparse record whose range ends past the
// file's end gives the file that length.
bool EndRecord(int fd, WriteState& w) {
  w.inRecord = false;
  w.header.clear();
  if (fd < 0 || (w.id != kBackupData && w.id != kBackupSparseBlock)) return true;
  struct stat st;
  if (fstat(fd, &st) != 0) return FailWith(Err::kIoDevice);
  // The length only grows here; a file already longer than dataEnd is not cut.
  if (w.dataEnd > static_cast<std::uint64_t>(st.st_size) && ftruncate(fd, static_cast<off_t>(w.dataEnd)) != 0)
    return FailWith(errno == ENOSPC ? Err::kDiskFull : Err::kIoDevice);
  return true;
}

// Each turn consumes from one field: header, name, offset word or data. What is missing when the
// input runs out stays counted in the state, so a header may come as 12 bytes in one call and 8 in
// the next.
bool Consume(int fd, WriteState& w, const std::uint8_t* p, std::uint32_t n) {
  while (n > 0) {
    if (!w.inRecord) {
      const std::size_t take = std::min<std::size_t>(kHeaderSize - w.header.size(), n);
      w.header.insert(w.header.end(), p, p + take);
      p += take;
      n -= static_cast<std::uint32_t>(take);
      if (w.header.size() < kHeaderSize) return true;
      w.id = static_cast<std::uint32_t>(GetLe(w.header.data(), 4));
      w.dataLeft = GetLe(w.header.data() + 8, 8);
      w.nameLeft = GetLe(w.header.data() + 16, 4);
      w.offsetWord.clear();
      w.inRecord = true;
      // A plain data record starts at offset 0; a sparse one gets its position from its offset
      // word.
      if (w.id == kBackupData) w.writeAt = 0;
      // Taking an 8-byte offset word out of a smaller size would wrap dataLeft around.
      if (w.id == kBackupSparseBlock && w.dataLeft < 8) return FailWith(Err::kInvalidParameter);
      // A record with neither name nor data must end here, as no further byte of its own would
      // bring the loop to the check at the bottom.
      if (w.nameLeft == 0 && w.dataLeft == 0 && !EndRecord(fd, w)) return false;
      continue;
    }
    if (w.nameLeft > 0) {
      const auto take = static_cast<std::uint32_t>(std::min<std::uint64_t>(w.nameLeft, n));
      w.nameLeft -= take;
      p += take;
      n -= take;
    } else if (w.id == kBackupSparseBlock && w.offsetWord.size() < 8) {
      const std::size_t take = std::min<std::size_t>(8 - w.offsetWord.size(), n);
      w.offsetWord.insert(w.offsetWord.end(), p, p + take);
      p += take;
      n -= static_cast<std::uint32_t>(take);
      w.dataLeft -= take;
      if (w.offsetWord.size() == 8) {
        w.writeAt = GetLe(w.offsetWord.data(), 8);
        // Counts the offset even when no data follows, which is how a record for a trailing hole
        // extends the file in EndRecord.
        w.dataEnd = std::max(w.dataEnd, w.writeAt);
      }
    } else {
      const auto take = static_cast<std::uint32_t>(std::min<std::uint64_t>(w.dataLeft, n));
      if (fd >= 0 && (w.id == kBackupData || w.id == kBackupSparseBlock)) {
        if (!WriteHost(fd, p, take, w.writeAt)) return false;
        w.writeAt += take;
        w.dataEnd = std::max(w.dataEnd, w.writeAt);
      }
      // Counted down for discarded data too, so the parser still finds the next header.
      w.dataLeft -= take;
      p += take;
      n -= take;
    }
    if (w.nameLeft == 0 && w.dataLeft == 0 && !EndRecord(fd, w)) return false;
  }
  return true;
}

}  // namespace backup_streams

using namespace backup_streams;

// Abort is handled before the handle is looked at, so a context can be released without a valid
// file. The end of the stream shows as success with zero bytes read.
bool BackupRead(Handle file, std::uint8_t* buffer, std::uint32_t size, std::uint32_t* read, bool abort,
                bool /*processSecurity*/, void** context) {
  if (read) *read = 0;
  if (abort) {
    if (context) {
      delete static_cast<ReadState*>(*context);
      *context = nullptr;
    }
    return Succeed();
  }
  if (!context) return FailWith(Err::kInvalidParameter);
  if (detail::ForcedFailure("BackupRead")) return false;
  detail::HostFile host;
  if (!detail::HostFileOf(file, host)) return FailWith(Err::kInvalidHandle);
  if (!detail::CanRead(host.access)) return FailWith(Err::kAccessDenied);
  auto* state = static_cast<ReadState*>(*context);
  if (!state) {
    state = new ReadState;
    *context = state;
  }
  if (!state->built && !BuildPieces(host, *state)) return false;
  std::uint32_t done = 0;
  while (done < size && state->piece < state->pieces.size()) {
    Piece& p = state->pieces[state->piece];
    // Bounded by both the rest of the piece and the rest of the buffer, so the value fits 32 bits
    // and one call can span several pieces.
    const auto n = static_cast<std::uint32_t>(std::min<std::uint64_t>(p.length - state->within, size - done));
    if (p.fileOffset < 0) {
      std::memcpy(buffer + done, p.bytes.data() + state->within, n);
    } else {
      std::uint32_t got = 0;
      while (got < n) {
        const ssize_t r = pread(host.fd, buffer + done + got, n - got,
                                static_cast<off_t>(static_cast<std::uint64_t>(p.fileOffset) + state->within + got));
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return FailWith(Err::kIoDevice);
        if (r == 0) {  // the file shrank: the rest reads as zeroes
          std::memset(buffer + done + got, 0, n - got);
          break;
        }
        got += static_cast<std::uint32_t>(r);
      }
    }
    done += n;
    state->within += n;
    if (state->within == p.length) {
      ++state->piece;
      state->within = 0;
    }
  }
  if (read) *read = done;
  return Succeed();
}

bool BackupSeek(Handle file, std::uint32_t lowCount, std::uint32_t highCount, std::uint32_t* lowDone,
                std::uint32_t* highDone, void** context) {
  if (lowDone) *lowDone = 0;
  if (highDone) *highDone = 0;
  if (detail::ForcedFailure("BackupSeek")) return false;
  detail::HostFile host;
  if (!detail::HostFileOf(file, host)) return FailWith(Err::kInvalidHandle);
  // Seeking needs the state made by an earlier BackupRead; it never builds one.
  if (!context || !*context) return FailWith(Err::kSeek);
  auto* state = static_cast<ReadState*>(*context);
  std::uint64_t want = std::uint64_t(highCount) << 32 | lowCount;
  std::uint64_t moved = 0;
  // Only the data of the current record can be passed over.
  while (want > 0 && state->piece < state->pieces.size() && state->pieces[state->piece].data) {
    Piece& p = state->pieces[state->piece];
    const std::uint64_t n = std::min(want, p.length - state->within);
    state->within += n;
    moved += n;
    want -= n;
    if (state->within == p.length) {
      ++state->piece;
      state->within = 0;
    }
  }
  if (lowDone) *lowDone = static_cast<std::uint32_t>(moved);
  if (highDone) *highDone = static_cast<std::uint32_t>(moved >> 32);
  // The cursor moves as far as the data allows even when the call fails. Asked for 5000 bytes with
  // 4096 data bytes left before a header, it reports 4096 moved and fails with kSeek.
  return want == 0 ? Succeed() : FailWith(Err::kSeek);
}

bool BackupWrite(Handle file, const std::uint8_t* buffer, std::uint32_t size, std::uint32_t* written, bool abort,
                 bool processSecurity, void** context) {
  if (written) *written = 0;
  bool recordOnly = false;
  {
    std::lock_guard<std::mutex> hold(g_backupLock);
    // Recording comes before every check, so aborting and failing calls are kept as well.
    if (g_backupHooks.record) {
      test::BackupWriteCall call;
      if (buffer) call.bytes.assign(buffer, buffer + size);
      call.abort = abort;
      call.processSecurity = processSecurity;
      g_backupHooks.writes.push_back(std::move(call));
    }
    recordOnly = g_backupHooks.recordOnly;
  }
  if (abort) {
    if (context) {
      delete static_cast<WriteState*>(*context);
      *context = nullptr;
    }
    return Succeed();
  }
  if (!context) return FailWith(Err::kInvalidParameter);
  if (detail::ForcedFailure("BackupWrite")) return false;
  detail::HostFile host;
  if (!detail::HostFileOf(file, host)) return FailWith(Err::kInvalidHandle);
  if (!detail::CanWrite(host.access)) return FailWith(Err::kAccessDenied);
  auto* state = static_cast<WriteState*>(*context);
  if (!state) {
    state = new WriteState;
    *context = state;
  }
  // A descriptor of -1 makes Consume parse the records and drop their data without touching the
  // host.
  const int fd = (recordOnly || host.directory || host.linkItself) ? -1 : host.fd;
  if (!Consume(fd, *state, buffer, size)) return false;
  // Reports the full size or, after a failure, the zero set at the start, even if part of the
  // buffer already reached the file.
  if (written) *written = size;
  return Succeed();
}

std::uint32_t OpenEncryptedFileRawW(const char16_t* /*path*/, std::uint32_t /*flags*/, void** context) {
  // Leaves the caller with a null context, since no raw export or import can begin.
  if (context) *context = nullptr;
  return Err::kNotSupported;
}
std::uint32_t ReadEncryptedFileRaw(ExportCallback, void*, void*) { return Err::kNotSupported; }
std::uint32_t WriteEncryptedFileRaw(ImportCallback, void*, void*) { return Err::kNotSupported; }
void CloseEncryptedFileRaw(void*) {}
bool DecryptFileW(const char16_t*, std::uint32_t) { return FailWith(Err::kNotSupported); }

namespace detail {
void ResetBackupHooks() {
  std::lock_guard<std::mutex> hold(g_backupLock);
  g_backupHooks = backup_streams::BackupHooks{};
}
}  // namespace detail

namespace test {
// Takes effect for contexts whose pieces are not built yet.
void ScriptBackupStream(std::vector<std::uint8_t> stream) {
  std::lock_guard<std::mutex> hold(g_backupLock);
  g_backupHooks.script = std::move(stream);
}
// Calls recorded earlier stay in the list; ResetBackupHooks empties it.
void RecordBackupWrites(bool recordOnly) {
  std::lock_guard<std::mutex> hold(g_backupLock);
  g_backupHooks.record = true;
  g_backupHooks.recordOnly = recordOnly;
}
// Returns a copy taken under the lock, so later writes do not change it.
std::vector<BackupWriteCall> BackupWrites() {
  std::lock_guard<std::mutex> hold(g_backupLock);
  return g_backupHooks.writes;
}
}  // namespace test

}  // namespace WinFs
