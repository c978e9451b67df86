#include "core/da_api/operation/mover.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <string_view>
#include <utility>

#include "core/file/control_blocks.h"

namespace parter_operation {

namespace {

std::unique_ptr<std::uint8_t[]> g_copyBufferA;
std::unique_ptr<std::uint8_t[]> g_copyBufferB;

// Reads exactly `count` bytes at `offset`; false on a short read or an error.
bool ReadAt(rio_file& file, std::uint64_t offset, std::uint8_t* buffer, std::uint32_t count) {
  file.SeekSet(static_cast<std::int64_t>(offset));
  std::uint32_t total = 0;
  while (total < count && !file.Failed()) {
    std::uint32_t done = 0;
    file.Read(buffer + total, count - total, done);
    if (done == 0) break;
    total += done;
  }
  return !file.Failed() && total == count;
}

// Writes `count` bytes at `offset`; the bytes written.
std::uint32_t WriteAt(rio_file& file, std::uint64_t offset, const std::uint8_t* buffer, std::uint32_t count) {
  file.SeekSet(static_cast<std::int64_t>(offset));
  std::uint32_t total = 0;
  while (total < count && !file.Failed()) {
    std::uint32_t done = 0;
    file.Write(buffer + total, count - total, done);
    if (done == 0) break;
    total += done;
  }
  return total;
}

}  // namespace

std::u16string WithSeparator(Mounter& volume, std::u16string path) {
  volume.EnsureSeparator(path);
  return path;
}

std::unique_ptr<rio_dir> Writable(std::unique_ptr<i_dir> dir) {
  auto* writable = dynamic_cast<rio_dir*>(dir.get());
  if (!writable) return nullptr;
  dir.release();
  return std::unique_ptr<rio_dir>(writable);
}

namespace {

// Whether `count` bytes of `a` at `aOffset` equal those of `b` at `bOffset`;
// false when either cannot be read.
bool SameBytes(rio_file& a, std::uint64_t aOffset, rio_file& b, std::uint64_t bOffset, std::uint64_t count) {
  std::uint8_t* left = CopyBufferA();
  std::uint8_t* right = CopyBufferB();
  for (std::uint64_t done = 0; done < count;) {
    const auto piece = static_cast<std::uint32_t>(std::min(kMoveBlock, count - done));
    if (!ReadAt(a, aOffset + done, left, piece) || !ReadAt(b, bOffset + done, right, piece)) return false;
    if (std::memcmp(left, right, piece) != 0) return false;
    done += piece;
  }
  return true;
}

// Whether the copy's bytes in [from, to) are where a chunked move of a file
// of `size` bytes puts the source's: the copy's k-th 7 MiB is the file's k-th
// block counted from its end (the first piece of the file, shorter, last).
bool MatchesSourceBlocks(rio_file& copy, rio_file& source, std::uint64_t size, std::uint64_t from, std::uint64_t to) {
  for (std::uint64_t at = from; at < to;) {
    const std::uint64_t k = at / kMoveBlock;
    if (k * kMoveBlock >= size) return false;
    const std::uint64_t end = size - k * kMoveBlock;
    const std::uint64_t begin = end > kMoveBlock ? end - kMoveBlock : 0;
    const std::uint64_t pieceEnd = k * kMoveBlock + (end - begin);  // in the copy
    if (at >= pieceEnd) return false;
    const std::uint64_t count = std::min(to, pieceEnd) - at;
    if (!SameBytes(copy, at, source, begin + (at - k * kMoveBlock), count)) return false;
    at += count;
  }
  return true;
}

enum class PutBack {
  kWhole,   // the source holds the whole file again
  kDoubt,   // the copy is not what a move of this file leaves: nothing changed
  kFailed,  // a read or write failed; what was done can be taken up again
};

// Puts the copy that a move of a file of `size` bytes made back onto the
// source. A chunked move takes whole blocks from the source's end (the last
// piece, when it empties the source, is what is left), the latest last in the
// copy, and shortens the source only once a block is safe in the copy; a
// plain move copies from the start and leaves the source as it is. So the
// copy holds the blocks the source lost, then (the start of) the block in
// flight, which the source still has, or blocks that an earlier put-back
// already gave back. Each block goes back onto the
// source's end and the copy is shortened after it, so that a stop at any point
// leaves a pair of the same kind; once the copy refuses to shrink, the
// put-back goes on from what it still reads.
// `found`: the copy was found on the destination, not made by this mover: the
// bytes past the blocks must match the source (else kDoubt), and with
// `blocksAllowed` false only a copy the source holds whole is accepted.
PutBack ReturnBlocks(rio_file& source, rio_file& copy, std::uint64_t size, bool found, bool blocksAllowed) {
  const std::uint64_t shortened = source.GetSize();
  const std::uint64_t copied = copy.GetSize();
  if (source.Failed() || copy.Failed()) return PutBack::kFailed;
  if (shortened > size) return PutBack::kDoubt;
  std::uint64_t held = size - shortened;
  const std::uint64_t lastPiece = held % kMoveBlock;
  if ((lastPiece != 0 && shortened != 0) || copied < held) return PutBack::kDoubt;
  if (found) {
    if ((held != 0 && !blocksAllowed) || copied > size) return PutBack::kDoubt;
    // Past the blocks the source lost, the copy holds what the source still
    // has: at the places a chunked move takes it from, or, for a plain
    // move's copy, the source's start.
    bool known = copied == held || MatchesSourceBlocks(copy, source, size, held, copied);
    if (!known && held == 0 && copied <= shortened) known = SameBytes(copy, 0, source, 0, copied);
    if (!known) return PutBack::kDoubt;
  }
  bool shrinking = true;
  auto shrink = [&](std::uint64_t to) {
    if (!shrinking) return;
    copy.Truncate(to);
    copy.Flush();
    if (copy.Failed()) {
      copy.ClearError();
      shrinking = false;
    }
  };
  if (copied > held) shrink(held);
  std::uint8_t* buffer = CopyBufferA();
  bool first = true;
  while (held > 0) {
    const std::uint64_t piece = first && lastPiece != 0 ? lastPiece : kMoveBlock;
    first = false;
    const auto count = static_cast<std::uint32_t>(piece);
    const std::uint64_t sourceSize = source.GetSize();
    if (source.Failed()) return PutBack::kFailed;
    if (!ReadAt(copy, held - piece, buffer, count)) return PutBack::kFailed;
    if (WriteAt(source, sourceSize, buffer, count) != count || source.Failed()) {
      source.ClearError();
      source.Truncate(sourceSize);
      return PutBack::kFailed;
    }
    source.Flush();
    if (source.Failed()) return PutBack::kFailed;
    held -= piece;
    shrink(held);
  }
  const std::uint64_t whole = source.GetSize();
  return !source.Failed() && whole == size ? PutBack::kWhole : PutBack::kFailed;
}

// Decimal digits of `value`.
std::u16string Decimal(std::uint64_t value) {
  std::u16string digits;
  do {
    digits.insert(digits.begin(), static_cast<char16_t>(u'0' + value % 10));
    value /= 10;
  } while (value != 0);
  return digits;
}

// The number that `text` spells in decimal; false for an empty text, a
// leading zero or anything but digits.
bool ParseDecimal(std::u16string_view text, std::uint64_t& value) {
  if (text.empty() || text.size() > 20 || (text.size() > 1 && text[0] == u'0')) return false;
  value = 0;
  for (char16_t c : text) {
    if (c < u'0' || c > u'9') return false;
    const std::uint64_t digit = c - u'0';
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return false;
    value = value * 10 + digit;
  }
  return true;
}

constexpr std::u16string_view kPartSuffix = u".part";
constexpr std::u16string_view kBlocksSuffix = u".blks";  // as long as kPartSuffix
constexpr std::u16string_view kStagedSuffix = u".pass";  // as long as kPartSuffix
constexpr std::u16string_view kMarkSuffix = u".gone";    // as long as kPartSuffix

std::u16string NameWithSuffix(const std::u16string& stem, int n, std::uint64_t size, std::u16string_view suffix) {
  std::u16string name = stem;
  if (n > 0) name += u"." + Decimal(static_cast<std::uint64_t>(n));
  name += u"." + Decimal(size);
  name += suffix;
  return name;
}

bool ParseWithSuffix(const std::u16string& stem, const std::u16string& name, std::uint64_t& size,
                     std::u16string_view suffix) {
  if (name.size() < stem.size() + 2 + suffix.size() || name.compare(0, stem.size(), stem) != 0 ||
      name[stem.size()] != u'.' || name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0)
    return false;
  std::u16string_view middle(name);
  middle = middle.substr(stem.size() + 1, name.size() - stem.size() - 1 - suffix.size());
  const std::size_t dot = middle.find(u'.');
  if (dot != std::u16string_view::npos) {
    std::uint64_t n = 0;
    if (!ParseDecimal(middle.substr(0, dot), n) || n == 0 || n > 99) return false;
    middle = middle.substr(dot + 1);
  }
  return ParseDecimal(middle, size);
}

bool HasSuffix(const std::u16string& name, std::u16string_view suffix) {
  return name.size() > 1 + suffix.size() && std::u16string_view(name).substr(name.size() - suffix.size()) == suffix;
}

}  // namespace

std::u16string TemporaryStem(const std::u16string& name, bool& cut) {
  // "~", ".NN", "." and up to 20 digits, ".part".
  constexpr std::size_t kLongestName = 255, kAddedUnits = 1 + 3 + 21 + 5;
  cut = name.size() + kAddedUnits > kLongestName;
  if (!cut) return u"~" + name;
  std::size_t keep = kLongestName - kAddedUnits;
  // A pair of surrogates stays whole.
  if (name[keep - 1] >= 0xD800 && name[keep - 1] < 0xDC00) --keep;
  return u"~" + name.substr(0, keep);
}

std::u16string TemporaryNameFor(const std::u16string& stem, int n, std::uint64_t size) {
  return NameWithSuffix(stem, n, size, kPartSuffix);
}

bool ParseTemporaryName(const std::u16string& stem, const std::u16string& name, std::uint64_t& size) {
  return ParseWithSuffix(stem, name, size, kPartSuffix);
}

std::u16string BlocksNameFor(const std::u16string& stem, int n, std::uint64_t size) {
  return NameWithSuffix(stem, n, size, kBlocksSuffix);
}

bool ParseBlocksName(const std::u16string& stem, const std::u16string& name, std::uint64_t& size) {
  return ParseWithSuffix(stem, name, size, kBlocksSuffix);
}

std::u16string StagedNameFor(const std::u16string& blocksName) {
  const std::size_t end = HasSuffix(blocksName, kBlocksSuffix) ? blocksName.size() - kBlocksSuffix.size()
                                                                : blocksName.size();
  return blocksName.substr(0, end) + std::u16string(kStagedSuffix);
}

std::u16string StagingMarkNameFor(const std::u16string& stagedName) {
  const std::size_t end = HasSuffix(stagedName, kStagedSuffix) ? stagedName.size() - kStagedSuffix.size()
                                                                : stagedName.size();
  return stagedName.substr(0, end) + std::u16string(kMarkSuffix);
}

const std::vector<std::u16string>& TemporaryIndex::In(const std::u16string& directory, rio_dir& opened) {
  auto found = names_.find(directory);
  if (found != names_.end()) return found->second;
  std::vector<std::u16string>& names = names_[directory];
  std::unique_ptr<i_dir::iterator> it(opened.GetIterator());
  for (; it && !it->Failed(); it->Next()) {
    std::u16string name = it->FileName();
    if (it->Failed()) break;
    if (!name.empty() && name[0] == u'~' && it->FileType() < FileType::kDirectory &&
        (HasSuffix(name, kPartSuffix) || HasSuffix(name, kBlocksSuffix)))
      names.push_back(std::move(name));
  }
  it.reset();
  opened.ClearError();
  return names;
}

namespace {

bool EntryExists(rio_dir& dir, const std::u16string& name) {
  std::unique_ptr<i_dir::iterator> entry(dir.GetIterator(name.c_str()));
  const bool found = entry && !entry->Failed();
  entry.reset();
  dir.ClearError();
  return found;
}

// Opens `name` in `dir`; null when it is not there.
std::unique_ptr<rio_file> OpenExisting(rio_dir& dir, const std::u16string& name) {
  std::unique_ptr<rio_file> file(dir.OpenIO(name.c_str(), false));
  dir.ClearError();
  if (file && file->Failed()) file.reset();
  return file;
}

// Copies `count` bytes of `from` at `fromAt` to `to` at `toAt`, a block at
// a time; false on any failure.
bool CopyRange(rio_file& from, std::uint64_t fromAt, rio_file& to, std::uint64_t toAt, std::uint64_t count) {
  std::uint8_t* buffer = CopyBufferA();
  for (std::uint64_t done = 0; done < count;) {
    const auto part = static_cast<std::uint32_t>(std::min(kMoveBlock, count - done));
    if (!ReadAt(from, fromAt + done, buffer, part) || WriteAt(to, toAt + done, buffer, part) != part || to.Failed())
      return false;
    done += part;
  }
  return true;
}

// Copies what CopyRange does and flushes `to`; on a failure the bytes
// written past `toAt` are cut again where possible.
bool CopyAndFlush(rio_file& from, std::uint64_t fromAt, rio_file& to, std::uint64_t toAt, std::uint64_t count) {
  if (!CopyRange(from, fromAt, to, toAt, count)) {
    to.ClearError();
    to.Truncate(toAt);
    to.ClearError();
    return false;
  }
  to.Flush();
  return !to.Failed();
}

}  // namespace

OrderStep StepIntoOrder(Mounter& volume, rio_dir& dir, const std::u16string& blocksName,
                        const std::u16string& orderedName, std::uint64_t size, std::uint64_t& moved,
                        const OrderStaging* staging) {
  moved = 0;
  rio_dir* stagingDir = staging ? staging->dir : nullptr;
  const std::u16string markName = stagingDir ? StagingMarkNameFor(staging->name) : std::u16string();
  std::unique_ptr<rio_file> blocks = OpenExisting(dir, blocksName);
  std::unique_ptr<rio_file> ordered = OpenExisting(dir, orderedName);
  std::unique_ptr<rio_file> staged = stagingDir ? OpenExisting(*stagingDir, staging->name) : nullptr;
  bool marked = stagingDir && EntryExists(*stagingDir, markName);
  auto removeStaging = [&](const std::u16string& name) {
    stagingDir->Remove(name.c_str());
    const bool removed = !stagingDir->Failed();
    stagingDir->ClearError();
    return removed;
  };
  auto dropStaged = [&]() {
    if (!staged) return true;
    staged.reset();
    return removeStaging(staging->name);
  };
  auto dropMark = [&]() {
    if (!marked) return true;
    marked = !removeStaging(markName);
    return !marked;
  };
  // The mark tells that the block copy let the piece in the staging file
  // go: it is made (and on the disk) before the ordered copy is written,
  // and goes after the staging file.
  auto makeMark = [&]() {
    std::unique_ptr<rio_file> mark(stagingDir->Create(markName.c_str(), false, nullptr));
    bool made = mark && !mark->Failed();
    if (made) {
      mark->Flush();
      made = !mark->Failed();
    }
    mark.reset();
    stagingDir->ClearError();
    marked = made || EntryExists(*stagingDir, markName);
    return made;
  };
  // A mark without its staging file is left from a piece that reached the
  // ordered copy: it must not be taken for the next piece's.
  if (!staged && !dropMark()) return OrderStep::kFailed;
  if (!blocks && !staged) {
    // Every block went over: only a whole ordered copy is an end.
    if (!ordered) return OrderStep::kDoubt;
    const std::uint64_t whole = ordered->GetSize();
    if (ordered->Failed()) return OrderStep::kFailed;
    return whole == size ? OrderStep::kDone : OrderStep::kDoubt;
  }
  if (!ordered) {
    ordered.reset(dir.Create(orderedName.c_str(), false, nullptr));
    if (!ordered || ordered->Failed()) {
      dir.ClearError();
      return OrderStep::kFailed;
    }
  }
  const std::uint64_t left = blocks ? blocks->GetSize() : 0;
  const std::uint64_t front = ordered->GetSize();
  std::uint64_t aside = staged ? staged->GetSize() : 0;
  if ((blocks && blocks->Failed()) || ordered->Failed() || (staged && staged->Failed())) return OrderStep::kFailed;
  // The block copy holds the file's end, [size - left, size), as whole
  // pieces; the ordered copy its start; a piece on its way through the
  // staging file sits between them once the block copy let it go. The
  // ordered copy may run past its part by (part of) the piece that was
  // being written when a stop came before the piece's older place let it
  // go: bytes that were never confirmed on the disk (a write cut short may
  // leave a file longer than what reached it, reading zeros or older bytes)
  // and that the older place still holds whole.
  if (left > size || (left != size && left % kMoveBlock != 0)) return OrderStep::kDoubt;
  const std::uint64_t headPiece = size % kMoveBlock;
  // A small first piece goes together with the block behind it, so that the
  // ordered copy never starts as a few bytes that a later write makes grow
  // (a file system may keep such a file inside its record).
  constexpr std::uint64_t kSmallHead = 0x10000;
  auto pieceAt = [&](std::uint64_t at) {
    if (at != 0 || headPiece == 0) return std::min(kMoveBlock, size - at);
    return headPiece < kSmallHead ? headPiece + std::min(kMoveBlock, size - headPiece) : headPiece;
  };
  // Without the mark the ordered copy was not written since the staging
  // file was made: it holds exactly its part. With the ordered copy and the
  // block copy together holding every byte, the block copy still has the
  // piece and the staging file is spare; otherwise the staging file alone
  // holds it.
  if (staged && !marked && front + left >= size) {
    if (!dropStaged()) return OrderStep::kFailed;
    aside = 0;
  }
  const bool fromStaging = staged != nullptr;
  const std::uint64_t held = size - left - aside;
  if (left + aside > size || front < held) return OrderStep::kDoubt;
  const std::uint64_t piece = held == size ? 0 : pieceAt(held);
  if (fromStaging && (aside != piece || (!marked && front != held))) return OrderStep::kDoubt;
  if (front > held) {
    if (front - held > piece) return OrderStep::kDoubt;
    // The other files are closed while the ordered copy is cut back and
    // opened again afterwards, as in the steps below.
    blocks.reset();
    staged.reset();
    ordered->Truncate(held);
    ordered->Flush();
    if (ordered->Failed()) return OrderStep::kFailed;
    if (left != 0 || !fromStaging) blocks = OpenExisting(dir, blocksName);
    if (fromStaging) staged = OpenExisting(*stagingDir, staging->name);
    if ((!blocks && !fromStaging) || (fromStaging && !staged)) return OrderStep::kFailed;
  }
  auto finished = [&]() {
    // The emptied block copy stays beside the ordered copy until that has
    // its file's name (DropEmptiedBlocks): a whole ordered copy left by a
    // stop is never found alone.
    blocks.reset();
    ordered.reset();
    return OrderStep::kDone;
  };
  // Lets the block copy give the piece up; the copy is opened afresh for it.
  auto shortenBlocks = [&]() {
    blocks = OpenExisting(dir, blocksName);
    if (!blocks) return false;
    blocks->Truncate(left - piece);
    blocks->Flush();
    const bool shortened = !blocks->Failed();
    blocks.reset();
    return shortened;
  };
  if (fromStaging) {
    // The piece's only copy is the staging file: it goes on first.
    blocks.reset();
    if (!marked && !makeMark()) return OrderStep::kFailed;
    if (!CopyAndFlush(*staged, 0, *ordered, held, piece)) return OrderStep::kFailed;
    if (!dropStaged() || !dropMark()) return OrderStep::kFailed;
    moved = piece;
    return left == 0 ? finished() : OrderStep::kMore;
  }
  if (left == 0) return finished();
  // The piece is read whole, in file order, and written with one call (a
  // small head and the block behind it together).
  const std::uint64_t first = held == 0 && headPiece != 0 ? headPiece : 0;
  const auto count = static_cast<std::uint32_t>(piece);
  std::vector<std::uint8_t> joined;
  std::uint8_t* buffer = CopyBufferA();
  if (first != 0) {
    joined.resize(piece);
    buffer = joined.data();
  }
  if ((first != 0 && !ReadAt(*blocks, left - first, buffer, static_cast<std::uint32_t>(first))) ||
      !ReadAt(*blocks, left - piece, buffer + first, static_cast<std::uint32_t>(piece - first)))
    return OrderStep::kFailed;
  blocks.reset();
  auto writePiece = [&](rio_file& to, std::uint64_t at) {
    if (WriteAt(to, at, buffer, count) != count || to.Failed()) return false;
    to.Flush();
    return !to.Failed();
  };
  if (volume.GetFreeSpace() < piece) {
    // No room for the piece beside the block copy: it goes through the
    // staging file on the other volume, which lets the block copy give it
    // up before the ordered copy takes it.
    if (!stagingDir || staging->volume->GetFreeSpace() < piece) return OrderStep::kNeedsRoom;
    staged.reset(stagingDir->Create(staging->name.c_str(), false, nullptr));
    if (!staged || staged->Failed() || !writePiece(*staged, 0)) {
      stagingDir->ClearError();
      dropStaged();
      return OrderStep::kFailed;
    }
    staged.reset();
    if (!shortenBlocks() || !makeMark()) return OrderStep::kFailed;
    if (!writePiece(*ordered, held)) return OrderStep::kFailed;
    ordered.reset();
    staged = OpenExisting(*stagingDir, staging->name);
    if (!dropStaged() || !dropMark()) return OrderStep::kFailed;
    moved = piece;
    return left - piece == 0 ? finished() : OrderStep::kMore;
  }
  if (!writePiece(*ordered, held)) {
    // Most often the volume is full; what did reach the copy goes again.
    ordered->ClearError();
    ordered->Truncate(held);
    ordered->ClearError();
    return OrderStep::kNeedsRoom;
  }
  ordered.reset();
  // The piece is on the disk in file order: only now does the block copy
  // let it go.
  if (!shortenBlocks()) return OrderStep::kFailed;
  moved = piece;
  return left - piece == 0 ? finished() : OrderStep::kMore;
}

bool DropEmptiedBlocks(rio_dir& dir, const std::u16string& blocksName) {
  std::unique_ptr<rio_file> blocks = OpenExisting(dir, blocksName);
  if (!blocks) return false;
  const std::uint64_t left = blocks->GetSize();
  const bool empty = !blocks->Failed() && left == 0;
  blocks.reset();
  if (!empty) return false;
  dir.Remove(blocksName.c_str());
  const bool removed = !dir.Failed();
  dir.ClearError();
  return removed;
}

namespace {

// What a temporary's name tells of its file: the file's name (empty when it
// cannot be told for sure) and size, and whether it is a block copy.
struct OrphanName {
  std::u16string file;
  std::uint64_t size = 0;
  bool blocks = false;
  bool sure = false;
};

OrphanName ReadOrphanName(const std::u16string& name) {
  OrphanName read;
  read.blocks = HasSuffix(name, kBlocksSuffix);
  const std::u16string_view suffix = read.blocks ? kBlocksSuffix : kPartSuffix;
  if (!HasSuffix(name, suffix) || name[0] != u'~') return read;
  const std::u16string body = name.substr(1, name.size() - 1 - suffix.size());
  const std::size_t sizeDot = body.rfind(u'.');
  if (sizeDot == std::u16string::npos || sizeDot == 0) return read;
  if (!ParseDecimal(std::u16string_view(body).substr(sizeDot + 1), read.size)) return read;
  const std::u16string file = body.substr(0, sizeDot);
  // "~A.12.5.part" is the first copy of "A.12" or the twelfth of "A": the
  // name is sure only when no copy number can be read into it.
  const std::size_t numberDot = file.rfind(u'.');
  std::uint64_t n = 0;
  if (numberDot != std::u16string::npos && numberDot != 0 &&
      ParseDecimal(std::u16string_view(file).substr(numberDot + 1), n) && n >= 1 && n <= 99)
    return read;
  // A name as long as a cut one may be a cut one, not the file's whole name.
  if (file.size() + 31 >= 255) return read;
  read.file = file;
  read.sure = true;
  return read;
}

}  // namespace

void ResolveOrphans(Mounter& source, Mounter& destination, const std::u16string& sourceDirectory,
                    const std::u16string& destinationDirectory, TemporaryIndex& index,
                    std::vector<std::u16string>& kept) {
  const std::u16string where =
      destinationDirectory.empty() ? destinationDirectory : WithSeparator(destination, destinationDirectory);
  std::unique_ptr<rio_dir> dir = Writable(destination.OpenDirectory(where));
  if (!dir) return;
  std::unique_ptr<rio_dir> sourceDir = Writable(source.OpenDirectory(
      sourceDirectory.empty() ? sourceDirectory : WithSeparator(source, sourceDirectory)));
  const std::vector<std::u16string> names = index.In(where, *dir);
  auto keep = [&](const std::u16string& name) {
    const std::u16string path = where + name;
    if (EntryExists(*dir, name) && std::find(kept.begin(), kept.end(), path) == kept.end()) kept.push_back(path);
  };
  for (const std::u16string& name : names) {
    if (!EntryExists(*dir, name)) continue;  // gone since the folder was read
    if (!sourceDir) {
      // Without the source folder nothing tells whether the file is still
      // there: the copy stays as it is, named.
      keep(name);
      continue;
    }
    const OrphanName orphan = ReadOrphanName(name);
    if (orphan.sure) {
      // While the source has the file, its own move takes the copy up.
      if (EntryExists(*sourceDir, orphan.file)) continue;
    } else {
      // A name that cannot be told for sure is left to the moves while any
      // file it may stand for is on the source.
      const std::u16string body = name.substr(1);
      bool mayBeMoved = false;
      for (std::size_t dot = body.find(u'.'); dot != std::u16string::npos && !mayBeMoved;
           dot = body.find(u'.', dot + 1))
        mayBeMoved = EntryExists(*sourceDir, body.substr(0, dot));
      if (mayBeMoved) continue;
    }
    if (!orphan.sure) {
      keep(name);
      continue;
    }
    // The two suffixes are of one length.
    const std::u16string base = name.substr(0, name.size() - kPartSuffix.size());
    const std::u16string ordered = base + std::u16string(kPartSuffix);
    const std::u16string blocks = base + std::u16string(kBlocksSuffix);
    // A move whose source is gone leaves the block copy and the ordered copy
    // side by side until the ordered copy has the file's name (the block
    // copy is emptied by then). One of them alone is no stop's: a copy an
    // earlier run kept and named, or a file that only looks like one. It
    // stays as it is, named; only an emptied block copy, which holds no byte
    // of anything, goes.
    if (!orphan.blocks) {
      // The ordered copy of a block copy is taken up with it.
      if (!EntryExists(*dir, blocks)) keep(name);
      continue;
    }
    if (!EntryExists(*dir, ordered)) {
      if (!DropEmptiedBlocks(*dir, name)) keep(name);
      continue;
    }
    // The move ended while the blocks were being put in order: that goes on.
    const OrderStaging staging{&source, sourceDir.get(), StagedNameFor(name)};
    OrderStep step = OrderStep::kMore;
    for (std::uint64_t moved = 0; step == OrderStep::kMore;)
      step = StepIntoOrder(destination, *dir, name, ordered, orphan.size, moved, &staging);
    if (step != OrderStep::kDone) {
      keep(name);
      keep(ordered);
      continue;
    }
    // A whole copy takes its file's name unless an entry has it.
    std::unique_ptr<rio_file> copy(dir->OpenIO(ordered.c_str(), false));
    dir->ClearError();
    const std::uint64_t size = copy && !copy->Failed() ? copy->GetSize() : ~std::uint64_t{0};
    const bool whole = copy && !copy->Failed() && size == orphan.size;
    copy.reset();
    if (whole && !EntryExists(*dir, orphan.file)) {
      dir->Rename(ordered.c_str(), orphan.file.c_str());
      const bool renamed = !dir->Failed();
      dir->ClearError();
      if (renamed) {
        DropEmptiedBlocks(*dir, name);
        continue;
      }
    }
    // Named as kept, it stands alone from now on.
    if (whole) DropEmptiedBlocks(*dir, name);
    keep(ordered);
  }
}

std::uint8_t* CopyBufferA() {
  if (!g_copyBufferA) g_copyBufferA.reset(new std::uint8_t[kMoveBlock]);
  return g_copyBufferA.get();
}

std::uint8_t* CopyBufferB() {
  if (!g_copyBufferB) g_copyBufferB.reset(new std::uint8_t[kMoveBlock]);
  return g_copyBufferB.get();
}

void ReleaseCopyBuffers() {
  g_copyBufferA.reset();
  g_copyBufferB.reset();
}

bool CopyBuffersAllocated() { return g_copyBufferA || g_copyBufferB; }

Mover::~Mover() = default;

// ---------------------------------------------------------------------------
// Attributes

void ObjectMetadata::Capture(rio_dir& sourceDirectory, i_dir::iterator& entry) {
  modificationTime = entry.ModificationTime();
  creationTime = entry.CreationTime();
  accessTime = entry.AccessTime();
  dosAttributes = static_cast<std::uint32_t>(entry.DOSAttributes());
  unixPermissions = static_cast<std::uint32_t>(entry.UnixPermissions());
  security.clear();
  if (withSecurity) {
    RawSecurityBlock request;
    entry.IOCTL(&request);
    if (!entry.Failed() && request.data && request.length) {
      const auto* bytes = static_cast<const std::uint8_t*>(request.data);
      security.assign(bytes, bytes + request.length);
    }
    entry.ClearError();
  }
  // Unknown attributes are left alone: writing the unknown word would set
  // every attribute bit.
  if (dosAttributes != kUnknownWord && (dosAttributes & kAttrReadOnly)) {
    const std::u16string name = entry.FileName();
    sourceDirectory.SetDOSAttributes(name.c_str(), dosAttributes & ~kAttrReadOnly);
    sourceDirectory.ClearError();
  }
}

void ObjectMetadata::ApplyCreated(rio_dir& destinationDirectory, i_dir::iterator& entry) {
  if (dosAttributes == kUnknownWord || (dosAttributes & (kAttrEncrypted | kAttrCompressed)) == 0) return;
  const std::u16string name = entry.FileName();
  if (dosAttributes & kAttrEncrypted) {
    EncryptionBlock request;
    request.name = name.c_str();
    request.encrypt = 1;
    destinationDirectory.IOCTL(&request);
    destinationDirectory.ClearError();
  }
  if (dosAttributes & kAttrCompressed) {
    CompressionBlock request;
    request.compress = 1;
    if (entry.FileType() & FileType::kDirectoryBit) {
      std::unique_ptr<i_dir> dir(destinationDirectory.OpenDir(name.c_str()));
      if (dir) dir->IOCTL(&request);
    } else {
      std::unique_ptr<rio_file> file(destinationDirectory.OpenIO(name.c_str(), false));
      if (file) file->IOCTL(&request);
    }
    destinationDirectory.ClearError();
  }
  destinationDirectory.SetDOSAttributes(name.c_str(), dosAttributes);
  destinationDirectory.ClearError();
}

void ObjectMetadata::ApplyFinal(rio_dir& destinationDirectory, i_dir::iterator& entry) {
  const std::u16string name = entry.FileName();
  const int type = entry.FileType();
  if (type < FileType::kDirectory) {
    std::unique_ptr<rio_file> file(destinationDirectory.OpenIO(name.c_str(), false));
    if (file) {
      FileTimesBlock request;
      request.times.modification = modificationTime;
      request.times.creation = creationTime;
      request.times.access = accessTime;
      file->IOCTL(&request);
    }
    destinationDirectory.ClearError();
  }
  if (dosAttributes != kUnknownWord) {
    destinationDirectory.SetDOSAttributes(name.c_str(), dosAttributes);
    destinationDirectory.ClearError();
  }
  if (unixPermissions != kUnknownWord) {
    destinationDirectory.SetUnixPermissions(name.c_str(), unixPermissions);
    destinationDirectory.ClearError();
  }
  if (withSecurity && !security.empty()) {
    SetRawSecurityBlock request;
    request.name = name.c_str();
    request.data = security.data();
    request.length = static_cast<std::uint32_t>(security.size());
    destinationDirectory.IOCTL(&request);
    destinationDirectory.ClearError();
  }
}

// ---------------------------------------------------------------------------
// The common part

MoverObjectBase::MoverObjectBase(Mounter* source, Mounter* destination, std::u16string sourceDirectory,
                                 std::u16string sourceName, std::u16string destinationDirectory,
                                 std::u16string destinationName)
    : source_(source),
      destination_(destination),
      sourceDirectory_(std::move(sourceDirectory)),
      sourceName_(std::move(sourceName)),
      destinationDirectory_(std::move(destinationDirectory)),
      destinationName_(std::move(destinationName)) {}

bool MoverObjectBase::Start() {
  state_ = MoverState::kReady;
  return true;
}

std::u16string MoverObjectBase::SourceDirectory() {
  std::u16string path = sourceDirectory_;
  if (!path.empty()) source_->EnsureSeparator(path);
  return path;
}

std::u16string MoverObjectBase::DestinationDirectory() {
  std::u16string path = destinationDirectory_;
  if (!path.empty()) destination_->EnsureSeparator(path);
  return path;
}

bool MoverObjectBase::Require(const void* object, std::uint32_t state) {
  if (object) return true;
  SetState(state);
  return false;
}

bool MoverObjectBase::Prepare() {
  std::unique_ptr<rio_dir> sourceDir = Writable(source_->OpenDirectory(SourceDirectory()));
  if (!Require(sourceDir.get(), MoverState::kSourceDirFailed)) return false;
  std::unique_ptr<i_dir::iterator> entry(sourceDir->GetIterator(sourceName_.c_str()));
  if (!entry || entry->Failed()) return Require(nullptr, MoverState::kSourceFailed);
  metadata_.Capture(*sourceDir, *entry);
  std::unique_ptr<rio_dir> destinationDir = Writable(destination_->CreateDirectoryPath(DestinationDirectory()));
  if (!Require(destinationDir.get(), MoverState::kDestinationDirFailed)) return false;
  SetState(MoverState::kReady);
  return true;
}

bool MoverObjectBase::ApplyMetadata(bool created) {
  std::unique_ptr<rio_dir> dir = Writable(destination_->OpenDirectory(DestinationDirectory()));
  std::unique_ptr<i_dir::iterator> entry(dir ? dir->GetIterator(WorkingName().c_str()) : nullptr);
  if (!dir || !entry || entry->Failed()) {
    SetState(MoverState::kMetadataFailed);
    return false;
  }
  if (created)
    metadata_.ApplyCreated(*dir, *entry);
  else
    metadata_.ApplyFinal(*dir, *entry);
  return true;
}

bool MoverObjectBase::Finish() {
  if (ApplyMetadata(false)) SetState(MoverState::kFinished);
  return false;
}

bool MoverObjectBase::Preamble() {
  changed_ = false;
  if (state_ == MoverState::kNew) {
    if (!Prepare()) return false;
  } else if (state_ == MoverState::kMoved) {
    Finish();
    return false;
  }
  if (changed_) {
    changed_ = false;
    return false;
  }
  return true;
}

// ---------------------------------------------------------------------------
// Directories

bool MoverDirectory::Prepare() {
  if (!MoverObjectBase::Prepare()) return false;
  std::unique_ptr<rio_dir> made = Writable(destination_->CreateDirectoryPath(DestinationDirectory() + destinationName_));
  if (!Require(made.get(), MoverState::kDestinationDirFailed)) return false;
  made.reset();
  ApplyMetadata(true);
  return true;
}

bool MoverDirectory::Step() {
  if (!Preamble()) return false;
  std::unique_ptr<rio_dir> sourceDir = Writable(source_->OpenDirectory(SourceDirectory()));
  if (!Require(sourceDir.get(), MoverState::kSourceDirFailed)) return false;
  // Contents that could not be moved keep the directory at the source.
  if (!keepSource_) sourceDir->RemoveDir(sourceName_.c_str());
  sourceDir->ClearError();
  SetState(MoverState::kMoved);
  return true;
}

// ---------------------------------------------------------------------------
// Files

bool MoverFile::Prepare() {
  if (!MoverObjectBase::Prepare()) return false;
  std::unique_ptr<rio_dir> sourceDir = Writable(source_->OpenDirectory(SourceDirectory()));
  if (!Require(sourceDir.get(), MoverState::kSourceDirFailed)) return false;
  std::unique_ptr<rio_dir> destinationDir = Writable(destination_->CreateDirectoryPath(DestinationDirectory()));
  if (!Require(destinationDir.get(), MoverState::kDestinationDirFailed)) return false;
  if (!ResolveLeftovers(*sourceDir, *destinationDir)) {
    SetState(MoverState::kDestinationFailed);
    return false;
  }
  std::unique_ptr<rio_file> sourceFile(sourceDir->OpenIO(sourceName_.c_str(), false));
  if (!sourceFile || sourceFile->Failed()) return Require(nullptr, MoverState::kSourceFailed);

  const std::uint64_t sourceFree = source_->GetFreeSpace();
  const std::uint64_t destinationFree = destination_->GetFreeSpace();
  const std::uint64_t usableSource = sourceFree > kSourceReserve ? sourceFree - kSourceReserve : 0;
  fileSize_ = sourceFile->GetSize();
  if (sourceFile->Failed()) return Require(nullptr, MoverState::kSourceFailed);
  sourceFile.reset();
  bytesDone_ = 0;
  chunked_ = false;
  const double need = static_cast<double>(fileSize_) * (GetWeight() + 100.0) / 100.0;
  const double bothFree = static_cast<double>(destinationFree) + static_cast<double>(usableSource);
  if (need <= static_cast<double>(destinationFree)) {
    SetState(MoverState::kReady);
  } else if (bothFree < static_cast<double>(kSmallestUsableFree)) {
    SetState(MoverState::kNoSpace);
    return false;
  } else if (need > bothFree) {
    chunked_ = true;
    SetState(MoverState::kReady);
  } else {
    SetState(MoverState::kNeedsRoom);
  }

  // A temporary name that no entry of the destination folder has; it tells
  // the file's size, so that a later run knows what a copy left behind holds.
  published_ = false;
  publishPending_ = false;
  bool cut = false;
  const std::u16string stem = TemporaryStem(destinationName_, cut);
  auto taken = [&](const std::u16string& name) { return EntryExists(*destinationDir, name); };
  for (int n = 0;; ++n) {
    temporaryName_ = TemporaryNameFor(stem, n, fileSize_);
    blocksName_ = BlocksNameFor(stem, n, fileSize_);
    stagedName_ = StagedNameFor(blocksName_);
    // A piece may pass through the source folder on its way into order.
    if (!taken(temporaryName_) && !taken(blocksName_) && !EntryExists(*sourceDir, stagedName_) &&
        !EntryExists(*sourceDir, StagingMarkNameFor(stagedName_)))
      break;
    if (n == 99) {
      SetState(MoverState::kDestinationFailed);
      return false;
    }
  }
  // A chunked move's copy holds the file's blocks from its end: it has the
  // block form's name from the start, so that a copy under the temporary
  // name is always in file order.
  reorder_ = false;
  std::unique_ptr<rio_file> made(destinationDir->Create(WorkingName().c_str(), false, nullptr));
  if (!made || made->Failed()) {
    SetState(MoverState::kDestinationFailed);
    return false;
  }
  made.reset();
  made_ = true;
  ApplyMetadata(true);
  return true;
}

bool MoverFile::Step() {
  if (!Preamble()) return false;
  std::unique_ptr<rio_dir> sourceDir = Writable(source_->OpenDirectory(SourceDirectory()));
  if (!Require(sourceDir.get(), MoverState::kSourceDirFailed)) return false;
  std::unique_ptr<rio_dir> destinationDir = Writable(destination_->OpenDirectory(DestinationDirectory()));
  if (!Require(destinationDir.get(), MoverState::kDestinationDirFailed)) return false;
  bool more = false;
  std::unique_ptr<rio_file> source;
  if (chunked_ && reorder_) {
    // The source is gone: the blocks are put in order on the destination.
    more = StepReorder(*sourceDir, *destinationDir);
  } else {
    source.reset(sourceDir->OpenIO(sourceName_.c_str(), false));
    sourceDir->ClearError();
    if (!source || source->Failed()) return Require(nullptr, MoverState::kSourceFailed);
    std::unique_ptr<rio_file> destination = destination_->OpenFile(DestinationDirectory(), WorkingName());
    if (!destination || destination->Failed()) return Require(nullptr, MoverState::kDestinationFailed);
    if (chunked_) return StepChunked(*sourceDir, *destinationDir, source, *destination);
    more = StepNormal(*sourceDir, source, *destination);
    if (chunked_) {
      // The move starts over in chunked mode: the emptied copy gives way to
      // one under the block form's name.
      destination.reset();
      return StartChunks(*destinationDir) && more;
    }
  }
  if (!publishPending_) return more;
  // Every byte is on the destination, in order: the copy takes the file's
  // name, and only then does the source go (a chunked move's is gone already).
  if (!Publish(*destinationDir)) return false;
  if (chunked_) DropEmptiedBlocks(*destinationDir, blocksName_);
  if (source) {
    source.reset();
    sourceDir->Remove(sourceName_.c_str());
    sourceDir->ClearError();
  }
  return more;
}

bool MoverFile::StartChunks(rio_dir& destinationDir) {
  std::unique_ptr<rio_file> made(destinationDir.Create(blocksName_.c_str(), false, nullptr));
  if (!made || made->Failed()) {
    destinationDir.ClearError();
    // The empty copy stays this mover's, for Abandon to remove.
    chunked_ = false;
    SetState(MoverState::kDestinationFailed);
    return false;
  }
  made.reset();
  destinationDir.Remove(temporaryName_.c_str());
  destinationDir.ClearError();
  ApplyMetadata(true);
  if (state_ == MoverState::kMetadataFailed) SetState(MoverState::kReady);
  return true;
}

bool MoverFile::Publish(rio_dir& destinationDir) {
  // The drivers' rename puts the file in the place of an entry of that name:
  // an entry that took the name meanwhile is not the mover's to replace.
  const bool taken = EntryExists(destinationDir, destinationName_);
  if (!taken) destinationDir.Rename(temporaryName_.c_str(), destinationName_.c_str());
  if (taken || destinationDir.Failed()) {
    destinationDir.ClearError();
    SetState(MoverState::kDestinationFailed);
    return false;
  }
  published_ = true;
  publishPending_ = false;
  return true;
}

void MoverFile::KeepTemporary() {
  const std::u16string path = DestinationDirectory() + temporaryName_;
  if (std::find(kept_.begin(), kept_.end(), path) != kept_.end()) return;
  // The kept file carries the source's times, attributes and permissions.
  std::unique_ptr<rio_dir> dir = Writable(destination_->OpenDirectory(DestinationDirectory()));
  std::unique_ptr<i_dir::iterator> entry(dir ? dir->GetIterator(temporaryName_.c_str()) : nullptr);
  if (dir && entry && !entry->Failed()) metadata_.ApplyFinal(*dir, *entry);
  entry.reset();
  // Named as kept, the copy stands alone: a later run leaves it as it is.
  if (dir && chunked_) DropEmptiedBlocks(*dir, blocksName_);
  if (dir) dir->ClearError();
  kept_.push_back(path);
  // It is no longer this mover's to remove.
  made_ = false;
}

bool MoverFile::ResolveLeftovers(rio_dir& sourceDir, rio_dir& destinationDir) {
  bool cut = false;
  const std::u16string stem = TemporaryStem(destinationName_, cut);
  // This file's own name ending in ".1" to ".99" makes each of its
  // temporaries' names also one of another file's numbered copies: "~A.5.7.part"
  // is the first copy of "A.5" and the fifth of "A".
  const bool ownNameNumbered = [&] {
    const std::size_t dot = destinationName_.rfind(u'.');
    std::uint64_t n = 0;
    return dot != std::u16string::npos && ParseDecimal(std::u16string_view(destinationName_).substr(dot + 1), n) &&
           n > 0 && n <= 99;
  }();
  struct Leftover {
    std::u16string name;
    std::uint64_t size;
    bool blocksAllowed;
  };
  std::vector<Leftover> leftovers;
  auto collect = [&](const std::vector<std::u16string>& names) {
    for (const std::u16string& name : names) {
      std::uint64_t size = 0;
      // A chunked move's block copy is taken up as its plain copy is.
      if (!ParseTemporaryName(stem, name, size) && !ParseBlocksName(stem, name, size)) continue;
      // "~A.12.5.part" is also the first copy of a file "A.12" of 5 bytes:
      // while the source has that file, the copy is taken for its.
      const std::size_t numbered = name.find(u'.', stem.size() + 1);
      const bool hasNumber = numbered != name.size() - kPartSuffix.size();
      if (!cut && hasNumber) {
        const std::u16string other = sourceName_ + name.substr(stem.size(), numbered - stem.size());
        std::unique_ptr<i_dir::iterator> entry(sourceDir.GetIterator(other.c_str()));
        const bool exists = entry && !entry->Failed();
        entry.reset();
        sourceDir.ClearError();
        if (exists) continue;
      }
      // A name that another file's copy can also have may hold that file's
      // only bytes (its source already gone): such a copy is taken for this
      // file's only when the source still holds every byte of it.
      leftovers.push_back({name, size, !cut && !hasNumber && !ownNameNumbered});
    }
  };
  if (index_) {
    collect(index_->In(DestinationDirectory(), destinationDir));
  } else {
    TemporaryIndex own;
    collect(own.In(DestinationDirectory(), destinationDir));
  }
  // Block copies first: a stop right before the emptied source went leaves
  // an empty ordered copy beside the block copy, which is told safe only
  // once the blocks are back on the source.
  std::stable_partition(leftovers.begin(), leftovers.end(),
                        [](const Leftover& leftover) { return HasSuffix(leftover.name, kBlocksSuffix); });
  bool resolved = true;
  for (const auto& [name, size, blocksAllowed] : leftovers) {
    std::unique_ptr<rio_file> copy(destinationDir.OpenIO(name.c_str(), false));
    destinationDir.ClearError();
    if (!copy || copy->Failed()) continue;  // gone since the directory was read
    std::unique_ptr<rio_file> source(sourceDir.OpenIO(sourceName_.c_str(), false));
    sourceDir.ClearError();
    const PutBack outcome =
        source && !source->Failed() ? ReturnBlocks(*source, *copy, size, true, blocksAllowed) : PutBack::kFailed;
    source.reset();
    copy.reset();
    if (outcome == PutBack::kWhole) {
      // The source holds every byte: the copy goes. One that stays is a
      // spare copy and keeps the file from nothing.
      destinationDir.Remove(name.c_str());
      destinationDir.ClearError();
      continue;
    }
    // Both stay as they are, and the user is told.
    kept_.push_back(DestinationDirectory() + name);
    resolved = false;
  }
  return resolved;
}

bool MoverFile::StepNormal(rio_dir&, std::unique_ptr<rio_file>& sourceFile, rio_file& destination) {
  rio_file& source = *sourceFile;
  const std::uint64_t n = destination.GetSize();
  const std::uint64_t sourceSize = source.GetSize();
  if (source.Failed() || destination.Failed() || n > sourceSize) {
    SetState(source.Failed() ? MoverState::kSourceFailed : MoverState::kDestinationFailed);
    return false;
  }
  const auto block = static_cast<std::uint32_t>(std::min<std::uint64_t>(kMoveBlock, sourceSize - n));
  std::uint8_t* buffer = CopyBufferA();
  if (!ReadAt(source, n, buffer, block)) {
    SetState(MoverState::kSourceFailed);
    return false;
  }
  const std::uint32_t written = WriteAt(destination, n, buffer, block);
  if (written == block && !destination.Failed()) {
    bytesDone_ += block;
    if (n + block == sourceSize) {
      destination.Flush();
      if (destination.Failed()) {
        SetState(MoverState::kDestinationFailed);
        return false;
      }
      // The destination holds every byte: the copy is renamed and only then
      // does the source go (Step does both).
      publishPending_ = true;
      SetState(MoverState::kMoved);
    } else {
      SetState(MoverState::kReady);
    }
    return true;
  }
  destination.ClearError();
  if (state_ == MoverState::kNeedsRoom) {
    // Room was made once already and still does not suffice: start again in
    // chunked mode on an empty destination file (the source is untouched).
    destination.Truncate(0);
    if (destination.Failed()) {
      SetState(MoverState::kDestinationFailed);
      return false;
    }
    bytesDone_ = 0;
    chunked_ = true;
    SetState(MoverState::kReady);
    return true;
  }
  destination.Truncate(n);
  if (destination.Failed()) {
    SetState(MoverState::kDestinationFailed);
    return false;
  }
  SetState(MoverState::kNeedsRoom);
  return true;
}

bool MoverFile::StepChunked(rio_dir& sourceDir, rio_dir& destinationDir, std::unique_ptr<rio_file>& sourceFile,
                            rio_file& destination) {
  rio_file& source = *sourceFile;
  const std::uint64_t sourceSize = source.GetSize();
  const std::uint64_t former = destination.GetSize();
  if (source.Failed() || destination.Failed()) {
    SetState(source.Failed() ? MoverState::kSourceFailed : MoverState::kDestinationFailed);
    return false;
  }
  const auto block = static_cast<std::uint32_t>(std::min<std::uint64_t>(kMoveBlock, sourceSize));
  const bool roomTried = state_ == MoverState::kNeedsRoom;
  auto outOfRoom = [&]() {
    if (roomTried) {
      SetState(MoverState::kNoSpace);
      return false;
    }
    SetState(MoverState::kNeedsRoom);
    return true;
  };
  if (destination_->GetFreeSpace() < block) return outOfRoom();

  std::uint8_t* buffer = CopyBufferA();
  if (!ReadAt(source, sourceSize - block, buffer, block)) {
    SetState(MoverState::kSourceFailed);
    return false;
  }
  if (WriteAt(destination, former, buffer, block) != block || destination.Failed()) {
    destination.ClearError();
    destination.Truncate(former);
    if (destination.Failed()) {
      SetState(MoverState::kDestinationFailed);
      return false;
    }
    return outOfRoom();
  }
  destination.Flush();
  if (destination.Failed()) {
    SetState(MoverState::kDestinationFailed);
    return false;
  }
  bytesDone_ += block / 2;
  // The block is safe on the destination: only now is the source shortened.
  source.Truncate(sourceSize - block);
  source.Flush();
  if (source.Failed()) {
    SetState(MoverState::kSourceFailed);
    return false;
  }
  if (sourceSize - block == 0) {
    // Every block is on the destination: the source goes, and the blocks
    // are put in order next. The ordered copy is made first, so that a
    // block copy whose source is gone always has it beside it.
    if (!MakeOrderedCopy(destinationDir)) {
      // The emptied source is still there for the blocks to go back onto.
      SetState(MoverState::kDestinationFailed);
      return false;
    }
    sourceFile.reset();
    sourceDir.Remove(sourceName_.c_str());
    sourceDir.ClearError();
  }
  SetState(MoverState::kReady);
  return true;
}

bool MoverFile::Abandon() {
  // Nothing of ours on the destination, or the move is complete, or the
  // whole file was kept under its temporary name.
  if (!made_ || published_) return true;
  // Once the blocks are being put in order the source is gone and the
  // destination holds every block: the move can only end forwards. It is
  // finished here; without room for that, both files stay and are named,
  // for a later run to finish.
  if (chunked_ && reorder_) return FinishReorder();
  std::unique_ptr<rio_dir> sourceDir = Writable(source_->OpenDirectory(SourceDirectory()));
  std::unique_ptr<rio_dir> destinationDir = Writable(destination_->OpenDirectory(DestinationDirectory()));
  if (!sourceDir || !destinationDir) return false;
  std::unique_ptr<rio_file> source(sourceDir->OpenIO(sourceName_.c_str(), false));
  if (!source || source->Failed()) return false;
  std::unique_ptr<rio_file> destination(destinationDir->OpenIO(WorkingName().c_str(), false));
  if (!destination || destination->Failed()) return false;
  // A chunked move's blocks go back onto the source's end first.
  if (chunked_ && ReturnBlocks(*source, *destination, fileSize_, false, true) != PutBack::kWhole) return false;
  // The source is whole again (or was never shortened): the copy goes.
  const std::uint64_t sourceSize = source->GetSize();
  if (source->Failed() || sourceSize != fileSize_) return false;
  source.reset();
  destination.reset();
  destinationDir->Remove(WorkingName().c_str());
  if (destinationDir->Failed()) {
    destinationDir->ClearError();
    return false;
  }
  made_ = false;
  return true;
}

bool MoverFile::FinishReorder() {
  // In order and named already; only its attributes may have failed.
  if (reordered_ && published_) return true;
  std::unique_ptr<rio_dir> destinationDir = Writable(destination_->OpenDirectory(DestinationDirectory()));
  if (!destinationDir) {
    KeepPieces();
    return false;
  }
  std::unique_ptr<rio_dir> sourceDir = Writable(source_->OpenDirectory(SourceDirectory()));
  const OrderStaging staging{source_, sourceDir.get(), stagedName_};
  // Each step leaves both files as a later run can take them up, so a step
  // that failed before is simply tried again.
  while (!reordered_) {
    std::uint64_t moved = 0;
    const OrderStep step =
        StepIntoOrder(*destination_, *destinationDir, blocksName_, temporaryName_, fileSize_, moved, &staging);
    if (step == OrderStep::kMore) {
      bytesDone_ += moved / 2;
      continue;
    }
    if (step != OrderStep::kDone) {
      KeepPieces();
      return false;
    }
    bytesDone_ = fileSize_;
    reordered_ = true;
  }
  if (!published_ && !Publish(*destinationDir)) {
    // The source is gone and the copy is whole and in order: it stays under
    // its temporary name, which the user is told, rather than being cut up
    // or put where another entry is.
    KeepTemporary();
    return true;
  }
  DropEmptiedBlocks(*destinationDir, blocksName_);
  if (state_ == MoverState::kFinished) return true;
  // The file is whole on the destination: its attributes follow.
  Finish();
  return state_ == MoverState::kFinished;
}

void MoverFile::KeepPieces() {
  std::unique_ptr<rio_dir> dir = Writable(destination_->OpenDirectory(DestinationDirectory()));
  for (const std::u16string* name : {&temporaryName_, &blocksName_}) {
    const std::u16string path = DestinationDirectory() + *name;
    if (std::find(kept_.begin(), kept_.end(), path) != kept_.end()) continue;
    // Without the folder both are named: neither may go unreported.
    if (!dir || EntryExists(*dir, *name)) kept_.push_back(path);
  }
  // A piece on its way through the source folder is named there.
  std::unique_ptr<rio_dir> sourceDir = Writable(source_->OpenDirectory(SourceDirectory()));
  if (sourceDir && EntryExists(*sourceDir, stagedName_)) kept_.push_back(SourceDirectory() + stagedName_);
  made_ = false;
}

bool MoverFile::MakeOrderedCopy(rio_dir& destinationDir) {
  std::unique_ptr<rio_file> made(destinationDir.Create(temporaryName_.c_str(), false, nullptr));
  const bool failed = !made || made->Failed();
  made.reset();
  destinationDir.ClearError();
  if (failed) return false;
  // The copy is the one the blocks go into from now on; it takes the
  // attributes a new copy takes.
  reorder_ = true;
  ApplyMetadata(true);
  return true;
}

bool MoverFile::StepReorder(rio_dir& sourceDir, rio_dir& destinationDir) {
  std::uint64_t moved = 0;
  if (!EntryExists(destinationDir, temporaryName_) && !MakeOrderedCopy(destinationDir)) {
    SetState(MoverState::kReorderFailed);
    return false;
  }
  const OrderStaging staging{source_, &sourceDir, stagedName_};
  switch (StepIntoOrder(*destination_, destinationDir, blocksName_, temporaryName_, fileSize_, moved, &staging)) {
    case OrderStep::kMore:
      bytesDone_ += moved / 2;
      SetState(MoverState::kReady);
      return true;
    case OrderStep::kDone:
      bytesDone_ = fileSize_;
      reordered_ = true;
      publishPending_ = true;
      SetState(MoverState::kMoved);
      return true;
    case OrderStep::kNeedsRoom:
      // The source volume has room now that the file left it: it can be
      // made over to the destination once; a second time the move gives up.
      if (state_ == MoverState::kNeedsRoom) {
        SetState(MoverState::kNoSpace);
        return false;
      }
      SetState(MoverState::kNeedsRoom);
      return true;
    case OrderStep::kFailed:
    case OrderStep::kDoubt:
      break;
  }
  SetState(MoverState::kReorderFailed);
  return false;
}

// ---------------------------------------------------------------------------
// Links

MoverHardLink::MoverHardLink(Mounter* source, Mounter* destination, std::u16string sourceDirectory,
                             std::u16string sourceName, std::u16string destinationDirectory,
                             std::u16string destinationName, std::u16string firstLinkPath)
    : MoverObjectBase(source, destination, std::move(sourceDirectory), std::move(sourceName),
                      std::move(destinationDirectory), std::move(destinationName)),
      firstLinkPath_(std::move(firstLinkPath)) {}

bool MoverHardLink::Step() {
  if (!Preamble()) return false;
  std::unique_ptr<rio_dir> sourceDir = Writable(source_->OpenDirectory(SourceDirectory()));
  if (!Require(sourceDir.get(), MoverState::kSourceDirFailed)) return false;
  std::unique_ptr<rio_dir> destinationDir = Writable(destination_->OpenDirectory(DestinationDirectory()));
  if (!Require(destinationDir.get(), MoverState::kDestinationDirFailed)) return false;
  const std::u16string existing = destination_->GetFullPath(firstLinkPath_);
  // The link is made first: when it cannot be, the source name stays.
  destinationDir->CreateHardLink(destinationName_.c_str(), existing.c_str());
  if (existing.empty() || destinationDir->Failed()) {
    const bool unsupported = destinationDir->LastError().GetCode() == Msg::Id::FileNotSupported;
    destinationDir->ClearError();
    SetState(unsupported ? MoverState::kLinksNotSupported : MoverState::kDestinationFailed);
    return false;
  }
  sourceDir->Remove(sourceName_.c_str());
  sourceDir->ClearError();
  SetState(MoverState::kMoved);
  return true;
}

bool MoverSymbolicLink::Step() {
  if (!Preamble()) return false;
  std::unique_ptr<rio_dir> sourceDir = Writable(source_->OpenDirectory(SourceDirectory()));
  if (!Require(sourceDir.get(), MoverState::kSourceDirFailed)) return false;
  std::unique_ptr<rio_dir> destinationDir = Writable(destination_->OpenDirectory(DestinationDirectory()));
  if (!Require(destinationDir.get(), MoverState::kDestinationDirFailed)) return false;
  std::unique_ptr<i_dir::iterator> entry(sourceDir->GetIterator(sourceName_.c_str()));
  std::u16string target;
  if (entry && !entry->Failed()) target = entry->SymbolicLinkTarget();
  if (!entry || entry->Failed() || target.empty()) return Require(nullptr, MoverState::kSourceFailed);
  const int type = entry->FileType();
  entry.reset();
  destinationDir->CreateSymLink(destinationName_.c_str(), target.c_str(), FileType::kSymLinkFile, 0);
  if (destinationDir->Failed()) {
    const bool unsupported = destinationDir->LastError().GetCode() == Msg::Id::FileNotSupported;
    destinationDir->ClearError();
    SetState(unsupported ? MoverState::kLinksNotSupported : MoverState::kDestinationFailed);
    return false;
  }
  if (type >= FileType::kDirectory)
    sourceDir->RemoveDir(sourceName_.c_str());
  else
    sourceDir->Remove(sourceName_.c_str());
  sourceDir->ClearError();
  SetState(MoverState::kMoved);
  return true;
}

// ---------------------------------------------------------------------------
// Factories

std::unique_ptr<MoverObjectBase> CreateObjectMover(Mounter* source, Mounter* destination,
                                                   const std::u16string& sourceDirectory,
                                                   const std::u16string& sourceName,
                                                   const std::u16string& destinationDirectory,
                                                   const std::u16string& destinationName) {
  std::unique_ptr<i_dir::iterator> entry = source->OpenEntry(sourceDirectory, sourceName);
  if (!entry || entry->Failed()) return nullptr;
  const int type = entry->FileType();
  const auto attributes = static_cast<std::uint32_t>(entry->DOSAttributes());
  const bool reparse = attributes != kUnknownWord && (attributes & kAttrReparse);
  entry.reset();
  if (type == FileType::kSymLinkFile || (type >= FileType::kDirectory && reparse))
    return std::make_unique<MoverSymbolicLink>(source, destination, sourceDirectory, sourceName,
                                               destinationDirectory, destinationName);
  if (type >= FileType::kDirectory)
    return std::make_unique<MoverDirectory>(source, destination, sourceDirectory, sourceName, destinationDirectory,
                                            destinationName);
  return std::make_unique<MoverFile>(source, destination, sourceDirectory, sourceName, destinationDirectory,
                                     destinationName);
}

std::unique_ptr<MoverObjectBase> CreateHardLinkMover(Mounter* source, Mounter* destination,
                                                     const std::u16string& sourceDirectory,
                                                     const std::u16string& sourceName,
                                                     const std::u16string& destinationDirectory,
                                                     const std::u16string& destinationName,
                                                     const std::u16string& firstLinkPath) {
  return std::make_unique<MoverHardLink>(source, destination, sourceDirectory, sourceName, destinationDirectory,
                                         destinationName, firstLinkPath);
}

}  // namespace parter_operation
