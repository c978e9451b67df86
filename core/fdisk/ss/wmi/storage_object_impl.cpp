/*
 * Wraps one WMI instance and turns its properties, methods and associations into typed values and
 * returned errors. Single values pass from GetPropertyValue through ReadAs to the typed readers,
 * while arrays skip ReadAs and its conversion. CallWmiMethod runs a method on the instance and
 * translates a non-zero "ReturnValue"; GetCreatedObject can then take a new object out of the
 * result. Association queries start from the instance's ObjectId and wrap what they find with the
 * same services. Errors thrown by the query classes are caught and returned.
 */
#include "core/fdisk/ss/wmi/storage_object_impl.h"

#include <string>

#include "core/common/message_catalog.h"
#include "core/common/number_text.h"
#include "core/fdisk/ss/wmi/physical_disk.h"
#include "core/fdisk/ss/wmi/return_codes.h"
#include "core/fdisk/ss/wmi/virtual_disk.h"
#include "core/winex/named_fields.h"
#include "messages/core_fdisk_windows.h"

namespace Fdisk::StorageSpaces::Wmi {

namespace W = Platform::Wmi;
using Kind = WmiVariant::Kind;

// `where` comes from the caller, so the error points to the reader that failed and not to this
// helper.
Common::Error MakeWmiPropertyError(const Common::ErrorLocation& where, const std::u16string& className,
                                   const std::u16string& propertyName, std::int32_t hresult) {
  Common::Error e = Windows::MakeNamedFieldsError(
      where, Msg::Id::SsPropertyFailed, Common::LocalizeText(Msg::SsPropertyFailed),
      {Windows::NamedField::Wide("wmiClassName", className.c_str()),
       Windows::NamedField::Wide("wmiPropertyName", propertyName.c_str())},
      "wmiClassName,wmiPropertyName,$module");
  // The cast keeps the bits: -2147024809 is chained as 0x80070057.
  if (hresult != 0) e.AddHResult(static_cast<std::uint32_t>(hresult));
  return e;
}

// `class_` is built from the members and not from the parameters, which have been moved from by
// then. This relies on `services_` and `className_` being declared before `class_`.
StorageObjectImpl::StorageObjectImpl(WmiServices services, WmiObject instance, std::u16string className)
    : services_(std::move(services)),
      instance_(std::move(instance)),
      className_(std::move(className)),
      class_(std::make_unique<Windows::WMIClass>(services_, className_)) {}

StorageObjectImpl::~StorageObjectImpl() = default;

Common::Error StorageObjectImpl::GetObjectId(std::u16string& out) const { return GetStringProperty(u"ObjectId", out); }
Common::Error StorageObjectImpl::GetUniqueId(std::u16string& out) const { return GetStringProperty(u"UniqueId", out); }

Common::Error StorageObjectImpl::GetPropertyValue(const std::u16string& name, WmiVariant& out) const {
  out = WmiVariant();
  // A wrapper without an instance reports a property error here, so the typed readers need no
  // check of their own.
  W::HRESULT hr = instance_ ? instance_->Get(name, out) : W::kEInvalidArg;
  if (W::Failed(hr)) return MakeWmiPropertyError(CORVANE_HERE, className_, name, hr);
  return {};
}

// The value converted to `to`; NULL gives `null` (true: read as the empty value).
static Common::Error ReadAs(const StorageObjectImpl& object, const std::u16string& name, Kind to, WmiVariant& out,
                            bool& null) {
  // `null` tells "no value" apart from a failure: it is set together with a success, and `out` is
  // then left as it was.
  null = false;
  WmiVariant raw;
  if (Common::Error e = object.GetPropertyValue(name, raw); e.HasError()) return e;
  if (raw.kind == Kind::Null || raw.kind == Kind::Empty) {
    null = true;
    return {};
  }
  // A value that does not convert is reported like a failed read.
  if (W::HRESULT hr = W::ChangeType(out, raw, to); W::Failed(hr))
    return MakeWmiPropertyError(CORVANE_HERE, object.WmiClassName(), name, hr);
  return {};
}

Common::Error StorageObjectImpl::GetStringProperty(const std::u16string& name, std::u16string& out) const {
  out.clear();
  WmiVariant v;
  bool null = false;
  // When `null` is set, `e` holds no error, so this return means success with the empty value set
  // above. The other readers built on ReadAs work the same way.
  if (Common::Error e = ReadAs(*this, name, Kind::Bstr, v, null); e.HasError() || null) return e;
  out = std::move(v.bstr);
  return {};
}

Common::Error StorageObjectImpl::GetUInt16Property(const std::u16string& name, std::uint16_t& out) const {
  out = 0;
  WmiVariant v;
  bool null = false;
  if (Common::Error e = ReadAs(*this, name, Kind::I4, v, null); e.HasError() || null) return e;
  // The mask undoes sign extension: -1 gives 65535. Larger values lose their upper half: 70000
  // gives 4464.
  out = static_cast<std::uint16_t>(v.i4 & 0xFFFF);
  return {};
}

Common::Error StorageObjectImpl::GetUInt32Property(const std::u16string& name, std::uint32_t& out) const {
  out = 0;
  WmiVariant v;
  bool null = false;
  if (Common::Error e = ReadAs(*this, name, Kind::I4, v, null); e.HasError() || null) return e;
  // A value above 2147483647 arrives as a negative I4, and the cast restores it: -1 gives
  // 4294967295.
  out = static_cast<std::uint32_t>(v.i4);
  return {};
}

Common::Error StorageObjectImpl::GetUInt64Property(const std::u16string& name, std::uint64_t& out) const {
  out = 0;
  WmiVariant v;
  bool null = false;
  if (Common::Error e = ReadAs(*this, name, Kind::Bstr, v, null); e.HasError() || null) return e;
  // Parsing goes into a local so that `out` stays 0 when the text is not a valid number.
  std::uint64_t value = 0;
  if (!Common::ParseNumber64W(value, v.bstr.c_str(), 10))
    return MakeWmiPropertyError(CORVANE_HERE, className_, name, W::kDispETypeMismatch);
  out = value;
  return {};
}

Common::Error StorageObjectImpl::GetBoolProperty(const std::u16string& name, bool& out) const {
  out = false;
  WmiVariant v;
  bool null = false;
  if (Common::Error e = ReadAs(*this, name, Kind::Bool, v, null); e.HasError() || null) return e;
  out = v.boolean;
  return {};
}

Common::Error StorageObjectImpl::GetUInt16ArrayProperty(const std::u16string& name,
                                                        std::vector<std::uint16_t>& out) const {
  // `out` is cleared after the checks, so a failed read leaves the caller's old list in place,
  // unlike the single-value readers, which reset it first.
  WmiVariant v;
  if (Common::Error e = GetPropertyValue(name, v); e.HasError()) return e;
  // Only an array of integers is a list; NULL included, anything else is refused.
  if (v.kind != Kind::I4Array) return MakeWmiPropertyError(CORVANE_HERE, className_, name, W::kEInvalidArg);
  out.clear();
  for (std::int32_t x : v.i4Array) out.push_back(static_cast<std::uint16_t>(x & 0xFFFF));
  return {};
}

Common::Error StorageObjectImpl::GetUInt16SetProperty(const std::u16string& name, std::set<std::uint16_t>& out) const {
  out.clear();
  std::vector<std::uint16_t> values;
  // The set is already empty at this point and is filled after the whole array was read, so a
  // failure leaves it empty. The values {2, 2, 5} end up as {2, 5}.
  if (Common::Error e = GetUInt16ArrayProperty(name, values); e.HasError()) return e;
  out.insert(values.begin(), values.end());
  return {};
}

// Fails in two ways: the call itself does not get through, or it does and the method reports a
// non-zero code. `result` is untouched in both cases.
Common::Error StorageObjectImpl::CallWmiMethod(const std::u16string& method, const WmiParameters& parameters,
                                               WmiObject* result) {
  WmiObject output;
  if (Common::Error e = class_->Call(method, Windows::WmiInstance(instance_), parameters, nullptr, &output);
      e.HasError())
    return e;
  // A result without "ReturnValue" reads as 0.
  WmiVariant value;
  std::int32_t code = 0;
  if (output && W::Succeeded(output->Get(u"ReturnValue", value))) {
    WmiVariant number;
    if (W::Succeeded(W::ChangeType(number, value, Kind::I4))) code = number.i4;
  }
  if (code != 0) {
    std::u16string text;
    const Common::MessageId id = TranslateReturnCode(code, &text);
    return Common::Error(CORVANE_HERE, id, text.c_str());
  }
  if (result) *result = std::move(output);
  return {};
}

Common::Error StorageObjectImpl::GetAssociators(const std::u16string& resultClass,
                                                std::unique_ptr<Windows::WmiIterator>& out) {
  std::u16string objectId;
  if (Common::Error e = GetObjectId(objectId); e.HasError()) return e;
  // The ObjectId is a key value inside the path: its backslashes and quotes
  // are escaped, or WMI would read a different (or no) path.
  const std::u16string path = className_ + u".ObjectId=\"" + Windows::EscapeObjectPathKey(objectId) + u"\"";
  // WMIClass and its query report failures by throwing; catching them here keeps to the returned
  // errors that callers check. The iterator is used after `associated` is gone.
  try {
    Windows::WMIClass associated(services_, resultClass);
    out = associated.GetAssociatorsOf(path, u"");
  } catch (const Common::Error& e) {
    return e;
  }
  return {};
}

// Shared loop for both disk kinds: `Interface` is the type the caller's list holds, `Impl` the
// wrapper, which must be constructible from the services and an instance.
template <class Interface, class Impl>
static Common::Error Associated(StorageObjectImpl& self, const std::u16string& resultClass,
                                std::vector<std::shared_ptr<Interface>>& out) {
  std::unique_ptr<Windows::WmiIterator> it;
  if (Common::Error e = self.GetAssociators(resultClass, it); e.HasError()) return e;
  try {
    // Moving `o` into the wrapper is fine because Next is handed it again to fill before its next
    // use.
    WmiObject o;
    while (it->Next(o)) out.push_back(std::make_shared<Impl>(self.Services(), std::move(o)));
  } catch (const Common::Error& e) {
    return e;  // the objects appended before the failure stay
  }
  return {};
}

Common::Error StorageObjectImpl::GetAssociatedPhysicalDisks(const std::u16string& resultClass,
                                                            std::vector<std::shared_ptr<PhysicalDisk>>& out) {
  // The wrappers carry the class name fixed in PhysicalDiskImpl, whatever `resultClass` was asked
  // for.
  return Associated<PhysicalDisk, PhysicalDiskImpl>(*this, resultClass, out);
}

Common::Error StorageObjectImpl::GetAssociatedVirtualDisks(const std::u16string& resultClass,
                                                           std::vector<std::shared_ptr<VirtualDisk>>& out) {
  return Associated<VirtualDisk, VirtualDiskImpl>(*this, resultClass, out);
}

Common::Error StorageObjectImpl::GetCreatedObject(const WmiObject& result, const std::u16string& name,
                                                  WmiObject& out) const {
  WmiVariant value;
  // A missing result counts as "not found", and that HRESULT is chained to the error below.
  W::HRESULT hr = result ? result->Get(name, value) : W::kWbemENotFound;
  // Exactly one non-null object is accepted. An empty array or one with two objects fails although
  // the read succeeded, and that error has no HRESULT. `out` is set on success only.
  if (W::Succeeded(hr) && value.kind == Kind::Object && value.objects.size() == 1 && value.objects[0]) {
    out = value.objects[0];
    return {};
  }
  // A successful call that hands out no object has not done what was asked.
  Common::Error e(CORVANE_HERE, Msg::Id::SsNoCreatedObject, Msg::SsNoCreatedObject);
  if (W::Failed(hr)) e.AddHResult(static_cast<std::uint32_t>(hr));
  return e;
}

Common::Error StorageSpaceObjectImpl::GetHealthStatus(std::uint16_t& out) const {
  return GetUInt16Property(u"HealthStatus", out);
}
Common::Error StorageSpaceObjectImpl::GetOperationalStatus(std::set<std::uint16_t>& out) const {
  return GetUInt16SetProperty(u"OperationalStatus", out);
}
Common::Error StorageSpaceObjectImpl::GetFriendlyName(std::u16string& out) const {
  return GetStringProperty(u"FriendlyName", out);
}

WmiVariant MakeObjectArray(const std::vector<std::shared_ptr<PhysicalDisk>>& disks) {
  std::vector<WmiObject> instances;
  for (const auto& disk : disks) {
    // PhysicalDisk does not derive from StorageObjectImpl, so reaching the instance takes a
    // dynamic cast across the class. Null pointers and other implementations are skipped: three
    // disks with one null give an array of two.
    if (const auto* impl = dynamic_cast<const StorageObjectImpl*>(disk.get())) instances.push_back(impl->GetWmiObject());
  }
  return WmiVariant::Objects(std::move(instances));
}

WmiVariant TextValue(const std::u16string& text) { return WmiVariant::Bstr(text); }
// I4 holds the full 16-bit range without a sign change: 65535 stays 65535.
WmiVariant UInt16Value(std::uint16_t value) { return WmiVariant::I4(value); }
WmiVariant BoolValue(bool value) { return WmiVariant::Bool(value); }
WmiVariant UInt64Value(std::uint64_t value) {
  // The counterpart of GetUInt64Property: 262144 is sent as the text "262144", and the ASCII
  // digits widen unchanged.
  const std::string digits = std::to_string(value);
  return WmiVariant::Bstr(std::u16string(digits.begin(), digits.end()));
}

}  // namespace Fdisk::StorageSpaces::Wmi
