// Credentials for the share of a directory: through the network-logon
// provider when one is installed, else as a network connection of the
// session (WNet), without a prompt unless an owner window is given.
#include "core/file/windows/subst_token.h"
#include "core/file/windows/winnt_dir.h"
#include "core/platform/system/win_error.h"
#include "core/winex/winex.h"

namespace {

constexpr std::uint32_t kConnectInteractive = 8;
constexpr std::uint32_t kRemoteNameInfoLevel = 2;
constexpr std::uint32_t kErrorConnectionUnavail = 1201;
constexpr std::uint32_t kErrorSessionCredentialConflict = 1219;
constexpr std::uint32_t kErrorNoSuchLogonSession = 1312;

// "\\server\..." gives "server"; anything else the empty text.
std::u16string ServerNameOf(const std::u16string& text) {
  if (text.rfind(u"\\\\", 0) != 0) return {};
  const std::size_t end = text.find(u'\\', 2);
  return text.substr(2, end == std::u16string::npos ? std::u16string::npos : end - 2);
}

// Cuts "\\server\share..." to "\\server"; false when there is no server part.
bool CutToServer(std::u16string& text) {
  if (text.rfind(u"\\\\", 0) != 0) return false;
  const std::size_t end = text.find(u'\\', 2);
  if (end == std::u16string::npos) return false;
  text.resize(end);
  return true;
}

std::uint32_t ConnectNetworkResource(const Platform::NetResource& resource, const std::u16string& user,
                                     const char16_t* password, void* ownerWindow) {
  Platform::NetResource r = resource;
  const bool cut = CutToServer(r.remoteName);
  r.provider.clear();
  const std::uint32_t flags = ownerWindow ? kConnectInteractive : 0;
  const char16_t* userName = user.empty() ? nullptr : user.c_str();
  std::uint32_t code = Windows::AddNetworkConnection(ownerWindow, r, password, userName, flags);
  // A server that will not take a session of its own is asked for the share.
  if (cut && (code == kErrorNoSuchLogonSession || code == kErrorSessionCredentialConflict)) {
    r.remoteName = resource.remoteName;
    code = Windows::AddNetworkConnection(ownerWindow, r, password, userName, flags);
  }
  return code;
}

}  // namespace

void winnt_dir::SetPassword(const char16_t* user, const char16_t* password, void* ownerWindow) {
  NetworkLogonProvider* provider = GetNetworkLogonProvider();
  if (!provider) {
    SetPasswordWithoutProvider(user, password, ownerWindow);
    return;
  }
  std::u16string path;
  if (GetNtDirPath(path) && path.rfind(u"\\\\?\\UNC\\", 0) == 0) {
    SetError(provider->SetCredentials(path, user ? user : u"", password ? password : u""));
    return;
  }
  RecordFileError(*this, CORVANE_HERE, Msg::Id::FileNotSupported);
}

void winnt_dir::SetPasswordWithoutProvider(const char16_t* user, const char16_t* password, void* ownerWindow) {
  std::u16string root;
  const bool namesServer = path_.size() > 3 && path_.rfind(u"\\\\", 0) == 0 && path_.find(u'\\', 2) == path_.size() - 1;
  if (namesServer) {
    root = path_;
  } else if (!MakePath(u"\\", root, false)) {
    RecordFileError(*this, CORVANE_HERE, path_.empty() ? Msg::Id::FileNotSupported : Msg::Id::FileOpenError);
    return;
  }
  root.pop_back();  // C:, \\server\share or \\server
  Platform::NetResource resource;
  if (root[0] != u'\\') {
    std::u16string connection;
    const std::uint32_t code = Windows::GetUniversalName(root.c_str(), kRemoteNameInfoLevel, connection);
    if (code == 0) {
      ClearError();  // the drive is connected already
      return;
    }
    if (code == Platform::kErrorNotConnected) {
      RecordFileError(*this, CORVANE_HERE, Msg::Id::FileNotSupported);
      return;
    }
    if (code != kErrorConnectionUnavail) {
      Platform::SetLastError(code);
      SetError(FilePathErrorFromWindows(CORVANE_HERE, "WNetGetUniversalNameW", root, Msg::Id::FileOpenError));
      return;
    }
    resource.localName = root;
    resource.remoteName = connection;
  } else {
    resource.remoteName = root;
  }
  std::u16string userName = user ? user : u"";
  if (!userName.empty() && userName.find(u'\\') == std::u16string::npos)
    userName = ServerNameOf(resource.remoteName) + u"\\" + userName;
  std::uint32_t code = ConnectNetworkResource(resource, userName, password, ownerWindow);
  if (code == kErrorSessionCredentialConflict) {
    // Another session holds the server with other credentials: drop every
    // connection to it and try once more.
    Windows::CancelNetworkConnections(true, ServerNameOf(resource.remoteName));
    code = ConnectNetworkResource(resource, userName, password, ownerWindow);
  }
  if (code == 0) {
    ClearError();
    return;
  }
  Platform::SetLastError(code);
  SetError(FilePathErrorFromWindows(CORVANE_HERE, "WNetAddConnection3W", root, Msg::Id::FileAccessDenied));
}
