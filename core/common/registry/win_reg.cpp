/*
 * Implements the common registry key and value interface by turning each call into path-based
 * calls on a shared wrapper. A key object is just the wrapper, a path below its root and a
 * read-only flag; subkeys, values and iterators made from it copy the wrapper pointer and extend
 * or reuse the path. Keys are produced through MakeRegKey, which probes or creates the key before
 * handing out an object. Failures become error records that carry the key path and the name, with
 * the system error code added where the wrapper reports one.
 */
#include "core/common/registry/win_reg.h"

#include <cstddef>
#include <cstring>

#include "core/common/message_catalog.h"
#include "messages/core_common_registry.h"

namespace Common {

namespace {

// The registry record: the wide-text record with references to the key path
// and the name behind the message text.
struct RegistryRecord {
  // Must stay the first member: the field lookup casts an ErrorRecord pointer to this type, and
  // the offset of textRef is taken from ErrorRecord but applied to the whole record.
  ErrorRecord header;
  std::uintptr_t pathRef;
  std::uintptr_t nameRef;
};

void RegistryGetText(std::u16string& out, const ErrorRecord* record) {
  out.clear();
  detail::AppendText(out, record, record->textRef, true);
}

// The cast holds because the operations table that leads here is attached only to records
// allocated at the size of RegistryRecord. Names other than path and name give null.
const char16_t* RegistryField(const ErrorRecord* record, const char* name) {
  const auto* r = reinterpret_cast<const RegistryRecord*>(record);
  if (std::strcmp(name, "path") == 0) return static_cast<const char16_t*>(record->ResolveText(r->pathRef));
  if (std::strcmp(name, "name") == 0) return static_cast<const char16_t*>(record->ResolveText(r->nameRef));
  return nullptr;
}

const char* RegistryModule(const ErrorRecord* record, const char* name) {
  return Error::LookupModuleName(record, name);
}
// The path and name entries have to match the strings RegistryField compares with.
const char* RegistryNames(const ErrorRecord*) { return "path,name,$module"; }

const ErrorRecordOps kRegistryOps = {detail::DestroyBlock, detail::CloneBlock, RegistryGetText, detail::NoNumberFields,
                                     RegistryModule,       RegistryField,      RegistryNames};

std::u16string JoinPath(const std::u16string& base, const std::u16string& name) {
  if (base.empty()) return name;
  if (base.back() == u'\\') return base + name;
  return base + u"\\" + name;
}

// Drops one terminating 0 character, when there is one.
void DropTerminator(std::u16string& text) {
  if (!text.empty() && text.back() == 0) text.pop_back();
}

}  // namespace

Error MakeRegistryError(const ErrorLocation& where, std::uint16_t number, WideMessage text,
                        const std::u16string& path, const std::u16string& name) {
  const MessageId id = RegistryMessageId(number);
  // The two arrays pair up by index: message text, path, name. A new field needs an entry in both,
  // and the count passed below raised.
  detail::TextArg texts[3] = {{LocalizeText(text), true}, {path.c_str(), true}, {name.c_str(), true}};
  const std::size_t offsets[3] = {offsetof(ErrorRecord, textRef), offsetof(RegistryRecord, pathRef),
                                  offsetof(RegistryRecord, nameRef)};
  return Error::Adopt(detail::MakeRecord(&kRegistryOps, where, id, sizeof(RegistryRecord), texts, offsets, 3));
}

Error WinRegKey::MakeRegKey(const Wrapper& wrapper, const std::u16string& basePath, const std::u16string& name,
                            bool readOnly, bool create, std::unique_ptr<RegKey>& key) {
  // Cleared first, so every error return leaves the caller with a null key and not a stale one.
  key.reset();
  const std::u16string full = JoinPath(basePath, name);
  // The root itself is handed out without a probe, since there is no path to open or create.
  if (full.empty()) {
    key = std::make_unique<WinRegKey>(wrapper, full, readOnly);
    return Error();
  }
  long error = 0;
  // The open serves as an existence and access check with the rights the object will later need;
  // the object itself keeps only the path.
  if (wrapper->OpenKey(full, 0, readOnly, &error)) {
    key = std::make_unique<WinRegKey>(wrapper, full, readOnly);
    return Error();
  }
  // With creation allowed on a writable parent, every open failure goes on to the create call, not
  // just a missing key; a refused open then reports the create call's error code.
  if (readOnly || !create) {
    // Code 2 is the system's file-not-found error. It gets its own message number so that callers
    // can tell an absent key from one that could not be opened.
    if (error == 2) return MakeRegistryError(CORVANE_HERE, 0x81, Msg::RegSubkeyNotFound, basePath, name);
    Error e = MakeRegistryError(CORVANE_HERE, 0x13, Msg::RegOpenSubkeyError, basePath, name);
    e.AddWindowsError(static_cast<std::int32_t>(error));
    return e;
  }
  if (!wrapper->CreateKey(full, 0, nullptr, &error)) {
    Error e = MakeRegistryError(CORVANE_HERE, 0x10, Msg::RegCreateSubkeyError, basePath, name);
    e.AddWindowsError(static_cast<std::int32_t>(error));
    return e;
  }
  // This point is reached only when readOnly is false, hence the literal.
  key = std::make_unique<WinRegKey>(wrapper, full, false);
  return Error();
}

Error WinRegKey::GetName(std::u16string& name) {
  std::u16string p = path_;
  if (!p.empty() && p.back() == u'\\') p.pop_back();
  const std::size_t slash = p.rfind(u'\\');
  name = slash == std::u16string::npos ? p : p.substr(slash + 1);
  return Error();
}

namespace {

// Walks subkeys by index, reading one name ahead; an empty name marks the end. The index refers to
// the live key, so subkeys added or removed during the walk can shift what later indices mean.
class WinKeyIterator : public RegKey::KeyIterator {
 public:
  WinKeyIterator(WinRegKey::Wrapper wrapper, std::u16string path, bool readOnly)
      : wrapper_(std::move(wrapper)), path_(std::move(path)), readOnly_(readOnly) {
    Load();
  }
  void Next() override {
    ++index_;
    Load();
  }
  bool IsValid() override { return !name_.empty(); }
  RegKey* CreateCurrent() override {
    if (name_.empty()) return nullptr;
    std::unique_ptr<RegKey> key;
    // The name was read earlier, so the subkey may be gone or refuse access by now. The result is
    // then null although IsValid still says true, and callers have to check for it.
    if (!WinRegKey::MakeRegKey(wrapper_, path_, name_, readOnly_, false, key).IsEmpty()) return nullptr;
    // Ownership passes to the caller.
    return key.release();
  }

 private:
  void Load() {
    // A failed call need not leave the name empty, and the end test depends on that, so it is
    // cleared here.
    if (!wrapper_->EnumKey(path_, index_, name_)) name_.clear();
  }
  WinRegKey::Wrapper wrapper_;
  std::u16string path_;
  bool readOnly_;
  std::uint32_t index_ = 0;
  std::u16string name_;
};

// Works like the key iterator but keeps a separate validity flag, because a key's default value
// has an empty name and would otherwise end the walk early.
class WinValueIterator : public RegKey::ValueIterator {
 public:
  WinValueIterator(WinRegKey::Wrapper wrapper, std::u16string path)
      : wrapper_(std::move(wrapper)), path_(std::move(path)) {
    Load();
  }
  void Next() override {
    ++index_;
    Load();
  }
  bool IsValid() override { return valid_; }
  // The caller owns the returned object, which reads its data only when asked.
  RegValue* CreateCurrent() override { return valid_ ? new WinRegValue(wrapper_, path_, name_) : nullptr; }

 private:
  void Load() {
    std::uint32_t type = 0, size = 0;
    valid_ = wrapper_->EnumValue(path_, index_, name_, &type, &size);
  }
  WinRegKey::Wrapper wrapper_;
  std::u16string path_;
  std::uint32_t index_ = 0;
  std::u16string name_;
  bool valid_ = false;
};

}  // namespace

std::unique_ptr<RegKey::ValueIterator> WinRegKey::GetValueIterator() {
  return std::make_unique<WinValueIterator>(wrapper_, path_);
}

std::unique_ptr<RegKey::KeyIterator> WinRegKey::GetKeyIterator() {
  return std::make_unique<WinKeyIterator>(wrapper_, path_, readOnly_);
}

// Nothing is written here; the value comes into being with the first successful SetValue on the
// returned object.
Error WinRegKey::CreateValue(const std::u16string& name, std::unique_ptr<RegValue>& value) {
  value = std::make_unique<WinRegValue>(wrapper_, path_, name);
  return Error();
}

Error WinRegKey::OpenValue(const std::u16string& name, std::unique_ptr<RegValue>& value) {
  value.reset();
  std::uint32_t size = 0, type = 0;
  bool notFound = false;
  // Size and type are discarded; the query only proves that the value exists. A clear notFound
  // flag means the failure had another cause, such as a key that could not be opened.
  if (!wrapper_->QueryValue(path_, name, &size, &type, &notFound)) {
    if (notFound) return MakeRegistryError(CORVANE_HERE, 0x82, Msg::RegValueNotFound, path_, name);
    return MakeRegistryError(CORVANE_HERE, 0x02, Msg::RegValueSizeError, path_, name);
  }
  value = std::make_unique<WinRegValue>(wrapper_, path_, name);
  return Error();
}

Error WinRegKey::DeleteValue(const std::u16string& name) {
  bool notFound = false;
  if (wrapper_->DeleteValue(path_, name, &notFound)) return Error();
  if (notFound) return MakeRegistryError(CORVANE_HERE, 0x82, Msg::RegValueNotFound, path_, name);
  return MakeRegistryError(CORVANE_HERE, 0x0F, Msg::RegDeleteEntryError, path_, name);
}

Error WinRegKey::CreateSubkey(const std::u16string& path, std::unique_ptr<RegKey>& key, std::uint32_t) {
  // Creation is requested, but a read-only parent turns the call into a plain open inside
  // MakeRegKey, and the child inherits the flag.
  return MakeRegKey(wrapper_, path_, path, readOnly_, true, key);
}

Error WinRegKey::OpenSubkey(const std::u16string& path, std::unique_ptr<RegKey>& key) {
  return MakeRegKey(wrapper_, path_, path, readOnly_, false, key);
}

Error WinRegKey::DeleteSubkey(const std::u16string& name) {
  bool notFound = false;
  if (wrapper_->DeleteKey(JoinPath(path_, name), &notFound)) return Error();
  if (notFound) return MakeRegistryError(CORVANE_HERE, 0x81, Msg::RegSubkeyNotFound, path_, name);
  return MakeRegistryError(CORVANE_HERE, 0x11, Msg::RegDeleteSubkeyError, path_, name);
}

Error WinRegKey::DeleteSubkeyForced(const std::u16string& name, std::uint32_t viewFlags) {
  // Only the root is taken from the wrapper, so its view bits do not apply; the caller has to pass
  // the view in viewFlags.
  const long error = Windows::DeleteKeyForced(wrapper_->Root(), JoinPath(path_, name), viewFlags);
  if (error == 0) return Error();
  Error e = MakeRegistryError(CORVANE_HERE, 0x12, Msg::RegDeleteSubkeyError, path_, name);
  e.AddWindowsError(static_cast<std::int32_t>(error));
  return e;
}

Error WinRegValue::GetName(std::u16string& name) {
  name = name_;
  return Error();
}

// Asks for size and type first, then reads into a buffer of that size. The value can change
// between the two calls, so each case below works with what was actually read. The type from the
// first call picks the conversion.
Error WinRegValue::GetValue(RegValueData& data, bool expand) {
  std::uint32_t size = 0, type = 0;
  bool notFound = false;
  if (!wrapper_->QueryValue(path_, name_, &size, &type, &notFound)) {
    if (notFound) return MakeRegistryError(CORVANE_HERE, 0x82, Msg::RegValueNotFound, path_, name_);
    return MakeRegistryError(CORVANE_HERE, 0x02, Msg::RegValueSizeError, path_, name_);
  }
  std::vector<std::uint8_t> bytes(size);
  // On input the buffer's size, on output the value's, which can be larger if the value grew in
  // between; hence the minimum below.
  std::uint32_t got = size;
  std::uint32_t gotType = type;
  const bool read = wrapper_->ReadValue(path_, name_, bytes.data(), &got, &gotType);
  if (read) bytes.resize(std::min(got, size));
  // Stored strings may end with no, one or two zero characters, and up to two are removed: a, b,
  // 0, 0 becomes ab. A failed read gives an empty string, not an error.
  auto text = [&] {
    std::u16string t = TextFromBytes(bytes.data(), read ? bytes.size() : 0);
    DropTerminator(t);  // the wrapper's rule
    DropTerminator(t);  // and one more here
    return t;
  };
  switch (type) {
    case kRegSz:
      data = text();
      break;
    case kRegExpandSz:
      // Expansion reads the value again through the wrapper; if that finds nothing, the result is
      // empty.
      data = expand ? wrapper_->GetExpandedString(path_, name_, u"") : text();
      break;
    case kRegDword: {
      std::uint32_t v = 0;
      // The bytes are assembled low byte first, so 2a 00 00 00 gives 42. A failed read or another
      // length gives 0 without an error.
      if (read && bytes.size() == 4)
        for (int i = 0; i < 4; ++i) v |= std::uint32_t{bytes[static_cast<std::size_t>(i)]} << (8 * i);
      data = v;
      break;
    }
    case kRegMultiSz: {
      // Terminators are kept here because zero characters separate the strings of the list.
      const std::u16string t = TextFromBytes(bytes.data(), read ? bytes.size() : 0);
      data = SplitMultiString(t.data(), t.size());
      break;
    }
    case kRegQword: {
      // Unlike a dword, a short or failed read is an error. When more than 8 bytes are stored, the
      // first 8 count.
      if (!read || bytes.size() < 8) return MakeRegistryError(CORVANE_HERE, 0x06, Msg::RegReadQwordError, path_, name_);
      std::uint64_t v = 0;
      for (int i = 0; i < 8; ++i) v |= std::uint64_t{bytes[static_cast<std::size_t>(i)]} << (8 * i);
      data = v;
      break;
    }
    default:
      // Types without a case of their own come back as raw bytes. A size that differs from the
      // first query means the value changed in between, so the data is refused.
      if (!read || got != size) return MakeRegistryError(CORVANE_HERE, 0x07, Msg::RegReadBinaryError, path_, name_);
      data = std::move(bytes);
  }
  return Error();
}

Error WinRegValue::SetValue(const RegValueData& data, bool expandable) {
  if (!wrapper_) return MakeRegistryError(CORVANE_HERE, 0x01, Msg::RegNotInitialized, path_, name_);
  // The index follows the order of alternatives in RegValueData: string, string list, 32-bit
  // number, 64-bit number, bytes. Reordering them there would write the wrong types here.
  switch (data.index()) {
    case 0:
      if (!wrapper_->SetString(path_, name_, std::get<0>(data), expandable ? kRegExpandSz : kRegSz))
        return MakeRegistryError(CORVANE_HERE, 0x08, Msg::RegWriteStringError, path_, name_);
      break;
    case 1:
      if (!wrapper_->SetString(path_, name_, JoinMultiString(std::get<1>(data)), kRegMultiSz))
        return MakeRegistryError(CORVANE_HERE, 0x09, Msg::RegWriteMultiStringError, path_, name_);
      break;
    case 2:
      if (!wrapper_->SetDword(path_, name_, std::get<2>(data)))
        return MakeRegistryError(CORVANE_HERE, 0x0A, Msg::RegWriteDwordError, path_, name_);
      break;
    case 3: {
      std::uint8_t raw[8];
      // Low byte first, the order GetValue reads: 0x0102 is stored as 02 01 followed by six zeros.
      for (int i = 0; i < 8; ++i) raw[i] = static_cast<std::uint8_t>(std::get<3>(data) >> (8 * i));
      if (!wrapper_->WriteValue(path_, name_, raw, 8, kRegQword))
        return MakeRegistryError(CORVANE_HERE, 0x0B, Msg::RegWriteQwordError, path_, name_);
      break;
    }
    default: {
      const auto& bytes = std::get<4>(data);
      // The wrapper takes a 32-bit size, so a longer buffer is refused before the cast could cut
      // its length short.
      if (bytes.size() > 0xFFFFFFFFu ||
          !wrapper_->WriteValue(path_, name_, bytes.empty() ? nullptr : bytes.data(),
                                static_cast<std::uint32_t>(bytes.size()), kRegBinary))
        return MakeRegistryError(CORVANE_HERE, 0x0C, Msg::RegWriteBinaryError, path_, name_);
    }
  }
  return Error();
}

Error CreateWindowsRegistry(Windows::HKEY root, const char16_t* path, bool readOnly, int view,
                            std::unique_ptr<RegKey>& key) {
  // The wrapper's modes: 0 no view bit, 2 the 64-bit view, 3 the 32-bit view.
  const int mode = view == 1 ? 0 : (view == 3 ? 3 : 2);
  auto wrapper = std::make_shared<Windows::Registry>(root, mode);
  // The whole path goes in as the name below an empty base. Nothing is created, so a missing path
  // fails with the subkey-not-found error.
  return WinRegKey::MakeRegKey(wrapper, u"", path ? std::u16string(path) : std::u16string(), readOnly, false, key);
}

Error CreateWindowsRegistryRoot(Windows::HKEY root, bool readOnly, std::unique_ptr<RegKey>& key) {
  // The null path selects the root, and view 0 maps to the 64-bit view.
  return CreateWindowsRegistry(root, nullptr, readOnly, 0, key);
}

}  // namespace Common
