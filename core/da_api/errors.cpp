/*
 * Builds façade errors with their catalogue text, found by linear search; the first matching row
 * wins.
 */
#include "core/da_api/errors.h"

#include "messages/core_da_api.h"

Common::Error DaMakeError(const Common::ErrorLocation& where, Common::MessageId id) {
  for (const Common::IdText& row : Msg::IdTexts::core_da_api) {
    if (row.id == id) return Common::Error(where, id, row.text);
  }
  return Common::Error::ErrorNoText(where, id);
}
