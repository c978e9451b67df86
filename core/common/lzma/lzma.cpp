/*
 * Wraps the LZMA library's one-call encoder and decoder over caller-owned buffers, with a
 * malloc-based allocator shared by both. Encode does not hand back the five property bytes the
 * library writes, so the caller of Decode has to supply ones that match the settings used.
 */
#include "core/common/lzma/lzma.h"

#include <cstdlib>

extern "C" {
#include "LzmaDec.h"
#include "LzmaEnc.h"
}

namespace Common::Lzma {

namespace {

void* Allocate(void*, size_t size) { return size == 0 ? nullptr : std::malloc(size); }
void Release(void*, void* address) { std::free(address); }
ISzAlloc g_allocator = {Allocate, Release};

}  // namespace

Coded Encode(const std::uint8_t* input, std::size_t length, std::uint8_t* output, std::size_t capacity,
             const EncodeSettings& settings) {
  CLzmaEncProps props;
  // Must run before the assignments, as it fills the fields with defaults.
  LzmaEncProps_Init(&props);
  props.level = settings.level;
  props.dictSize = settings.dictionarySize;
  props.lc = settings.lc;
  props.lp = settings.lp;
  props.pb = settings.pb;
  props.fb = settings.fb;
  props.numThreads = 1;
  Byte properties[LZMA_PROPS_SIZE];
  SizeT propertiesSize = LZMA_PROPS_SIZE;
  SizeT produced = capacity;
  Coded coded;
  // The 0 asks for no end mark, so the stream does not tell where it stops; Decode ends when its
  // capacity is filled or the input runs out.
  coded.result = LzmaEncode(output, &produced, input, length, &props, properties, &propertiesSize, 0, nullptr,
                            &g_allocator, &g_allocator);
  coded.produced = produced;
  coded.consumed = coded.result == SZ_OK ? length : 0;
  return coded;
}

Coded Decode(const std::uint8_t* input, std::size_t length, std::uint8_t* output, std::size_t capacity,
             const std::uint8_t (&properties)[5]) {
  SizeT produced = capacity;
  SizeT consumed = length;
  ELzmaStatus status = LZMA_STATUS_NOT_SPECIFIED;
  Coded coded;
  coded.result = LzmaDecode(output, &produced, input, &consumed, properties, LZMA_PROPS_SIZE, LZMA_FINISH_ANY, &status,
                            &g_allocator);
  coded.produced = produced;
  coded.consumed = consumed;
  return coded;
}

}  // namespace Common::Lzma
