// Registration functions of the kinds whose processors are not built yet:
// their slots stay empty. A kind's folder that defines its function removes
// the line here.
#include "core/resizer/generic/kinds.h"

namespace resizer {
}  // namespace resizer
