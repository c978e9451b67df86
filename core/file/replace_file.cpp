#include "core/file/replace_file.h"

#include <algorithm>
#include <memory>

#include "core/file/backup.h"
#include "core/file/control_blocks.h"
#include "core/file/dir.h"
#include "core/file/file.h"

namespace {

// The attributes of the old file that its replacement takes over; -1 where
// the directory does not tell. `name` is the entry's own spelling (empty
// without an old file): a directory that ignores case finds the entry under
// any spelling, and the replacement keeps the one it had.
struct KeptAttributes {
  std::u16string name;
  int permissions = -1;
  int owner = -1;
  int group = -1;
  int dosAttributes = -1;
};

// The directory's entry `name`, or null; a missing entry leaves no error in
// the directory.
std::unique_ptr<i_dir::iterator> EntryOf(o_dir& directory, const char16_t* name) {
  auto* reader = dynamic_cast<i_dir*>(&directory);
  if (!reader) return nullptr;
  std::unique_ptr<i_dir::iterator> entry(reader->GetIterator(name));
  directory.ClearError();
  if (entry && entry->Failed()) entry.reset();
  return entry;
}

KeptAttributes ReadAttributes(o_dir& directory, const char16_t* name) {
  KeptAttributes kept;
  if (auto entry = EntryOf(directory, name)) {
    kept.name = entry->FileName();
    if (entry->Failed()) kept.name.clear();
    kept.permissions = entry->UnixPermissions();
    kept.owner = entry->OwnerID();
    kept.group = entry->GroupID();
    kept.dosAttributes = entry->DOSAttributes();
  }
  return kept;
}

// Whether `name` is an entry of the directory; a directory that cannot be
// read from counts as holding it, so that nothing is kept for its sake.
bool Exists(o_dir& directory, const char16_t* name) {
  return !dynamic_cast<i_dir*>(&directory) || EntryOf(directory, name) != nullptr;
}

// Runs one change of the directory; "not supported" means the directory keeps
// no such attribute, which is no failure here.
template <typename Change>
Common::Error Keep(o_dir& directory, Change&& change) {
  directory.ClearError();
  change();
  Common::Error e = directory.TakeError();
  if (e.GetCode() == Msg::Id::FileNotSupported) return {};
  return e;
}

Common::Error GiveAttributes(o_dir& directory, const std::u16string& temp, const KeptAttributes& kept) {
  // The owner first: a change of owner may clear the set-id bits of the mode.
  if (kept.owner >= 0 && kept.group >= 0) {
    if (Common::Error e = Keep(directory, [&] {
          directory.SetUnixOwner(temp.c_str(), static_cast<std::uint32_t>(kept.owner),
                                 static_cast<std::uint32_t>(kept.group));
        });
        e.HasError())
      return e;
  }
  if (kept.permissions >= 0) {
    if (Common::Error e = Keep(directory, [&] {
          directory.SetUnixPermissions(temp.c_str(), static_cast<std::uint32_t>(kept.permissions));
        });
        e.HasError())
      return e;
  }
  if (kept.dosAttributes >= 0) {
    if (Common::Error e = Keep(directory, [&] {
          directory.SetDOSAttributes(temp.c_str(), static_cast<std::uint32_t>(kept.dosAttributes));
        });
        e.HasError())
      return e;
  }
  return {};
}

Common::Error WriteWhole(o_dir& directory, const std::u16string& temp, std::string_view bytes) {
  directory.ClearError();
  std::unique_ptr<ro_file> file(directory.CreateO(temp.c_str(), false, nullptr));
  if (!file) {
    Common::Error e = directory.TakeError();
    return e.HasError() ? e : MakeFileError(CORVANE_HERE, Msg::Id::FileCreateError);
  }
  constexpr std::size_t kPiece = 1u << 30;
  for (std::size_t done = 0; done < bytes.size() && !file->Failed(); done += kPiece) {
    const std::size_t piece = std::min(kPiece, bytes.size() - done);
    file->o_file::Write(bytes.data() + done, static_cast<std::uint32_t>(piece));
  }
  // The bytes reach the disk before the name moves to them.
  file->Flush();
  return file->TakeError();
}

// Removes the temporary file of a failed replacement; the replacement's own
// failure is what the caller hears of.
void RemoveTemporary(o_dir& directory, const std::u16string& temp) {
  directory.Remove(temp.c_str());
  (void)directory.TakeError();
}

// The rename and the removal of the old entry stay in a mounted volume's
// cache until it is flushed; the replacement is done only once they are on
// the disk. A directory with no cache of its own (a host folder) has nothing
// to flush and says so with "not supported".
Common::Error FlushVolume(o_dir& directory) {
  directory.ClearError();
  ControlBlock flush{ControlCode::kDismount};
  directory.IOCTL(&flush);
  Common::Error e = directory.TakeError();
  if (e.HasError() && e.GetCode() == Msg::Id::FileNotSupported) return {};
  return e;
}

}  // namespace

Common::Error MoveOverExisting(o_dir& directory, const std::u16string& temp, const char16_t* name,
                               bool* asideRefused, bool* keepTemporary) {
  if (asideRefused) *asideRefused = false;
  if (keepTemporary) *keepTemporary = false;
  directory.ClearError();
  directory.Rename(temp.c_str(), name);
  Common::Error renamed = directory.TakeError();
  if (!renamed.HasError()) return {};
  if (renamed.GetCode() != Msg::Id::FileExists) {
    if (Exists(directory, name)) return renamed;
    // The old entry went while the new one did not come in: the new one is
    // all there is now.
    directory.Rename(temp.c_str(), name);
    if (!directory.TakeError().HasError()) return {};
    if (keepTemporary) *keepTemporary = true;
    return renamed;
  }

  // The name is taken and the directory does not replace on rename: move the
  // old entry aside first, so it can be put back if the new one cannot move in.
  const std::u16string aside = MakeTempName();
  if (aside.empty()) return MakeFileError(CORVANE_HERE, Msg::Id::FileCreateError);
  directory.Rename(name, aside.c_str());
  if (Common::Error e = directory.TakeError(); e.HasError()) {
    if (asideRefused) *asideRefused = true;
    return e;
  }
  directory.Rename(temp.c_str(), name);
  Common::Error moved = directory.TakeError();
  if (moved.HasError()) {
    directory.Rename(aside.c_str(), name);
    (void)directory.TakeError();  // the first failure is the one reported
    return moved;
  }
  // A read-only old entry could not be removed.
  directory.SetDOSAttributes(aside.c_str(), 0);
  (void)directory.TakeError();  // most directories keep no attributes
  RemoveTemporary(directory, aside);
  return {};
}

Common::Error ReplaceFileContents(o_dir& directory, const char16_t* name, std::string_view bytes) {
  if (!name || !*name) return MakeFileError(CORVANE_HERE, Msg::Id::FileInvalidArgument);
  const KeptAttributes kept = ReadAttributes(directory, name);
  const std::u16string temp = MakeTempName();
  if (temp.empty()) return MakeFileError(CORVANE_HERE, Msg::Id::FileCreateError);

  Common::Error e = WriteWhole(directory, temp, bytes);
  if (!e.HasError()) e = GiveAttributes(directory, temp, kept);
  // Extended attributes (a labelled system's security.selinux) go with the
  // file where the directory keeps them.
  if (!e.HasError() && !kept.name.empty())
    e = Keep(directory, [&] { directory.CopyExtendedAttributes(kept.name.c_str(), temp.c_str()); });
  bool keepTemporary = false;
  const char16_t* target = kept.name.empty() ? name : kept.name.c_str();
  if (!e.HasError()) e = MoveOverExisting(directory, temp, target, nullptr, &keepTemporary);
  if (e.HasError()) {
    if (!keepTemporary) RemoveTemporary(directory, temp);
    return e;
  }
  return FlushVolume(directory);
}
