// The error-to-article library: links an engine error to a help article of
// the maker and gathers the fields of an error report. This program has no
// article service: every lookup answers "no article" (empty link, empty
// fields) and nothing is ever sent over a network.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace KbLink {

// The product as the library is told about it.
struct ProductProperty {
  std::uint32_t major = 0;
  std::uint32_t minor = 0;
  std::uint32_t build = 0;
  std::string productName;
  std::uint32_t language = 0;
  std::string osName;
};

// What the library knows of an error.
struct RawInfo {
  std::map<std::uint32_t, std::string> fields;
  std::vector<std::uint8_t> buffer;
  std::string eventCode;
  std::u16string text;
};

// `error` is the head record of an engine error chain (opaque here).
// False with an empty link: no article.
bool GetLinkByError(const void* error, std::string& link, const ProductProperty& product, bool online);
// False with empty fields: nothing known.
bool GetRawInfoByError(const void* error, RawInfo& info, const ProductProperty& product);
// Would send the error to the article service; nothing is sent. Answers 0.
std::uint32_t SendSerPostQueryToKb(const void* error, const ProductProperty& product, bool online);

// How many lookups and sends were asked for (tests).
struct Calls {
  int links = 0;
  int rawInfos = 0;
  int sends = 0;
};
Calls CallCounts();
void ResetCallCountsForTest();

}  // namespace KbLink
