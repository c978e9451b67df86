/*
 * Opens a boot configuration store, which is a registry hive, and reads and edits the boot entries
 * in it. OpenBcdParser chooses between the hive file and the hive the running Windows has loaded;
 * both parsers share a base class that works from one root key. The iterator walks the subkeys of
 * "Objects" and makes an entry from the "Elements" key of each, and an entry reads and writes
 * element data through AccessElementValue. Settings of the whole store, such as default, timeout
 * and display order, are elements of the boot manager's entry, which is looked up afresh for each
 * call. Edits end with a flush, and they count as done only if it succeeds.
 */
#include "core/products/zarn/cfg_os/bcd_store.h"

#include <algorithm>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "core/common/registry/raw/reg_raw.h"
#include "core/common/registry/reg_key.h"
#include "core/common/registry/win_reg.h"
#include "core/common/trace.h"
#include "core/file/dir.h"
#include "core/file/file.h"
#include "core/platform/registry/registry_api.h"
#include "core/products/zarn/cfg_os/bcd_device.h"
#include "core/products/zarn/os_enum/system_hive.h"

namespace zarn {

namespace {

constexpr std::uint32_t kTraceCategory = 0x39;

// Element ids, each the name of a subkey once ElementKeyName has formatted it. The second hex
// digit goes with the form the data is handled in below: 1 device bytes, 2 text, 3 one object
// name, 4 a list of object names, 5 a number, 6 a flag.
constexpr std::uint32_t kAppDevice = 0x11000001;
constexpr std::uint32_t kAppPath = 0x12000002;
constexpr std::uint32_t kDescription = 0x12000004;
constexpr std::uint32_t kGraphicsModeDisabled = 0x16000046;
constexpr std::uint32_t kOsDeviceElement = 0x21000001;
constexpr std::uint32_t kSystemRoot = 0x22000002;
constexpr std::uint32_t kDefaultObject = 0x23000003;
constexpr std::uint32_t kDisplayOrder = 0x24000001;
constexpr std::uint32_t kBootSequence = 0x24000002;
constexpr std::uint32_t kTimeout = 0x25000004;
constexpr std::uint32_t kSafeBoot = 0x25000080;
constexpr std::uint32_t kSdiDeviceElement = 0x31000003;
constexpr std::uint32_t kSecondLoaderPath = 0x42000002;

constexpr char16_t kElement[] = u"Element";
// A second value beside "Element" in the same key. It keeps the earlier data while a default or
// timeout of our own is in force.
constexpr char16_t kSaved[] = u"CorvaneElement";

// Read and WriteExisting fail when the key or value is missing. Create makes whichever is missing
// and also overwrites a value that is there.
enum class Mode { Read, WriteExisting, Create };

void Trace(const char* text) { Common::Trace::LogA(1, kTraceCategory, 0, text); }

// Always eight digits with leading zeros, so 0x12000004 gives "12000004"; the ninth character of
// the buffer is the closing zero.
std::u16string ElementKeyName(std::uint32_t id) {
  char text[9];
  std::snprintf(text, sizeof text, "%08X", id);
  return std::u16string(text, text + 8);
}

// Changes only the letters A to Z, which is enough for the loader names compared here; other
// characters must match exactly.
char16_t Lower(char16_t c) { return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c + 32) : c; }

bool EqualNoCase(std::u16string_view a, std::u16string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char16_t x, char16_t y) {
           return Lower(x) == Lower(y);
         });
}

bool EndsWithNoCase(std::u16string_view text, std::u16string_view suffix) {
  // The size is tested first, since the subtraction would wrap around for a text shorter than the
  // suffix.
  return text.size() >= suffix.size() && EqualNoCase(text.substr(text.size() - suffix.size()), suffix);
}

std::u16string WithoutLeadingBackslash(std::u16string text) {
  // Drops one backslash at most: "\Windows" becomes "Windows", and a text without one is returned
  // as it came.
  if (!text.empty() && text[0] == u'\\') text.erase(0, 1);
  return text;
}

// Makes the outer error from an id alone and hangs the cause under it. An empty cause is left out,
// so callers with nothing to attach can use this too.
Common::Error WithCause(const Common::ErrorLocation& where, Common::MessageId id, const Common::Error& cause) {
  Common::Error e = Common::Error::ErrorNoText(where, id);
  if (!cause.IsEmpty()) e.AddError(cause);
  return e;
}

// One object of the store. Apart from its name it keeps nothing in memory: each getter reads the
// hive again, so two entries for the same object see each other's edits.
class vista_bmgr_entry_impl : public nt_boot_entry {
 public:
  vista_bmgr_entry_impl(std::u16string name, std::unique_ptr<Common::RegKey> elements)
      : name_(std::move(name)), elements_(std::move(elements)) {}

  const std::u16string& Name() const { return name_; }

  // Reads or writes the value `valueName` (empty: "Element") of the element.
  bool AccessElementValue(std::uint32_t id, Common::RegValueData& data, Mode mode,
                          const std::u16string& valueName = {}) {
    std::unique_ptr<Common::RegKey> key;
    const std::u16string keyName = ElementKeyName(id);
    if (!elements_->OpenSubkey(keyName, key).IsEmpty() || !key) {
      // Only Create may add the element. In the other modes a missing key is a plain failure and
      // the store stays as it was.
      if (mode != Mode::Create || !elements_->CreateSubkey(keyName, key, 0).IsEmpty() || !key) return false;
    }
    const std::u16string name = valueName.empty() ? std::u16string(kElement) : valueName;
    std::unique_ptr<Common::RegValue> value;
    if (mode == Mode::Create) {
      if (!key->CreateValue(name, value).IsEmpty() || !value) return false;
    } else if (!key->OpenValue(name, value).IsEmpty() || !value) {
      return false;
    }
    if (mode == Mode::Read) return value->GetValue(data, false).IsEmpty();
    if (mode == Mode::WriteExisting) {
      // Reads the old data only to prove that it can be read; the content is dropped.
      Common::RegValueData old;
      if (!value->GetValue(old, false).IsEmpty()) return false;
    }
    return value->SetValue(data, false).IsEmpty();
  }

  bool ElementKeyExists(std::uint32_t id) {
    std::unique_ptr<Common::RegKey> key;
    return elements_->OpenSubkey(ElementKeyName(id), key).IsEmpty() && key;
  }

  // A missing element key counts as success, since there is then no value to delete.
  bool DeleteElementValue(std::uint32_t id, const std::u16string& valueName) {
    std::unique_ptr<Common::RegKey> key;
    if (!elements_->OpenSubkey(ElementKeyName(id), key).IsEmpty() || !key) return true;
    return key->DeleteValue(valueName).IsEmpty();
  }

  // The data passes through as the variant it was read into, so the copy keeps its type. If the
  // source cannot be read, the target is neither created nor changed.
  bool CopyElementValue(std::uint32_t id, const std::u16string& from, const std::u16string& to) {
    Common::RegValueData data;
    if (!AccessElementValue(id, data, Mode::Read, from)) return false;
    if (!AccessElementValue(id, data, Mode::Create, to)) {
      const std::string target(to.begin(), to.end());
      Common::Trace::LogA(1, kTraceCategory, 0, ("Cannot write registry value: " + target).c_str());
      return false;
    }
    return true;
  }

  bool HasValue(std::uint32_t id, const std::u16string& valueName) {
    Common::RegValueData data;
    return AccessElementValue(id, data, Mode::Read, valueName);
  }

  bool ReadObjectList(std::uint32_t id, std::vector<std::u16string>& list) {
    Common::RegValueData data;
    // The index is the kind of data in the variant: 0 text, 1 a list of texts, 4 bytes. Data of
    // another kind is treated like a missing value, and the caller's list is left alone.
    if (!AccessElementValue(id, data, Mode::Read) || data.index() != 1) return false;
    list = std::get<1>(data);
    return true;
  }
  // Reads the whole list, adds the name and writes the list back. Duplicates are not looked for;
  // the one caller passes the name of an object it has just made.
  bool AppendToObjectList(std::uint32_t id, const std::u16string& name) {
    std::vector<std::u16string> list;
    if (!ReadObjectList(id, list)) return false;
    list.push_back(name);
    Common::RegValueData data = list;
    return AccessElementValue(id, data, Mode::WriteExisting);
  }
  bool RemoveFromObjectList(std::uint32_t id, const std::u16string& name) {
    std::vector<std::u16string> list;
    if (!ReadObjectList(id, list)) return false;
    // Removes the first exact match. A name that is not in the list is no error: the list is
    // written back unchanged.
    if (auto it = std::find(list.begin(), list.end(), name); it != list.end()) list.erase(it);
    Common::RegValueData data = list;
    return AccessElementValue(id, data, Mode::WriteExisting);
  }

  // Missing, unreadable, of another kind and really empty all give an empty text, so callers take
  // empty to mean that the element is absent.
  std::u16string ReadText(std::uint32_t id) {
    Common::RegValueData data;
    if (!AccessElementValue(id, data, Mode::Read) || data.index() != 0) return {};
    return std::get<0>(data);
  }
  // Leaves the bytes untouched on failure. Device and GetIdentity rely on this: their empty vector
  // stays empty and then fails the record's validity check.
  bool ReadBytes(std::uint32_t id, std::vector<std::uint8_t>& bytes) {
    Common::RegValueData data;
    if (!AccessElementValue(id, data, Mode::Read) || data.index() != 4) return false;
    bytes = std::get<4>(data);
    return true;
  }
  bool WriteText(std::uint32_t id, const std::u16string& text, Mode mode) {
    Common::RegValueData data = text;
    return AccessElementValue(id, data, mode);
  }
  bool WriteBytes(std::uint32_t id, const std::vector<std::uint8_t>& bytes, Mode mode) {
    Common::RegValueData data = bytes;
    return AccessElementValue(id, data, mode);
  }

  // Writes the hive now; the result of an edit is that of its write.
  Common::Error Flush() { return elements_->Flush(); }
  // A failed edit is not flushed, and a good edit still gives false when the hive cannot be
  // written.
  bool Flushed(bool edited) { return edited && Flush().IsEmpty(); }

  // A known selector whose element is missing still gives a device, but one without bytes that
  // IsValid rejects. Callers that need a real record must test both.
  Bcd::ElementDeviceData Device(std::uint32_t selector, bool& known) {
    known = selector <= 2;
    std::vector<std::uint8_t> bytes;
    if (known) ReadBytes(DeviceElement(selector), bytes);
    return Bcd::ElementDeviceData(std::move(bytes));
  }
  // Whatever is not one of the two named selectors ends up at the SDI element, so the range must
  // be checked before this is called.
  static std::uint32_t DeviceElement(std::uint32_t selector) {
    return selector == kOsDevice ? kOsDeviceElement : selector == kApplicationDevice ? kAppDevice : kSdiDeviceElement;
  }

  std::u16string GetDescription() override { return ReadText(kDescription); }

  // Replaces the element with a blank record, creating it if needed. The style chosen here decides
  // which identifiers SetParameters will later accept: signature and start sector for MBR, the two
  // GUIDs for GPT.
  bool ResetDevice(std::uint32_t selector, bool mbr) override {
    if (selector > 2) return false;
    Bcd::ElementDeviceData device;
    if (!device.SetType(Bcd::kDeviceQualifiedPartition, 0, mbr ? Bcd::kStyleMbr : Bcd::kStyleGpt).IsEmpty())
      return false;
    return Flushed(WriteBytes(DeviceElement(selector), device.Bytes(), Mode::Create));
  }

  std::uint32_t GetDeviceKinds(std::uint32_t selector, nt_boot_device_kinds& kinds) override {
    kinds = {};
    bool known = false;
    const Bcd::ElementDeviceData device = Device(selector, known);
    // Zero means success, so an unknown selector gives its distance from the last known one: 3
    // gives 1, 5 gives 3. The kinds were already cleared above.
    if (!known) return selector - 2;
    device.GetKinds(kinds);
    return 0;
  }

  std::uint32_t GetParameters(std::uint32_t selector, nt_boot_parameters& parameters) override {
    parameters = {};
    bool known = false;
    const Bcd::ElementDeviceData device = Device(selector, known);
    if (!known) return selector - 2;
    device.GetParameters(parameters);
    return 0;
  }

  // Reads the record, changes the given fields and writes the whole record back, so the fields not
  // given survive. Empty parameters still rewrite and flush the same bytes.
  Common::Error SetParameters(std::uint32_t selector, const nt_boot_parameters& parameters) override {
    bool known = false;
    Bcd::ElementDeviceData device = Device(selector, known);
    // There must be a valid record to edit. An element without one needs ResetDevice first,
    // because the parameters alone do not say which style to build.
    if (!known || !device.IsValid()) return Common::Error::ErrorNoText(CORVANE_HERE, Msg::Id::ZarnBootDeviceNotSet);
    if (Common::Error e = device.SetParameters(parameters); !e.IsEmpty()) return e;
    if (!WriteBytes(DeviceElement(selector), device.Bytes(), Mode::Create))
      return Common::Error::ErrorNoText(CORVANE_HERE, Msg::Id::ZarnBootDeviceNotSet);
    if (Common::Error e = Flush(); !e.IsEmpty()) return WithCause(CORVANE_HERE, Msg::Id::ZarnBootDeviceNotSet, e);
    return {};
  }

  // The extension of the loader path, from the second loader path unless the
  // application path has one.
  bool LoaderExtension(std::u16string& extension) {
    bool any = false;
    // The order matters: the application path comes last and overwrites what the second path gave.
    for (std::uint32_t id : {kSecondLoaderPath, kAppPath}) {
      const std::u16string path = ReadText(id);
      if (path.empty()) continue;
      const std::size_t dot = path.rfind(u'.');
      // One path without a dot makes the whole answer unknown, even if the other path has an
      // extension.
      if (dot == std::u16string::npos) return false;
      extension = path.substr(dot + 1);
      any = true;
    }
    return any;
  }

  bool GetFirmwareKind(std::uint32_t& kind) override {
    std::u16string extension;
    if (!LoaderExtension(extension)) return false;
    if (extension == u"exe") kind = 0;
    else if (extension == u"efi") kind = 1;
    else return false;
    return true;
  }

  // Swaps only what follows the last dot, in both loader paths where present: kind 0 turns
  // "\Windows\system32\winload.efi" into "\Windows\system32\winload.exe". An absent path is not
  // created.
  bool SetFirmwareKind(std::uint32_t kind) override {
    if (kind > 1) return false;
    const std::u16string extension = kind == 0 ? u"exe" : u"efi";
    bool result = true;
    bool wrote = false;
    for (std::uint32_t id : {kSecondLoaderPath, kAppPath}) {
      std::u16string path = ReadText(id);
      if (path.empty()) continue;
      const std::size_t dot = path.rfind(u'.');
      if (dot == std::u16string::npos) {
        result = false;
        continue;
      }
      path.replace(dot + 1, std::u16string::npos, extension);
      result = WriteText(id, path, Mode::Create);
      wrote = wrote || result;
    }
    // One flush serves both paths, and it is left out when neither was written.
    if (wrote && !Flush().IsEmpty()) return false;
    return result;
  }

  // The stored number is one less than the mode, which frees mode 0 for "no such element": stored
  // 0, 1 and 2 are read as 1, 2 and 3. Only the first byte is looked at, and a value above 2 is
  // refused.
  bool GetSafeBootMode(std::uint32_t& mode) override {
    if (!ElementKeyExists(kSafeBoot)) {
      mode = 0;
      return true;
    }
    std::vector<std::uint8_t> bytes;
    if (!ReadBytes(kSafeBoot, bytes) || bytes.empty() || bytes[0] > 2) return false;
    mode = bytes[0] + 1u;
    return true;
  }

  bool SetSafeBootMode(std::uint32_t mode) override {
    if (mode == 0) {
      DeleteElementValue(kSafeBoot, kElement);
      return Flush().IsEmpty();
    }
    if (mode > 3) return false;
    // An eight-byte number with the low byte first, so mode 3 is stored as 2 followed by seven
    // zero bytes. Mode 0 has returned above, so the subtraction cannot wrap.
    std::vector<std::uint8_t> bytes(8, 0);
    bytes[0] = static_cast<std::uint8_t>(mode - 1);
    return Flushed(WriteBytes(kSafeBoot, bytes, Mode::Create));
  }

  // An element that is missing or has no bytes reads as false, the same as a stored zero.
  bool GetGraphicsModeDisabled() override {
    std::vector<std::uint8_t> bytes;
    return ReadBytes(kGraphicsModeDisabled, bytes) && !bytes.empty() && bytes[0] != 0;
  }
  bool SetGraphicsModeDisabled(std::uint8_t value) override {
    return Flushed(WriteBytes(kGraphicsModeDisabled, {value}, Mode::Create));
  }

  // Builds a text that is equal for two entries with the same OS device bytes and the same system
  // root: the bytes in hex, then the root. It is empty when either part is missing, so an empty
  // identity must not be taken as a match.
  std::string GetIdentity() override {
    std::vector<std::uint8_t> bytes;
    ReadBytes(kOsDeviceElement, bytes);
    const Bcd::ElementDeviceData device(bytes);
    const std::u16string root = ReadText(kSystemRoot);
    if (!device.IsValid() || root.empty()) return {};
    std::string identity;
    char hex[3];
    for (std::uint8_t b : bytes) {
      std::snprintf(hex, sizeof hex, "%02x", b);
      identity += hex;
    }
    // Only the low byte of each character goes in; the text serves for comparing, not for opening
    // a path.
    for (char16_t c : root) identity += static_cast<char>(c & 0xFF);
    return identity;
  }

  std::u16string GetSystemRoot() override { return WithoutLeadingBackslash(ReadText(kSystemRoot)); }
  std::u16string GetBootSectorFile() override { return {}; }

  bool LoaderPathIs(std::u16string_view suffix) {
    // The second loader path decides alone when it is present, and it must equal the name in full
    // once its leading backslash is gone. The application path only has to end with the name, so
    // "\Windows\system32\winload.efi" matches "system32\winload.efi".
    const std::u16string second = WithoutLeadingBackslash(ReadText(kSecondLoaderPath));
    if (!second.empty()) return EqualNoCase(second, suffix);
    return EndsWithNoCase(WithoutLeadingBackslash(ReadText(kAppPath)), suffix);
  }

  bool IsWindowsEntry() override {
    nt_boot_device_kinds kinds;
    GetDeviceKinds(kApplicationDevice, kinds);
    // An entry that starts from a recovery or long locate device is not counted as Windows, even
    // when its loader path would match.
    if (kinds.recovery || kinds.longLocate) return false;
    return LoaderPathIs(u"system32\\winload.exe") || LoaderPathIs(u"system32\\winload.efi");
  }

  bool GetNtldrPath(std::u16string& path) override {
    const std::u16string loader = WithoutLeadingBackslash(ReadText(kAppPath));
    // The backslash in the suffix makes the file name match in full: "boot\ntldr" passes and
    // "myntldr" does not. The path is set only on success and has no leading backslash.
    if (!EqualNoCase(loader, u"ntldr") && !EndsWithNoCase(loader, u"\\ntldr")) return false;
    path = loader;
    return true;
  }

  bool IsDosPathEntry() override { return false; }

  // One valid record among the three elements is enough; data that fails the validity check counts
  // as no device.
  bool HasDevice() override {
    for (std::uint32_t id : {kAppDevice, kOsDeviceElement, kSdiDeviceElement}) {
      std::vector<std::uint8_t> bytes;
      if (ReadBytes(id, bytes) && Bcd::ElementDeviceData(bytes).IsValid()) return true;
    }
    return false;
  }

  Common::Error MergeEntry(const std::shared_ptr<nt_boot_entry>&) override { return {}; }

 private:
  std::u16string name_;  // the braced GUID
  // Owned by the entry, because an entry outlives the iterator that made it: FindEntryByName
  // returns one after its iterator is gone.
  std::unique_ptr<Common::RegKey> elements_;
};

// Walks the objects once, front to back. It stands on a key that could be opened or is at its end,
// so keys that cannot be opened are passed over silently.
class vista_bmgr_iterator_impl : public nt_boot_iterator {
 public:
  explicit vista_bmgr_iterator_impl(Common::RegKey& root) {
    // Without "Objects" there is no walker, and the iterator is at its end from the start.
    if (!root.OpenSubkey(u"Objects", objects_).IsEmpty() || !objects_) return;
    walk_ = objects_->GetKeyIterator();
    SkipUnopenable();
  }

  // Does nothing, so a second walk needs a new iterator.
  void Reset() override {}
  void Next() override {
    if (!walk_ || !walk_->IsValid()) {
      current_.reset();
      return;
    }
    walk_->Next();
    SkipUnopenable();
  }
  bool IsValid() override { return current_ != nullptr; }
  // Makes a new entry on each call, and the caller owns it. The result can be null while IsValid
  // is true, for an object without an "Elements" key, so callers must test it and go on.
  nt_boot_entry* Get() override {
    if (!current_) return nullptr;
    std::unique_ptr<Common::RegKey> elements;
    std::u16string name;
    if (!current_->OpenSubkey(u"Elements", elements).IsEmpty() || !elements) return nullptr;
    if (!current_->GetName(name).IsEmpty()) return nullptr;
    return new vista_bmgr_entry_impl(std::move(name), std::move(elements));
  }

 private:
  // Leaves the walker on the same key that current_ holds. Next therefore has to step the walker
  // before it calls this, or it would find the same key again.
  void SkipUnopenable() {
    current_.reset();
    for (; walk_ && walk_->IsValid(); walk_->Next()) {
      current_ = walk_->Current();
      if (current_) return;
    }
  }

  // Declared first so that it is destroyed last, after the walker and the key obtained through it.
  std::unique_ptr<Common::RegKey> objects_;
  std::unique_ptr<Common::RegKey::KeyIterator> walk_;
  std::unique_ptr<Common::RegKey> current_;
};

// Gives null for an empty pointer and for an entry of another boot loader's parser, so one test at
// the caller covers both. The result is valid only as long as the shared pointer is held.
vista_bmgr_entry_impl* AsBcdEntry(const std::shared_ptr<nt_boot_entry>& entry) {
  return dynamic_cast<vista_bmgr_entry_impl*>(entry.get());
}

// Everything except how the root key is opened, which is left to the derived constructors. If that
// failed, the root is null: there is no iterator, no entry is found and the setters return false.
class vista_bmgr_parser_base : public nt_boot_parser {
 public:
  std::shared_ptr<nt_boot_entry> FindEntryByName(const std::u16string& name) {
    std::unique_ptr<nt_boot_iterator> it(CreateIterator());
    for (; it && it->IsValid(); it->Next()) {
      std::shared_ptr<nt_boot_entry> entry(it->Get());
      // The cast needs no check, since CreateIterator makes an iterator that returns only this
      // entry type. Names are compared exactly, including case.
      if (entry && static_cast<vista_bmgr_entry_impl&>(*entry).Name() == name) return entry;
    }
    return nullptr;
  }
  // The caller supplies the holder because the raw pointer returned is good only while the holder
  // keeps the entry alive.
  vista_bmgr_entry_impl* BootManager(std::shared_ptr<nt_boot_entry>& holder) {
    holder = GetBootManagerEntry();
    return AsBcdEntry(holder);
  }

  std::shared_ptr<nt_boot_entry> GetBootManagerEntry() override { return FindEntryByName(kBootManagerObject); }

  std::shared_ptr<nt_boot_entry> GetDefaultEntry() override {
    std::shared_ptr<nt_boot_entry> holder;
    vista_bmgr_entry_impl* manager = BootManager(holder);
    if (!manager) return nullptr;
    const std::u16string name = manager->ReadText(kDefaultObject);
    // Null both when no default is set and when the default names an object that is not in the
    // store.
    return name.empty() ? nullptr : FindEntryByName(name);
  }

  bool SetDefault(const std::shared_ptr<nt_boot_entry>& entry) override {
    std::shared_ptr<nt_boot_entry> holder;
    vista_bmgr_entry_impl* manager = BootManager(holder);
    vista_bmgr_entry_impl* target = AsBcdEntry(entry);
    if (!manager || !target) return false;
    // WriteExisting: a boot manager without a default element is not given one, and the call
    // fails.
    return manager->Flushed(manager->WriteText(kDefaultObject, target->Name(), Mode::WriteExisting));
  }

  // Keeps the element's value aside unless a saved copy is already there:
  // that one holds the value from before the first of several calls.
  static bool SaveOnce(vista_bmgr_entry_impl& manager, std::uint32_t id) {
    if (manager.HasValue(id, kSaved)) return true;
    return manager.CopyElementValue(id, kElement, kSaved);
  }
  static bool Restore(vista_bmgr_entry_impl& manager, std::uint32_t id) {
    // Without a saved copy there is nothing to undo; the call fails and the current value stays.
    if (!manager.HasValue(id, kSaved)) return false;
    // The saved copy goes only once it is back in place.
    if (!manager.CopyElementValue(id, kSaved, kElement)) return false;
    // With the saved copy gone, the next SetOwnDefault or SetOwnTimeout saves the value of that
    // time. The flush below covers both the restored value and this deletion.
    manager.DeleteElementValue(id, kSaved);
    return manager.Flush().IsEmpty();
  }

  // With A as the default, calls for B and then for C leave A in the saved value, and
  // RestoreDefault brings back A.
  bool SetOwnDefault(const std::shared_ptr<nt_boot_entry>& entry) override {
    std::shared_ptr<nt_boot_entry> holder;
    vista_bmgr_entry_impl* manager = BootManager(holder);
    // The entry is checked before anything is saved, so a wrong one leaves no saved copy behind.
    // The save itself is written out by the flush in SetDefault.
    if (!manager || !AsBcdEntry(entry) || !SaveOnce(*manager, kDefaultObject)) return false;
    return SetDefault(entry);
  }

  bool RestoreDefault() override {
    std::shared_ptr<nt_boot_entry> holder;
    vista_bmgr_entry_impl* manager = BootManager(holder);
    return manager && Restore(*manager, kDefaultObject);
  }

  // A one-item object list: the sequence element holds a list of objects.
  bool SetBootSequence(const std::shared_ptr<nt_boot_entry>& entry) override {
    std::shared_ptr<nt_boot_entry> holder;
    vista_bmgr_entry_impl* manager = BootManager(holder);
    vista_bmgr_entry_impl* target = AsBcdEntry(entry);
    if (!manager || !target) return false;
    Common::RegValueData data = std::vector<std::u16string>{target->Name()};
    // Create, because the boot manager need not have a sequence element yet.
    return manager->Flushed(manager->AccessElementValue(kBootSequence, data, Mode::Create));
  }

  bool SetTimeout(std::uint32_t seconds) override {
    std::shared_ptr<nt_boot_entry> holder;
    vista_bmgr_entry_impl* manager = BootManager(holder);
    std::vector<std::uint8_t> bytes;
    // The element must be there already, because its stored length is kept for the new value.
    if (!manager || !manager->ReadBytes(kTimeout, bytes) || bytes.empty()) return false;
    // Little-endian at the stored length; the upper bytes are zero.
    std::fill(bytes.begin(), bytes.end(), 0);
    // Stops at four bytes, as a shift of 32 or more is undefined for a 32-bit number. For 300
    // seconds in eight bytes this writes 2C 01 hex and leaves zeros in the rest.
    for (std::size_t i = 0; i < std::min<std::size_t>(4, bytes.size()); ++i)
      bytes[i] = static_cast<std::uint8_t>(seconds >> (8 * i));
    return manager->Flushed(manager->WriteBytes(kTimeout, bytes, Mode::WriteExisting));
  }

  bool SetOwnTimeout(std::uint32_t seconds) override {
    std::shared_ptr<nt_boot_entry> holder;
    vista_bmgr_entry_impl* manager = BootManager(holder);
    // The old timeout has to be saved before SetTimeout overwrites it. SetTimeout's flush then
    // writes both.
    if (!manager || !SaveOnce(*manager, kTimeout)) return false;
    return SetTimeout(seconds);
  }

  bool RestoreTimeout() override {
    std::shared_ptr<nt_boot_entry> holder;
    vista_bmgr_entry_impl* manager = BootManager(holder);
    return manager && Restore(*manager, kTimeout);
  }

  // The caller owns the iterator and must allow for null, which means that the store could not be
  // opened.
  nt_boot_iterator* CreateIterator() override { return root_ ? new vista_bmgr_iterator_impl(*root_) : nullptr; }

  // Builds the object completely before the boot manager's display order names it, so a failure on
  // the way leaves that list as it was. The caller's entry pointer is set only at the very end.
  Common::Error CreateNewBootEntry(const std::u16string& description, std::shared_ptr<nt_boot_entry>& entry) override {
    auto failed = [](const Common::ErrorLocation& where, const Common::Error& cause = {}) {
      return WithCause(where, Msg::Id::ZarnStoreFixEntryNotMade, cause);
    };
    std::unique_ptr<Common::RegKey> objects, object, descriptionKey, elements;
    if (!root_) return failed(CORVANE_HERE);
    if (Common::Error e = root_->OpenSubkey(u"Objects", objects); !e.IsEmpty()) return failed(CORVANE_HERE, e);
    Common::Guid guid;
    if (!NewGuid(guid)) return failed(CORVANE_HERE);
    std::u16string name = u"{";
    // The name is the GUID in braces and lower case. The same text goes into the display order,
    // where later lookups compare it exactly.
    for (char c : Common::GuidToString(guid)) name += Lower(static_cast<char16_t>(c));
    name += u"}";
    if (Common::Error e = objects->CreateSubkey(name, object, 0); !e.IsEmpty()) return failed(CORVANE_HERE, e);
    if (Common::Error e = object->CreateSubkey(u"Description", descriptionKey, 0); !e.IsEmpty())
      return failed(CORVANE_HERE, e);
    std::unique_ptr<Common::RegValue> type;
    if (Common::Error e = descriptionKey->CreateValue(u"Type", type); !e.IsEmpty()) return failed(CORVANE_HERE, e);
    if (Common::Error e = type->SetValue(kWindowsLoaderType, false); !e.IsEmpty()) return failed(CORVANE_HERE, e);
    if (Common::Error e = object->CreateSubkey(u"Elements", elements, 0); !e.IsEmpty())
      return failed(CORVANE_HERE, e);
    // From here on the new object is filled through the same methods as one read from the store;
    // the key handle now belongs to the entry.
    auto made = std::make_shared<vista_bmgr_entry_impl>(name, std::move(elements));
    if (!made->WriteText(kDescription, description, Mode::Create) ||
        !made->WriteText(kSystemRoot, u"\\Windows", Mode::Create) ||
        !made->WriteText(kAppPath, u"\\Windows\\system32\\winload.efi", Mode::Create))
      return failed(CORVANE_HERE);
    // A valid record whose identifiers are all zero. It names no disk yet, but it gives
    // SetParameters something to edit, as that refuses an element without a valid record. For an
    // MBR disk the caller needs ResetDevice, and SetFirmwareKind for an "exe" loader.
    Bcd::ElementDeviceData device;
    (void)device.SetType(Bcd::kDeviceQualifiedPartition, 0, Bcd::kStyleGpt);
    if (!made->WriteBytes(kAppDevice, device.Bytes(), Mode::Create) ||
        !made->WriteBytes(kOsDeviceElement, device.Bytes(), Mode::Create))
      return failed(CORVANE_HERE);
    std::shared_ptr<nt_boot_entry> holder;
    vista_bmgr_entry_impl* manager = BootManager(holder);
    // The list must exist: AppendToObjectList adds to a display order but does not create one.
    if (!manager || !manager->AppendToObjectList(kDisplayOrder, name)) return failed(CORVANE_HERE);
    if (Common::Error e = manager->Flush(); !e.IsEmpty()) return failed(CORVANE_HERE, e);
    entry = made;
    return {};
  }

  Common::Error DeleteEntry(const std::shared_ptr<nt_boot_entry>& entry) override {
    vista_bmgr_entry_impl* target = AsBcdEntry(entry);
    std::shared_ptr<nt_boot_entry> holder;
    vista_bmgr_entry_impl* manager = BootManager(holder);
    if (!manager || !target) return Common::Error::ErrorNoText(CORVANE_HERE, Msg::Id::ZarnBootEntryNotDeleted);
    // The name leaves the display order before the key is deleted, so the list does not name an
    // object that is already gone.
    if (!manager->RemoveFromObjectList(kDisplayOrder, target->Name()))
      return Common::Error::ErrorNoText(CORVANE_HERE, Msg::Id::ZarnStoreFixEntryNotMade);
    std::unique_ptr<Common::RegKey> objects;
    // The root cannot be null here, since the boot manager's entry was found through it.
    if (Common::Error e = root_->OpenSubkey(u"Objects", objects); !e.IsEmpty())
      return WithCause(CORVANE_HERE, Msg::Id::ZarnBootEntryNotDeleted, e);
    // The object has subkeys of its own, such as "Description" and "Elements", which have to go
    // with it.
    if (Common::Error e = objects->DeleteSubkeyForced(target->Name(), 0); !e.IsEmpty())
      return WithCause(CORVANE_HERE, Msg::Id::ZarnBootEntryNotDeleted, e);
    if (Common::Error e = objects->Flush(); !e.IsEmpty())
      return WithCause(CORVANE_HERE, Msg::Id::ZarnBootEntryNotDeleted, e);
    return {};
  }

  Common::Error FindEntry(const std::shared_ptr<partition_info>&, std::shared_ptr<nt_boot_entry>&) override {
    return {};
  }
  std::uint32_t GetLoaderGeneration() override { return 2; }

 protected:
  std::unique_ptr<Common::RegKey> root_;
};

// The hive file read and written by our own hive code. The handle on the
// folder holding the hive goes before the root key.
class vista_bmgr_parser_raw : public vista_bmgr_parser_base {
 public:
  vista_bmgr_parser_raw(std::unique_ptr<i_dir> bootDirectory, bool readOnly) : directory_(std::move(bootDirectory)) {
    // A failed open is logged and leaves the root null. The parser object still exists then, so a
    // parser returned by OpenBcdParser does not prove that the hive could be read.
    if (Common::Error e = Common::CreateWindowsRawRegistry(*directory_, u"BCD", readOnly, root_); !e.IsEmpty()) {
      Common::Trace::LogError(1, e);
      root_.reset();
    }
  }
  ~vista_bmgr_parser_raw() override { directory_.reset(); }

 private:
  std::unique_ptr<i_dir> directory_;
};

// The store as the running Windows has loaded it.
class vista_bmgr_parser_win32 : public vista_bmgr_parser_base {
 public:
  explicit vista_bmgr_parser_win32(bool readOnly) {
    // This key is the store of the Windows now running, whichever directory the caller was looking
    // at. OpenBcdParser must have settled that the two are the same.
    if (!Common::CreateWindowsRegistry(PlatformReg::LocalMachine(), u"BCD00000000", readOnly, 0, root_).IsEmpty())
      root_.reset();
  }
};

}  // namespace

// Returns null unless the directory has a "Boot" folder, the boot loader for the given mode and a
// store that can be reached. The tests run in that order, so a stray "BCD" file without its loader
// is not taken for a store.
std::shared_ptr<nt_boot_parser> OpenBcdParser(i_dir* directory, std::uint32_t mode, bool readOnly,
                                              bool runningSystemBoot) {
  if (!directory || mode > kBcdUefi) return nullptr;
  std::unique_ptr<i_dir> boot(directory->OpenDir(u"Boot"));
  // A missing folder is an ordinary answer here, so its error must not stay on the caller's
  // directory object.
  directory->ClearError();
  if (!boot) return nullptr;
  {
    // The BIOS loader lies beside the "Boot" folder and the UEFI one inside it. The braces close
    // the loader file before the store is opened.
    i_dir& loaderDirectory = mode == kBcdBios ? *directory : *boot;
    std::unique_ptr<ri_file> loader(loaderDirectory.OpenI(mode == kBcdBios ? u"bootmgr" : u"bootmgfw.efi", true));
    loaderDirectory.ClearError();
    if (!loader) return nullptr;
  }
  // Opened only to learn whether the file can be read directly; the parser does not use this
  // handle.
  std::unique_ptr<ri_file> probe(boot->OpenI(u"BCD", true));
  if (probe) {
    // Closed first, so that this handle is not still on the file when the raw parser takes over.
    probe.reset();
    Trace("Open BCD parser using raw registry parser");
    return std::make_shared<vista_bmgr_parser_raw>(std::move(boot), readOnly);
  }
  // The code has to be read before ClearError wipes it.
  const Common::MessageId why = boot->LastError().GetCode();
  boot->ClearError();
  // These two errors mean that the store is there but held by someone. Any other, such as a
  // missing file, means there is no store to open.
  if (why != Msg::Id::FileAccessDenied && why != Msg::Id::FileLockFailed) return nullptr;
  // The loaded registry key shows only the running system's store. For a store of another system
  // it would give the wrong entries, so nothing is opened.
  if (!runningSystemBoot) {
    Trace("BCD store is in use by another system; it is not opened");
    return nullptr;
  }
  Trace("Open BCD parser using windows registry");
  return std::make_shared<vista_bmgr_parser_win32>(readOnly);
}

// Lets callers outside this code get the object name without knowing the entry class. An entry
// that did not come from a BCD store gives an empty name.
std::u16string BcdObjectName(nt_boot_entry& entry) {
  auto* object = dynamic_cast<vista_bmgr_entry_impl*>(&entry);
  return object ? object->Name() : std::u16string();
}

}  // namespace zarn
