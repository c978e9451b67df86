// The two disk models under the random edit runner: the classic model (its
// holders' edits, written by the layout rebuild; trial edits between a saved
// and a restored layout) and the partition-scheme engine (its scheme
// manager's requests, each committed at once).
#pragma once

#include "testing/random_edits.h"

namespace randomedits {

testkit::edits::ModelFactory ClassicModel();
testkit::edits::ModelFactory SchemeEngine();

}  // namespace randomedits
