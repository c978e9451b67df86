/*
 * Reads, writes and deletes one firmware variable, keeping its value in the object. GetData and
 * Exists go through Read, which asks the firmware only while present_ is false; Write and Delete
 * set the value and present_ first and then call Save. Read and Save each gather the privilege,
 * the native function and the name as a UnicodeString before the firmware call, and return the
 * first failure.
 */
#include <vector>

#include "core/grub_parser/uefi_bootvars/utils.h"
#include "core/grub_parser/uefi_bootvars/variable.h"
#include "core/grub_parser/uefi_bootvars/win_helpers.h"
#include "messages/core_grub_parser.h"

namespace Uefi {
namespace {

// The first read asks for this much; larger values take a second call.
constexpr std::uint32_t kFirstReadSize = 1024;

const Common::Guid g_efiGlobalVariable = [] {
  Common::Guid guid;
  // A literal that always parses; on failure the record would stay zero.
  (void)Common::StringToGuid(guid, "8be4df61-93ca-11d2-aa0d-00e098032b8c");
  return guid;
}();

}  // namespace

const Common::Guid& EfiGlobalVariableGuid() { return g_efiGlobalVariable; }

Common::Error Variable::GetData(const std::uint8_t*& data, std::uint32_t& size) {
  Common::Error error = Read();
  if (error.HasError()) return error;
  data = value_.data();
  size = static_cast<std::uint32_t>(value_.size());
  return {};
}

bool Variable::Exists() { return Read().GetCode() != Msg::Id::UefiEntryNotFound; }

Common::Error Variable::Write(const std::uint8_t* data, std::uint32_t size) {
  // `data` must not point into value_, as the pointer from GetData does; copy such bytes first.
  value_.assign(data, data + size);
  present_ = true;
  return Save();
}

Common::Error Variable::Delete() {
  value_.clear();
  // Save refuses a value that is not present, so the flag is set even though the value is empty.
  present_ = true;
  return Save();
}

Common::Error WindowsVariable::Read() {
  if (present_) return {};
  QueryValueFunction query = nullptr;
  Common::Error error = GetQueryValueFunction(query);
  if (error.HasError()) return error;
  // Lives until the function returns, so the privilege covers the query and is given up on each
  // exit path.
  PrivilegeHold privilege;
  error = ObtainPriviledge(privilege);
  if (error.HasError()) return error;
  efivars::UnicodeString name;
  error = InitUnicodeString(name, name_);
  if (error.HasError()) return error;

  const efivars::GuidRecord vendor = vendor_.ToBytes();
  std::vector<std::uint8_t> buffer;
  std::uint32_t length = 0;
  std::uint32_t attributes = attributes_;
  // For a 3000-byte value the first call, given 1024 bytes, learns the size and the second, given
  // 3000, fetches it.
  const efivars::NtStatus status = CallWithGrowingBuffer(
      [&](void* data, std::uint32_t* size) { return query(&name, &vendor, data, size, &attributes); }, kFirstReadSize,
      buffer, length);
  if (status != efivars::kStatusSuccess) return GetUefiErrorFromNtStatus(status, name_);

  attributes_ = attributes;
  // The buffer can be longer than the value: a 10-byte value leaves it at 1024 bytes, and only the
  // first 10 are kept.
  value_.assign(buffer.begin(), buffer.begin() + length);
  present_ = true;
  return {};
}

Common::Error WindowsVariable::Save() {
  if (!present_)
    return Common::Error(CORVANE_HERE, Msg::Id::UefiNothingToSave, Msg::UefiNothingToSave);
  PrivilegeHold privilege;
  Common::Error error = ObtainPriviledge(privilege);
  if (error.HasError()) return error;
  SetValueFunction set = nullptr;
  error = GetSetValueFunction(set);
  if (error.HasError()) return error;
  efivars::UnicodeString name;
  error = InitUnicodeString(name, name_);
  if (error.HasError()) return error;

  const efivars::GuidRecord vendor = vendor_.ToBytes();
  const efivars::NtStatus status =
      set(&name, &vendor, value_.empty() ? nullptr : value_.data(), static_cast<std::uint32_t>(value_.size()),
          attributes_);
  if (status != 0) return GetUefiErrorFromNtStatus(status, name_);
  return {};
}

std::shared_ptr<Variable> CreateVariable(const Common::Guid& vendor, const std::u16string& name,
                                         std::uint32_t attributes) {
  return std::make_shared<WindowsVariable>(vendor, name, attributes);
}

}  // namespace Uefi
