// The "$O" index of $ObjId.
#include "core/file/filesys/ntfs/ntfs_objid.h"

#include <vector>

namespace ntfs {

ObjectIdStorage::ObjectIdStorage(NTFSDriver& driver) : ExtendIndexStore(driver, u"$ObjId", u"$O") {}

void ObjectIdStorage::Remove(std::span<const std::uint8_t, kObjectIdBytes> id) {
  if (!Tree()) return;
  // An id that is not indexed gives an empty result, so nothing is deleted. The found entry is
  // handed over to Delete and must not be used afterwards.
  if (auto found = Tree()->Find(std::span<const std::uint8_t>(id))) Tree()->Delete(std::move(found));
}

bool ObjectIdStorage::Contains(std::span<const std::uint8_t, kObjectIdBytes> id) {
  return Tree() && Tree()->Find(std::span<const std::uint8_t>(id)) != nullptr;
}

}  // namespace ntfs
