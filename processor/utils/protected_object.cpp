/*
 * Creates the object's lock on construction and frees it on destruction.
 */
#include "processor/utils/protected_object.h"

namespace Processor {

ProtectedObject::ProtectedObject() : section_(std::make_unique<Common::CriticalSection>()) {}

ProtectedObject::~ProtectedObject() = default;

}  // namespace Processor
