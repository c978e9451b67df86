/*
 * Answers shell calls from one in-memory tree of nodes: an item-id list is split into names, and
 * Walk descends from the desktop one child per name. InstallNamespace has to put the tree in place
 * first; until then the calls that need it fail with kNotInitialised, false or 0. PostEvent
 * matches registrations against the changed item and puts messages in a process-wide queue, from
 * which WaitMessage takes them. The tree, the queue and the localized folder names each have their
 * own lock, and no function here holds two of these at once.
 */
#include "core/platform/winfs/winfs_shell.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

namespace WinFs::Shell {

namespace shell_space {

// Registrations live with the tree, so installing or removing a namespace drops them all and
// numbering starts again.
struct Space {
  Node desktop;
  std::map<int, std::u16string> folderPaths;
  std::map<std::uint32_t, std::pair<std::uint32_t, IdList>> registrations;  // number: message, folder
  // Starts at 1 because ChangeNotifyRegister answers 0 for failure.
  std::uint32_t nextRegistration = 1;
};

// The queue outlives every thread that waits on it, to the end of the process.
struct Queue {
  std::mutex lock;
  std::condition_variable ready;
  std::deque<std::optional<Message>> messages;  // an empty one ends a wait
};

std::mutex g_spaceLock;
std::unique_ptr<Space> g_space;

Queue& TheQueue() {
  static Queue* queue = new Queue;
  return *queue;
}

// Folds ASCII letters alone; other characters must match exactly.
char16_t Upper(char16_t c) { return (c >= u'a' && c <= u'z') ? static_cast<char16_t>(c - 32) : c; }
bool SameName(const std::u16string& a, const std::u16string& b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char16_t x, char16_t y) { return Upper(x) == Upper(y); });
}

// The first match in child order wins. The pointer leads into the tree, so use it only while
// g_spaceLock is held.
const Node* Child(const Node& folder, const std::u16string& name) {
  for (const Node& c : folder.children)
    if (SameName(c.name, name)) return &c;
  return nullptr;
}

// The node a list names; null when it names none. g_spaceLock held.
const Node* Walk(const IdList& list) {
  if (!g_space) return nullptr;
  std::vector<std::u16string> names;
  // A malformed list, a vector of no bytes included, names nothing. The bare terminator splits
  // into no names and so leads to the desktop.
  if (!SplitList(list, names)) return nullptr;
  const Node* node = &g_space->desktop;
  for (const std::u16string& n : names) {
    node = Child(*node, n);
    if (!node) return nullptr;
  }
  return node;
}

// Takes both slashes as separators and drops empty parts: "\data\\x/" gives "data" and "x".
std::vector<std::u16string> SplitPath(const std::u16string& text) {
  std::vector<std::u16string> parts;
  std::u16string part;
  for (char16_t c : text) {
    if (c == u'\\' || c == u'/') {
      if (!part.empty()) parts.push_back(part);
      part.clear();
    } else {
      part.push_back(c);
    }
  }
  if (!part.empty()) parts.push_back(part);
  return parts;
}

// The list below `node` (at `prefix`) of the node whose path holds `path`.
bool FindByPath(const Node& node, const IdList& prefix, const std::u16string& path, IdList* out) {
  // Depth first in child order: a node's own path is tried before its children. The first node
  // whose path is a prefix of `path` settles the search at this level, whether the rest resolves
  // or not.
  for (const Node& c : node.children) {
    const IdList here = JoinLists(prefix, MakeList({c.name}));
    if (!c.path.empty() && path.size() >= c.path.size() && SameName(path.substr(0, c.path.size()), c.path)) {
      // As the system's shell, a path parses only when the file system has it.
      if (GetFileAttributesW(path.c_str()) == kInvalidFileAttributes) return false;
      // What follows the node's path must exist as nodes too. For a node at "C:\data\", the path
      // "C:\data\a\b.txt" needs a child "a" that has a child "b.txt"; the file on disk is not
      // enough.
      const std::vector<std::u16string> rest = SplitPath(path.substr(c.path.size()));
      const Node* at = &c;
      for (const std::u16string& n : rest) {
        at = Child(*at, n);
        if (!at) return false;
      }
      *out = JoinLists(here, MakeList(rest));
      return true;
    }
    if (FindByPath(c, here, path, out)) return true;
  }
  return false;
}

}  // namespace shell_space

using namespace shell_space;

// The terminator alone. Code that compares lists needs these two zero bytes, not an empty vector.
IdList EmptyList() { return {0, 0}; }

// Each item is a little-endian size, then the name's UTF-16 units: "ab" gives 06 00 61 00 62 00,
// and the list ends with 00 00. The size has 16 bits, so a name may have at most 32766 characters.
IdList MakeList(const std::vector<std::u16string>& names) {
  IdList list;
  for (const std::u16string& n : names) {
    const std::size_t size = 2 + 2 * n.size();
    list.push_back(static_cast<std::uint8_t>(size));
    list.push_back(static_cast<std::uint8_t>(size >> 8));
    for (char16_t c : n) {
      list.push_back(static_cast<std::uint8_t>(c));
      list.push_back(static_cast<std::uint8_t>(c >> 8));
    }
  }
  list.push_back(0);
  list.push_back(0);
  return list;
}

// Succeeds only if the terminator is exactly the last two bytes. On false, `names` may hold the
// items read before the bad one.
bool SplitList(const IdList& list, std::vector<std::u16string>& names) {
  names.clear();
  std::size_t at = 0;
  while (at + 2 <= list.size()) {
    const std::size_t size = list[at] | list[at + 1] << 8;
    if (size == 0) return at + 2 == list.size();
    // Sizes below 2 would not cover the size field itself, odd ones would split a UTF-16 unit, and
    // the last test keeps the reads inside the list.
    if (size < 2 || size % 2 || at + size > list.size()) return false;
    std::u16string name;
    for (std::size_t i = at + 2; i < at + size; i += 2) name.push_back(static_cast<char16_t>(list[i] | list[i + 1] << 8));
    names.push_back(name);
    at += size;
  }
  return false;
}

// Decodes and rebuilds, because plain concatenation would leave the first list's terminator in the
// middle.
IdList JoinLists(const IdList& first, const IdList& second) {
  std::vector<std::u16string> a, b;
  SplitList(first, a);
  SplitList(second, b);
  a.insert(a.end(), b.begin(), b.end());
  return MakeList(a);
}

// The desktop's list has no last item to drop, so its parent is the desktop again.
IdList ParentList(const IdList& list) {
  std::vector<std::u16string> names;
  SplitList(list, names);
  if (!names.empty()) names.pop_back();
  return MakeList(names);
}

IdList LastItem(const IdList& list) {
  std::vector<std::u16string> names;
  SplitList(list, names);
  return names.empty() ? EmptyList() : MakeList({names.back()});
}

// Answers 0 both for the desktop and for bytes that are no list.
std::size_t ItemCount(const IdList& list) {
  std::vector<std::u16string> names;
  return SplitList(list, names) ? names.size() : 0;
}

namespace {

// The folder library's localized folder names by language, and the language
// of the shell library; empty when no test installed them.
struct FolderNames {
  std::map<std::uint16_t, std::u16string> names;
  std::uint16_t shellLanguage = 0;
};
std::mutex g_namesLock;
FolderNames g_names;

}  // namespace

bool LoadFolderNameString(std::uint16_t language, std::u16string* out) {
  std::lock_guard<std::mutex> hold(g_namesLock);
  auto it = g_names.names.find(language);
  if (it == g_names.names.end()) return false;
  *out = it->second;
  return true;
}

std::uint16_t ShellLanguage() {
  std::lock_guard<std::mutex> hold(g_namesLock);
  return g_names.shellLanguage ? g_names.shellLanguage : kLanguageEnglish;
}

bool Installed() {
  std::lock_guard<std::mutex> hold(g_spaceLock);
  return g_space != nullptr;
}

std::int32_t BindToFolder(const IdList& absolute) {
  std::lock_guard<std::mutex> hold(g_spaceLock);
  if (!g_space) return kNotInitialised;
  const Node* n = Walk(absolute);
  if (!n) return kNotFound;
  // The desktop is recognised by its address, so it binds whatever its attributes say. Any other
  // node needs kAttrFolder.
  return (n == &g_space->desktop || (n->attributes & kAttrFolder)) ? kOk : kFail;
}

std::int32_t ParseDisplayName(const IdList& folder, const std::u16string& name, IdList* relative) {
  std::lock_guard<std::mutex> hold(g_spaceLock);
  if (!g_space) return kNotInitialised;
  const Node* at = Walk(folder);
  if (!at) return kNotFound;
  // A failed path search is not final: the text is then tried as item names below the desktop.
  if (at == &g_space->desktop && FindByPath(*at, EmptyList(), name, relative)) return kOk;
  const std::vector<std::u16string> parts = SplitPath(name);
  if (parts.empty()) return kNotFound;
  for (const std::u16string& p : parts) {
    at = Child(*at, p);
    if (!at) return kNotFound;
  }
  *relative = MakeList(parts);
  return kOk;
}

std::int32_t EnumObjects(const IdList& folder, std::vector<IdList>* children) {
  std::lock_guard<std::mutex> hold(g_spaceLock);
  if (!g_space) return kNotInitialised;
  const Node* n = Walk(folder);
  if (!n) return kNotFound;
  children->clear();
  for (const Node& c : n->children) children->push_back(MakeList({c.name}));
  return kOk;
}

// An empty `relative` asks about the folder itself. Bits outside the incoming mask come back
// cleared.
std::int32_t GetAttributesOf(const IdList& folder, const IdList& relative, std::uint32_t* attributes) {
  std::lock_guard<std::mutex> hold(g_spaceLock);
  if (!g_space) return kNotInitialised;
  const Node* n = Walk(JoinLists(folder, relative));
  if (!n) return kNotFound;
  *attributes &= n->attributes | (n == &g_space->desktop ? kAttrFolder | kAttrFileSysAncestor : 0);
  return kOk;
}

std::int32_t GetDisplayNameOf(const IdList& folder, const IdList& relative, std::uint32_t kind, std::u16string* out) {
  std::lock_guard<std::mutex> hold(g_spaceLock);
  if (!g_space) return kNotInitialised;
  const Node* n = Walk(JoinLists(folder, relative));
  if (!n) return kNotFound;
  // Without kNameForParsing every other kind, 0 included, gives the display name. "\" paths come
  // from kNameForParsing alone; adding kNameInFolder turns the answer into the plain name.
  if (!(kind & kNameForParsing))
    *out = n->displayName.empty() ? n->name : n->displayName;
  else if (kind & kNameInFolder)
    *out = n->name;
  else
    *out = n->path.empty() ? n->name : n->path;
  return kOk;
}

std::int32_t GetFindData(const IdList& absolute, FindData* out) {
  std::lock_guard<std::mutex> hold(g_spaceLock);
  if (!g_space) return kNotInitialised;
  const Node* n = Walk(absolute);
  if (!n) return kNotFound;
  *out = n->find;
  return kOk;
}

// False also when no namespace is installed, since Walk then gives null, and for virtual items
// that have no path.
bool GetPathFromIDList(const IdList& absolute, std::u16string* path) {
  std::lock_guard<std::mutex> hold(g_spaceLock);
  const Node* n = Walk(absolute);
  if (!n || n->path.empty()) return false;
  *path = n->path;
  return true;
}

bool GetLinkTarget(const IdList& absolute, std::u16string* target) {
  std::lock_guard<std::mutex> hold(g_spaceLock);
  const Node* n = Walk(absolute);
  if (!n || !(n->attributes & kAttrLink) || n->linkTarget.empty()) return false;
  *target = n->linkTarget;
  return true;
}

std::int32_t GetFolderPath(int csidl, std::u16string* path) {
  std::lock_guard<std::mutex> hold(g_spaceLock);
  if (!g_space) return kNotInitialised;
  // The low byte is the folder number: 0x8023 looks up 0x23.
  auto it = g_space->folderPaths.find(csidl & 0xFF);
  if (it == g_space->folderPaths.end()) return kNotFound;
  *path = it->second;
  return kOk;
}

std::uint32_t ChangeNotifyRegister(std::uint32_t message, const IdList& folder) {
  std::lock_guard<std::mutex> hold(g_spaceLock);
  // The folder must exist at registration time; it is not looked up again when events arrive.
  if (!g_space || !Walk(folder)) return 0;
  const std::uint32_t number = g_space->nextRegistration++;
  g_space->registrations[number] = {message, folder};
  return number;
}

// Messages already queued for the registration are still delivered.
bool ChangeNotifyDeregister(std::uint32_t registration) {
  std::lock_guard<std::mutex> hold(g_spaceLock);
  return g_space && g_space->registrations.erase(registration) == 1;
}

bool WaitMessage(Message* out) {
  Queue& q = TheQueue();
  std::unique_lock<std::mutex> hold(q.lock);
  // The predicate covers spurious wake-ups and messages posted before the wait began.
  q.ready.wait(hold, [&] { return !q.messages.empty(); });
  std::optional<Message> m = std::move(q.messages.front());
  q.messages.pop_front();
  if (!m) return false;
  *out = std::move(*m);
  return true;
}

// The stop marker goes behind the messages already queued, so those are delivered before it is
// reached.
void StopMessages() {
  Queue& q = TheQueue();
  {
    std::lock_guard<std::mutex> hold(q.lock);
    q.messages.push_back(std::nullopt);
  }
  q.ready.notify_all();
}

namespace test {

void InstallNamespace(std::vector<Node> desktopItems) {
  std::lock_guard<std::mutex> hold(g_spaceLock);
  g_space = std::make_unique<Space>();
  g_space->desktop.attributes = kAttrFolder | kAttrFileSysAncestor;
  g_space->desktop.children = std::move(desktopItems);
}

// Needs an installed namespace, else nothing is stored. Pass the bare folder number: GetFolderPath
// masks its argument with 0xFF, while this key is stored as given.
void SetFolderPath(int csidl, const std::u16string& path) {
  std::lock_guard<std::mutex> hold(g_spaceLock);
  if (g_space) g_space->folderPaths[csidl] = path;
}

void PostEvent(std::int32_t event, const IdList& first, const IdList& second) {
  std::vector<Message> due;
  {
    std::lock_guard<std::mutex> hold(g_spaceLock);
    if (!g_space) return;
    // A registration hears of its folder and of the direct children. For an event on {a, b},
    // folders {a} and {a, b} match, but the desktop does not. Lists are compared byte by byte, so
    // case counts here, unlike in Walk; `second` plays no part in the match.
    const IdList parent = ParentList(first);
    for (const auto& [number, registration] : g_space->registrations)
      if (registration.second == first || registration.second == parent)
        due.push_back({registration.first, event, first, second});
  }
  // The messages were collected first, so the queue's lock is taken after g_spaceLock has been
  // released.
  Queue& q = TheQueue();
  {
    std::lock_guard<std::mutex> hold(q.lock);
    for (Message& m : due) q.messages.push_back(std::move(m));
  }
  q.ready.notify_all();
}

void SetFolderNames(std::map<std::uint16_t, std::u16string> names, std::uint16_t shellLanguage) {
  std::lock_guard<std::mutex> hold(g_namesLock);
  g_names.names = std::move(names);
  g_names.shellLanguage = shellLanguage;
}

// Clears the tree with its registrations, then the folder names. The message queue is left as it
// is.
void Uninstall() {
  {
    std::lock_guard<std::mutex> hold(g_spaceLock);
    g_space.reset();
  }
  std::lock_guard<std::mutex> hold(g_namesLock);
  g_names = FolderNames{};
}

}  // namespace test

}  // namespace WinFs::Shell
