/*
 * Answers each lookup with false and emptied output and each send with 0, while process-wide
 * atomic counters record the calls for CallCounts until ResetCallCountsForTest zeroes them.
 */
#include "core/platform/errlink/errlink.h"

#include <atomic>

namespace KbLink {

namespace {
std::atomic<int> gLinks{0}, gRawInfos{0}, gSends{0};
}  // namespace

bool GetLinkByError(const void*, std::string& link, const ProductProperty&, bool) {
  ++gLinks;
  // A link from an earlier call must not pass for an answer.
  link.clear();
  return false;
}

bool GetRawInfoByError(const void*, RawInfo& info, const ProductProperty&) {
  ++gRawInfos;
  info = RawInfo();
  return false;
}

std::uint32_t SendSerPostQueryToKb(const void*, const ProductProperty&, bool) {
  ++gSends;
  return 0;
}

Calls CallCounts() { return {gLinks.load(), gRawInfos.load(), gSends.load()}; }

void ResetCallCountsForTest() {
  gLinks = 0;
  gRawInfos = 0;
  gSends = 0;
}

}  // namespace KbLink
