// The codec moved to core/codec: this header only forwards there, so that code
// written against the old path builds until its includes move.
#pragma once

#include "core/codec/gpt_codec.h"
