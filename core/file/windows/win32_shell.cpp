/*
 * Presents the shell's namespace as directories. A folder is held as an absolute item list;
 * children are reached by joining relative lists to it, and BindFolder checks that the shell can
 * open the result. Names in folders that have a file-system path are resolved by the Windows
 * directory first and then parsed back into a list. Change reports share one locked state:
 * EnableNotification ties a folder to a listener's entry, a single thread queues and delivers
 * changes, and ResumeNotification must follow a report before the same folder is reported to that
 * listener again.
 */
#include "core/file/windows/win32_shell.h"

#include <pthread.h>

#include <algorithm>
#include <string>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "core/common/text_convert.h"
#include "core/file/control_blocks.h"
#include "core/file/windows/change_notify.h"
#include "core/file/windows/subst_token.h"
#include "core/file/windows/win32_dir.h"
#include "core/file/windows_dir.h"
#include "core/platform/registry/registry_api.h"
#include "core/platform/winfs/winfs.h"
#include "core/winex/named_fields.h"

using WinFs::Shell::IdList;
namespace Shell = WinFs::Shell;

namespace {

// Special folders of the shell, opened by their parsing names.
constexpr char16_t kComputerName[] = u"::{20D04FE0-3AEA-1069-A2D8-08002B30309D}";
constexpr char16_t kNetworkName[] = u"::{F02C1A0D-BE21-4350-88B0-7367FC96EF3C}";
constexpr char16_t kOldNetworkName[] = u"::{208D2C60-3AEA-1069-A2D7-08002B30309D}";
constexpr char16_t kDocumentsName[] = u"::{450D8FBA-AD25-11D0-98A8-0800361B1103}";
constexpr int kCsidlCommonAppData = 0x23;
constexpr int kCsidlAppData = 0x1A;
constexpr int kCsidlLocalAppData = 0x1C;
constexpr int kCsidlDesktopDirectory = 0x10;
constexpr int kCsidlFlagCreate = 0x8000;
// The attributes every item is asked for when it is set.
constexpr std::uint32_t kItemMask = 0x78090000;
// An item with either attribute is listed by normal_iterator: it belongs to the file system or has
// file-system items somewhere below it.
constexpr std::uint32_t kListedMask = Shell::kAttrFileSystem | Shell::kAttrFileSysAncestor;
constexpr std::uint32_t kTagSymlink = 0xA000000C;
constexpr std::uint32_t kTagDfs = 0x80000009;
constexpr std::uint32_t kNameSurrogateBit = 0x20000000;
// The name the notification thread carries (the window class of the system's
// hidden notification window).
constexpr char kNotificationThreadName[] = "ShellNotificationProxy";

// A file-layer error of a shell call: an HRESULT of the Win32 facility picks
// the message of its Windows code; the HRESULT is chained as the cause.
Common::Error ShellError(const Common::ErrorLocation& where, Common::MessageId id, std::int32_t hr,
                         const char* function = nullptr, const std::u16string* name = nullptr) {
  // Facility 7 in the upper half marks a wrapped Windows code: 0x80070005 is looked up as code 5.
  // Other HRESULTs keep the message the caller chose.
  const auto code = static_cast<std::uint32_t>(hr);
  if ((code & 0xFFFF0000u) == 0x80070000u) id = FileMessageFromWindows(code & 0xFFFF, id);
  // name is dereferenced whenever function is given, so callers pass both or neither.
  Common::Error e = function ? Windows::MakeNamedFieldsError(where, id, FileText(id),
                                                             {Windows::NamedField::Narrow("function", function),
                                                              Windows::NamedField::Wide("filename", name->c_str())},
                                                             "function,filename,$module")
                             : MakeFileError(where, id);
  if (hr != Shell::kOk) e.AddHResult(code);
  return e;
}

// The result points into storage, which must outlive it. Null means an identifier of another kind
// or a key too short for a list's two-byte terminator; a list that passes can still hold no items,
// so callers that need one check ItemCount as well.
const IdList* KeyList(const file_identifier* id, IdList& storage) {
  const auto* t = dynamic_cast<const the_identifier*>(id);
  if (!t || t->KeyLength() < 2) return nullptr;
  storage.assign(t->Key(), t->Key() + t->KeyLength());
  return &storage;
}

// Accepts exactly three characters, such as "C:\"; "C:" and "C:\x" are refused. DriveRootType
// relies on this when it takes the letter from the first character.
bool IsDriveRoot(const std::u16string& s) {
  return s.size() == 3 && ((s[0] >= u'A' && s[0] <= u'Z') || (s[0] >= u'a' && s[0] <= u'z')) && s[1] == u':' &&
         s[2] == u'\\';
}

// The kind of a drive root the shell lists: a letter without a root is a
// network connection that is not available (132) or an unknown drive; a
// removable drive whose device is a floppy is a floppy drive (129).
int DriveRootType(const std::u16string& root) {
  const std::uint32_t driveType = WinFs::GetDriveTypeW(root.c_str());
  if (driveType == WinFs::kDriveNoRootDir)
    return WinFs::DriveConnectionError(root[0]) == WinFs::kErrorConnectionUnavail ? 132 : FileType::kUnknownDrive;
  if (driveType == WinFs::kDriveRemovable) {
    std::u16string device;
    // The device query wants the bare "A:" without the backslash of the root, hence the rebuilt
    // string. The device name is lowered first because the prefix comparison is case-sensitive.
    const char16_t letter[] = {root[0], u':', 0};
    if (WinFs::QueryDosDeviceW(letter, &device) && Common::ToLowerW(device) &&
        device.rfind(u"\\device\\floppy", 0) == 0)
      return 129;
  }
  return FileTypeOfDriveType(driveType);
}

}  // namespace

// ---------------------------------------------------------------- notification state

namespace ShellNotification {

// One changed folder waiting for or already given to a listener. A dispatched record stays in the
// queue until ResumeNotification removes it, and while it is there further changes of the same
// folder are dropped.
struct Pending {
  IdList list;
  bool dispatched = false;
};

// One listener's registration, shared by the folders that report to it. folders counts those
// folders plus the temporary one built for a delivery; the entry is freed when the count reaches
// zero.
struct Entry {
  std::uint32_t message = 0;
  ChangeListener* listener = nullptr;  // one reference held
  std::vector<Pending> pending;
  int folders = 0;
};

}  // namespace ShellNotification

void ShellNotificationDispatch(const Shell::Message& message);

namespace {

using ShellNotification::Entry;

// The lock guards the entries with their queues and counts. The ascending order of entries matters
// twice: the dispatcher takes the last one as the highest number, and EnableNotification finds
// gaps by walking from the front.
struct NotificationState {
  std::mutex lock;
  std::vector<Entry*> entries;  // ascending message numbers
  std::thread thread;
  bool started = false;

  // StopMessages ends the thread's wait loop so that join can return; destroying a std::thread
  // that is still joinable would terminate the process.
  ~NotificationState() {
    if (started) {
      Shell::StopMessages();
      thread.join();
    }
  }
};

NotificationState& State() {
  static NotificationState state;
  return state;
}

// Set while OnChange runs on this thread. A dispatch made from inside a listener just queues its
// change and returns; the loop already running further up the stack delivers it.
thread_local bool t_inListener = false;

// Lowers an entry's folder count and frees it at zero. State().lock held.
void DropFolder(Entry* entry) {
  // Release runs with the lock held, so a listener's release must not call back into code here
  // that takes the same lock: std::mutex is not recursive.
  if (--entry->folders > 0) return;
  auto& entries = State().entries;
  entries.erase(std::remove(entries.begin(), entries.end(), entry), entries.end());
  entry->listener->Release();
  delete entry;
}

// pthread_setname_np refuses a longer name instead of cutting it, so the cut is made here and the
// thread appears as "ShellNotificati".
void NotificationThread() {
  // The system keeps 15 characters of a thread's name.
  const std::string name = std::string(kNotificationThreadName).substr(0, 15);
  (void)pthread_setname_np(pthread_self(), name.c_str());
  Shell::Message message;
  while (Shell::WaitMessage(&message)) ShellNotificationDispatch(message);
}

// The folder a change event concerns: the parent of an item that was made,
// renamed or updated; the item itself for removals and folder updates.
bool FolderOfEvent(const Shell::Message& m, IdList& folder) {
  switch (m.event) {
    case Shell::kEventRenameItem:
    case Shell::kEventCreate:
    case Shell::kEventMkDir:
    case Shell::kEventRmDir:
    case Shell::kEventDriveAdd:
    case Shell::kEventUpdateItem:
    case Shell::kEventDriveAddGui:
    case Shell::kEventRenameFolder: folder = Shell::ParentList(m.first); return true;
    case Shell::kEventDelete:
    case Shell::kEventMediaInserted:
    case Shell::kEventMediaRemoved:
    case Shell::kEventDriveRemoved:
    case Shell::kEventUpdateDir: folder = m.first; return true;
    // Other events name no folder to report, and the dispatcher drops them.
    default: return false;
  }
}

}  // namespace

// Queues the folder a message concerns, then delivers undelivered records of any listener until
// none is left. The lock is held while the queues are read or changed and released around the
// shell call and the listener, so both may take their time or come back into this code.
void ShellNotificationDispatch(const Shell::Message& message) {
  NotificationState& s = State();
  std::unique_lock<std::mutex> hold(s.lock);
  // The empty test must precede back(). Numbers between the bounds can still be free because
  // entries are removed one by one, so the search below may find nothing.
  if (message.message < ShellNotification::kFirstMessage || s.entries.empty() ||
      message.message > s.entries.back()->message)
    return;
  auto it = std::find_if(s.entries.begin(), s.entries.end(), [&](Entry* e) { return e->message == message.message; });
  if (it == s.entries.end()) return;
  IdList folder;
  if (!FolderOfEvent(message, folder)) return;
  Entry* entry = *it;
  // A change already waiting for its listener is not reported twice.
  if (std::none_of(entry->pending.begin(), entry->pending.end(),
                   [&](const ShellNotification::Pending& p) { return p.list == folder; }))
    entry->pending.push_back({folder, false});
  if (t_inListener) return;
  // Each round scans afresh, since the queues may have changed while the lock was released. The
  // record is marked before unlocking, so it is not picked twice, and its list is copied because a
  // reference into the vector could go stale.
  for (;;) {
    Entry* due = nullptr;
    IdList list;
    for (Entry* e : s.entries) {
      for (ShellNotification::Pending& p : e->pending) {
        if (p.dispatched) continue;
        p.dispatched = true;
        list = p.list;
        due = e;
        break;
      }
      if (due) break;
    }
    if (!due) return;
    // The raised count keeps the entry and its listener alive while the lock is released, even if
    // the last folder using them is destroyed meanwhile.
    ++due->folders;
    hold.unlock();
    std::int32_t bound = Shell::kOk;
    {
      TokenSubstitutionExecutor scope;
      bound = Shell::BindToFolder(list);
    }
    if (bound != Shell::kOk) {
      hold.lock();
      DropFolder(due);  // a folder that is gone is not reported
      continue;
    }
    {
      // The inner block must end before the lock is taken again: the destructor of changed calls
      // Detach, which locks the same mutex and gives back the raised count.
      win32_shell_dir changed(list);
      changed.entry_ = due;  // takes over the count raised above
      t_inListener = true;
      due->listener->OnChange(&changed);
      t_inListener = false;
    }
    hold.lock();
  }
}

// ---------------------------------------------------------------- win32_shell_dir

win32_shell_dir* win32_shell_dir::OpenDesktopRoot() {
  // The desktop is the empty list, the root to which the other absolute lists are relative. Null
  // means either no shell or no memory.
  if (!Shell::Installed()) return nullptr;
  return new (std::nothrow) win32_shell_dir(Shell::EmptyList());
}

// Also runs for folders that never enabled notification; registration_ is then 0 and Detach finds
// no entry.
win32_shell_dir::~win32_shell_dir() {
  if (registration_) (void)Shell::ChangeNotifyDeregister(registration_);
  Detach();
}

void win32_shell_dir::Detach() {
  if (!entry_) return;
  std::lock_guard<std::mutex> hold(State().lock);
  DropFolder(entry_);
  entry_ = nullptr;
}

std::uint32_t win32_shell_dir::NotificationMessage() const {
  std::lock_guard<std::mutex> hold(State().lock);
  return entry_ ? entry_->message : 0;
}

// A shell folder opens no files itself: the three variants record FileNotSupported and return
// null. OpenSelf gives the Windows directory for the same path.
ri_file* win32_shell_dir::OpenI(const file_identifier*, bool) {
  RecordFileError(*this, CORVANE_HERE, Msg::Id::FileNotSupported);
  return nullptr;
}
ri_file* win32_shell_dir::OpenI(i_dir::iterator*, bool) {
  RecordFileError(*this, CORVANE_HERE, Msg::Id::FileNotSupported);
  return nullptr;
}
ri_file* win32_shell_dir::OpenI(const char16_t*, bool) {
  RecordFileError(*this, CORVANE_HERE, Msg::Id::FileNotSupported);
  return nullptr;
}

// Expects an absolute list and is the common end of the open routines. Binding just tests that the
// folder can be reached; the new object keeps the list, not the binding. Failure is recorded on
// this folder, and success clears an earlier error.
win32_shell_dir* win32_shell_dir::BindFolder(const IdList& list, const Common::ErrorLocation& where) {
  // The inner block limits the substituted token to the shell call, so building the error or the
  // new folder runs outside it.
  std::int32_t hr = Shell::kOk;
  {
    TokenSubstitutionExecutor scope;
    hr = Shell::BindToFolder(list);
  }
  if (hr != Shell::kOk) {
    SetError(ShellError(where, Msg::Id::FileOpenError, hr));
    return nullptr;
  }
  auto* d = new (std::nothrow) win32_shell_dir(list);
  if (!d) {
    RecordFileError(*this, CORVANE_HERE, Msg::Id::FileNoMemory);
    return nullptr;
  }
  ClearError();
  return d;
}

// The shell parses the name relative to this folder and returns a relative list, so it has to be
// joined to list_ before binding. Called on the desktop, it accepts full paths and parsing names.
i_dir* win32_shell_dir::ParseAndBind(const std::u16string& name) {
  IdList relative;
  std::int32_t hr = Shell::kOk;
  {
    TokenSubstitutionExecutor scope;
    hr = Shell::ParseDisplayName(list_, name, &relative);
  }
  if (hr != Shell::kOk) {
    SetError(ShellError(CORVANE_HERE, Msg::Id::FileOpenError, hr, "ParseDisplayName", &name));
    return nullptr;
  }
  return BindFolder(Shell::JoinLists(list_, relative), CORVANE_HERE);
}

i_dir* win32_shell_dir::OpenDir(const char16_t* name) {
  const std::u16string text = name ? name : u"";
  // The desktop has no parent, so ".." there opens the desktop again.
  if (text == u"." || (text == u".." && IsDesktop())) return BindFolder(list_, CORVANE_HERE);
  if (text == u"..") return BindFolder(Shell::ParentList(list_), CORVANE_HERE);
  const std::u16string path = GetPath();
  // Without a path there is nothing for the file system to resolve against, so the name is parsed
  // from the desktop and not from this folder.
  if (path.empty()) {
    win32_shell_dir desktop(Shell::EmptyList());
    i_dir* d = desktop.ParseAndBind(text);
    SetError(desktop.TakeError());
    return d;
  }
  // A folder with a path resolves the name as the file system does.
  std::unique_ptr<win32_dir> drives(win32_dir::OpenDefault());
  // Each stage runs only if the one before it succeeded. On failure the error is taken from the
  // last object that could be opened, since that is where it was recorded.
  std::unique_ptr<i_dir> here(drives ? drives->OpenDir(path.c_str()) : nullptr);
  std::unique_ptr<i_dir> target(here ? here->OpenDir(name) : nullptr);
  if (!target) {
    SetError(here     ? here->TakeError()
             : drives ? drives->TakeError()
                      : MakeFileError(CORVANE_HERE, Msg::Id::FileOpenError));
    return nullptr;
  }
  // A target below this folder is parsed relative to it, so its list extends this one: path
  // "C:\Work\" and target "C:\Work\a\b\" leave "a\b". Another target is parsed as a full path on
  // the desktop; its trailing backslashes go, except in a root such as "C:\".
  std::u16string found = target->GetPath();
  if (here->GetRelation(target.get()) == 1) {
    std::u16string rest = found.substr(std::min(found.size(), path.size()));
    while (!rest.empty() && rest.back() == u'\\') rest.pop_back();
    return ParseAndBind(rest);
  }
  while (found.size() > 3 && found.back() == u'\\') found.pop_back();
  win32_shell_dir desktop(Shell::EmptyList());
  i_dir* d = desktop.ParseAndBind(found);
  SetError(desktop.TakeError());
  return d;
}

// The key is taken as relative to this folder, as an iterator's GetIdentifier makes it. An
// absolute key belongs to SplitIdentifier.
i_dir* win32_shell_dir::OpenDir(const file_identifier* id) {
  IdList storage;
  const IdList* item = KeyList(id, storage);
  if (!item || Shell::ItemCount(*item) == 0) {
    RecordFileError(*this, CORVANE_HERE, Msg::Id::FileOpenError);
    return nullptr;
  }
  return BindFolder(Shell::JoinLists(list_, *item), CORVANE_HERE);
}

// The iterator's own folder is used rather than list_, so an iterator obtained from a different
// shell folder still opens the right item.
i_dir* win32_shell_dir::OpenDir(i_dir::iterator* it) {
  auto* shellIt = dynamic_cast<iterator*>(it);
  if (!shellIt || shellIt->Failed() || Shell::ItemCount(shellIt->Item()) == 0) {
    RecordFileError(*this, CORVANE_HERE, Msg::Id::FileOpenError);
    return nullptr;
  }
  return BindFolder(Shell::JoinLists(shellIt->Folder(), shellIt->Item()), CORVANE_HERE);
}

i_dir* win32_shell_dir::OpenPathDir(const char16_t*& path) { return OpenPathDirOf(*this, path); }

// Opens the same place as a Windows directory, for questions the shell folder does not answer
// itself, such as drive type and size. The caller owns the result.
i_dir* win32_shell_dir::OpenSelf() {
  std::unique_ptr<win32_dir> drives(win32_dir::OpenDefault());
  if (!drives) {
    RecordFileError(*this, CORVANE_HERE, Msg::Id::FileNoMemory);
    return nullptr;
  }
  const std::u16string path = GetPath();
  i_dir* d = drives->OpenDir(path.c_str());
  SetError(drives->TakeError());
  return d;
}

i_dir* win32_shell_dir::OpenSpecialDir(int which) {
  win32_shell_dir desktop(Shell::EmptyList());
  auto byName = [&](const char16_t* name) {
    i_dir* d = desktop.OpenDir(name);
    SetError(desktop.TakeError());
    return d;
  };
  int csidl = 0;
  switch (which) {
    case FileType::kDriveListRoot: return byName(kComputerName);
    case 139: {
      // The second name is tried when the first cannot be opened, and its outcome replaces the
      // first error.
      if (i_dir* d = byName(kNetworkName)) return d;
      return byName(kOldNetworkName);
    }
    case 143:
    case 156: csidl = kCsidlCommonAppData; break;
    case 144: csidl = kCsidlAppData; break;
    case 145: csidl = kCsidlLocalAppData; break;
    case 147: return byName(kDocumentsName);
    case 148: csidl = kCsidlDesktopDirectory; break;
    default: RecordFileError(*this, CORVANE_HERE, Msg::Id::FileNotSupported); return nullptr;
  }
  std::u16string path;
  std::int32_t hr = Shell::kOk;
  {
    TokenSubstitutionExecutor scope;
    // The create flag asks the shell to make the folder if it does not exist yet, so a first use
    // does not fail for that reason.
    hr = Shell::GetFolderPath(csidl | kCsidlFlagCreate, &path);
  }
  if (hr == Shell::kOk && !path.empty()) return OpenDir(path.c_str());
  // No path from the shell: the shared folder beside the user's profile.
  if (!SharedFolderFromProfile(path)) return nullptr;
  if (i_dir* d = OpenDir(path.c_str())) return d;
  // CreateDirectoryW makes the last level alone, so this succeeds only where the "All Users"
  // folder already exists.
  if (!WinFs::CreateDirectoryW(path.c_str())) {
    RecordFileError(*this, CORVANE_HERE, Msg::Id::FileOpenError);
    return nullptr;
  }
  return OpenDir(path.c_str());
}

// "%USERPROFILE%" cut after its last separator, then "All Users\" and the
// folder library's localized name of the shared application data folder (in
// the shell's language, else in English). Records the error and answers
// false when the profile has no usable folder or no name is found.
bool win32_shell_dir::SharedFolderFromProfile(std::u16string& path) {
  constexpr std::size_t kMaxPath = 260;
  const std::u16string profile = PlatformReg::ExpandEnvironmentStrings(u"%USERPROFILE%");
  if (profile.size() > kMaxPath) {
    RecordFileError(*this, CORVANE_HERE, Msg::Id::FileOpenError);
    return false;
  }
  // The last ':', '\' or '/' that does not open a "\\" pair.
  std::size_t cut = std::u16string::npos;
  // For "C:\Users\me" the colon is skipped because a backslash follows it, and the last match is
  // the backslash before "me". cut becomes 9, which leaves "C:\Users\".
  for (std::size_t i = 0; i < profile.size(); ++i) {
    const char16_t c = profile[i];
    if ((c == u':' || c == u'\\' || c == u'/') && (i + 1 == profile.size() || profile[i + 1] != u'\\')) cut = i + 1;
  }
  // "All Users\" has 10 characters, so a cut below 250 keeps the prefix under 260. The test at the
  // end counts the folder name too.
  if (cut == std::u16string::npos || cut >= 250) {
    RecordFileError(*this, CORVANE_HERE, Msg::Id::FileOpenError);
    return false;
  }
  std::u16string name;
  if (!Shell::LoadFolderNameString(Shell::ShellLanguage(), &name) &&
      !Shell::LoadFolderNameString(Shell::kLanguageEnglish, &name)) {
    RecordFileError(*this, CORVANE_HERE, Msg::Id::FileOpenError);
    return false;
  }
  path = profile.substr(0, cut) + u"All Users\\" + name;
  if (path.size() >= kMaxPath) {
    RecordFileError(*this, CORVANE_HERE, Msg::Id::FileOpenError);
    return false;
  }
  return true;
}

i_dir::iterator* win32_shell_dir::GetIterator(const file_identifier* id) {
  IdList storage;
  const IdList* item = KeyList(id, storage);
  // An identifier without a usable key gives an iterator that has no item, not an error. An item
  // the shell rejects makes the constructor fail; the iterator is then deleted and its error
  // passed on, so the caller gets null.
  auto* it = new (std::nothrow) iterator(list_, item ? *item : IdList{}, true);
  if (!it) {
    RecordFileError(*this, CORVANE_HERE, Msg::Id::FileNoMemory);
    return nullptr;
  }
  if (it->Failed()) {
    SetError(it->LastError());
    delete it;
    return nullptr;
  }
  ClearError();
  return it;
}

// The name is parsed relative to this folder; a null name is treated as empty text.
i_dir::iterator* win32_shell_dir::GetIterator(const char16_t* name) {
  const std::u16string text = name ? name : u"";
  IdList relative;
  std::int32_t hr = Shell::kOk;
  {
    TokenSubstitutionExecutor scope;
    hr = Shell::ParseDisplayName(list_, text, &relative);
  }
  if (hr != Shell::kOk) {
    SetError(ShellError(CORVANE_HERE, Msg::Id::FileOpenError, hr, "ParseDisplayName", &text));
    return nullptr;
  }
  auto* it = new (std::nothrow) iterator(list_, relative);
  if (!it) {
    RecordFileError(*this, CORVANE_HERE, Msg::Id::FileNoMemory);
    return nullptr;
  }
  ClearError();
  return it;
}

// An empty folder or a failed enumeration still returns an iterator, with the condition recorded
// on it. ClearError concerns the folder, so callers must check the iterator's own state.
i_dir::iterator* win32_shell_dir::GetIterator() {
  auto* it = new (std::nothrow) normal_iterator(list_);
  if (!it) {
    RecordFileError(*this, CORVANE_HERE, Msg::Id::FileNoMemory);
    return nullptr;
  }
  ClearError();
  return it;
}

// A folder is described as an item of its parent, so its list is split into parent and last item.
// The desktop has no parent and is paired with an empty item.
i_dir::iterator* win32_shell_dir::GetSelfIterator() {
  auto* it = IsDesktop() ? new (std::nothrow) iterator(list_, Shell::EmptyList())
                         : new (std::nothrow) iterator(Shell::ParentList(list_), Shell::LastItem(list_));
  if (!it) {
    RecordFileError(*this, CORVANE_HERE, Msg::Id::FileNoMemory);
    return nullptr;
  }
  ClearError();
  return it;
}

// The answer is worked out once and kept, including an empty one, so a folder without a path does
// not ask the shell again. A link's target is preferred to the folder's own path; the parsing name
// is a last resort, used when it starts with two backslashes, which covers network places.
std::u16string win32_shell_dir::GetPath() {
  if (pathKnown_) return path_;
  pathKnown_ = true;
  std::u16string path;
  {
    TokenSubstitutionExecutor scope;
    if (!Shell::GetLinkTarget(list_, &path) && !Shell::GetPathFromIDList(list_, &path) && !IsDesktop()) {
      std::u16string parsing;
      if (Shell::GetDisplayNameOf(Shell::ParentList(list_), Shell::LastItem(list_), Shell::kNameForParsing,
                                  &parsing) == Shell::kOk &&
          parsing.rfind(u"\\\\", 0) == 0)
        path = parsing;
    }
  }
  // The backslash is added before the checks, so "C:" becomes "C:\" and passes as a drive path.
  // Callers can rely on either a text ending in a backslash or an empty one.
  if (!path.empty() && path.back() != u'\\') path.push_back(u'\\');
  const bool drivePath = path.size() >= 3 && path[1] == u':' && path[2] == u'\\';
  if (path.rfind(u"\\\\", 0) != 0 && !drivePath) path.clear();
  path_ = path;
  return path_;
}

// Answers 0 for the same list, 1 when other lies below this folder and 2 otherwise. Whole items
// are compared: this folder A,B against A,B,C gives 1, and the reverse gives 2. A directory that
// is not a shell folder gives 2 even if it has the same path.
int win32_shell_dir::GetRelation(i_dir* other) {
  auto* shell = dynamic_cast<win32_shell_dir*>(other);
  if (!shell) return 2;
  if (shell->list_ == list_) return 0;
  std::vector<std::u16string> mine, theirs;
  Shell::SplitList(list_, mine);
  Shell::SplitList(shell->list_, theirs);
  if (theirs.size() > mine.size() && std::equal(mine.begin(), mine.end(), theirs.begin())) return 1;
  return 2;
}

// Identifiers without a usable list sort before the others and equal each other. Lists compare
// item by item, so a list comes before its own extensions.
int win32_shell_dir::CompareIdentifiers(const file_identifier* a, const file_identifier* b) {
  IdList x, y;
  const IdList* la = KeyList(a, x);
  const IdList* lb = KeyList(b, y);
  if (!la || !lb) return la ? 1 : lb ? -1 : 0;
  std::vector<std::u16string> na, nb;
  Shell::SplitList(*la, na);
  Shell::SplitList(*lb, nb);
  return na < nb ? -1 : na == nb ? 0 : 1;
}

int win32_shell_dir::GetDriveType() {
  std::unique_ptr<i_dir> self(OpenSelf());
  // Failing to open the directory is answered with the unknown type, so the error is dropped here.
  ClearError();
  return self ? self->GetDriveType() : FileType::kUnknownDrive;
}

void win32_shell_dir::GetDriveSize(std::uint64_t* total, std::uint64_t* free, std::uint64_t* available) {
  // Cleared first so that the caller reads zeros, not leftovers, when the directory cannot be
  // opened; OpenSelf has then recorded the error.
  if (total) *total = 0;
  if (free) *free = 0;
  if (available) *available = 0;
  std::unique_ptr<i_dir> self(OpenSelf());
  if (!self) return;
  self->GetDriveSize(total, free, available);
  SetError(self->TakeError());
}

// With alone set, the key is the given list as it stands; otherwise it is joined to this folder's
// list and becomes absolute, the form SplitIdentifier expects.
file_identifier* win32_shell_dir::MakeIdentifier(const IdList& list, bool alone) {
  const IdList key = alone ? list : Shell::JoinLists(list_, list);
  return new (std::nothrow) the_identifier(u"", key.data(), key.size());
}

// Treats the key as absolute: A,B,C gives the folder A,B and an identifier holding C. The caller
// owns both, and the identifier can be null when memory runs out although the folder was opened.
std::pair<i_dir*, file_identifier*> win32_shell_dir::SplitIdentifier(const file_identifier* id) {
  IdList storage;
  const IdList* list = KeyList(id, storage);
  if (!list || Shell::ItemCount(*list) == 0) {
    RecordFileError(*this, CORVANE_HERE, Msg::Id::FileOpenError);
    return {nullptr, nullptr};
  }
  win32_shell_dir* parent = BindFolder(Shell::ParentList(*list), CORVANE_HERE);
  if (!parent) return {nullptr, nullptr};
  const IdList last = Shell::LastItem(*list);
  return {parent, new (std::nothrow) the_identifier(u"", last.data(), last.size())};
}

void win32_shell_dir::ResolveSymLinks(std::pair<i_dir*, file_identifier*>& result, const file_identifier* item,
                                      std::uint32_t flags) {
  TokenSubstitutionExecutor scope;
  IdList storage;
  const IdList* relative = KeyList(item, storage);
  // GetAttributesOf takes the bits to ask for and returns those that are set. Asking for the link
  // bit alone means any non-zero answer marks a link; other items go to the base class.
  std::uint32_t attributes = Shell::kAttrLink;
  std::u16string target;
  const IdList absolute = relative ? Shell::JoinLists(list_, *relative) : IdList{};
  if (!relative || Shell::GetAttributesOf(list_, *relative, &attributes) != Shell::kOk || !attributes ||
      !Shell::GetLinkTarget(absolute, &target)) {
    i_dir::ResolveSymLinks(result, item, flags);
    return;
  }
  // Resolving or not, the target is the link's path parsed on the desktop.
  IdList resolved;
  // A target that cannot be parsed leaves result as the caller passed it in and is reported as not
  // found, whatever code the shell gave.
  if (Shell::ParseDisplayName(Shell::EmptyList(), target, &resolved) != Shell::kOk) {
    SetError(ShellError(CORVANE_HERE, Msg::Id::FileOpenError, Shell::kNotFound, "ParseDisplayName", &target));
    return;
  }
  const IdList key = resolved;
  the_identifier whole(u"", key.data(), key.size());
  result = SplitIdentifier(&whole);
}

void win32_shell_dir::IOCTL(ControlBlock* control) {
  if (control && control->code == ControlCode::kSetPassword) {
    auto* b = static_cast<SetPasswordBlock*>(control);
    // The password is handled by the Windows directory behind this folder. A folder without a path
    // falls back to the drive list, but only when the block names a target of its own.
    std::unique_ptr<i_dir> self(GetPath().empty() ? nullptr : OpenSelf());
    if (!self && b->target) self.reset(win32_dir::OpenDefault());
    if (!self) {
      RecordFileError(*this, CORVANE_HERE, Msg::Id::FileNotSupported);
      return;
    }
    self->IOCTL(control);
    SetError(self->TakeError());
    return;
  }
  if (control && control->code == ControlCode::kPhysLocation) {
    auto* b = static_cast<PhysLocationRecord*>(control);
    GetPath();
    // The block receives a pointer into path_, which GetPath does not change after its first run.
    // It is valid for as long as this folder exists.
    b->path = path_.c_str();
    ClearError();
    return;
  }
  i_dir::IOCTL(control);
}

void win32_shell_dir::EnableNotification(void* listenerPointer) {
  auto* listener = static_cast<ChangeListener*>(listenerPointer);
  NotificationState& s = State();
  {
    std::lock_guard<std::mutex> hold(s.lock);
    // Setting the same listener again keeps the registration and the queue. A different listener
    // first undoes the old tie, and a null one ends after that.
    if (entry_ && entry_->listener == listener) {
      ClearError();
      return;
    }
  }
  Detach();
  if (registration_) {
    (void)Shell::ChangeNotifyDeregister(registration_);
    registration_ = 0;
  }
  if (!listener) {
    ClearError();
    return;
  }
  std::uint32_t message = 0;
  {
    std::lock_guard<std::mutex> hold(s.lock);
    // The thread starts with the first listener and then serves the whole process. Testing and
    // setting started under the lock keeps two folders from starting it twice.
    if (!s.started) {
      try {
        s.thread = std::thread(NotificationThread);
      } catch (const std::system_error&) {
        RecordFileError(*this, CORVANE_HERE, Msg::Id::FileOpenError);
        return;
      }
      s.started = true;
    }
    auto found = std::find_if(s.entries.begin(), s.entries.end(), [&](Entry* e) { return e->listener == listener; });
    Entry* entry = found == s.entries.end() ? nullptr : *found;
    if (!entry) {
      entry = new (std::nothrow) Entry;
      if (!entry) {
        RecordFileError(*this, CORVANE_HERE, Msg::Id::FileNoMemory);
        return;
      }
      // The first free number from the first one on.
      std::uint32_t number = ShellNotification::kFirstMessage;
      // The entries are sorted, so the first mismatch is both the lowest gap and the place to
      // insert. With the first number, the next and the fourth in use, the walk stops at the
      // fourth entry with the third number.
      auto at = s.entries.begin();
      while (at != s.entries.end() && (*at)->message == number) {
        ++number;
        ++at;
      }
      entry->message = number;
      entry->listener = listener;
      // Matched by the Release in DropFolder, once per entry and not per folder.
      listener->AddRef();
      s.entries.insert(at, entry);
    }
    ++entry->folders;
    entry_ = entry;
    message = entry->message;
  }
  // The entry must be in the list by now, since a change can arrive as soon as the folder is
  // registered and the dispatcher ignores numbers without an entry.
  registration_ = Shell::ChangeNotifyRegister(message, list_);
  if (registration_ == 0) {
    // Gives back the count raised above; otherwise the entry and its listener reference would
    // outlive the failed attempt.
    Detach();
    RecordFileError(*this, CORVANE_HERE, Msg::Id::FileOpenError);
    return;
  }
  ClearError();
}

// Removes the delivered record of this folder, so that its next change is reported again. Changes
// that arrive before this call bring no further report. A record not yet delivered stays queued.
void win32_shell_dir::ResumeNotification() {
  std::lock_guard<std::mutex> hold(State().lock);
  if (!entry_) return;
  auto& pending = entry_->pending;
  pending.erase(std::remove_if(pending.begin(), pending.end(),
                               [&](const ShellNotification::Pending& p) { return p.dispatched && p.list == list_; }),
                pending.end());
}

// ---------------------------------------------------------------- iterators
// Every shell call runs under the token the network-logon provider gives
// the shell (none in this system).

win32_shell_dir::iterator::iterator(IdList folder, IdList item, bool validate) : folder_(std::move(folder)) {
  // An item the shell cannot describe leaves the iterator failed and without an item. A list
  // shorter than two bytes skips this test and gives an iterator with no item.
  std::uint32_t attributes = kItemMask;
  if (item.size() >= 2 && Shell::GetAttributesOf(folder_, item, &attributes) != Shell::kOk) {
    RecordFileError(*this, CORVANE_HERE, Msg::Id::FileOpenError);
    return;
  }
  SetItem(std::move(item));
  if (validate) {
    const int type = FileType();
    if (type != 130 && type != 132 && type != 133 && type != 137) {
      // The validate bit makes the shell check that the item still exists, which is left out for
      // the drive types excluded above. If the check fails, the attributes already read are kept.
      std::uint32_t again = kItemMask | Shell::kAttrValidate;
      if (Shell::GetAttributesOf(folder_, item_, &again) == Shell::kOk) attributes_ = again;
    }
  }
}

// Drops what was cached for the previous item, so names, type and find data are not carried over.
// When the shell gives no attributes they become 0, and normal_iterator passes over such an item.
void win32_shell_dir::iterator::SetItem(IdList item) {
  TokenSubstitutionExecutor scope;
  item_ = std::move(item);
  hasItem_ = item_.size() >= 2;
  parsingName_.clear();
  displayName_.clear();
  type_ = -1;
  findLoaded_ = false;
  find_ = WinFs::FindData();
  attributes_ = kItemMask;
  if (!hasItem_ || Shell::GetAttributesOf(folder_, item_, &attributes_) != Shell::kOk) attributes_ = 0;
}

// This iterator stands on a single item and cannot advance; normal_iterator overrides it. An
// earlier error is not overwritten.
void win32_shell_dir::iterator::Next() {
  if (!Failed()) RecordFileError(*this, CORVANE_HERE, Msg::Id::FileNotSupported);
}

// The key is relative to the iterator's folder, which fits that folder's OpenDir but not
// SplitIdentifier.
file_identifier* win32_shell_dir::iterator::GetIdentifier() {
  if (!Valid()) return nullptr;
  return new (std::nothrow) the_identifier(u"", item_.data(), item_.size());
}

// The name the shell can parse again within this folder, unlike DisplayName, which is the one
// shown to users. An empty result is not cached and is asked for again.
std::u16string win32_shell_dir::iterator::FileName() {
  if (!Valid()) return {};
  TokenSubstitutionExecutor scope;
  if (parsingName_.empty())
    (void)Shell::GetDisplayNameOf(folder_, item_, Shell::kNameForParsing | Shell::kNameInFolder, &parsingName_);
  return parsingName_;
}

std::u16string win32_shell_dir::iterator::DisplayName() {
  if (!Valid()) return {};
  TokenSubstitutionExecutor scope;
  if (displayName_.empty()) (void)Shell::GetDisplayNameOf(folder_, item_, Shell::kNameInFolder, &displayName_);
  return displayName_;
}

const WinFs::FindData& win32_shell_dir::iterator::Find() {
  TokenSubstitutionExecutor scope;
  if (!findLoaded_) {
    // Set before the call, so an item without find data is asked about once and then answers from
    // the empty record.
    findLoaded_ = true;
    if (Shell::GetFindData(Shell::JoinLists(folder_, item_), &find_) != Shell::kOk) find_ = WinFs::FindData();
  }
  return find_;
}

std::uint64_t win32_shell_dir::iterator::Size() { return Valid() ? Find().size : 0; }
std::int64_t win32_shell_dir::iterator::ModificationTime() { return Valid() ? MsFromFiletime(Find().writeTime) : 0; }
std::int64_t win32_shell_dir::iterator::CreationTime() { return Valid() ? MsFromFiletime(Find().creationTime) : 0; }
std::int64_t win32_shell_dir::iterator::AccessTime() { return Valid() ? MsFromFiletime(Find().accessTime) : 0; }
int win32_shell_dir::iterator::DOSAttributes() { return Valid() ? static_cast<int>(Find().attributes) : -1; }
bool win32_shell_dir::iterator::IsHidden() { return Valid() && (attributes_ & Shell::kAttrHidden); }

// Answers 2 for subfolders, 1 for none or a failed query, and 0 without an item. The bit is
// queried afresh rather than read from attributes_.
int win32_shell_dir::iterator::HasSubdirs() {
  TokenSubstitutionExecutor scope;
  if (!Valid()) return 0;
  std::uint32_t attributes = Shell::kAttrHasSubfolder;
  return Shell::GetAttributesOf(folder_, item_, &attributes) == Shell::kOk && attributes ? 2 : 1;
}

int win32_shell_dir::iterator::FileType() {
  TokenSubstitutionExecutor scope;
  if (!Valid()) return 0;
  if (type_ >= 0) return type_;
  const bool folder = attributes_ & Shell::kAttrFolder;
  const bool link = attributes_ & Shell::kAttrLink;
  int type = link ? ::FileType::kShellLink : ::FileType::kRegular;
  // A folder that is browsable but neither a link nor an ancestor of file-system items keeps the
  // regular type, so it is not treated as a directory.
  if (folder && ((attributes_ & Shell::kAttrFileSysAncestor) || link || !(attributes_ & Shell::kAttrBrowsable))) {
    std::u16string parsing;
    (void)Shell::GetDisplayNameOf(folder_, item_, Shell::kNameForParsing, &parsing);
    if (IsDriveRoot(parsing)) {
      type = DriveRootType(parsing);
    } else if (parsing.size() >= 2 && parsing.rfind(u"\\\\", 0) == 0) {
      // "\\server", "\\server\share", or a folder below a share.
      std::u16string rest = parsing.substr(2);
      // The separators left after the leading pair decide: "server" has none and gives 141,
      // "server\share" has one and gives 142, and more mean a directory. A trailing backslash
      // would count as one too many, so it is removed first.
      if (!rest.empty() && rest.back() == u'\\') rest.pop_back();
      const auto separators = std::count(rest.begin(), rest.end(), u'\\');
      type = separators == 0 ? 141 : separators == 1 ? 142 : ::FileType::kDirectory;
    } else if (parsing == kComputerName) {
      type = ::FileType::kDriveListRoot;
    } else if (parsing == kNetworkName || parsing == kOldNetworkName) {
      type = 139;
    } else if (parsing == kDocumentsName) {
      type = 147;
    } else {
      type = ::FileType::kDirectory;
    }
  }
  // A link that is a reparse point of the file system says what it links.
  if (type == ::FileType::kShellLink || (type == ::FileType::kDirectory && link)) {
    const WinFs::FindData& f = Find();
    if ((f.attributes & WinFs::kAttrReparsePoint) && !(f.attributes & WinFs::kAttrOffline)) {
      const bool directory = f.attributes & WinFs::kAttrDirectory;
      // The symlink tag has to be tested first because it contains the surrogate bit itself:
      // 0xA000000C & 0x20000000 is not zero, so a linked directory would otherwise come out as
      // 150.
      if (f.reserved0 == kTagSymlink)
        type = directory ? ::FileType::kSymLinkDir : ::FileType::kSymLinkFile;
      else if (f.reserved0 == kTagDfs)
        type = 154;
      else if (directory && (f.reserved0 & kNameSurrogateBit))
        type = 150;
    }
  }
  type_ = type;
  return type_;
}

win32_shell_dir::normal_iterator::normal_iterator(IdList folder) {
  TokenSubstitutionExecutor scope;
  folder_ = std::move(folder);
  // The children are read in one go, so items added or removed later do not affect a running
  // iteration. The final Next moves to the first listed item.
  const std::int32_t hr = Shell::EnumObjects(folder_, &children_);
  if (hr != Shell::kOk) {
    SetError(ShellError(CORVANE_HERE, Msg::Id::FileOpenError, hr));
    return;
  }
  Next();
}

void win32_shell_dir::normal_iterator::Next() {
  if (Failed()) return;
  while (next_ < children_.size()) {
    SetItem(children_[next_++]);
    // Items outside the file system (printers, the control panel) are never listed.
    if (attributes_ & kListedMask) return;
  }
  // The end is recorded as FileEndOfFile, which lets callers tell it from a real failure. Later
  // calls return at once because the iterator then counts as failed.
  hasItem_ = false;
  RecordFileError(*this, CORVANE_HERE, Msg::Id::FileEndOfFile);
}
