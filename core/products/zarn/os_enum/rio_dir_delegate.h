// A read/write directory that owns another one and passes every operation on
// to it, so that a class derived from it can put its own behaviour in front
// of a few operations and keep the rest unchanged.
//
// After each passed-on call the wrapped directory's error moves into the
// delegate: callers read errors from the object they hold. Creating a file
// through the o_dir side and opening directories through it are not passed
// on: they reach the delegate's own Create, OpenDir and OpenPathDir, so a
// derived class sees them through its overrides.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "core/file/dir.h"

class rio_dir_delegate : public rio_dir {
 public:
  // Takes ownership of `wrapped` (not null) and takes over its pending error.
  explicit rio_dir_delegate(std::unique_ptr<rio_dir> wrapped);

  using rio_dir::OpenDir;
  using rio_dir::OpenI;
  using rio_dir::OpenO;
  using rio_dir::OpenPathDir;

  // i_dir
  ri_file* OpenI(const file_identifier* id, bool share) override;
  ri_file* OpenI(iterator* it, bool share) override;
  ri_file* OpenI(const char16_t* name, bool share) override;
  i_dir* OpenDir(const file_identifier* id) override;
  i_dir* OpenDir(iterator* it) override;
  i_dir* OpenDir(const char16_t* name) override;
  i_dir* OpenPathDir(const char16_t*& path) override;
  i_dir* OpenSpecialDir(int which) override;
  iterator* GetIterator(const file_identifier* id) override;
  iterator* GetIterator(const char16_t* name) override;
  iterator* GetIterator() override;
  iterator* GetSelfIterator() override;
  std::u16string GetPath() override;
  // Only another delegate can be compared: its wrapped directory against ours.
  int GetRelation(i_dir* other) override;
  int CompareIdentifiers(const file_identifier* a, const file_identifier* b) override;
  int GetDriveType() override;
  void GetDriveSize(std::uint64_t* total, std::uint64_t* free, std::uint64_t* available) override;
  void GetVolumeLabel(char16_t* buffer, std::uint32_t size) override;
  bool IsSeparator(char16_t c) override;
  // Plain questions: the wrapped directory's error stays where it is.
  char16_t GetSeparator() override;
  bool IsNative() override;
  void ResumeNotification() override;
  void EnableNotification(void* listener) override;
  void ResolveSymLinks(std::pair<i_dir*, file_identifier*>& result, const file_identifier* item,
                       std::uint32_t flags) override;
  std::u16string GetIdentifierPath(const file_identifier* id, bool flag) override;
  std::pair<i_dir*, file_identifier*> SplitIdentifier(const file_identifier* id) override;
  void* GetNativeObject() override;

  // o_dir
  ro_file* OpenO(const char16_t* name, bool share) override;
  void Remove(const char16_t* name) override;
  void Rename(const char16_t* oldName, const char16_t* newName) override;
  void CreateHardLink(const char16_t* newName, const char16_t* existing) override;
  void CreateSymLink(const char16_t* name, const char16_t* target, std::uint32_t a, std::uint32_t b) override;
  void CreateDir(const char16_t* name, const security_source* security) override;
  void RemoveDir(const char16_t* name) override;
  void SetAccessRights(const char16_t* name, const void* securitySource) override;
  void SetDOSAttributes(const char16_t* name, std::uint32_t attributes) override;
  void SetUnixPermissions(const char16_t* name, std::uint32_t permissions) override;
  void SetUnixOwner(const char16_t* name, std::uint32_t owner, std::uint32_t group) override;
  void CreateDeviceNode(const char16_t* name, std::uint32_t a, std::uint32_t b, std::uint32_t c,
                        std::uint32_t d) override;

  // rio_dir
  ro_file* OpenO(const file_identifier* id, bool share) override;
  ro_file* OpenO(iterator* it, bool share) override;
  rio_file* OpenIO(const file_identifier* id, bool share) override;
  rio_file* OpenIO(iterator* it, bool share) override;
  rio_file* OpenIO(const char16_t* name, bool share) override;
  rio_file* Create(const char16_t* name, bool share, const security_source* security) override;

  void IOCTL(ControlBlock* control) override;

 protected:
  rio_dir& Wrapped() const { return *wrapped_; }

 private:
  // Runs the call on the wrapped directory and takes its error over.
  template <typename Call>
  decltype(auto) Forward(Call&& call);

  std::unique_ptr<rio_dir> wrapped_;
};
