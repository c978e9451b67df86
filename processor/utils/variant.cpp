#include "processor/utils/variant.h"

#include <cmath>
#include <cstring>

#include "core/common/format_message.h"
#include "core/common/message_catalog.h"
#include "core/common/text_convert.h"
#include "core/common/trace.h"
#include "messages/core_file.h"
#include "messages/processor_utils.h"
#include "processor/utils/number_format.h"

namespace Processor {

namespace {

// --- The type enumeration ------------------------------------------------------------

constexpr const char* kTypeDeclarations[] = {"TDate",      "TDouble",   "TLong",       "TULong", "TString",
                                             "TLong64",    "TULong64",  "TInterface",  "TBinary",
                                             "TIdentifier", "TBool",    "TVariant",    "TError", "TEmpty"};

// The description stores a pointer to items, so the table has to stay where it was constructed.
struct TypeTable {
  StringEnum::Item items[std::size(kTypeDeclarations)];
  StringEnum::EnumItems description;
  TypeTable() : description(items, static_cast<std::int32_t>(std::size(items)), "Type") {
    std::int32_t counter = 0;
    // The declarations carry no numbers, so the position is the value: "TDate" gets 0 and "TEmpty"
    // 13. Their order must therefore match Variant::Type.
    for (std::size_t i = 0; i < std::size(items); ++i) items[i] = StringEnum::MakeItem(kTypeDeclarations[i], counter);
  }
};

String FromUtf8(const std::string& text) { return String::fromUTF8(text); }

String TypeNameText(Variant::Type type) { return FromUtf8(Variant::TypeName(type)); }

// --- The two conversion errors -----------------------------------------------------

Common::Error MakeValueError(const Common::ErrorLocation& where, Common::MessageId id, Common::WideMessage pattern,
                             const Variant (&arguments)[3]) {
  const String text = FormatPattern(String(Common::LocalizeText(pattern)), arguments, 3);
  const std::u16string wide(text.getBuffer(), static_cast<std::size_t>(text.length()));
  return Common::Error(where, id, wide.c_str());
}

// The arguments are source type, source text and target type, as in "Failed to convert from
// TString('x') to TDouble.".
[[noreturn]] void FormatConversionError(const Variant& value, Variant::Type target) {
  // SimpleText is used because ToString may raise this same error and would then call itself
  // without end.
  const Variant arguments[3] = {Variant(TypeNameText(value.GetType())), Variant(SimpleText(value)),
                                Variant(TypeNameText(target))};
  throw Variant::Error(MakeValueError(CORVANE_HERE, Msg::Id::VariantConversion, Msg::VariantConversion, arguments));
}

// Here the asked type comes first, as in "Failed to get value of type 'TDouble' from value
// TLong('5').".
[[noreturn]] void FormatGetValueError(const Variant& value, Variant::Type asked) {
  const Variant arguments[3] = {Variant(TypeNameText(asked)), Variant(TypeNameText(value.GetType())),
                                Variant(SimpleText(value))};
  throw Variant::Error(MakeValueError(CORVANE_HERE, Msg::Id::VariantGetValue, Msg::VariantGetValue, arguments));
}

// --- Texts -------------------------------------------------------------------------

// RFC 4648 base64: standard alphabet, the last group completed with "=", no
// line breaks.
String Base64(const std::vector<std::uint8_t>& bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  String out;
  std::size_t i = 0;
  // Three bytes form 24 bits, which are cut from the top into four 6-bit indexes: the bytes 1, 2,
  // 3 give 0, 16, 8, 3 and so "AQID".
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t group = bytes[i] << 16 | bytes[i + 1] << 8 | bytes[i + 2];
    for (int shift = 18; shift >= 0; shift -= 6) out.append(static_cast<char16_t>(kAlphabet[(group >> shift) & 63]));
  }
  const std::size_t rest = bytes.size() - i;
  // One byte left over fills two characters and two bytes fill three; "=" completes the group of
  // four. The single byte 1 gives "AQ==".
  if (rest > 0) {
    const std::uint32_t group = bytes[i] << 16 | (rest == 2 ? bytes[i + 1] << 8 : 0);
    out.append(static_cast<char16_t>(kAlphabet[(group >> 18) & 63]));
    out.append(static_cast<char16_t>(kAlphabet[(group >> 12) & 63]));
    out.append(rest == 2 ? static_cast<char16_t>(kAlphabet[(group >> 6) & 63]) : u'=');
    out.append(u'=');
  }
  return out;
}

// The value as a number in the regional format; without that format (until
// the formatting installs it) integers are written in plain decimal.
bool LocaleNumberText(const Variant& value, String& out) {
  // The reference keeps the holder, and with it the format behind the raw pointer, alive during
  // the call.
  Ref<FormatersHolder> holder = FormatersHolder::Require();
  if (NumberFormat* locale = holder->Locale()) return locale->Format(out, value, 0) != 0;
  switch (value.GetType()) {
    // Signed values keep their sign here, so TLong -5 is "-5" in a message although ToString
    // writes "4294967291".
    case Variant::TLong:
    case Variant::TLong64:
      out = FromUtf8(std::to_string(value.Signed()));
      return true;
    case Variant::TULong:
    case Variant::TULong64:
      out = FromUtf8(std::to_string(value.Unsigned()));
      return true;
    default:
      // A TDouble ends here: without the regional format it has no text.
      return false;
  }
}

String FromWide(const char16_t* text) { return text ? String(text) : String(); }

// The standard texts of file errors by message number (facility 4).
Common::WideMessage FileErrorText(Common::MessageId id, bool& known) {
  known = true;
  switch (id) {
    case Msg::Id::FileReadError: return Msg::FileReadError;
    case Msg::Id::FileEndOfFile: return Msg::FileErrEndOfFile;
    case Msg::Id::FileWriteError: return Msg::FileErrWrite;
    case Msg::Id::FileDiskFull: return Msg::FileErrDiskFull;
    case Msg::Id::FileSeekError: return Msg::FileSeekError;
    case Msg::Id::FileNoMemory: return Msg::FileErrNoMemory;
    case Msg::Id::FileOpenError: return Msg::FileOpenError;
    case Msg::Id::FileDeleteError: return Msg::FileErrDelete;
    case Msg::Id::FileRenameError: return Msg::FileRenameError;
    case Msg::Id::FileCreateError: return Msg::FileCreateError;
    case Msg::Id::FileDriveNotReady: return Msg::FileDriveNotReady;
    case Msg::Id::FileReadOnly: return Msg::FileReadOnly;
    case Msg::Id::FileCorrupted: return Msg::FileErrCorrupted;
    case Msg::Id::FileNotSupported: return Msg::FileErrNotSupported;
    case Msg::Id::FileCanceled: return Msg::FileCanceled;
    case Msg::Id::FileDeviceBusy: return Msg::FileErrBusy;
    case Msg::Id::FileNotFound: return Msg::FileErrNotFound;
    case Msg::Id::FileErrNotLastVolume: return Msg::FileErrNotLastVolume;
    case Msg::Id::FileExists: return Msg::FileExists;
    case Msg::Id::FileAccessDenied: return Msg::FileAccessDenied;
    case Msg::Id::FileNetworkDisconnected: return Msg::FileNetworkDisconnected;
    case Msg::Id::FileErrNetworkTimeout: return Msg::FileErrNetworkTimeout;
    case Msg::Id::FileLockFailed: return Msg::FileLockFailed;
    case Msg::Id::FileBackupError: return Msg::FileErrBackup;
    case Msg::Id::FileRestoreError: return Msg::FileErrRestore;
    default:
      // The text returned with it only fills the return value; callers must look at known first.
      known = false;
      return Msg::FileReadError;
  }
}

// The value a TInterface object yields of the wanted type, or nothing.
bool AskSource(const Variant& value, Variant::Type wanted, Variant& answer) {
  const InterfacePair pair = value.InterfaceValue();
  if (!pair.object || !pair.meta) return false;
  // The object is an untyped pointer, so its meta class has to do the query.
  InterfacePair source = pair.meta->Query(pair.object, VariantSource::kInterfaceId);
  if (!source.object) return false;
  // The query hands over a reference; adopting it releases the source on every way out, also when
  // GetValue throws.
  Ref<VariantSource> held = Ref<VariantSource>::Adopt(static_cast<VariantSource*>(source.object));
  // The type of the answer is not checked here. The typed read in the caller does that and raises
  // the get-value error on a mismatch.
  answer = held->GetValue(wanted);
  return true;
}

}  // namespace

// --- Variant -----------------------------------------------------------------------

Variant::Variant(const Variant& other) { CopyFrom(other); }

// Takes the payload over without touching a count or the pool. The source must become TEmpty, or
// both values would give back the same reference or string.
Variant::Variant(Variant&& other) noexcept : payload_(other.payload_), type_(other.type_) {
  other.type_ = TEmpty;
  other.payload_.u64 = 0;
}

Variant& Variant::operator=(const Variant& other) {
  if (this != &other) {
    // The copy is complete before the old value is given up, so a failed allocation leaves this
    // value unchanged.
    Variant copy(other);
    *this = std::move(copy);
  }
  return *this;
}

Variant& Variant::operator=(Variant&& other) noexcept {
  // Without this check a move to itself would clear the payload before taking it.
  if (this != &other) {
    Clear();
    payload_ = other.payload_;
    type_ = other.type_;
    other.type_ = TEmpty;
    other.payload_.u64 = 0;
  }
  return *this;
}

// Overwrites the payload without giving the old one back, so this value must hold nothing that
// needs release. The tag is set last, after the string has been taken or the reference counted.
void Variant::CopyFrom(const Variant& other) {
  switch (other.type_) {
    case TString:
      payload_.text = VariantAllocator::Require()->TakeString(*other.payload_.text);
      break;
    case TIdentifier:
      payload_.narrow = VariantAllocator::Require()->TakeNarrow(*other.payload_.narrow);
      break;
    case TInterface:
      payload_.object = other.payload_.object;
      // An object without a meta class is not counted; Clear makes the same distinction, so the
      // counts stay balanced.
      if (payload_.object.meta) payload_.object.meta->AddRef(payload_.object.object);
      break;
    // Buffers and error chains are shared between copies by reference; only the two string types
    // are duplicated.
    case TBinary:
      payload_.binary = other.payload_.binary;
      if (payload_.binary) payload_.binary->AddRef();
      break;
    case TError:
      payload_.error = other.payload_.error;
      Common::AddRef(payload_.error);
      break;
    default:
      payload_ = other.payload_;
      break;
  }
  type_ = other.type_;
}

// Mirrors CopyFrom case by case, so a new type that owns something needs a branch in both.
// Afterwards the value is TEmpty, and a second call has nothing to give back.
void Variant::Clear() {
  switch (type_) {
    case TString:
      VariantAllocator::Require()->ReturnString(payload_.text);
      break;
    case TIdentifier:
      VariantAllocator::Require()->ReturnNarrow(payload_.narrow);
      break;
    case TInterface:
      if (payload_.object.meta) payload_.object.meta->Release(payload_.object.object);
      break;
    case TBinary:
      if (payload_.binary) payload_.binary->Release();
      break;
    case TError:
      Common::ReleaseErrorChain(payload_.error);
      break;
    default:
      break;
  }
  payload_.u64 = 0;
  type_ = TEmpty;
}

Variant::Variant(const String& text) : type_(TString) { payload_.text = VariantAllocator::Require()->TakeString(text); }

Variant::Variant(const std::string& text) : Variant(FromUtf8(text)) {}

// Suits plain values only: the field is assigned directly, and no reference is counted and no
// string taken.
#define CORVANE_VARIANT_MAKER(Name, CType, Field, Tag) \
  Variant Variant::Name(CType value) {                 \
    Variant v;                                         \
    v.payload_.Field = value;                          \
    v.type_ = Tag;                                     \
    return v;                                          \
  }
CORVANE_VARIANT_MAKER(Date, double, real, TDate)
CORVANE_VARIANT_MAKER(Double, double, real, TDouble)
CORVANE_VARIANT_MAKER(Long, std::int32_t, s32, TLong)
CORVANE_VARIANT_MAKER(ULong, std::uint32_t, u32, TULong)
CORVANE_VARIANT_MAKER(Long64, std::int64_t, s64, TLong64)
CORVANE_VARIANT_MAKER(ULong64, std::uint64_t, u64, TULong64)
CORVANE_VARIANT_MAKER(Bool, bool, flag, TBool)
#undef CORVANE_VARIANT_MAKER

Variant Variant::Identifier(const std::string& narrow) {
  Variant v;
  // The tag follows the payload: if taking the string throws, v is still TEmpty and its cleanup
  // does not touch the pool.
  v.payload_.narrow = VariantAllocator::Require()->TakeNarrow(narrow);
  v.type_ = TIdentifier;
  return v;
}

Variant Variant::FromInterface(void* object, MetaClass* meta) {
  Variant v;
  v.payload_.object = InterfacePair{object, meta};
  // The value takes a reference of its own; the caller keeps the one it has.
  if (meta) meta->AddRef(object);
  v.type_ = TInterface;
  return v;
}

Variant Variant::FromBinary(Ref<Binary> buffer) {
  Variant v;
  // The reference held by buffer passes to the value, so none is added. A null buffer still makes
  // a TBinary, which is why the other methods test the pointer.
  v.payload_.binary = buffer.Detach();
  v.type_ = TBinary;
  return v;
}

Variant Variant::FromError(const Common::Error& error) {
  Variant v;
  v.payload_.error = error.Head();
  // The value shares the record chain with the error it was given, and Clear releases this
  // reference.
  Common::AddRef(v.payload_.error);
  v.type_ = TError;
  return v;
}

// Sign-extends a TLong and zero-extends a TULong. A TULong64 above the signed range comes out
// negative, and types that are not integers give 0.
std::int64_t Variant::Signed() const {
  switch (type_) {
    case TLong: return payload_.s32;
    case TULong: return payload_.u32;
    case TLong64: return payload_.s64;
    case TULong64: return static_cast<std::int64_t>(payload_.u64);
    default: return 0;
  }
}

std::uint64_t Variant::Unsigned() const {
  switch (type_) {
    // The cast to 32 bits comes first, so -1 becomes 4294967295 and not 18446744073709551615,
    // which is what a TLong64 of -1 gives.
    case TLong: return static_cast<std::uint32_t>(payload_.s32);
    case TULong: return payload_.u32;
    case TLong64: return static_cast<std::uint64_t>(payload_.s64);
    case TULong64: return payload_.u64;
    default: return 0;
  }
}

// Wants the exact type and converts nothing. The typed reads call it before they touch the
// payload, since another type means another member is in use.
void Variant::CheckType(Type type) const {
  if (type_ != type) FormatGetValueError(*this, type);
}

double Variant::GetDate() const {
  CheckType(TDate);
  return payload_.real;
}

double Variant::GetDouble() const {
  CheckType(TDouble);
  return payload_.real;
}

bool Variant::GetBool() const {
  CheckType(TBool);
  return payload_.flag;
}

String Variant::GetString() const {
  CheckType(TString);
  return *payload_.text;
}

Common::Error Variant::GetError() const {
  CheckType(TError);
  // Adopt takes over a reference without adding one, so the returned error needs this one besides
  // the value's own.
  Common::AddRef(payload_.error);
  return Common::Error::Adopt(payload_.error);
}

double Variant::ToDouble() const {
  switch (type_) {
    case TDate:
    case TDouble:
      return payload_.real;
    case TLong:
    case TLong64:
      // The signed and unsigned types take separate ways, so TLong -5 stays -5 and TULong
      // 4000000000 stays positive. 64-bit values beyond 2^53 may be rounded.
      return static_cast<double>(Signed());
    case TULong:
    case TULong64:
      return static_cast<double>(Unsigned());
    case TBool:
      return payload_.flag ? 1.0 : 0.0;
    case TString: {
      double value = 0;
      if (!ParseNumber(*payload_.text, value)) FormatConversionError(*this, TDouble);
      return value;
    }
    case TIdentifier:
      // Read as the text it converts to; the error then names TString.
      return Variant(*payload_.narrow).ToDouble();
    case TInterface: {
      Variant answer;
      if (!AskSource(*this, TDouble, answer)) FormatConversionError(*this, TDouble);
      // A typed read, not another conversion: a source that answers with a text instead of a
      // double raises the get-value error.
      return answer.GetDouble();
    }
    default:
      // Types without a numeric reading, such as TBinary, TError and TEmpty, end here.
      FormatConversionError(*this, TDouble);
  }
}

String Variant::ToString() const {
  switch (type_) {
    case TDate: {
      // A date of 0 stands for no date and gives an empty text, whether or not a date format is
      // installed.
      if (payload_.real == 0) return String();
      String out;
      const FormatFactories& formats = InstalledFormatFactories();
      if (!formats.formatDateTime || !formats.formatDateTime(payload_.real, out)) FormatConversionError(*this, TString);
      return out;
    }
    case TDouble: {
      String out;
      Ref<FormatersHolder> holder = FormatersHolder::Require();
      NumberFormat* locale = holder->Locale();
      // There is no fallback for a TDouble, unlike in LocaleNumberText: an absent format and a
      // length of 0 both raise the error.
      if (!locale || locale->Format(out, *this, 0) == 0) FormatConversionError(*this, TString);
      return out;
    }
    case TLong:
    case TULong:
    case TLong64:
    case TULong64: {
      String out;
      // Integers use the plain format and so do not depend on regional settings; it zero-extends,
      // which makes TLong -5 "4294967291". The temporary reference holds the holder until Format
      // returns.
      FormatersHolder::Require()->Decimal().Format(out, *this, 0);
      return out;
    }
    case TBool:
      return String(payload_.flag ? u"true" : u"false");
    case TString:
      return *payload_.text;
    case TIdentifier:
      return FromUtf8(*payload_.narrow);
    case TBinary:
      // A null buffer is treated as one without bytes and gives an empty text.
      return Base64(payload_.binary ? payload_.binary->Bytes() : std::vector<std::uint8_t>{});
    case TInterface: {
      Variant answer;
      if (!AskSource(*this, TString, answer)) FormatConversionError(*this, TString);
      return answer.GetString();
    }
    case TEmpty:
      return String();
    default:
      // A TError has no conversion to text and ends here; SimpleText is the way to get its
      // message.
      FormatConversionError(*this, TString);
  }
}

std::string Variant::TypeName(Type type) { return StringEnum::ToString(TypeItems(), type); }

const StringEnum::EnumItems& Variant::TypeItems() {
  // A static local is initialised once even when threads race for it. The table is not destroyed
  // at exit, so type names can still be read then.
  static const TypeTable* table = new TypeTable;  // read-only after first use, kept to the end
  return table->description;
}

// --- Reading numbers ---------------------------------------------------------------

bool ParseNumber(const String& text, double& value) {
  String trimmed(text);
  trimmed.trim();
  // The first unit after blanks must be a digit, so "-5" and "KB" are refused although the radix
  // format itself reads signs.
  if (trimmed.isEmpty() || trimmed.charAt(0) < u'0' || trimmed.charAt(0) > u'9') return false;
  Ref<FormatersHolder> holder = FormatersHolder::Require();
  // The untrimmed text: leading blanks make the integer parse stop at once,
  // trailing ones are not counted against it.
  std::int32_t end = 0;
  value = holder->Decimal().Parse(text, &end);
  // The end is counted in the untrimmed text: "12 " stops at 2, the trimmed length, and passes,
  // while " 12" stops at 0 and goes on.
  if (end == trimmed.length()) return true;
  SizeFormat* size = holder->Size();
  // By now value holds what was read so far, 12 for "12.5", so callers may use it only when the
  // answer is true.
  if (!size) return false;
  // A text without a unit name reads as bytes, so "1.5" is a number too.
  value = size->Parse(text, &end, 0);
  return end == trimmed.length();
}

// --- Texts of values and errors ----------------------------------------------------

String SimpleText(const Variant& value) {
  // Each typed read below stands under the case of its own type, so its check cannot fail and
  // building an error text does not raise a get-value error.
  switch (value.GetType()) {
    case Variant::TDate: {
      String out;
      const FormatFactories& formats = InstalledFormatFactories();
      // A date of 0 gets no special treatment here, and an empty result also ends as "<unknown>",
      // so a message does not show empty quotes for a date.
      if (formats.formatDateTime && formats.formatDateTime(value.GetDate(), out) && !out.isEmpty()) return out;
      return String(u"<unknown>");
    }
    case Variant::TDouble:
    case Variant::TLong:
    case Variant::TULong:
    case Variant::TLong64:
    case Variant::TULong64: {
      String out;
      return LocaleNumberText(value, out) ? out : String(u"<unknown>");
    }
    case Variant::TString:
      return value.GetString();
    case Variant::TInterface:
      return String(u"<unknown interface>");
    case Variant::TBinary:
      return String(u"<binary data>");
    case Variant::TIdentifier: {
      std::u16string wide;
      const std::string& narrow = *value.IdentifierValue();
      if (!Common::CodePageToWide(Common::kCodePageAnsi, wide, narrow.data(), narrow.size())) return String();
      return String(wide.data(), static_cast<std::int32_t>(wide.size()));
    }
    case Variant::TBool:
      return String(value.GetBool() ? u"true" : u"false");
    case Variant::TError:
      // Uses the error's message, so the text of a nested error appears inside the outer one, as
      // in "TError('inner')".
      return StringFromError(value.GetError());
    case Variant::TEmpty:
      return String(u"<void>");
    default:
      return String(u"<unknown>");
  }
}

bool HasMessageFormat() { return InstalledFormatFactories().formatMessage != nullptr; }

String FormatPattern(const String& pattern, const Variant* arguments, std::int32_t count) {
  const FormatFactories& formats = InstalledFormatFactories();
  String out;
  // A format that answers false is treated like an absent one, and the simple placeholders below
  // are filled instead.
  if (formats.formatMessage && formats.formatMessage(pattern, arguments, count, out)) return out;
  // Until the message format is installed: plain {n} placeholders.
  Fdisk::FormatMessage message(std::u16string(pattern.getBuffer(), static_cast<std::size_t>(pattern.length())));
  // Arguments are added in index order, so {0} takes the first: "{0} of {1}" with 1 and 3 becomes
  // "1 of 3".
  for (std::int32_t i = 0; i < count; ++i) {
    const String text = SimpleText(arguments[i]);
    message.AddArgumentW(std::u16string(text.getBuffer(), static_cast<std::size_t>(text.length())));
  }
  return String(message.Text().data(), static_cast<std::int32_t>(message.Text().size()));
}

String StringFromError(const Common::Error& error) {
  const FormatFactories& formats = InstalledFormatFactories();
  String out;
  // An error format that answers false also leads to the fallback.
  if (formats.formatError && formats.formatError(error, out)) return out;
  // Until the error format is installed: the head record's text.
  const std::u16string text = error.GetText();
  return String(text.data(), static_cast<std::int32_t>(text.size()));
}

String StringFromFileError(const Common::ErrorRecord* record) {
  if (!record) return String();
  const std::u16string own = record->GetText();
  // The record's own text goes before the standard text for its number.
  if (!own.empty()) return String(own.data(), static_cast<std::int32_t>(own.size()));
  bool known = false;
  const Common::WideMessage text = FileErrorText(record->messageId, known);
  // A number outside the table gives an empty text, not the filler text FileErrorText returns with
  // it.
  return known ? FromWide(Common::LocalizeText(text)) : String();
}

// --- The pool ----------------------------------------------------------------------

VariantAllocator::~VariantAllocator() {
  // Only the slots below the count hold spares. Those above may still hold pointers to strings
  // that were lent out and now belong to a value.
  for (std::size_t i = 0; i < stringCount_.load(); ++i) delete strings_[i];
  for (std::size_t i = 0; i < narrowCount_.load(); ++i) delete narrows_[i];
}

String* VariantAllocator::TakeString(const String& text) {
  // The first look, without the lock, spares an empty pool the locking. It proves nothing, since
  // another thread may take the last spare meanwhile, so the count is read again under the lock.
  if (stringCount_.load() > 0) {
    ProtectedLock hold(*this);
    if (const std::size_t n = stringCount_.load(); n > 0) {
      String* spare = strings_[n - 1];
      // Lowering the count is what takes the slot out of the pool; the pointer left in it is
      // overwritten by a later return.
      stringCount_.store(n - 1);
      *spare = text;
      return spare;
    }
  }
  return new String(text);
}

// Works like TakeString with its own array and count, but under the same lock.
std::string* VariantAllocator::TakeNarrow(const std::string& text) {
  if (narrowCount_.load() > 0) {
    ProtectedLock hold(*this);
    if (const std::size_t n = narrowCount_.load(); n > 0) {
      std::string* spare = narrows_[n - 1];
      narrowCount_.store(n - 1);
      *spare = text;
      return spare;
    }
  }
  return new std::string(text);
}

void VariantAllocator::ReturnString(String* text) {
  if (!text) return;
  if (stringCount_.load() < kSpares) {
    // Emptied before the lock is taken, while the string still belongs to this thread alone.
    text->remove();  // a bogus string becomes valid and empty
    ProtectedLock hold(*this);
    // Read again under the lock, because another thread may have filled the last slot since the
    // first look; without it the write could go past the array.
    if (const std::size_t n = stringCount_.load(); n < kSpares) {
      strings_[n] = text;
      stringCount_.store(n + 1);
      return;
    }
  }
  // Reached when either look found the pool full, so the string is not kept.
  delete text;
}

void VariantAllocator::ReturnNarrow(std::string* text) {
  if (!text) return;
  if (narrowCount_.load() < kSpares) {
    // A spare must not carry its old text into the pool; TakeNarrow assigns the new one.
    text->clear();
    ProtectedLock hold(*this);
    if (const std::size_t n = narrowCount_.load(); n < kSpares) {
      narrows_[n] = text;
      narrowCount_.store(n + 1);
      return;
    }
  }
  delete text;
}

// --- Trace -------------------------------------------------------------------------

void TraceError(int level, const Common::Error& error) {
  // A level equal to the threshold is still logged; TraceText follows the same rule.
  if (level >= Common::Trace::GetLevel()) Common::Trace::LogError(level, error);
}

void TraceText(int level, std::uint32_t category, std::uint32_t code, const String& pattern,
               const Variant* arguments, std::int32_t count) {
  // Tested before anything is formatted, so a suppressed trace costs no conversion of its
  // arguments.
  if (level < Common::Trace::GetLevel()) return;
  // Without arguments the pattern is the text itself, and braces in it stay as they are.
  const String text = count != 0 ? FormatPattern(pattern, arguments, count) : pattern;
  // The copy supplies the terminating zero that the logger's pointer needs; the buffer of an ICU
  // string need not have one.
  const std::u16string wide(text.getBuffer(), static_cast<std::size_t>(text.length()));
  Common::Trace::Log(level, category, code, wide.c_str());
}

}  // namespace Processor
