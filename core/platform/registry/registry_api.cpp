/*
 * Implements registry calls on a tree loaded from one text file. Calls that work on a key take the
 * lock of the shared Store, and Enter reloads the tree if the file changed, checks the handle and
 * finds its key. Calls that change keys or values first lock the registry folder, edit a copy of
 * the tree, save it with SaveLocked and only then put the copy in place, so a failed save leaves
 * the loaded tree as it was. Access lists live in memory alone: SetKeySecurity edits the loaded
 * tree directly and writes no file.
 */
#include "core/platform/registry/registry_api.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <set>

#include "core/platform/registry/reg_file.h"
#include "core/platform/system/security.h"
#include "core/platform/resources/utf8.h"

namespace PlatformReg {

// Names a key by hive and path instead of pointing at its node, because a reload or a saved change
// replaces the whole tree and would leave node pointers dangling.
struct KeyHandle {
  int hive = 0;
  std::vector<std::u16string> path;  // below the hive
  std::uint32_t access = 0;          // the rights granted at open
  bool predefined = false;
};

namespace {

constexpr const char* kDefaultFile = "/etc/corvane/registry.reg";
constexpr std::uint64_t kMaxFileBytes = 64u << 20;
constexpr std::uint32_t kViewBits = kKeyWow64_64 | kKeyWow64_32;
constexpr const char* kEveryone = "S-1-1-0";

// The first member indexes RegTree::hives and equals the position in this array, which the
// accessor functions below rely on.
KeyHandle g_roots[5] = {{0, {}, kKeyAllAccess, true},
                        {1, {}, kKeyAllAccess, true},
                        {2, {}, kKeyAllAccess, true},
                        {3, {}, kKeyAllAccess, true},
                        {4, {}, kKeyAllAccess, true}};

// Tells whether the file is still the one that was loaded: a replacement by rename shows a new
// inode, an edit in place normally a new size or time.
struct FileIdentity {
  dev_t dev = 0;
  ino_t ino = 0;
  // No existing file has this size, so a default identity matches none.
  off_t size = -1;
  timespec mtime{};
  bool operator==(const FileIdentity& o) const {
    return dev == o.dev && ino == o.ino && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
           mtime.tv_nsec == o.mtime.tv_nsec;
  }
};

// The one shared state of the calls. `lock` guards all the other members, and the functions that
// take a Store& expect it to be held.
struct Store {
  std::mutex lock;
  bool loaded = false;
  std::string path;
  bool exists = false;
  FileIdentity identity;
  // Remembered with the identity, so that an unchanged damaged file is not parsed again on every
  // call.
  bool bad = false;
  std::string problem;  // why a bad file cannot be read: "PATH: line N: what"
  RegTree tree;
  // How the loaded file was encoded; SaveLocked writes in the same form.
  RegTextForm form;
  // The open handles. Enter and CloseKey look an address up here before they follow it.
  std::set<KeyHandle*> handles;
};

Store& TheStore() {
  static Store* store = new Store;  // handles may be closed by exit routines
  return *store;
}

// The effective token: the thread's when it impersonates, else the process's.
Platform::Handle OpenEffectiveToken() {
  Platform::Handle token = Platform::OpenThreadToken(Platform::kTokenQuery, true);
  if (token == Platform::kInvalidHandle) token = Platform::OpenProcessToken(Platform::kTokenQuery);
  return token;
}

// Answers false when the privilege is unknown or the token cannot be opened or read. A privilege
// that is held but not enabled does not count.
bool EffectiveTokenHasEnabled(const char* privilege) {
  Platform::Luid luid;
  if (!Platform::LookupPrivilegeValue(privilege, &luid)) return false;
  Platform::Handle token = OpenEffectiveToken();
  if (token == Platform::kInvalidHandle) return false;
  std::uint32_t need = 0;
  // Asks for the size with no buffer; the second call then fills one of that size.
  Platform::GetTokenInformation(token, Platform::TokenInformationClass::Privileges, nullptr, 0, &need);
  std::vector<unsigned char> buf(need);
  bool enabled = false;
  if (need >= sizeof(Platform::TokenPrivilegesHeader) &&
      Platform::GetTokenInformation(token, Platform::TokenInformationClass::Privileges, buf.data(), need, &need)) {
    Platform::TokenPrivilegesHeader header;
    std::memcpy(&header, buf.data(), sizeof header);
    for (std::uint32_t i = 0; i < header.count; ++i) {
      // Entries are copied out with memcpy because the byte buffer promises no alignment for them.
      // The test below stops at the end of the buffer if the count claims more.
      std::size_t at = sizeof header + i * sizeof(Platform::LuidAndAttributes);
      if (at + sizeof(Platform::LuidAndAttributes) > buf.size()) break;
      Platform::LuidAndAttributes e;
      std::memcpy(&e, buf.data() + at, sizeof e);
      if (e.luid == luid && (e.attributes & Platform::kPrivilegeEnabled)) enabled = true;
    }
  }
  Platform::CloseHandle(token);
  return enabled;
}

// Reads the registry file whole; on failure `why` says what is wrong. Only a
// regular file is read: the open does not wait (a FIFO or a device named by
// CORVANE_REGISTRY would block the first read for ever), and what it opened
// is checked before a byte is read.
bool ReadWhole(const std::string& path, std::string& out, FileIdentity& id, std::string& why) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    why = std::strerror(errno);
    return false;
  }
  struct stat st;
  bool ok = ::fstat(fd, &st) == 0;
  if (!ok) why = std::strerror(errno);
  else if (!S_ISREG(st.st_mode)) why = "not a regular file", ok = false;
  else if (static_cast<std::uint64_t>(st.st_size) > kMaxFileBytes) why = "larger than 64 MiB", ok = false;
  if (ok) {
    out.resize(static_cast<std::size_t>(st.st_size));
    std::size_t got = 0;
    while (ok && got < out.size()) {
      ssize_t n = ::read(fd, out.data() + got, out.size() - got);
      if (n < 0 && errno == EINTR) continue;
      // A read of zero bytes before the expected size means that the file was truncated after
      // fstat.
      if (n <= 0) {
        why = n < 0 ? std::strerror(errno) : "the file shrank while it was read";
        ok = false;
      } else {
        got += static_cast<std::size_t>(n);
      }
    }
    // Taken from the descriptor that was read, not from the caller's earlier stat, so a file
    // swapped in between is recorded as what it really is.
    id = {st.st_dev, st.st_ino, st.st_size, st.st_mtim};
  }
  ::close(fd);
  return ok;
}

// Serialises changes between processes: the registry folder is locked from
// the re-read of the file to the rename of its new version, so that no
// process writes over a change it has not seen.
class FolderLock {
 public:
  FolderLock() {
    std::string path = RegistryFilePath();
    // Keeps the trailing slash: "/a/b.reg" gives "/a/". For a bare file name find_last_of returns
    // npos, npos + 1 wraps to 0, and the empty result means the current folder.
    std::string dir = path.substr(0, path.find_last_of('/') + 1);
    // The folder is locked and not the file, because each save replaces the file by rename and a
    // lock on the old inode would no longer keep others out.
    fd_ = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd_ >= 0)
      while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
      }
  }
  ~FolderLock() {
    if (fd_ >= 0) ::close(fd_);  // closing releases the lock
  }
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;

 private:
  int fd_ = -1;
};

// Brings the tree up to date with the file (a new file name, or a file that
// someone else changed). Called with the store lock held.
long RefreshLocked(Store& s) {
  // The name is looked up on every call, so a changed CORVANE_REGISTRY takes effect at the next
  // one.
  std::string path = RegistryFilePath();
  struct stat st;
  bool exists = ::stat(path.c_str(), &st) == 0;
  // Only a file that does not exist counts as an empty registry; a failure such as a denied folder
  // is reported as a bad database.
  if (!exists && errno != ENOENT) {
    s.bad = true;
    s.problem = path + ": " + std::strerror(errno);
    return kBadDb;
  }
  FileIdentity id;
  if (exists) id = {st.st_dev, st.st_ino, st.st_size, st.st_mtim};
  // Nothing changed since the last load, so its result stands, whether good or bad.
  if (s.loaded && path == s.path && exists == s.exists && (!exists || id == s.identity)) return s.bad ? kBadDb : kSuccess;
  s.loaded = true;
  s.path = path;
  s.exists = exists;
  s.bad = false;
  s.problem.clear();
  // A reload starts from a new tree, so access lists set in memory are dropped with the old one.
  s.tree = RegTree();
  s.form = RegTextForm();
  // No file yet means an empty tree; the first successful save creates it.
  if (!exists) return kSuccess;
  std::string bytes, why;
  if (!ReadWhole(path, bytes, s.identity, why)) {
    s.bad = true;
    s.problem = path + ": " + why;
    return kBadDb;
  }
  auto tree = ParseRegText(bytes, &s.form, &why);
  if (!tree) {
    s.bad = true;  // a damaged file is never rewritten from an empty tree
    s.problem = path + ": " + why;
    return kBadDb;
  }
  s.tree = std::move(*tree);
  return kSuccess;
}

// Writes the tree to a temporary file beside the registry file and renames it
// over the old one, so that a reader sees either the old or the new file.
long SaveLocked(Store& s, const RegTree& tree) {
  // Takes the changed tree apart from s.tree, so that the caller can install it after the save has
  // succeeded.
  std::string text = FormatRegText(tree, s.form);
  // A fresh name made with O_EXCL: a file or link planted under a predictable
  // name is never written through.
  std::string tmp = s.path + ".tmp.XXXXXX";
  // The temporary file must be in the same folder, since rename cannot move a file between file
  // systems.
  int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return errno == EACCES || errno == EPERM ? kAccessDenied : kWriteFault;
  // The new file keeps the old one's permissions (mkostemp makes it 0600).
  struct stat old;
  if (::stat(s.path.c_str(), &old) == 0) {
    // The owner is changed only when it differs, because that usually needs a privilege the
    // process may lack. If the old mode or owner cannot be kept, the save is given up.
    if (::fchmod(fd, old.st_mode & 07777) != 0 ||
        ((old.st_uid != ::geteuid() || old.st_gid != ::getegid()) && ::fchown(fd, old.st_uid, old.st_gid) != 0)) {
      ::close(fd);
      ::unlink(tmp.c_str());
      return kAccessDenied;
    }
  } else if (::fchmod(fd, 0644) != 0) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return kWriteFault;
  }
  std::size_t put = 0;
  bool ok = true;
  // A write may take only part of the data, so the loop goes on from `put` until all of it is out.
  while (ok && put < text.size()) {
    ssize_t n = ::write(fd, text.data() + put, text.size() - put);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) ok = false;
    else put += static_cast<std::size_t>(n);
  }
  // The data has to reach the disk before the rename, or a crash could leave the registry's name
  // on an incomplete file.
  ok = ok && ::fsync(fd) == 0;
  // close comes first in the expression so that it runs even after a failed write; its own failure
  // counts as well.
  ok = ::close(fd) == 0 && ok;
  if (!ok || ::rename(tmp.c_str(), s.path.c_str()) != 0) {
    ::unlink(tmp.c_str());
    return kWriteFault;
  }
  std::string dir = s.path.substr(0, s.path.find_last_of('/') + 1);
  // Syncing the folder makes the rename itself durable. The new file is already in place, so a
  // failure here is not reported.
  int dfd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  struct stat st;
  // Records our own write as the loaded state. Otherwise the next call would take it for a foreign
  // change and reload, losing the access lists in memory.
  if (::stat(s.path.c_str(), &st) == 0) s.identity = {st.st_dev, st.st_ino, st.st_size, st.st_mtim};
  s.exists = true;
  return kSuccess;
}

// Returns copies, not views, because the parts end up in handles that outlive the caller's string.
// Empty parts are dropped.
std::vector<std::u16string> Split(std::u16string_view path) {
  std::vector<std::u16string> parts;
  while (!path.empty()) {
    std::size_t bs = path.find(u'\\');
    std::u16string_view part = path.substr(0, bs);
    if (!part.empty()) parts.emplace_back(part);
    if (bs == std::u16string_view::npos) break;
    path.remove_prefix(bs + 1);
  }
  return parts;
}

// Follows the first `depth` names of the path. Depth 0 is the hive itself, and the first missing
// name ends the walk with null.
RegKeyNode* Find(RegTree& tree, int hive, const std::vector<std::u16string>& path, std::size_t depth) {
  RegKeyNode* node = &tree.hives[static_cast<std::size_t>(hive)];
  for (std::size_t i = 0; i < depth && node; ++i) node = node->subkeys.Find(path[i]);
  return node;
}

RegKeyNode* Find(RegTree& tree, int hive, const std::vector<std::u16string>& path) {
  return Find(tree, hive, path, path.size());
}

// Builds the identity from a uid, so uid 1000 becomes S-1-22-1-1000. The process's effective uid
// stands in when no token can be opened.
std::string UserSid() {
  std::uint32_t uid = static_cast<std::uint32_t>(::geteuid());
  Platform::Handle token = OpenEffectiveToken();
  if (token != Platform::kInvalidHandle) {
    Platform::TokenUid(token, &uid);
    Platform::CloseHandle(token);
  }
  return "S-1-22-1-" + std::to_string(uid);
}

// The access check of a key: the owner may always read and change the access
// list; an enabled take-ownership privilege grants the right to set the owner;
// the access list, when present, is walked in order.
bool AccessAllowed(const SecurityDescriptor& sd, std::uint32_t requested) {
  // The view bits select a registry view and are no rights, so no entry has to grant them.
  requested &= ~kViewBits;
  std::uint32_t granted = 0;
  std::string user = UserSid();
  if ((requested & kWriteOwner) && EffectiveTokenHasEnabled("SeTakeOwnershipPrivilege")) granted |= kWriteOwner;
  if (sd.owner == user) granted |= kReadControl | kWriteDac;
  // Without an access list everything is allowed. A list that is present but empty grants nothing
  // beyond the rights collected above.
  if (!sd.daclPresent) return true;
  std::uint32_t remaining = requested & ~granted;
  for (const auto& ace : sd.dacl) {
    if (remaining == 0) break;
    if (ace.sid != user && ace.sid != kEveryone) continue;
    // Only rights still open can be denied, so order matters. For a request of 3, an allow of 1
    // followed by a deny of 2 refuses; an allow of 3 placed first leaves nothing to deny.
    if (!ace.allow && (ace.mask & remaining)) return false;
    if (ace.allow) remaining &= ~ace.mask;
  }
  return remaining == 0;
}

// Common entry of the calls on an open handle: refreshes the tree, checks
// the handle and the rights it was opened with, and finds its key.
long Enter(Store& s, HKEY key, std::uint32_t need, RegKeyNode** node) {
  // The lock must be held. The node returned points into s.tree and is good only until that tree
  // is replaced.
  if (long rc = RefreshLocked(s)) return rc;
  bool predefined = key >= &g_roots[0] && key < &g_roots[0] + 5;
  // The address is checked before key->access is read, because an unknown pointer may refer to
  // freed memory.
  if (!key || (!predefined && !s.handles.count(key))) return kInvalidHandle;
  // Compares with the rights stored in the handle; the key's access list is not consulted again.
  if ((key->access & need) != need) return kAccessDenied;
  *node = Find(s.tree, key->hive, key->path);
  // The handle is valid, but its key is gone, either deleted through a call or missing from a
  // reloaded file.
  return *node ? kSuccess : kKeyDeleted;
}

// The new handle belongs to the Store's set until CloseKey removes and deletes it.
HKEY NewHandle(Store& s, int hive, std::vector<std::u16string> path, std::uint32_t access) {
  auto* h = new KeyHandle{hive, std::move(path), access & ~kViewBits, false};
  s.handles.insert(h);
  return h;
}

// An empty `path` yields the handle's own path, so opening with one makes a second handle to the
// same key.
std::vector<std::u16string> Join(const KeyHandle* key, const std::u16string& path) {
  std::vector<std::u16string> full = key->path;
  for (auto& p : Split(path)) full.push_back(std::move(p));
  return full;
}

// Names the file can hold: the text form is line-based and has no escape for
// line breaks, so a name with one could not be read back.
bool ValidName(const std::u16string& name) {
  // The length 3 is spelled out because the literal starts with a zero, which would otherwise end
  // it at once.
  return name.size() <= 255 && name.find_first_of(std::u16string_view(u"\0\r\n", 3)) == std::u16string::npos;
}

}  // namespace

// These handles are static: they are not in Store::handles, and CloseKey accepts them without
// doing anything.
HKEY LocalMachine() { return &g_roots[0]; }
HKEY CurrentUser() { return &g_roots[1]; }
HKEY ClassesRoot() { return &g_roots[2]; }
HKEY Users() { return &g_roots[3]; }
HKEY CurrentConfig() { return &g_roots[4]; }

std::string RegistryFilePath() {
  const char* env = std::getenv("CORVANE_REGISTRY");
  // A variable that is set but empty counts as not set.
  return env && *env ? std::string(env) : std::string(kDefaultFile);
}

long OpenKeyEx(HKEY key, const std::u16string& path, std::uint32_t, std::uint32_t access, HKEY* result) {
  if (!result) return kInvalidParameter;
  *result = nullptr;
  Store& s = TheStore();
  std::lock_guard<std::mutex> guard(s.lock);
  RegKeyNode* base = nullptr;
  // No right is demanded of the base handle; the access list of the key being opened decides.
  if (long rc = Enter(s, key, 0, &base)) return rc;
  auto full = Join(key, path);
  RegKeyNode* node = Find(s.tree, key->hive, full);
  if (!node) return kFileNotFound;
  if (!AccessAllowed(node->security, access)) return kAccessDenied;
  *result = NewHandle(s, key->hive, std::move(full), access);
  return kSuccess;
}

// Opens the key, or creates it together with any missing parents. A creation is saved to the file
// before a handle is handed out.
long CreateKeyEx(HKEY key, const std::u16string& path, std::uint32_t, std::uint32_t access,
                 const SecurityDescriptor* security, HKEY* result, std::uint32_t* disposition) {
  if (!result) return kInvalidParameter;
  *result = nullptr;
  // The folder lock is taken before the store lock, in the same order as in the other changing
  // calls; mixing the orders could deadlock two threads.
  FolderLock folder;
  Store& s = TheStore();
  std::lock_guard<std::mutex> guard(s.lock);
  RegKeyNode* base = nullptr;
  if (long rc = Enter(s, key, 0, &base)) return rc;
  auto full = Join(key, path);
  if (full.size() > kMaxKeyDepth) return kInvalidParameter;
  for (const auto& part : full)
    if (!ValidName(part)) return kInvalidParameter;
  // Enter has just found the base key, so the search starts below it. With base A, path B\C and an
  // existing B, `have` goes from 1 to 2 and only C is created.
  std::size_t have = key->path.size();
  while (have < full.size() && Find(s.tree, key->hive, full, have + 1)) ++have;
  if (have < full.size()) {
    RegKeyNode* parent = Find(s.tree, key->hive, full, have);
    // Creating is a right on the deepest key that already exists, not on the new ones.
    if (!AccessAllowed(parent->security, kKeyCreateSubKey)) return kAccessDenied;
    RegTree changed = s.tree;
    RegKeyNode* node = Find(changed, key->hive, full, have);
    for (std::size_t i = have; i < full.size(); ++i) node = &node->subkeys.Add(RegKeyNode{full[i], {}, {}, {}});
    // The descriptor goes to the last key; parents created on the way get an empty one.
    if (security) node->security = *security;
    if (long rc = SaveLocked(s, changed)) return rc;
    s.tree = std::move(changed);
    if (disposition) *disposition = kCreatedNewKey;
  } else {
    if (!AccessAllowed(Find(s.tree, key->hive, full)->security, access)) return kAccessDenied;
    if (disposition) *disposition = kOpenedExistingKey;
  }
  *result = NewHandle(s, key->hive, std::move(full), access);
  return kSuccess;
}

long CloseKey(HKEY key) {
  // Compared by address: a closed handle must not be read.
  for (auto& root : g_roots)
    if (key == &root) return kSuccess;
  Store& s = TheStore();
  std::lock_guard<std::mutex> guard(s.lock);
  // erase returns 0 for an address that is not in the set, so delete runs only on handles this
  // Store holds.
  if (!key || !s.handles.erase(key)) return kInvalidHandle;
  delete key;
  return kSuccess;
}

// With `data` null it reports the type and size, so a caller can ask for the size first and then
// fetch the bytes.
long QueryValueEx(HKEY key, const std::u16string& name, std::uint32_t* type, std::uint8_t* data, std::uint32_t* size) {
  if (data && !size) return kInvalidParameter;
  Store& s = TheStore();
  std::lock_guard<std::mutex> guard(s.lock);
  RegKeyNode* node = nullptr;
  if (long rc = Enter(s, key, kKeyQueryValue, &node)) return rc;
  const RegValueEntry* value = node->values.Find(name);
  if (!value) return kFileNotFound;
  if (type) *type = value->type;
  auto n = static_cast<std::uint32_t>(value->data.size());
  if (!size) return kSuccess;
  // Nothing is copied when the buffer is too small; the caller gets the needed size and, from
  // above, the type.
  if (data && *size < n) {
    *size = n;
    return kMoreData;
  }
  // An empty vector may have a null data(), which memcpy must not be given.
  if (data && n) std::memcpy(data, value->data.data(), n);
  *size = n;
  return kSuccess;
}

long SetValueEx(HKEY key, const std::u16string& name, std::uint32_t type, const std::uint8_t* data,
                std::uint32_t size) {
  if ((size && !data) || !ValidName(name)) return kInvalidParameter;
  FolderLock folder;
  Store& s = TheStore();
  std::lock_guard<std::mutex> guard(s.lock);
  RegKeyNode* node = nullptr;
  if (long rc = Enter(s, key, kKeySetValue, &node)) return rc;
  RegTree changed = s.tree;
  // The node from Enter belongs to s.tree, so the key is looked up again in the copy that will be
  // changed.
  RegKeyNode* target = Find(changed, key->hive, key->path);
  RegValueEntry value{name, type, std::vector<std::uint8_t>(data, data + size)};
  if (RegValueEntry* same = target->values.Find(name)) {
    value.name = same->name;  // the stored spelling stays
    *same = std::move(value);
  } else {
    target->values.Add(std::move(value));
  }
  if (long rc = SaveLocked(s, changed)) return rc;
  s.tree = std::move(changed);
  return kSuccess;
}

long DeleteValue(HKEY key, const std::u16string& name) {
  FolderLock folder;
  Store& s = TheStore();
  std::lock_guard<std::mutex> guard(s.lock);
  RegKeyNode* node = nullptr;
  if (long rc = Enter(s, key, kKeySetValue, &node)) return rc;
  // Checked before the tree is copied, so deleting a value that does not exist writes no file.
  if (!node->values.Find(name)) return kFileNotFound;
  RegTree changed = s.tree;
  Find(changed, key->hive, key->path)->values.Erase(name);
  if (long rc = SaveLocked(s, changed)) return rc;
  s.tree = std::move(changed);
  return kSuccess;
}

namespace {
// On entry nameChars is the buffer size with room for the zero, on return the length without it:
// "Run" needs 4 and reports 3. When the buffer is too small the count is left unchanged.
long CopyName(const std::u16string& from, char16_t* name, std::uint32_t* nameChars) {
  if (!name || !nameChars) return kInvalidParameter;
  if (from.size() + 1 > *nameChars) return kMoreData;
  std::copy(from.begin(), from.end(), name);
  name[from.size()] = u'\0';
  *nameChars = static_cast<std::uint32_t>(from.size());
  return kSuccess;
}
}  // namespace

long EnumKeyEx(HKEY key, std::uint32_t index, char16_t* name, std::uint32_t* nameChars) {
  Store& s = TheStore();
  std::lock_guard<std::mutex> guard(s.lock);
  RegKeyNode* node = nullptr;
  if (long rc = Enter(s, key, kKeyEnumerateSubKeys, &node)) return rc;
  // Positions follow insertion order and close up after a deletion, so deleting while counting
  // upwards skips entries.
  if (index >= node->subkeys.size()) return kNoMoreItems;
  return CopyName(node->subkeys.at(index).name, name, nameChars);
}

long EnumValue(HKEY key, std::uint32_t index, char16_t* name, std::uint32_t* nameChars, std::uint32_t* type,
               std::uint32_t* dataSize) {
  Store& s = TheStore();
  std::lock_guard<std::mutex> guard(s.lock);
  RegKeyNode* node = nullptr;
  if (long rc = Enter(s, key, kKeyQueryValue, &node)) return rc;
  if (index >= node->values.size()) return kNoMoreItems;
  const auto& v = node->values.at(index);
  // Runs first, so a name buffer that is too small leaves the type and size outputs untouched.
  if (long rc = CopyName(v.name, name, nameChars)) return rc;
  if (type) *type = v.type;
  if (dataSize) *dataSize = static_cast<std::uint32_t>(v.data.size());
  return kSuccess;
}

long QueryInfoKey(HKEY key, std::uint32_t* subKeys, std::uint32_t* values) {
  Store& s = TheStore();
  std::lock_guard<std::mutex> guard(s.lock);
  RegKeyNode* node = nullptr;
  if (long rc = Enter(s, key, kKeyQueryValue, &node)) return rc;
  if (subKeys) *subKeys = static_cast<std::uint32_t>(node->subkeys.size());
  if (values) *values = static_cast<std::uint32_t>(node->values.size());
  return kSuccess;
}

long DeleteKeyEx(HKEY key, const std::u16string& path, std::uint32_t, std::uint32_t) {
  FolderLock folder;
  Store& s = TheStore();
  std::lock_guard<std::mutex> guard(s.lock);
  RegKeyNode* base = nullptr;
  if (long rc = Enter(s, key, 0, &base)) return rc;
  auto full = Join(key, path);
  // Happens when the handle is a root key and the path is empty.
  if (full.empty()) return kAccessDenied;  // a root key stays
  RegKeyNode* node = Find(s.tree, key->hive, full);
  if (!node) return kFileNotFound;
  // Only a key without subkeys can be deleted, and its own access list must grant the right,
  // whatever rights the base handle has.
  if (!node->subkeys.empty() || !AccessAllowed(node->security, kDelete)) return kAccessDenied;
  RegTree changed = s.tree;
  // One name short of the full path is the parent, whose list holds the entry to erase.
  RegKeyNode* parent = Find(changed, key->hive, full, full.size() - 1);
  parent->subkeys.Erase(full.back());
  if (long rc = SaveLocked(s, changed)) return rc;
  s.tree = std::move(changed);
  return kSuccess;
}

long DeleteKey(HKEY key, const std::u16string& path) { return DeleteKeyEx(key, path, 0, 0); }

long GetKeySecurity(HKEY key, SecurityDescriptor* out) {
  if (!out) return kInvalidParameter;
  Store& s = TheStore();
  std::lock_guard<std::mutex> guard(s.lock);
  RegKeyNode* node = nullptr;
  if (long rc = Enter(s, key, kReadControl, &node)) return rc;
  *out = node->security;
  return kSuccess;
}

long SetKeySecurity(HKEY key, std::uint32_t information, const SecurityDescriptor& security) {
  // Each part of the descriptor that is to be set needs its own right: the owner kWriteOwner, the
  // access list kWriteDac.
  std::uint32_t need = ((information & kOwnerSecurityInformation) ? kWriteOwner : 0) |
                       ((information & kDaclSecurityInformation) ? kWriteDac : 0);
  if (!need) return kInvalidParameter;
  Store& s = TheStore();
  std::lock_guard<std::mutex> guard(s.lock);
  RegKeyNode* node = nullptr;
  if (long rc = Enter(s, key, need, &node)) return rc;
  // Changes the loaded tree in place. No folder lock is needed because nothing is written to the
  // file.
  if (information & kOwnerSecurityInformation) node->security.owner = security.owner;
  if (information & kDaclSecurityInformation) {
    node->security.daclPresent = security.daclPresent;
    node->security.dacl = security.dacl;
  }
  return kSuccess;
}

std::string CurrentUserSid() { return UserSid(); }

std::string RegistryFileProblem() {
  Store& s = TheStore();
  std::lock_guard<std::mutex> guard(s.lock);
  // Refreshes first, so the answer describes the file as it is now and not as the last call found
  // it.
  return RefreshLocked(s) == kSuccess ? std::string() : s.problem;
}

// Replaces each %NAME% whose variable is set and leaves other text alone. Inserted values are not
// expanded again.
std::u16string ExpandEnvironmentStrings(const std::u16string& text) {
  std::u16string out;
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t open = text.find(u'%', i);
    std::size_t close = open == std::u16string::npos ? open : text.find(u'%', open + 1);
    // Also true when no '%' was found at all; the rest of the text is then copied as it is.
    if (close == std::u16string::npos) {
      out.append(text, i, std::u16string::npos);
      break;
    }
    out.append(text, i, open - i);
    auto name = PlatformText::Utf16ToUtf8(std::u16string_view(text).substr(open + 1, close - open - 1));
    const char* value = name && !name->empty() ? std::getenv(name->c_str()) : nullptr;
    auto wide = value ? PlatformText::Utf8ToUtf16(value) : std::nullopt;
    if (wide) {
      out += *wide;
      i = close + 1;
    } else {
      // Not a set variable: the first '%' stays, the second may open a name.
      out.append(text, open, close - open);
      // With A unset and B set to x, "%A%B%" first emits "%A", then reads %B% from the second '%'
      // on, giving "%Ax".
      i = close;
    }
  }
  return out;
}

}  // namespace PlatformReg
