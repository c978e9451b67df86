/*
 * Builds, shares and frees chains of error records, in which a record owns one reference to its
 * cause. A factory puts location, id and text into one malloc block with a count of 1, and an
 * Error handle adopts that reference. The operations table chosen at creation decides how the
 * record is cloned, freed and read, since kindWord is a size for some kinds and an OS code for
 * another. Chains grow through AddError, which changes a record in place only while its count is
 * 1.
 */
#include "core/common/error.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <string_view>

#include "core/common/message_catalog.h"
#include "core/common/os_messages.h"

namespace Common {

namespace {

const char* TextFieldModule(const ErrorRecord* record, const char* name) {
  return Error::LookupModuleName(record, name);
}

// Valid only for kinds whose kindWord is the block size; an OS-code record keeps its code there.
std::size_t TotalSize(const ErrorRecord* record) { return static_cast<std::size_t>(record->kindWord); }

// --- text kinds ----------------------------------------------------------------

void WideGetText(std::u16string& out, const ErrorRecord* record) {
  out.clear();
  detail::AppendText(out, record, record->textRef, true);
}

void NarrowGetText(std::u16string& out, const ErrorRecord* record) {
  out.clear();
  detail::AppendText(out, record, record->textRef, false);
}

const char* ModuleOnlyNames(const ErrorRecord*) { return "$module"; }

// The wide and narrow tables differ only in GetText. The record does not store the character
// width, so the table must match the `wide` flag its text was made with, or the text is read at
// the wrong width.
const ErrorRecordOps kWideOps = {detail::DestroyBlock,   detail::CloneBlock,   WideGetText,     detail::NoNumberFields,
                                 TextFieldModule,        detail::NoOtherFields, ModuleOnlyNames};
const ErrorRecordOps kNarrowOps = {detail::DestroyBlock, detail::CloneBlock,   NarrowGetText,   detail::NoNumberFields,
                                   TextFieldModule,      detail::NoOtherFields, ModuleOnlyNames};

// --- errno kind ------------------------------------------------------------------

struct ErrnoRecord {
  // Must stay the first member: the code casts between ErrorRecord and ErrnoRecord pointers, and
  // the block is cloned and freed through the header.
  ErrorRecord header;
  std::uint32_t low;
  std::uint32_t high;
};

void EmptyText(std::u16string& out, const ErrorRecord*) { out.clear(); }

// Joins the two halves again: an errno of -1 comes back as 0xFFFFFFFFFFFFFFFF. Another name
// answers 0, the same as a stored 0.
std::uint64_t ErrnoNumber(const ErrorRecord* record, const char* name) {
  if (std::strcmp(name, "Errno") != 0) return 0;
  const auto* r = reinterpret_cast<const ErrnoRecord*>(record);
  return (std::uint64_t{r->high} << 32) | r->low;
}
const char* ErrnoNames(const ErrorRecord*) { return "Errno,$module"; }

const ErrorRecordOps kErrnoOps = {detail::DestroyBlock, detail::CloneBlock,    EmptyText, ErrnoNumber,
                                  TextFieldModule,      detail::NoOtherFields, ErrnoNames};

// --- OS-code kind ------------------------------------------------------------------

void OsGetText(std::u16string& out, const ErrorRecord* record) { out = Error::FormatSystemMessage(record); }
std::uint64_t OsNumber(const ErrorRecord* record, const char* name) {
  return std::strcmp(name, "code") == 0 ? static_cast<std::uint32_t>(record->kindWord) : 0;
}
const char* OsNames(const ErrorRecord*) { return "code,$module"; }
// Copies field by field into a block of the header size, because kindWord is the OS code here and
// CloneBlock would take it for the number of bytes to copy. The cause stays null for the caller to
// set.
ErrorRecord* OsClone(const ErrorRecord* record) {
  void* block = std::malloc(kErrorRecordHeaderSize);
  if (!block) return nullptr;
  auto* copy = new (block) ErrorRecord;
  copy->refCount.store(1, std::memory_order_relaxed);
  copy->messageId = record->messageId;
  copy->ops = record->ops;
  copy->locationCode = record->locationCode;
  copy->fileNumber = record->fileNumber;
  copy->sourceFile = record->sourceFile;
  copy->function = record->function;
  copy->line = record->line;
  copy->reserved = record->reserved;
  copy->kindWord = record->kindWord;
  copy->textRef = 0;
  return copy;
}

const ErrorRecordOps kOsOps = {detail::DestroyBlock, OsClone, OsGetText, OsNumber, TextFieldModule, detail::NoOtherFields,
                               OsNames};

// --- the static out-of-memory record ----------------------------------------------

const ErrorRecordOps kOutOfMemoryOps = {
    [](ErrorRecord*) {},  // never freed
    [](const ErrorRecord* r) { return const_cast<ErrorRecord*>(r); },
    EmptyText,
    detail::NoNumberFields,
    TextFieldModule,
    detail::NoOtherFields,
    ModuleOnlyNames};

// The record lives in static storage, so handing it out needs no heap.
ErrorRecord& OutOfMemory() {
  // Its count starts at 1 and that reference is never given up.
  static ErrorRecord* record = [] {
    static ErrorRecord r;
    r.refCount.store(1);
    r.messageId = kOutOfMemoryMessageId;
    r.ops = &kOutOfMemoryOps;
    r.kindWord = kErrorRecordHeaderSize;
    return &r;
  }();
  return *record;
}

ErrorRecord* MakeOsRecord(const ErrorLocation& where, std::uint32_t code) {
  void* block = std::malloc(kErrorRecordHeaderSize);
  if (!block) return Error::OutOfMemoryRecord();
  auto* r = new (block) ErrorRecord;
  r->messageId = kOsCodeMessageId;
  r->ops = &kOsOps;
  r->locationCode = where.code;
  r->fileNumber = where.fileNumber;
  r->sourceFile = where.sourceFile;
  r->function = where.function;
  r->line = where.line;
  r->kindWord = code;
  r->refCount.store(1, std::memory_order_relaxed);
  return r;
}

// Counts the terminator too, since readers stop at it: u"ab" takes 6 bytes, "ab" takes 3.
std::size_t TextBytes(const detail::TextArg& t) {
  if (!t.text) return 0;
  if (t.wide) return (std::char_traits<char16_t>::length(static_cast<const char16_t*>(t.text)) + 1) * 2;
  return std::strlen(static_cast<const char*>(t.text)) + 1;
}

}  // namespace

namespace detail {

// Lays out one block: header and kind words, then the copied texts, each found through a reference
// word at its refOffsets entry. With 8-byte pointers the header takes 72 bytes, so a wide text
// u"ab" outside the catalogue gives a total of 78 and a reference of 72. At most eight texts are
// handled.
ErrorRecord* MakeRecord(const ErrorRecordOps* ops, const ErrorLocation& where, MessageId id, std::size_t headerBytes,
                        const TextArg* texts, const std::size_t* refOffsets, std::size_t textCount) {
  // Texts inside the loaded catalogue are referenced; the catalogue stays
  // loaded for the life of the process. Others are copied after the header.
  std::size_t total = (headerBytes + 1) & ~std::size_t{1};
  bool copy[8] = {};
  std::size_t inlineBytes = 0;
  for (std::size_t i = 0; i < textCount && i < 8; ++i) {
    if (!texts[i].text) continue;
    copy[i] = !IsInLoadedCatalog(texts[i].text);
    if (copy[i]) inlineBytes += TextBytes(texts[i]);
  }
  total += inlineBytes;
  // A referenced text whose address would read as an offset is copied as well.
  for (std::size_t i = 0; i < textCount && i < 8; ++i) {
    // ResolveText takes a value below the record's size for an offset, so a text at so low an
    // address could not be told from an inline one.
    if (texts[i].text && !copy[i] && reinterpret_cast<std::uintptr_t>(texts[i].text) < total + TextBytes(texts[i])) {
      copy[i] = true;
      total += TextBytes(texts[i]);
    }
  }
  void* block = std::malloc(total);
  if (!block) return Error::OutOfMemoryRecord();
  std::memset(block, 0, total);
  auto* r = new (block) ErrorRecord;
  r->messageId = id;
  r->ops = ops;
  r->locationCode = where.code;
  r->fileNumber = where.fileNumber;
  r->sourceFile = where.sourceFile;
  r->function = where.function;
  r->line = where.line;
  r->kindWord = total;
  // Starts from the same offset as the size calculation, so the copies fit the room reserved. It
  // is even because UTF-16 text needs 2-byte alignment.
  std::size_t at = (headerBytes + 1) & ~std::size_t{1};
  for (std::size_t i = 0; i < textCount && i < 8; ++i) {
    std::uintptr_t ref = 0;
    if (texts[i].text) {
      if (copy[i]) {
        std::size_t n = TextBytes(texts[i]);
        std::memcpy(static_cast<char*>(block) + at, texts[i].text, n);
        ref = at;
        at += n;
      } else {
        ref = reinterpret_cast<std::uintptr_t>(texts[i].text);
      }
    }
    std::memcpy(static_cast<char*>(block) + refOffsets[i], &ref, sizeof ref);
  }
  r->refCount.store(1, std::memory_order_relaxed);
  return r;
}

// Inline text references survive the byte copy because they are offsets from the start of the
// record, not addresses. The copied cause pointer owns no reference, so it is cleared; otherwise
// releasing the copy would drop a reference that belongs to the original.
ErrorRecord* CloneBlock(const ErrorRecord* record) {
  std::size_t total = TotalSize(record);
  void* block = std::malloc(total);
  if (!block) return nullptr;
  std::memcpy(block, static_cast<const void*>(record), total);
  auto* copy = static_cast<ErrorRecord*>(block);
  copy->refCount.store(1, std::memory_order_relaxed);
  copy->cause = nullptr;
  return copy;
}

void DestroyBlock(ErrorRecord* record) {
  record->~ErrorRecord();
  std::free(record);
}

std::uint64_t NoNumberFields(const ErrorRecord*, const char*) { return 0; }
const char16_t* NoOtherFields(const ErrorRecord*, const char*) { return nullptr; }

void AppendText(std::u16string& out, const ErrorRecord* record, std::uintptr_t ref, bool wide) {
  const void* text = record->ResolveText(ref);
  if (!text) return;
  if (wide) {
    out += static_cast<const char16_t*>(text);
  } else {
    // Going through unsigned char avoids sign extension: byte 0xE9 becomes U+00E9, not 0xFFE9.
    for (const auto* p = static_cast<const unsigned char*>(text); *p; ++p) out.push_back(static_cast<char16_t>(*p));
  }
}

}  // namespace detail

// --- ErrorRecord --------------------------------------------------------------------

const void* ErrorRecord::ResolveText(std::uintptr_t ref) const {
  if (ref == 0) return nullptr;
  // An OS-code record is exempt because its kindWord is no size. In a record of 78 bytes, 72 is an
  // offset and 4096 an address.
  if (ops != &kOsOps && ref < kindWord) return reinterpret_cast<const char*>(this) + ref;
  return reinterpret_cast<const void*>(ref);
}

std::u16string ErrorRecord::GetText() const {
  std::u16string out;
  if (ops && ops->GetText) ops->GetText(out, this);
  return out;
}

std::string ErrorRecord::FunctionName() const {
  if (!function) return {};
  // Drop the return type and the parameter list of the compiler's spelling:
  // "bool Ns::Class::Method(int) const" -> "Ns::Class::Method".
  std::string s = function;
  // An unnamed namespace is "{anonymous}" in either compiler's spelling: the
  // parentheses of "(anonymous namespace)" would end the name at its start.
  static constexpr std::string_view kUnnamed = "(anonymous namespace)";
  for (std::size_t at = s.find(kUnnamed); at != std::string::npos; at = s.find(kUnnamed, at))
    s.replace(at, kUnnamed.size(), "{anonymous}");
  // Parentheses inside template arguments do not count: "void Ns::Box<int(char)>::Get()" is cut
  // before the last "()", not after "int".
  int depth = 0;
  std::size_t paren = std::string::npos;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '<') ++depth;
    else if (c == '>') --depth;
    else if (c == '(' && depth == 0) {
      paren = i;
      break;
    }
  }
  if (paren != std::string::npos) s.resize(paren);
  // Scans back for the space that ends the return type. Brackets now count the other way round, so
  // the space in "Ns::Box<int, char>::Get" is passed over.
  depth = 0;
  for (std::size_t i = s.size(); i-- > 0;) {
    char c = s[i];
    if (c == '>') ++depth;
    else if (c == '<') --depth;
    // A reference or pointer return type leaves its '&' or '*' on the name
    // ("Ns::Type &Ns::Class::Method").
    else if (c == ' ' && depth == 0) return s.substr(s.find_first_not_of("&*", i + 1));
  }
  return s;
}

// --- Error --------------------------------------------------------------------------

void AddRef(ErrorRecord* record) noexcept {
  if (record) record->refCount.fetch_add(1, std::memory_order_relaxed);
}

// Drops one reference and moves on to the cause only when that was the last one. A record still
// held elsewhere stops the walk and keeps the rest of the chain alive. The loop keeps stack use
// constant for long chains.
void ReleaseErrorChain(ErrorRecord* head) noexcept {
  while (head) {
    if (head->refCount.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    ErrorRecord* cause = head->cause;
    head->ops->Destroy(head);
    head = cause;
  }
}

Error NoErrorRef() { return Error(); }

Error::Error(const ErrorLocation& where, MessageId id, const char16_t* text) {
  if (id == 0) return;
  detail::TextArg t{text, true};
  std::size_t off = offsetof(ErrorRecord, textRef);
  head_ = detail::MakeRecord(&kWideOps, where, id, kErrorRecordHeaderSize, &t, &off, 1);
}

Error::Error(const ErrorLocation& where, MessageId id, Common::WideMessage text)
    : Error(where, id, LocalizeText(text)) {}

Error Error::ErrorA(const ErrorLocation& where, MessageId id, const char* text) {
  if (id == 0) return Error();
  detail::TextArg t{text, false};
  std::size_t off = offsetof(ErrorRecord, textRef);
  return Error(detail::MakeRecord(&kNarrowOps, where, id, kErrorRecordHeaderSize, &t, &off, 1));
}

Error Error::ErrorNoText(const ErrorLocation& where, MessageId id) {
  if (id == 0) return Error();
  detail::TextArg t{nullptr, true};
  std::size_t off = offsetof(ErrorRecord, textRef);
  return Error(detail::MakeRecord(&kWideOps, where, id, kErrorRecordHeaderSize, &t, &off, 1));
}

Error Error::ErrorErrno(const ErrorLocation& where, MessageId id, std::int64_t errnoValue) {
  if (id == 0) return Error();
  ErrorRecord* r = detail::MakeRecord(&kErrnoOps, where, id, sizeof(ErrnoRecord), nullptr, nullptr, 0);
  // The static out-of-memory record has no room for the two halves behind its header, so it must
  // not be written to.
  if (r != OutOfMemoryRecord()) {
    auto* e = reinterpret_cast<ErrnoRecord*>(r);
    e->low = static_cast<std::uint32_t>(static_cast<std::uint64_t>(errnoValue));
    e->high = static_cast<std::uint32_t>(static_cast<std::uint64_t>(errnoValue) >> 32);
  }
  return Error(r);
}

Error Error::Adopt(ErrorRecord* record) noexcept { return Error(record); }

Error::Error(const Error& other) noexcept : head_(other.head_) { AddRef(head_); }
Error::Error(Error&& other) noexcept : head_(other.head_) { other.head_ = nullptr; }

Error& Error::operator=(const Error& other) noexcept {
  if (this != &other) {
    AddRef(other.head_);
    ReleaseErrorChain(head_);
    head_ = other.head_;
  }
  return *this;
}

Error& Error::operator=(Error&& other) noexcept {
  // Without this test a move onto itself would release the record and leave the handle empty,
  // turning an error into success.
  if (this != &other) {
    ReleaseErrorChain(head_);
    head_ = other.head_;
    other.head_ = nullptr;
  }
  return *this;
}

Error::~Error() { ReleaseErrorChain(head_); }

ErrorRecord* Error::Detach() noexcept {
  ErrorRecord* r = head_;
  head_ = nullptr;
  return r;
}

// Takes its reference to the cause first; each path then stores or releases it. That order also
// raises the count when a handle is added to itself, so the test for 1 fails and a clone is made
// instead of a record that is its own cause. An empty handle takes over the other chain, and an
// empty `other` clears an existing cause.
Error& Error::AddError(const Error& other) {
  ErrorRecord* cause = other.head_;
  AddRef(cause);
  if (!head_) {
    head_ = cause;
    return *this;
  }
  if (head_ == OutOfMemoryRecord()) {
    // The static record is shared by everybody and never changes.
    ReleaseErrorChain(cause);
    return *this;
  }
  if (head_->refCount.load(std::memory_order_acquire) == 1) {
    ReleaseErrorChain(head_->cause);
    head_->cause = cause;
    return *this;
  }
  // If the clone fails, the shared head stays as it was and the new cause is dropped.
  ErrorRecord* clone = head_->ops->Clone(head_);
  if (!clone) {
    ReleaseErrorChain(cause);
    return *this;
  }
  clone->cause = cause;
  ReleaseErrorChain(head_);
  head_ = clone;
  return *this;
}

// Code 5 becomes 0x80070005; 0 and negative values, such as HRESULTs already formed, keep their
// bits. The location recorded is this function's, not the caller's.
Error& Error::AddWindowsError(std::int32_t code) {
  std::uint32_t value = code > 0 ? (0x80070000u | (static_cast<std::uint32_t>(code) & 0xFFFFu))
                                 : static_cast<std::uint32_t>(code);
  Error os(MakeOsRecord(CORVANE_HERE, value));
  return AddError(os);
}

Error& Error::AddHResult(std::uint32_t hresult) {
  Error os(MakeOsRecord(CORVANE_HERE, hresult));
  return AddError(os);
}

// Status 0xC0000005 is stored as 0xD0000005; FormatSystemMessage sees the flag and removes it
// before the lookup.
Error& Error::AddNTStatus(std::uint32_t status) {
  Error os(MakeOsRecord(CORVANE_HERE, status | kNtStatusFlag));
  return AddError(os);
}

MessageId Error::GetCode() const noexcept { return head_ ? head_->messageId : 0; }

// The match gets a reference of its own, so the result stays valid after this handle is gone.
Error Error::FindCode(MessageId id) const {
  for (ErrorRecord* r = head_; r; r = r->cause) {
    if (r->messageId == id) {
      AddRef(r);
      return Error(r);
    }
  }
  return Error();
}

std::u16string Error::GetText() const { return head_ ? head_->GetText() : std::u16string(); }

ErrorRecord* Error::OutOfMemoryRecord() noexcept { return &OutOfMemory(); }

// A code without a known text gives an empty string. The line feed has to go before the full stop
// is tested: "Denied.\r\n" becomes "Denied.\n", then "Denied.", then "Denied".
std::u16string Error::FormatSystemMessage(const ErrorRecord* osRecord) {
  std::u16string text;
  if (!osRecord) return text;
  std::uint32_t code = static_cast<std::uint32_t>(osRecord->kindWord);
  const char16_t* found = (code & kNtStatusFlag) ? NtStatusText(code & ~kNtStatusFlag) : SystemErrorText(code);
  if (found) text = found;
  // Same clean-up as for texts of the system's message tables: no carriage
  // returns, no final line feed, no final full stop on a one-line text.
  std::u16string cleaned;
  for (char16_t c : text)
    if (c != u'\r') cleaned.push_back(c);
  if (!cleaned.empty() && cleaned.back() == u'\n') cleaned.pop_back();
  if (!cleaned.empty() && cleaned.back() == u'.' && cleaned.find(u'\n') == std::u16string::npos) cleaned.pop_back();
  return cleaned;
}

const char* Error::LookupModuleName(const ErrorRecord*, const char* name) {
  return name && std::strcmp(name, "$module") == 0 ? kModuleName : nullptr;
}

}  // namespace Common
