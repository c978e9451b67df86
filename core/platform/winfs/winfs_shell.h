// Stand-in for the shell namespace: folders named by item-id lists, their
// items' attributes, names and find data, the paths of special folders, and
// change notification through a message queue in place of a hidden window.
// There is no shell on this system: a normal run has no namespace, and every
// call answers a failure. Tests install a namespace of their own.
//
// An item-id list is a sequence of items, each a 16-bit size (counting
// itself) and that many bytes less two, ended by a 16-bit zero. Here an
// item's bytes are its parsing name in UTF-16; the desktop's list is empty.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "core/platform/winfs/winfs.h"

namespace WinFs::Shell {

// Item attributes (SFGAO_*).
inline constexpr std::uint32_t kAttrLink = 0x00010000;
inline constexpr std::uint32_t kAttrHidden = 0x00080000;
inline constexpr std::uint32_t kAttrValidate = 0x01000000;
inline constexpr std::uint32_t kAttrBrowsable = 0x08000000;
inline constexpr std::uint32_t kAttrFileSysAncestor = 0x10000000;
inline constexpr std::uint32_t kAttrFolder = 0x20000000;
inline constexpr std::uint32_t kAttrFileSystem = 0x40000000;
inline constexpr std::uint32_t kAttrHasSubfolder = 0x80000000;
// Display-name kinds (SHGDN_*).
inline constexpr std::uint32_t kNameInFolder = 0x1;
inline constexpr std::uint32_t kNameForParsing = 0x8000;
// Answers (HRESULT).
inline constexpr std::int32_t kOk = 0;
inline constexpr std::int32_t kFalse = 1;
inline constexpr std::int32_t kFail = static_cast<std::int32_t>(0x80004005);
inline constexpr std::int32_t kNotFound = static_cast<std::int32_t>(0x80070002);
inline constexpr std::int32_t kNotInitialised = static_cast<std::int32_t>(0x800401F0);
// Change events (SHCNE_*).
inline constexpr std::int32_t kEventRenameItem = 0x1;
inline constexpr std::int32_t kEventCreate = 0x2;
inline constexpr std::int32_t kEventDelete = 0x4;
inline constexpr std::int32_t kEventMkDir = 0x8;
inline constexpr std::int32_t kEventRmDir = 0x10;
inline constexpr std::int32_t kEventMediaInserted = 0x20;
inline constexpr std::int32_t kEventMediaRemoved = 0x40;
inline constexpr std::int32_t kEventDriveRemoved = 0x80;
inline constexpr std::int32_t kEventDriveAdd = 0x100;
inline constexpr std::int32_t kEventAttributes = 0x800;
inline constexpr std::int32_t kEventUpdateDir = 0x1000;
inline constexpr std::int32_t kEventUpdateItem = 0x2000;
inline constexpr std::int32_t kEventDriveAddGui = 0x10000;
inline constexpr std::int32_t kEventRenameFolder = 0x20000;

using IdList = std::vector<std::uint8_t>;

// List helpers.
IdList EmptyList();
IdList MakeList(const std::vector<std::u16string>& names);
// The names of the items; false for bytes that are no list.
bool SplitList(const IdList& list, std::vector<std::u16string>& names);
IdList JoinLists(const IdList& first, const IdList& second);
IdList ParentList(const IdList& list);  // without its last item
IdList LastItem(const IdList& list);    // the last item alone
std::size_t ItemCount(const IdList& list);

// One item of a test namespace.
struct Node {
  std::u16string name;         // the parsing name within its folder
  std::u16string displayName;  // empty: the name
  std::uint32_t attributes = 0;
  std::u16string path;         // a file-system path ("C:\data\") or empty
  std::u16string linkTarget;   // the target path of a shell link
  FindData find;
  std::vector<Node> children;
};

bool Installed();
// kOk when the list names a folder (the desktop for the empty list).
std::int32_t BindToFolder(const IdList& absolute);
// Parses `name` relative to `folder`: names of items separated by '\', or,
// on the desktop, a path below a node that has a file-system path.
std::int32_t ParseDisplayName(const IdList& folder, const std::u16string& name, IdList* relative);
// The one-item lists of a folder's children.
std::int32_t EnumObjects(const IdList& folder, std::vector<IdList>* children);
// `*attributes` comes in as the mask asked and goes out as the bits held.
std::int32_t GetAttributesOf(const IdList& folder, const IdList& relative, std::uint32_t* attributes);
// kNameInFolder: the display name; kNameForParsing with kNameInFolder: the
// parsing name in the folder; kNameForParsing alone: the item's path when it
// has one, else its parsing name.
std::int32_t GetDisplayNameOf(const IdList& folder, const IdList& relative, std::uint32_t kind, std::u16string* out);
std::int32_t GetFindData(const IdList& absolute, FindData* out);
bool GetPathFromIDList(const IdList& absolute, std::u16string* path);
bool GetLinkTarget(const IdList& absolute, std::u16string* target);
// The path of a special folder by its CSIDL number (flag bits ignored).
std::int32_t GetFolderPath(int csidl, std::u16string* path);
// The localized name the folder library keeps for the shared application
// data folder (the fourth string of block 1 of its string table) in
// `language`; false when the library has no table in that language (here:
// none unless a test installed it).
inline constexpr std::uint16_t kLanguageEnglish = 1033;
bool LoadFolderNameString(std::uint16_t language, std::u16string* out);
// The language of the shell library's version resource, else the system's
// default language (English here).
std::uint16_t ShellLanguage();

// Change notification: a registration of a folder for the message number of
// the caller; events on the folder's items, or on the folder itself, queue
// that message. 0 when there is no namespace.
std::uint32_t ChangeNotifyRegister(std::uint32_t message, const IdList& folder);
bool ChangeNotifyDeregister(std::uint32_t registration);
struct Message {
  std::uint32_t message = 0;
  std::int32_t event = 0;
  IdList first;
  IdList second;
};
// Waits for the next message; false once the queue was told to stop.
bool WaitMessage(Message* out);
// Ends every WaitMessage (the queue accepts new waiters afterwards).
void StopMessages();

namespace test {
// The desktop's children (the desktop node itself is the root).
void InstallNamespace(std::vector<Node> desktopItems);
void SetFolderPath(int csidl, const std::u16string& path);
// The folder library's names by language and the shell library's language
// (0: none, the system default answers).
void SetFolderNames(std::map<std::uint16_t, std::u16string> names, std::uint16_t shellLanguage);
// A change as the file system would report it.
void PostEvent(std::int32_t event, const IdList& first, const IdList& second = {});
// Removes the namespace and the folder names.
void Uninstall();
}  // namespace test

}  // namespace WinFs::Shell
