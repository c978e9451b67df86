// The resizer's error for a damaged extent list.
#include "core/resizer/library/extent_detail/extent_detail.h"

#include "core/resizer/library/errors.h"

namespace resizer {

void ExtentError::Raise(const Common::ErrorLocation& where) { throw CorruptInode(where); }

}  // namespace resizer
