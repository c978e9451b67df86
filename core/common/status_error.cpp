/*
 * Turns a numeric status into an Error whose record carries the number and its localized text.
 * MakeStatusError asks StatusText for the table's wording, has a StatusRecord made, fills in the
 * number and hands the record to the Error; a status with no entry gets a general text plus the
 * raw code as a Windows error. The functions gathered in kStatusOps later read the text and fields
 * back from the record, so the record layout, the field names and that table have to change
 * together.
 */
#include "core/common/status_error.h"

#include <cstddef>
#include <cstring>

#include "core/common/message_catalog.h"
#include "messages/core_common.h"

namespace Common {

namespace {

// The header must stay the first member: records are handled as ErrorRecord pointers and cast back
// to StatusRecord, which works only while both start at the same address.
struct StatusRecord {
  ErrorRecord header;
  std::uint32_t codeLow;
  std::uint32_t codeHigh;  // always 0: the status is zero-extended
};

// Pairs a status with a message reference instead of a string, so the wording is fetched when
// StatusText is called.
struct StatusEntry {
  std::uint32_t status;
  WideMessage text;
};

// The search stops at the first match, so a status listed twice would use only its upper entry.
// Different statuses may share a text, as 0x00000102 and 0xE000000A do. Adding a status here also
// ends its Windows error cause in MakeStatusError.
constexpr StatusEntry kStatusTexts[] = {
    // The disk access library's own codes of a failed transfer and of a disk
    // that went away: they are what a pulled cable or a dying disk gives.
    {29, Msg::StatusWriteFault},
    {30, Msg::StatusReadFault},
    {1167, Msg::StatusDeviceGone},
    {0x00000102, Msg::StatusTimeout},
    {0xC000000E, Msg::StatusNoSuchDevice},
    {0xC0000022, Msg::StatusAccessDenied},
    {0xC00000A3, Msg::StatusDeviceNotReady},
    {0xC00000BB, Msg::StatusIncorrectFunction},
    {0xE0000001, Msg::StatusNotInitialized},
    {0xE0000002, Msg::StatusAlreadyInitialized},
    {0xE0000003, Msg::StatusAlreadyStarted},
    {0xE0000004, Msg::StatusAlreadyStopped},
    {0xE0000005, Msg::StatusGenericIo},
    {0xE0000006, Msg::StatusNotMounted},
    {0xE0000007, Msg::StatusAlreadyLocked},
    {0xE0000008, Msg::StatusNotLocked},
    {0xE0000009, Msg::StatusIncompatible},
    {0xE000000A, Msg::StatusTimeout},
    {0xE000000B, Msg::StatusNoLetter},
    {0xE000000C, Msg::StatusInvalidSession},
    {0xE000000D, Msg::StatusVssError},
    {0x80042301, Msg::Vss80042301},
    {0x80042302, Msg::Vss80042302},
    {0x80042303, Msg::Vss80042303},
    {0x80042304, Msg::Vss80042304},
    {0x80042306, Msg::Vss80042306},
    {0x80042307, Msg::Vss80042307},
    {0x80042308, Msg::Vss80042308},
    {0x8004230C, Msg::Vss8004230C},
    {0x8004230D, Msg::Vss8004230D},
    {0x8004230E, Msg::Vss8004230E},
    {0x8004230F, Msg::Vss8004230F},
    {0x80042310, Msg::Vss80042310},
    {0x80042311, Msg::Vss80042311},
    {0x80042312, Msg::Vss80042312},
    {0x80042313, Msg::Vss80042313},
    {0x80042314, Msg::Vss80042314},
    {0x80042315, Msg::Vss80042315},
    {0x80042316, Msg::Vss80042316},
    {0x80042317, Msg::Vss80042317},
    {0x80042318, Msg::Vss80042318},
    {0x80042319, Msg::Vss80042319},
    {0x8004231A, Msg::Vss8004231A},
    {0x8004231B, Msg::Vss8004231B},
    {0x8004231D, Msg::Vss8004231D},
    {0x8004231E, Msg::Vss8004231E},
    {0x8004231F, Msg::Vss8004231F},
    {0x80042320, Msg::Vss80042320},
    {0x80042321, Msg::Vss80042321},
    {0x80042322, Msg::Vss80042322},
    {0x80042323, Msg::Vss80042323},
    {0x80042324, Msg::Vss80042324},
    {0x80042325, Msg::Vss80042325},
    {0x80042326, Msg::Vss80042326},
    {0x80042327, Msg::Vss80042327},
    {0x80042328, Msg::Vss80042328},
    {0x80042329, Msg::Vss80042329},
    {0x8004232A, Msg::Vss8004232A},
    {0x8004232B, Msg::Vss8004232B},
    {0x8004232C, Msg::Vss8004232C},
    {0x8004232D, Msg::Vss8004232D},
    {0x8004232E, Msg::Vss8004232E},
    {0x8004232F, Msg::Vss8004232F},
    {0x80042336, Msg::Vss80042336},
    {0x800423F0, Msg::Vss800423F0},
    {0x800423F1, Msg::Vss800423F1},
    {0x800423F2, Msg::Vss800423F2},
    {0x800423F3, Msg::Vss800423F3},
    {0x800423F4, Msg::Vss800423F4},
    {0x800423F5, Msg::Vss800423F5},
    {0x800423F6, Msg::Vss800423F6},
    {0x800423F7, Msg::Vss800423F7},
    {0x800423F8, Msg::Vss800423F8},
    {0x800423F9, Msg::Vss800423F9},
    {0x800423FA, Msg::Vss800423FA},
    {0x800423FB, Msg::Vss800423FB},
    {0x800423FC, Msg::Vss800423FC},
    {0x800423FD, Msg::Vss800423FD},
    {0x800423FE, Msg::Vss800423FE},
    {0x800423FF, Msg::Vss800423FF},
    {0x80042400, Msg::Vss80042400},
    {0x80042401, Msg::Vss80042401},
    {0x80042402, Msg::Vss80042402},
    {0x80042403, Msg::Vss80042403},
    {0x80042404, Msg::Vss80042404},
    {0x80042405, Msg::Vss80042405},
    {0x80042406, Msg::Vss80042406},
    {0x80042407, Msg::Vss80042407},
    {0x80042408, Msg::Vss80042408},
    {0x80042409, Msg::Vss80042409},
    {0x8004240A, Msg::Vss8004240A},
    {0x80042411, Msg::Vss80042411},
    {0x80042412, Msg::Vss80042412},
    {0x80042413, Msg::Vss80042413},
    {0x80042414, Msg::Vss80042414},
    {0x80042415, Msg::Vss80042415},
    {0x80042416, Msg::Vss80042416},
};

// AppendText adds to what the string holds, so the string is emptied first to leave only this
// record's text.
void StatusGetText(std::u16string& out, const ErrorRecord* record) {
  out.clear();
  detail::AppendText(out, record, record->textRef, true);
}

// An unknown field name gives 0, which a caller cannot tell from a stored status of 0. The cast
// relies on kStatusOps being attached only to blocks of StatusRecord size.
std::uint64_t StatusNumber(const ErrorRecord* record, const char* name) {
  if (std::strcmp(name, "code") != 0) return 0;
  const auto* r = reinterpret_cast<const StatusRecord*>(record);
  // Widening before the shift keeps the high half from being lost. Status 0xC0000022 reads back as
  // 3221225506, not as a negative number.
  return std::uint64_t{r->codeHigh} << 32 | r->codeLow;
}

const char* StatusModule(const ErrorRecord* record, const char* name) { return Error::LookupModuleName(record, name); }
// The name "code" must match the one StatusNumber compares with.
const char* StatusNames(const ErrorRecord*) { return "code,$module"; }

// The entries are matched to the members of ErrorRecordOps by position, so their order matters.
const ErrorRecordOps kStatusOps = {detail::DestroyBlock, detail::CloneBlock,    StatusGetText, StatusNumber,
                                   StatusModule,         detail::NoOtherFields, StatusNames};

}  // namespace

const char16_t* StatusText(std::uint32_t status) {
  for (const StatusEntry& e : kStatusTexts)
    if (e.status == status) return LocalizeText(e.text);
  return nullptr;
}

// StatusText's null result is the only sign of an unlisted status; it is kept in `known` because
// `text` is then replaced by the general wording.
void MakeStatusError(Error& out, std::uint32_t status, const ErrorLocation& where, std::uint32_t reserved) {
  const char16_t* text = StatusText(status);
  const bool known = text != nullptr;
  if (!known) text = LocalizeText(Msg::StatusUnknown);
  detail::TextArg t{text, true};
  // The offset names the header field that receives the text, the same textRef that StatusGetText
  // reads.
  const std::size_t off = offsetof(ErrorRecord, textRef);
  ErrorRecord* r = detail::MakeRecord(&kStatusOps, where, kStatusMessageId, sizeof(StatusRecord), &t, &off, 1);
  // The out-of-memory record is recognised by its address and is left unchanged: it gets neither
  // the status nor the reserved value.
  if (r != Error::OutOfMemoryRecord()) {
    auto* s = reinterpret_cast<StatusRecord*>(r);
    s->codeLow = status;
    s->codeHigh = 0;
    r->reserved = reserved;
  }
  out = Error::Adopt(r);
  // This follows Adopt because the cause is added to the finished Error. The cast keeps the bits:
  // 0xC0000005, which has no entry, is passed as -1073741819.
  if (!known && r != Error::OutOfMemoryRecord()) out.AddWindowsError(static_cast<std::int32_t>(status));
}

Error MakeStatusError(std::uint32_t status, const ErrorLocation& where) {
  Error e;
  MakeStatusError(e, status, where);
  return e;
}

}  // namespace Common
