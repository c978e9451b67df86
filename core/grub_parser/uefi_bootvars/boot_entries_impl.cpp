/*
 * Reads, changes and writes the firmware's boot entries and their order. A BootEntryImpl fetches
 * its variable through Obtain on first use, keeps the load option and the optional data in memory,
 * and puts them back with Commit. In both BootEntryImpl and BootOrderImpl a set `variable_` means
 * that a read was already tried, so later calls build on its result. BootOrderImpl holds the order
 * as a list of entries and saves it whole, while the enumerator takes its list from the system.
 * Insert joins the parts: it saves BootOrder first and then has RecommitBootEntries read
 * everything afresh and write the unchanged entries again.
 */
#include <array>
#include <set>
#include <span>

#include "core/codec/efi/efi_codec.h"
#include "core/grub_parser/uefi_bootvars/boot_entries.h"
#include "core/grub_parser/uefi_bootvars/utils.h"
#include "core/grub_parser/uefi_bootvars/win_helpers.h"
#include "core/winex/winex.h"
#include "messages/core_grub_parser.h"

namespace Uefi {
namespace {

// The enumeration's first buffer; longer lists take a second call.
constexpr std::uint32_t kFirstEnumerationSize = 4096;
// Numbers are 16 bits wide, so 0 to 0xFFFF can be given out.
constexpr std::uint32_t kEntryNumbers = 0x10000;
constexpr char16_t kBootOrderName[] = u"BootOrder";
constexpr char16_t kBootCurrentName[] = u"BootCurrent";
constexpr char16_t kEnumerateName[] = u"NtEnumerateBootEntries";

// Separates a variable that is not there, which the setters, Commit and changes to BootOrder
// accept, from a failed read, which stops them.
bool IsNotFound(const Common::Error& error) { return error.GetCode() == Msg::Id::UefiEntryNotFound; }

// Fills the four places from the right, so 0x1A gives "001A". Bits above the lowest sixteen are
// dropped.
std::u16string HexDigits(std::uint32_t number) {
  static const char16_t kDigits[] = u"0123456789ABCDEF";
  std::u16string text(4, u'0');
  for (int i = 3; i >= 0; --i, number >>= 4) text[static_cast<std::size_t>(i)] = kDigits[number & 0xF];
  return text;
}

// The text with ASCII capitals made small; empty when nothing changed (no
// other spelling to try).
std::u16string LowerCaseSpelling(const std::u16string& text) {
  std::u16string lower = text;
  for (char16_t& c : lower)
    if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
  // "000A" gives "000a", and "000a" or "0012" give the empty text. That empty text is what ends
  // the loops in ReadWithNameSearch and GetCaseVariants.
  return lower == text ? std::u16string() : lower;
}

// The smallest number no listed entry has; false when all are taken.
bool FreeNumber(const BootEntryList& entries, std::uint32_t& number) {
  // A set, because a list may name one number several times. Entries 0, 1 and 3 give 2.
  std::set<std::uint32_t> used;
  for (const auto& entry : entries) used.insert(entry->GetNumber());
  for (number = 0; number < kEntryNumbers; ++number)
    if (!used.count(number)) return true;
  return false;
}

// Entries 0 and 10 give "(0 10 )", an empty list gives "()".
void AppendNumbers(const BootEntryList& entries, std::u16string& out) {
  out += u'(';
  for (const auto& entry : entries) {
    out += FormatDecimalU64(entry->GetNumber());
    out += u' ';
  }
  out += u')';
}

// Callers that know the cause attach it with AddError; when every number is taken there is none to
// attach.
Common::Error NoNewEntry(const Common::ErrorLocation& where) {
  return Common::Error::ErrorNoText(where, Msg::Id::UefiNoNewEntry);
}

// Writes the entry again only when that changes nothing: its record as the
// program would write it equals the firmware's value. Entries that do not
// read, do not parse, fail their check or hold bytes the program does not
// keep are left as they are.
Common::Error RecommitIfUnchanged(BootEntry& entry) {
  // Obtain and SerializeRecord are not part of the BootEntry interface, hence the cast. An entry
  // passed over counts as success, so that one unreadable entry does not keep the others from
  // being written.
  auto* impl = dynamic_cast<BootEntryImpl*>(&entry);
  if (!impl || impl->Obtain().HasError()) return {};
  std::vector<std::uint8_t> firmware;
  if (impl->GetRawData(firmware).HasError()) return {};
  std::vector<std::uint8_t> record;
  impl->SerializeRecord(record);
  // The comparison covers the whole value, so a single byte that parsing and serialising do not
  // reproduce is enough to leave the entry alone.
  if (record != firmware) return {};
  std::shared_ptr<LoadOptions> options;
  // Commit runs the same check, but there a failure is an error that would end the caller's loop;
  // here it only skips the entry. The static cast holds because BootEntryImpl hands out its own
  // LoadOptionsImpl.
  if (impl->GetLoadOptions(options).HasError() || static_cast<LoadOptionsImpl&>(*options).Verify().HasError())
    return {};
  return impl->Commit();
}

}  // namespace

// ---- Boot entries ----

BootEntryImpl::BootEntryImpl(std::uint32_t number, std::u16string nameText)
    : number_(number), nameText_(std::move(nameText)) {}

// Number 10 gives Boot000A unless a name text is set. ReadWithNameSearch changes that text, so the
// result can differ before and after the first read.
std::u16string BootEntryImpl::VariableName() const {
  return u"Boot" + (nameText_.empty() ? HexDigits(number_ & 0xFFFF) : nameText_);
}

// For number 10 this tries Boot000A, then Boot000a. If both are missing, `nameText_` ends up
// empty, which makes VariableName give the upper-case form again, and `variable_` stays set to the
// last one tried. A name without letters is tried once. An error other than "not found" ends the
// search at once.
Common::Error BootEntryImpl::ReadWithNameSearch() {
  for (;;) {
    variable_ = CreateVariable(EfiGlobalVariableGuid(), VariableName(), kNewVariableAttributes);
    Common::Error error = variable_->Read();
    if (!IsNotFound(error)) return error;
    // Not found: try the spelling with small letters (Boot000a after Boot000A).
    nameText_ = LowerCaseSpelling(nameText_.empty() ? HexDigits(number_ & 0xFFFF) : nameText_);
    if (nameText_.empty()) return error;
  }
}

Common::Error BootEntryImpl::Obtain() {
  bool fetched = false;
  if (!variable_) {
    Common::Error error = ReadWithNameSearch();
    if (error.HasError()) return error;
    fetched = true;
  }
  // A load option is parsed once; one the caller gave is kept.
  if (loaded_ || !loadOptions_->IsPathListEmpty()) return {};
  // Directly after the read the value is at hand in the variable. On a later call `fetched` is
  // false and GetData is asked instead, so that its error can be returned.
  const std::uint8_t* data = variable_->Value().data();
  std::uint32_t size = static_cast<std::uint32_t>(variable_->Value().size());
  if (!fetched) {
    Common::Error error = variable_->GetData(data, size);
    if (error.HasError()) return error;
  }
  // Parsing goes into a new object, so a failure leaves the entry's load option and optional data
  // as they were.
  auto parsed = std::make_shared<LoadOptionsImpl>();
  DataCursor cursor{data, size};
  Common::Error error = parsed->Fill(cursor);
  if (error.HasError()) return error;
  // Fill moves the cursor past the load option, and what remains is the optional data. In a value
  // of 100 bytes with a load option of 80, these are the last 20.
  additionalInfo_.assign(cursor.data, cursor.data + cursor.remaining);
  loadOptions_ = std::move(parsed);
  loaded_ = true;
  return {};
}

Common::Error BootEntryImpl::ObtainAcceptingNotFound() {
  Common::Error error = Obtain();
  if (IsNotFound(error)) return {};
  return error;
}

// The order must match Obtain, which takes the load option from the front and everything behind it
// as optional data.
void BootEntryImpl::SerializeRecord(std::vector<std::uint8_t>& out) {
  loadOptions_->Serialize(out);
  out.insert(out.end(), additionalInfo_.begin(), additionalInfo_.end());
}

Common::Error BootEntryImpl::CloneData(const std::shared_ptr<BootEntry>& target) {
  // Either side failing is reported as the clone's failure alone.
  if (!target || Obtain().HasError()) return Common::Error::ErrorNoText(CORVANE_HERE, Msg::Id::UefiCannotCloneEntry);
  // SetLoadOptions of a BootEntryImpl stores a copy, so the two entries share no load option
  // afterwards. For such a target the clone exists in memory only, until the target is committed.
  if (target->SetLoadOptions(loadOptions_).HasError() || target->SetAdditionalInfo(additionalInfo_).HasError())
    return Common::Error::ErrorNoText(CORVANE_HERE, Msg::Id::UefiCannotCloneEntry);
  return {};
}

Common::Error BootEntryImpl::GetAdditionalInfo(std::vector<std::uint8_t>& out) {
  Common::Error error = Obtain();
  if (error.HasError()) return error;
  out = additionalInfo_;
  return {};
}

Common::Error BootEntryImpl::SetAdditionalInfo(const std::vector<std::uint8_t>& info) {
  // The read has to come before the assignment: Obtain fills `additionalInfo_` too, and a later
  // first read would put the firmware's bytes over the given ones.
  Common::Error error = ObtainAcceptingNotFound();
  if (error.HasError()) return error;
  additionalInfo_ = info;
  return {};
}

Common::Error BootEntryImpl::GetLoadOptions(std::shared_ptr<LoadOptions>& out) {
  // An entry without a variable hands out the load option it has: the
  // default one, or what the caller put into it since.
  Common::Error error = ObtainAcceptingNotFound();
  if (error.HasError()) return error;
  out = loadOptions_;
  return {};
}

Common::Error BootEntryImpl::SetLoadOptions(const std::shared_ptr<LoadOptions>& options) {
  // A null pointer and a LoadOptions of another implementation both end up as null here and give
  // the same error.
  const auto* given = dynamic_cast<const LoadOptionsImpl*>(options.get());
  if (!given) return Common::Error::ErrorNoText(CORVANE_HERE, Msg::Id::UefiBadLoadOption);
  // Reading first also fetches the optional data, so an existing entry keeps it when only its load
  // option is replaced.
  Common::Error error = ObtainAcceptingNotFound();
  if (error.HasError()) return error;
  // The entry gets a new object, so a pointer handed out earlier by GetLoadOptions no longer
  // changes this entry.
  loadOptions_ = std::make_shared<LoadOptionsImpl>(*given);
  // Without the flag, a copy with an empty path list would be parsed over by the next Obtain.
  loaded_ = true;
  return {};
}

// Only the variable is needed, not its parsed content, so an entry whose load option does not
// parse can be deleted too.
Common::Error BootEntryImpl::Delete() {
  if (!variable_) {
    Common::Error error = ReadWithNameSearch();
    if (error.HasError()) return error;
  }
  return variable_->Delete();
}

Common::Error BootEntryImpl::Commit() {
  Common::Error error = ObtainAcceptingNotFound();
  if (error.HasError()) return error;
  // The check comes before any change to the variable, so a load option that fails it leaves the
  // firmware's value untouched.
  error = loadOptions_->Verify();
  if (error.HasError()) return Common::Error::ErrorNoText(CORVANE_HERE, Msg::Id::UefiBadLoadOption).AddError(error);
  // After a search that found nothing, `variable_` still has the last spelling tried, such as
  // Boot000a. The new object takes the name from VariableName, which is Boot000A by then. An
  // existing variable keeps its object and its spelling.
  if (!variable_->Exists()) variable_ = CreateVariable(EfiGlobalVariableGuid(), VariableName(), kNewVariableAttributes);
  std::vector<std::uint8_t> record;
  SerializeRecord(record);
  return variable_->Write(record.data(), static_cast<std::uint32_t>(record.size()));
}

Common::Error BootEntryImpl::ToString(std::u16string& out) {
  // The heading is appended before anything is read, so `out` has grown even when an error is
  // returned.
  out += u"---- " + FormatDecimalU64(GetNumber()) + u" ----\r\n";
  // What the firmware holds, not this object's unsaved changes.
  BootEntryImpl fresh(number_, u"");
  std::shared_ptr<LoadOptions> options;
  // A missing variable does not fail here: GetLoadOptions then gives the default load option,
  // whose text is appended before the raw bytes are asked for.
  Common::Error error = fresh.GetLoadOptions(options);
  if (error.HasError()) return error;
  std::u16string text;
  (void)options->ToString(text);  // the text never fails
  out += text;
  std::vector<std::uint8_t> raw;
  error = fresh.GetRawData(raw);
  if (error.HasError()) return error;
  if (!raw.empty()) {
    static const char16_t kDigits[] = u"0123456789ABCDEF";
    out += u"Hex dump\r\n";
    // Each byte becomes two digits and a blank, high half first: 0x1F gives "1F ".
    for (std::uint8_t byte : raw) {
      out += kDigits[byte >> 4];
      out += kDigits[byte & 0xF];
      out += u' ';
    }
  }
  out += u"\r\n";
  return {};
}

// Works without parsing, so it also gives the bytes of an entry that Obtain rejects. The bytes are
// copied, and `out` does not depend on the variable afterwards.
Common::Error BootEntryImpl::GetRawData(std::vector<std::uint8_t>& out) {
  if (!variable_) {
    Common::Error error = ReadWithNameSearch();
    if (error.HasError()) return error;
  }
  const std::uint8_t* data = nullptr;
  std::uint32_t size = 0;
  Common::Error error = variable_->GetData(data, size);
  if (error.HasError()) return error;
  out.assign(data, data + size);
  return {};
}

bool BootEntryImpl::Exists() {
  (void)Obtain();  // only whether the variable was found matters here
  return variable_ && variable_->Exists();
}

Common::Error BootEntryImpl::GetCaseVariants(BootEntryList& out) {
  out.clear();
  // Exists also runs the name search, so `nameText_` is settled before the loop starts from it. An
  // entry found as Boot000A gets Boot000a as its variant if that exists; one found as Boot000a has
  // no other spelling left and gets none.
  if (!Exists()) return {};
  std::u16string text = nameText_.empty() ? HexDigits(number_ & 0xFFFF) : nameText_;
  for (std::u16string next = LowerCaseSpelling(text); !next.empty(); next = LowerCaseSpelling(text)) {
    auto variant = std::make_shared<BootEntryImpl>(number_, next);
    if (!variant->Exists()) break;
    out.push_back(std::move(variant));
    text = next;
  }
  return {};
}

// Does not look whether the number is in use. If a variable of that number exists, the entry reads
// it on first access.
Common::Error CreateBootEntry(std::uint32_t number, std::shared_ptr<BootEntry>& entry) {
  entry = std::make_shared<BootEntryImpl>(number, u"");
  return {};
}

// ---- BootOrder ----

Common::Error BootOrderImpl::Load() {
  // Once per object: a later call answers what the first one found.
  if (variable_) return loadError_;
  // Setting the variable before the read marks the object as loaded even when the read fails,
  // which is why the error is kept in `loadError_`.
  variable_ = CreateVariable(EfiGlobalVariableGuid(), kBootOrderName, 0);
  loadError_ = variable_->Read();
  if (loadError_.HasError()) return loadError_;
  const std::vector<std::uint8_t>& value = variable_->Value();
  const std::span<const std::uint8_t> bytes(value);
  // Only whole numbers are taken: five bytes give two entries, and the odd last byte is ignored.
  // The entries' own variables are not read here.
  for (std::size_t at = 0; at + Codec::Efi::BootNumberView::kSize <= bytes.size(); at += Codec::Efi::BootNumberView::kSize)
    entries_.push_back(std::make_shared<BootEntryImpl>(Codec::ViewAt<Codec::Efi::ConstBootNumberView>(bytes, at)->Number(), u""));
  return {};
}

Common::Error BootOrderImpl::Save() {
  // Load made its object with attributes 0, which is enough for reading. A BootOrder that does not
  // exist yet needs one with the attributes of a new variable.
  if (!variable_ || !variable_->Exists())
    variable_ = CreateVariable(EfiGlobalVariableGuid(), kBootOrderName, kNewVariableAttributes);
  std::vector<std::uint8_t> value;
  for (const auto& entry : entries_) {
    std::array<std::uint8_t, Codec::Efi::BootNumberView::kSize> word{};
    Codec::Efi::BootNumberView(word).SetNumber(entry->GetNumber());
    value.insert(value.end(), word.begin(), word.end());
  }
  return variable_->Write(value.data(), static_cast<std::uint32_t>(value.size()));
}

Common::Error BootOrderImpl::WritableLoad() {
  // A missing BootOrder is made anew; one that exists but could not be read
  // is never overwritten with a list that does not hold it.
  Common::Error error = Load();
  // `loadError_` is kept, so a BootOrder first found missing passes here on later changes too, and
  // the list then holds what earlier calls to Insert added.
  if (IsNotFound(error)) return {};
  return error;
}

Common::Error BootOrderImpl::ToString(std::u16string& out) {
  Common::Error error = Load();
  if (error.HasError()) return error;
  AppendNumbers(entries_, out);
  return {};
}

// Only the numbers in BootOrder count as taken here, while the enumerator's CreateNew goes by the
// entries the system lists. On failure `entry` is left as it was.
Common::Error BootOrderImpl::CreateNew(std::shared_ptr<BootEntry>& entry) {
  Common::Error error = Load();
  if (error.HasError()) return NoNewEntry(CORVANE_HERE).AddError(error);
  std::uint32_t number = 0;
  if (!FreeNumber(entries_, number)) return NoNewEntry(CORVANE_HERE);
  entry = std::make_shared<BootEntryImpl>(number, u"");
  return {};
}

Common::Error BootOrderImpl::Remove(const std::shared_ptr<BootEntry>& entry) {
  Common::Error error = WritableLoad();
  if (error.HasError()) return error;
  // The number is copied first because `entry` may refer to an element of this very list, which
  // remove_if destroys.
  const std::uint16_t number = entry->GetNumber();
  entries_.remove_if([number](const auto& e) { return e->GetNumber() == number; });
  return Save();
}

// The position must point to an element of this list, not to End. BootOrder in the firmware
// changes only with the next Remove or Insert.
Common::Error BootOrderImpl::Erase(Position position) {
  entries_.erase(position);
  return {};
}

Common::Error BootOrderImpl::Insert(Position position, const std::shared_ptr<BootEntry>& entry) {
  Common::Error error = WritableLoad();
  if (error.HasError()) return error;
  // Inserting comes before dropping the duplicates because `position` may itself be an element
  // with this number, and erasing it first would make the position invalid. Putting 3 in front of
  // 1, 2, 3 gives 3, 1, 2, 3 and then 3, 1, 2.
  const Position inserted = entries_.insert(position, entry);
  const std::uint16_t number = entry->GetNumber();
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (it != inserted && (*it)->GetNumber() == number) {
      it = entries_.erase(it);
    } else {
      ++it;
    }
  }
  error = Save();
  if (error.HasError()) return error;
  // The save has to come first: RecommitBootEntries reads BootOrder anew from the firmware and
  // writes the entries in the order it finds there.
  return RecommitBootEntries();
}

// ---- BootCurrent ----

Common::Error BootCurrentImpl::Read(std::shared_ptr<BootEntry>& entry) {
  if (!variable_) variable_ = CreateVariable(EfiGlobalVariableGuid(), kBootCurrentName, 0);
  const std::uint8_t* data = nullptr;
  std::uint32_t size = 0;
  Common::Error error = variable_->GetData(data, size);
  if (error.HasError()) return error;
  // The view below takes exactly two bytes, so a shorter value must be turned away first. Bytes
  // after the second are ignored.
  if (size < 2)
    return MakeTextError(CORVANE_HERE, Msg::Id::UefiBootEntryError, Msg::UefiBootEntryError, {kBootCurrentName});
  entry = std::make_shared<BootEntryImpl>(Codec::Efi::ConstBootNumberView(std::span<const std::uint8_t, 2>(data, 2)).Number(), u"");
  return {};
}

// ---- The enumerator ----

Common::Error BootEntriesEnumeratorImpl::CreateNew(std::shared_ptr<BootEntry>& entry) {
  // The list is refreshed first, so an entry made since the last enumeration is not given the same
  // number again. Iterators from before this call become invalid.
  Common::Error error = Enumerate();
  if (error.HasError()) return NoNewEntry(CORVANE_HERE).AddError(error);
  std::uint32_t number = 0;
  if (!FreeNumber(entries_, number)) return NoNewEntry(CORVANE_HERE);
  entry = std::make_shared<BootEntryImpl>(number, u"");
  return {};
}

Common::Error BootEntriesEnumeratorImpl::ToString(std::u16string& out) {
  Common::Error error = Enumerate();
  if (error.HasError()) return error;
  AppendNumbers(entries_, out);
  return {};
}

Common::Error BootEntriesEnumeratorWindows::Enumerate() {
  // Emptied before anything can fail, so an error from the steps up to the system call leaves an
  // empty list. RecommitBootEntries goes on with the list without looking at the error.
  entries_.clear();
  EnumerateBootEntriesFunction enumerate = nullptr;
  Common::Error error = GetEnumerateBootEntriesFunction(enumerate);
  if (error.HasError()) return error;
  // Held in a local object so that it lasts through the system call below.
  PrivilegeHold privilege;
  error = ObtainPriviledge(privilege);
  if (error.HasError()) return error;

  std::vector<std::uint8_t> buffer;
  std::uint32_t length = 0;
  const efivars::NtStatus status = CallWithGrowingBuffer(enumerate, kFirstEnumerationSize, buffer, length);
  if (status != efivars::kStatusSuccess) return GetUefiErrorFromNtStatus(status, kEnumerateName);

  // Each record: the offset of the next (0 for the last, which then counts
  // as 4 + its length bytes), then the entry with its length at 8 and its id
  // at 12. Nothing past the returned length is read.
  std::uint64_t at = 0;
  // The position grows in each round, by the offset or by at least 4, so the loop ends. With
  // records at 0 and 40, the second having offset 0 and length 30, it goes to 40 and then to 74.
  // Sixty-four bits keep the addition of a large offset from wrapping round.
  while (at + Codec::Efi::BootListRecordView::kSize <= length) {
    const auto record = *Codec::ViewAt<Codec::Efi::ConstBootListRecordView>(std::span<const std::uint8_t>(buffer.data(), length), at);
    const std::uint32_t next = record.NextOffset();
    const std::uint32_t size = record.Length();
    // Only the id is used; the entry reads its content from its own variable later.
    entries_.push_back(std::make_shared<BootEntryImpl>(record.Id(), u""));
    at += next != 0 ? next : 4 + std::uint64_t{size};
  }
  return {};
}

Common::Error CreateBootOrder(std::shared_ptr<BootOrder>& order) {
  auto made = std::make_shared<BootOrderImpl>();
  order = made;
  return made->Load();
}

// Nothing is read here, unlike in the two functions beside it; a missing BootCurrent shows up only
// in Read.
Common::Error CreateBootCurrent(std::shared_ptr<BootCurrent>& current) {
  current = std::make_shared<BootCurrentImpl>();
  return {};
}

Common::Error CreateBootEntriesEnumerator(std::shared_ptr<BootEntriesEnumerator>& enumerator) {
  auto made = std::make_shared<BootEntriesEnumeratorWindows>();
  enumerator = made;
  return made->Enumerate();
}

bool IsUefiBootAvailable() {
  std::shared_ptr<BootOrder> order;
  // Load passes "not found" on as an error, so a missing BootOrder gives false like an unreadable
  // one. A new object is made each time, so the firmware is asked again.
  return CreateBootOrder(order).IsOk();
}

std::uint32_t GetUefiBootType() {
  if (!IsUefiBootAvailable()) return 0;
  return Windows::IsWow64() ? 2 : 1;
}

Common::Error RecommitBootEntries() {
  // What the enumeration listed, each entry followed by its other spellings;
  // an enumeration that fails lists nothing.
  std::shared_ptr<BootEntriesEnumerator> enumerator;
  (void)CreateBootEntriesEnumerator(enumerator);
  BootEntryList work;
  for (auto it = enumerator->Begin(); it != enumerator->End(); ++it) {
    work.push_back(*it);
    BootEntryList variants;
    (void)(*it)->GetCaseVariants(variants);  // never fails
    // Splicing moves the variants behind their entry without copying, so both spellings stay
    // together.
    work.splice(work.end(), variants);
  }

  std::shared_ptr<BootOrder> order;
  Common::Error error = CreateBootOrder(order);
  // A missing BootOrder also ends here, before any entry has been written.
  if (error.HasError()) return error;

  // BootOrder's entries first, in its order, then the others.
  BootEntryList ordered;
  for (auto position = order->Begin(); position != order->End(); ++position) {
    const std::uint16_t number = (*position)->GetNumber();
    for (auto it = work.begin(); it != work.end();) {
      // The iterator moves on before the splice, because the spliced element then belongs to
      // `ordered` and stepping from it would walk the wrong list.
      auto current = it++;
      if ((*current)->GetNumber() == number) ordered.splice(ordered.end(), work, current);
    }
  }
  // With 0, 1, 10 listed and BootOrder 10, 1 the result is 10, 1, 0. A number repeated in
  // BootOrder finds nothing left the second time, and one that was not listed adds nothing.
  ordered.splice(ordered.end(), work);

  for (const auto& entry : ordered) {
    // Skipped entries return success, so the loop stops only when Commit fails; entries written
    // before that stay written.
    error = RecommitIfUnchanged(*entry);
    if (error.HasError()) return error;
  }
  return {};
}

}  // namespace Uefi
