/*
 * Builds error records that carry a message text and a few named values, and reads those values
 * back by name and kind. MakeNamedFieldsError reserves one block for the record, has MakeRecord
 * place the texts and fill in their references, then writes the names, kinds and numbers itself.
 * The functions in kNamedFieldsOps later find a slot through FindField and resolve its text
 * reference against the record.
 */
#include "core/winex/named_fields.h"

#include <cstddef>
#include <cstring>

namespace Windows {

namespace {

// One stored field. The kind decides which member counts: number for a Number, ref for the two
// text kinds, where a ref of 0 means no text.
struct FieldSlot {
  const char* name;
  std::uintptr_t ref;  // text reference of the record (see Common::ErrorRecord::textRef)
  std::uint64_t number;
  std::uint32_t kind;
  std::uint32_t reserved;
};

// The header must stay the first member, because AsNamed casts a pointer to it into a pointer to
// the whole record.
struct NamedFieldsRecord {
  Common::ErrorRecord header;
  const char* fieldNames;
  std::uint32_t count;
  std::uint32_t reserved;
  FieldSlot fields[kMaxNamedFields];
};

const NamedFieldsRecord* AsNamed(const Common::ErrorRecord* record) {
  return reinterpret_cast<const NamedFieldsRecord*>(record);
}

// The field of that name and kind, or null. Names compare byte for byte.
const FieldSlot* FindField(const Common::ErrorRecord* record, const char* name, NamedField::Kind kind) {
  const NamedFieldsRecord* r = AsNamed(record);
  for (std::uint32_t i = 0; i < r->count; ++i) {
    const FieldSlot& f = r->fields[i];
    if (f.kind == static_cast<std::uint32_t>(kind) && std::strcmp(f.name, name) == 0) return &f;
  }
  return nullptr;
}

void GetText(std::u16string& out, const Common::ErrorRecord* record) {
  out.clear();
  Common::detail::AppendText(out, record, record->textRef, true);
}

// A missing field gives 0, which a caller cannot tell from a stored 0.
std::uint64_t NumberField(const Common::ErrorRecord* record, const char* name) {
  const FieldSlot* f = FindField(record, name, NamedField::Kind::Number);
  return f ? f->number : 0;
}

// A narrow field of that name wins, even when its text is null; only without one does the module
// lookup answer.
const char* StringField(const Common::ErrorRecord* record, const char* name) {
  if (const FieldSlot* f = FindField(record, name, NamedField::Kind::Narrow))
    return f->ref ? static_cast<const char*>(record->ResolveText(f->ref)) : nullptr;
  return Common::Error::LookupModuleName(record, name);
}

const char16_t* OtherField(const Common::ErrorRecord* record, const char* name) {
  const FieldSlot* f = FindField(record, name, NamedField::Kind::Wide);
  return f && f->ref ? static_cast<const char16_t*>(record->ResolveText(f->ref)) : nullptr;
}

const char* FieldNames(const Common::ErrorRecord* record) { return AsNamed(record)->fieldNames; }

const Common::ErrorRecordOps kNamedFieldsOps = {Common::detail::DestroyBlock, Common::detail::CloneBlock, GetText,
                                                NumberField, StringField, OtherField, FieldNames};

}  // namespace

Common::Error MakeNamedFieldsError(const Common::ErrorLocation& where, Common::MessageId id, const char16_t* text,
                                   std::initializer_list<NamedField> fields, const char* fieldNames) {
  // Entry 0 is the message text and entry 1 + i belongs to field i. Each offset tells MakeRecord
  // where in the record that text's reference goes.
  Common::detail::TextArg texts[1 + kMaxNamedFields] = {{text, true}};
  std::size_t offsets[1 + kMaxNamedFields] = {offsetof(Common::ErrorRecord, textRef)};
  std::size_t count = 0;
  for (const NamedField& f : fields) {
    if (count == kMaxNamedFields) break;
    texts[1 + count] = {f.kind == NamedField::Kind::Number ? nullptr : f.text, f.kind == NamedField::Kind::Wide};
    offsets[1 + count] = offsetof(NamedFieldsRecord, fields) + count * sizeof(FieldSlot) + offsetof(FieldSlot, ref);
    ++count;
  }
  Common::ErrorRecord* r = Common::detail::MakeRecord(&kNamedFieldsOps, where, id, sizeof(NamedFieldsRecord), texts,
                                                      offsets, 1 + count);
  // The out-of-memory record has no room for named fields, so it is passed on without being
  // written to.
  if (r != Common::Error::OutOfMemoryRecord()) {
    auto* n = reinterpret_cast<NamedFieldsRecord*>(r);
    n->fieldNames = fieldNames;
    n->count = static_cast<std::uint32_t>(count);
    std::size_t i = 0;
    for (const NamedField& f : fields) {
      // This stops at the same count as the loop above, so slot i gets the name and kind that
      // belong to its text reference.
      if (i == count) break;
      n->fields[i].name = f.name;
      n->fields[i].kind = static_cast<std::uint32_t>(f.kind);
      n->fields[i].number = f.number;
      ++i;
    }
  }
  return Common::Error::Adopt(r);
}

}  // namespace Windows
