// The journal of ext3 and ext4 as the journal replay and the format use it:
// the codec's records and flags (Codec::Ext::Jbd), views at a pointer, and
// the sizes the replay walks by.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/codec/ext/ext_codec.h"

namespace resizer::jbd {

using namespace Codec::Ext::Jbd;

inline constexpr std::size_t kSuperblockBytes = SuperBlockView::kSize;
inline constexpr std::size_t kHeaderBytes = HeaderView::kSize, kTailBytes = TailView::kSize;
// Revoke records follow the revoke block's header.
inline constexpr std::size_t kRevokeRecords = RevokeHeaderView::kSize;

// The views over the bytes at `p` (a block's first bytes; the journal
// superblock's 1024).
inline HeaderView Head(std::uint8_t* p) { return Codec::ViewOver<HeaderView>(p); }
inline ConstHeaderView Head(const std::uint8_t* p) { return Codec::ViewOver<ConstHeaderView>(p); }
inline SuperBlockView Jsb(std::uint8_t* p) { return Codec::ViewOver<SuperBlockView>(p); }
inline ConstSuperBlockView Jsb(const std::uint8_t* p) { return Codec::ViewOver<ConstSuperBlockView>(p); }

}  // namespace resizer::jbd
