/*
 * Passes directory operations to an owned directory and brings the error of each call back to the
 * object the caller holds. Nearly all methods go through Forward, which runs a small lambda on the
 * wrapped directory and then moves its error over. Arguments go on unchanged, and the files,
 * directories and iterators that come back are the wrapped directory's own, not delegates. A
 * derived class that wants its behaviour to reach into subdirectories therefore has to wrap the
 * results of the opening methods itself.
 */
#include "core/products/zarn/os_enum/rio_dir_delegate.h"

#include <type_traits>

rio_dir_delegate::rio_dir_delegate(std::unique_ptr<rio_dir> wrapped) : wrapped_(std::move(wrapped)) {
  // Reads through the member, because the parameter is already empty after the move.
  SetError(wrapped_->TakeError());
}

// The return type is deduced from the body, so this definition has to stay above the methods that
// use it. If the call throws, the error transfer is not reached.
template <typename Call>
decltype(auto) rio_dir_delegate::Forward(Call&& call) {
  // A void result cannot be held in a variable, so it needs a branch of its own. The decltype only
  // inspects the type and does not run the call.
  if constexpr (std::is_void_v<decltype(call(*wrapped_))>) {
    call(*wrapped_);
    SetError(wrapped_->TakeError());
  } else {
    // The result is kept first because the error exists only once the call has run; taking the
    // error earlier would pick up the state from before it.
    auto result = call(*wrapped_);
    SetError(wrapped_->TakeError());
    return result;
  }
}

// ---------------------------------------------------------------- i_dir

ri_file* rio_dir_delegate::OpenI(const file_identifier* id, bool share) {
  return Forward([&](rio_dir& d) { return d.OpenI(id, share); });
}
// The iterator is handed on as it is. This works for iterators from this object because
// GetIterator returns the wrapped directory's own.
ri_file* rio_dir_delegate::OpenI(iterator* it, bool share) {
  return Forward([&](rio_dir& d) { return d.OpenI(it, share); });
}
ri_file* rio_dir_delegate::OpenI(const char16_t* name, bool share) {
  return Forward([&](rio_dir& d) { return d.OpenI(name, share); });
}
i_dir* rio_dir_delegate::OpenDir(const file_identifier* id) {
  return Forward([&](rio_dir& d) { return d.OpenDir(id); });
}
i_dir* rio_dir_delegate::OpenDir(iterator* it) {
  return Forward([&](rio_dir& d) { return d.OpenDir(it); });
}
i_dir* rio_dir_delegate::OpenDir(const char16_t* name) {
  return Forward([&](rio_dir& d) { return d.OpenDir(name); });
}
// The path pointer is a reference and is captured as one, so if the wrapped directory moves it,
// the caller sees the new position.
i_dir* rio_dir_delegate::OpenPathDir(const char16_t*& path) {
  return Forward([&](rio_dir& d) { return d.OpenPathDir(path); });
}
i_dir* rio_dir_delegate::OpenSpecialDir(int which) {
  return Forward([&](rio_dir& d) { return d.OpenSpecialDir(which); });
}
i_dir::iterator* rio_dir_delegate::GetIterator(const file_identifier* id) {
  return Forward([&](rio_dir& d) { return d.GetIterator(id); });
}
i_dir::iterator* rio_dir_delegate::GetIterator(const char16_t* name) {
  return Forward([&](rio_dir& d) { return d.GetIterator(name); });
}
i_dir::iterator* rio_dir_delegate::GetIterator() {
  return Forward([&](rio_dir& d) { return d.GetIterator(); });
}
i_dir::iterator* rio_dir_delegate::GetSelfIterator() {
  return Forward([&](rio_dir& d) { return d.GetSelfIterator(); });
}
std::u16string rio_dir_delegate::GetPath() {
  return Forward([&](rio_dir& d) { return d.GetPath(); });
}
// The early answers, 0 for the same object and 2 for null or a non-delegate, leave the stored
// error alone. Otherwise both sides are unwrapped by one level: for A around X and B around Y the
// answer is X's relation to Y. Nested delegates therefore need equal depth, since a delegate
// compared with a plain directory gives 2.
int rio_dir_delegate::GetRelation(i_dir* other) {
  if (!other) return 2;
  if (other == this) return 0;
  auto* delegate = dynamic_cast<rio_dir_delegate*>(other);
  if (!delegate) return 2;
  return Forward([&](rio_dir& d) { return d.GetRelation(delegate->wrapped_.get()); });
}
int rio_dir_delegate::CompareIdentifiers(const file_identifier* a, const file_identifier* b) {
  return Forward([&](rio_dir& d) { return d.CompareIdentifiers(a, b); });
}
int rio_dir_delegate::GetDriveType() {
  return Forward([&](rio_dir& d) { return d.GetDriveType(); });
}
// The three pointers go on unchecked, so whether one may be null is up to the wrapped directory.
void rio_dir_delegate::GetDriveSize(std::uint64_t* total, std::uint64_t* free, std::uint64_t* available) {
  Forward([&](rio_dir& d) { d.GetDriveSize(total, free, available); });
}
void rio_dir_delegate::GetVolumeLabel(char16_t* buffer, std::uint32_t size) {
  Forward([&](rio_dir& d) { d.GetVolumeLabel(buffer, size); });
}
bool rio_dir_delegate::IsSeparator(char16_t c) {
  return Forward([&](rio_dir& d) { return d.IsSeparator(c); });
}
// These three go around Forward, so an error already stored in the delegate survives them. An
// error they leave in the wrapped directory comes over with the next forwarded call.
char16_t rio_dir_delegate::GetSeparator() { return wrapped_->GetSeparator(); }
bool rio_dir_delegate::IsNative() { return wrapped_->IsNative(); }
void rio_dir_delegate::ResumeNotification() { wrapped_->ResumeNotification(); }
void rio_dir_delegate::EnableNotification(void* listener) {
  Forward([&](rio_dir& d) { d.EnableNotification(listener); });
}
void rio_dir_delegate::ResolveSymLinks(std::pair<i_dir*, file_identifier*>& result, const file_identifier* item,
                                       std::uint32_t flags) {
  Forward([&](rio_dir& d) { d.ResolveSymLinks(result, item, flags); });
}
std::u16string rio_dir_delegate::GetIdentifierPath(const file_identifier* id, bool flag) {
  return Forward([&](rio_dir& d) { return d.GetIdentifierPath(id, flag); });
}
// The directory in the pair is the one the wrapped directory returned, so calls on it bypass a
// derived class's overrides.
std::pair<i_dir*, file_identifier*> rio_dir_delegate::SplitIdentifier(const file_identifier* id) {
  return Forward([&](rio_dir& d) { return d.SplitIdentifier(id); });
}
void* rio_dir_delegate::GetNativeObject() {
  return Forward([&](rio_dir& d) { return d.GetNativeObject(); });
}

// ---------------------------------------------------------------- o_dir

ro_file* rio_dir_delegate::OpenO(const char16_t* name, bool share) {
  return Forward([&](rio_dir& d) { return d.OpenO(name, share); });
}
void rio_dir_delegate::Remove(const char16_t* name) {
  Forward([&](rio_dir& d) { d.Remove(name); });
}
void rio_dir_delegate::Rename(const char16_t* oldName, const char16_t* newName) {
  Forward([&](rio_dir& d) { d.Rename(oldName, newName); });
}
// The new name comes first here, while Rename takes the old name first; swapping them would still
// compile.
void rio_dir_delegate::CreateHardLink(const char16_t* newName, const char16_t* existing) {
  Forward([&](rio_dir& d) { d.CreateHardLink(newName, existing); });
}
void rio_dir_delegate::CreateSymLink(const char16_t* name, const char16_t* target, std::uint32_t a,
                                     std::uint32_t b) {
  Forward([&](rio_dir& d) { d.CreateSymLink(name, target, a, b); });
}
void rio_dir_delegate::CreateDir(const char16_t* name, const security_source* security) {
  Forward([&](rio_dir& d) { d.CreateDir(name, security); });
}
void rio_dir_delegate::RemoveDir(const char16_t* name) {
  Forward([&](rio_dir& d) { d.RemoveDir(name); });
}
void rio_dir_delegate::SetAccessRights(const char16_t* name, const void* securitySource) {
  Forward([&](rio_dir& d) { d.SetAccessRights(name, securitySource); });
}
void rio_dir_delegate::SetDOSAttributes(const char16_t* name, std::uint32_t attributes) {
  Forward([&](rio_dir& d) { d.SetDOSAttributes(name, attributes); });
}
void rio_dir_delegate::SetUnixPermissions(const char16_t* name, std::uint32_t permissions) {
  Forward([&](rio_dir& d) { d.SetUnixPermissions(name, permissions); });
}
void rio_dir_delegate::SetUnixOwner(const char16_t* name, std::uint32_t owner, std::uint32_t group) {
  Forward([&](rio_dir& d) { d.SetUnixOwner(name, owner, group); });
}
// The lambda's parameter is w here because d is already the last number; a parameter named d would
// hide it.
void rio_dir_delegate::CreateDeviceNode(const char16_t* name, std::uint32_t a, std::uint32_t b, std::uint32_t c,
                                        std::uint32_t d) {
  Forward([&](rio_dir& w) { w.CreateDeviceNode(name, a, b, c, d); });
}

// ---------------------------------------------------------------- rio_dir

ro_file* rio_dir_delegate::OpenO(const file_identifier* id, bool share) {
  return Forward([&](rio_dir& d) { return d.OpenO(id, share); });
}
ro_file* rio_dir_delegate::OpenO(iterator* it, bool share) {
  return Forward([&](rio_dir& d) { return d.OpenO(it, share); });
}
rio_file* rio_dir_delegate::OpenIO(const file_identifier* id, bool share) {
  return Forward([&](rio_dir& d) { return d.OpenIO(id, share); });
}
rio_file* rio_dir_delegate::OpenIO(iterator* it, bool share) {
  return Forward([&](rio_dir& d) { return d.OpenIO(it, share); });
}
rio_file* rio_dir_delegate::OpenIO(const char16_t* name, bool share) {
  return Forward([&](rio_dir& d) { return d.OpenIO(name, share); });
}
// Overrides that add behaviour should finish through this method rather than through Wrapped(),
// which would leave the error in the wrapped directory until a later forwarded call.
rio_file* rio_dir_delegate::Create(const char16_t* name, bool share, const security_source* security) {
  return Forward([&](rio_dir& d) { return d.Create(name, share, security); });
}

// The block is passed by pointer and not copied, so whatever the wrapped directory writes into it
// is visible to the caller.
void rio_dir_delegate::IOCTL(ControlBlock* control) {
  Forward([&](rio_dir& d) { d.IOCTL(control); });
}
