/*
 * Implements the reference-counted identity of directory entries and the fallback behaviour of the
 * directory interfaces. An identity keeps its name and key in one heap block, which copies share
 * and the last owner frees; identities with neither use a static block that stays outside the
 * counting. Fallbacks for operations a directory does not offer store a "not supported" error and
 * return null or neutral outputs. The openers of writable directories reuse the reading ones and
 * find out by a cast whether the result can also write.
 */
#include "core/file/dir.h"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <new>

// Reads the wall clock, so a later call can return a smaller value after the system time is set
// back.
std::int64_t Common::GetCurrentTimeMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// ---------------------------------------------------------------- identities

struct the_identifier::Buffer {
  std::int32_t refs;
  // Points into this same block, just behind the name's terminating zero, so freeing the block
  // releases the key too.
  const std::uint8_t* key;  // null when there is no key
  std::size_t keyLength;
  std::size_t nameLength;   // characters, without the terminating zero
  // followed by the name (UTF-16, zero-terminated) and the key bytes

  char16_t* NameStart() { return reinterpret_cast<char16_t*>(this + 1); }
};

namespace {
alignas(std::max_align_t) unsigned char gEmptyStorage[64];
}  // namespace

static the_identifier::Buffer* EmptyBuffer() {
  // Set up once, on first use; from then on the address itself marks an identity as empty, and the
  // copy constructor and destructor compare against it.
  static the_identifier::Buffer* empty = [] {
    auto* b = reinterpret_cast<the_identifier::Buffer*>(gEmptyStorage);
    b->refs = 1;
    b->key = nullptr;
    b->keyLength = 0;
    b->nameLength = 0;
    b->NameStart()[0] = 0;
    return b;
  }();
  return empty;
}

the_identifier::the_identifier(const char16_t* name, const void* key, std::size_t keyLength) {
  std::size_t nameLength = 0;
  if (name)
    while (name[nameLength]) ++nameLength;
  // A null name counts as empty, and a key counts only with both a pointer and a nonzero length. A
  // name alone or a key alone still gets a block of its own.
  if (nameLength == 0 && (key == nullptr || keyLength == 0)) {
    buffer_ = EmptyBuffer();
    return;
  }
  // For the name "ab" with 4 key bytes this is the header plus (2 + 1) * 2 + 4 = 10 bytes.
  const std::size_t bytes = sizeof(Buffer) + (nameLength + 1) * sizeof(char16_t) + keyLength;
  void* raw = std::malloc(bytes);
  if (!raw) {
    // When memory runs out the identity becomes the empty one, so buffer_ is never null and the
    // accessors need no check.
    buffer_ = EmptyBuffer();
    return;
  }
  buffer_ = static_cast<Buffer*>(raw);
  buffer_->refs = 1;
  buffer_->nameLength = nameLength;
  char16_t* n = buffer_->NameStart();
  if (nameLength) std::memcpy(n, name, nameLength * sizeof(char16_t));
  n[nameLength] = 0;
  auto* k = reinterpret_cast<std::uint8_t*>(n + nameLength + 1);
  if (key && keyLength) {
    std::memcpy(k, key, keyLength);
    buffer_->key = k;
    buffer_->keyLength = keyLength;
  } else {
    buffer_->key = nullptr;
    buffer_->keyLength = 0;
  }
}

the_identifier::the_identifier(const the_identifier& other) : buffer_(other.buffer_) {
  if (buffer_ != EmptyBuffer()) ++buffer_->refs;
}

the_identifier::~the_identifier() {
  // The comparison comes first, so the static block is neither counted down nor passed to free.
  if (buffer_ != EmptyBuffer() && --buffer_->refs == 0) std::free(buffer_);
}

// The clone shares the buffer and only raises its count; null means the identity object itself
// could not be allocated.
file_identifier* the_identifier::Clone() const { return new (std::nothrow) the_identifier(*this); }
const char16_t* the_identifier::Name() const { return buffer_->NameStart(); }
const std::uint8_t* the_identifier::Key() const { return buffer_->key; }
std::size_t the_identifier::KeyLength() const { return buffer_->keyLength; }
bool the_identifier::IsStaticEmpty() const { return buffer_ == EmptyBuffer(); }

// ---------------------------------------------------------------- directory defaults
// The defaults of directories record their outcome unconditionally: directory
// operations replace whatever error was pending.

i_dir* i_dir::OpenSpecialDir(int) {
  RecordFileError(*this, CORVANE_HERE, Msg::Id::FileNotSupported);
  return nullptr;
}

void i_dir::IOCTL(ControlBlock*) { RecordFileError(*this, CORVANE_HERE, Msg::Id::FileNotSupported); }

void i_dir::EnableNotification(void*) { RecordFileError(*this, CORVANE_HERE, Msg::Id::FileNotSupported); }

void i_dir::GetDriveSize(std::uint64_t* total, std::uint64_t* free, std::uint64_t* available) {
  // Each output is optional, and those given are zeroed so that the caller does not read stale
  // values after the error.
  if (total) *total = 0;
  if (free) *free = 0;
  if (available) *available = 0;
  RecordFileError(*this, CORVANE_HERE, Msg::Id::FileNotSupported);
}

void i_dir::GetVolumeLabel(char16_t* buffer, std::uint32_t size) {
  if (buffer && size) buffer[0] = 0;
  RecordFileError(*this, CORVANE_HERE, Msg::Id::FileNotSupported);
}

void i_dir::ResolveSymLinks(std::pair<i_dir*, file_identifier*>& result, const file_identifier* item,
                            std::uint32_t) {
  result = {nullptr, nullptr};
  result.first = OpenDir(u".");
  // With a null item only the directory is returned and the second half stays null. If cloning
  // fails, the opened directory is deleted, so the caller gets both halves or neither.
  if (!Failed() && item) {
    result.second = item->Clone();
    if (!result.second) {
      delete result.first;
      result.first = nullptr;
      RecordFileError(*this, CORVANE_HERE, Msg::Id::FileNoMemory);
    }
  }
}

i_dir* si_dir::OpenSpecialDir(int) {
  RecordFileError(*this, CORVANE_HERE, Msg::Id::FileNotSupported);
  return nullptr;
}

i_dir* ri_dir::OpenSpecialDir(int) {
  RecordFileError(*this, CORVANE_HERE, Msg::Id::FileNotSupported);
  return nullptr;
}

i_dir* rio_dir::OpenSpecialDir(int) {
  RecordFileError(*this, CORVANE_HERE, Msg::Id::FileNotSupported);
  return nullptr;
}

void o_dir::IOCTL(ControlBlock*) { RecordFileError(*this, CORVANE_HERE, Msg::Id::FileNotSupported); }
void o_dir::CreateHardLink(const char16_t*, const char16_t*) {
  RecordFileError(*this, CORVANE_HERE, Msg::Id::FileNotSupported);
}
void o_dir::CreateSymLink(const char16_t*, const char16_t*, std::uint32_t, std::uint32_t) {
  RecordFileError(*this, CORVANE_HERE, Msg::Id::FileNotSupported);
}
void o_dir::SetAccessRights(const char16_t*, const void*) {
  RecordFileError(*this, CORVANE_HERE, Msg::Id::FileNotSupported);
}
void o_dir::SetDOSAttributes(const char16_t*, std::uint32_t) {
  RecordFileError(*this, CORVANE_HERE, Msg::Id::FileNotSupported);
}
void o_dir::SetUnixPermissions(const char16_t*, std::uint32_t) {
  RecordFileError(*this, CORVANE_HERE, Msg::Id::FileNotSupported);
}
void o_dir::SetUnixOwner(const char16_t*, std::uint32_t, std::uint32_t) {
  RecordFileError(*this, CORVANE_HERE, Msg::Id::FileNotSupported);
}
void o_dir::CopyExtendedAttributes(const char16_t*, const char16_t*) {
  RecordFileError(*this, CORVANE_HERE, Msg::Id::FileNotSupported);
}
void o_dir::CreateDeviceNode(const char16_t*, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t) {
  RecordFileError(*this, CORVANE_HERE, Msg::Id::FileNotSupported);
}

ro_file* rio_dir::CreateO(const char16_t* name, bool share, const security_source* security) {
  return Create(name, share, security);
}

o_dir* rio_dir::OpenODir(const char16_t* name) {
  i_dir* d = OpenDir(name);
  if (!d) return nullptr;
  // A cast across the two interface branches, decided by the object's real type; a directory that
  // can only be read is deleted here because the caller never sees it.
  if (auto* o = dynamic_cast<o_dir*>(d)) return o;
  delete d;
  RecordFileError(*this, CORVANE_HERE, Msg::Id::FileNotSupported);
  return nullptr;
}

o_dir* rio_dir::OpenOPathDir(const char16_t*& path) {
  // Works on a copy of the pointer, so the caller's path advances only when a writable directory
  // is returned and keeps its old position on failure.
  const char16_t* p = path;
  i_dir* d = OpenPathDir(p);
  if (!d) return nullptr;
  if (auto* o = dynamic_cast<o_dir*>(d)) {
    path = p;
    return o;
  }
  delete d;
  RecordFileError(*this, CORVANE_HERE, Msg::Id::FileNotSupported);
  return nullptr;
}
