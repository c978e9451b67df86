// The one way to make an error record of the façade: its ids (facility 0x216)
// are Msg::Id::Da… of core/da_api/messages.txt, with the texts raised with them.
#pragma once

#include "core/common/error.h"
#include "messages/core_da_api_ids.h"

// A one-record chain with the id and its catalogue text (none for ids
// without one).
Common::Error DaMakeError(const Common::ErrorLocation& where, Common::MessageId id);
