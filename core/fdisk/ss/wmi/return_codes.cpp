/*
 * Turns the numeric result of a storage method into a message id and localized text. The codes sit
 * in a table that is built on first use and then only read, and TranslateReturnCode looks them up
 * there. A code without a row gets the general unknown-error message with its number appended.
 * CallWmiMethod uses this for results other than 0, which is why 0 has no row.
 */
#include "core/fdisk/ss/wmi/return_codes.h"

#include <map>
#include <mutex>
#include <utility>

#include "core/common/message_catalog.h"
#include "messages/core_fdisk_windows.h"

namespace Fdisk::StorageSpaces::Wmi {

namespace {

using ReturnCodeTable = std::map<std::int32_t, std::pair<Common::MessageId, const char16_t*>>;

// Filled once, on first use, by whichever thread comes first; the texts are
// those of the catalogue loaded at that time.
const ReturnCodeTable& Table() {
  // Initialization of a local static makes other threads wait until the lambda is done. The map is
  // const from then on, so lookups need no lock.
  static const ReturnCodeTable table = [] {
    // A row pairs a code with an id and a text that must belong together, as the lookup hands both
    // out without comparing them. The codes have gaps: 48002 is followed by 48004, so 48003 takes
    // the unknown-error path.
    const std::pair<std::int32_t, std::pair<Common::MessageId, Common::WideMessage>> entries[] = {
      {1, {Msg::Id::SsReturn1, Msg::SsReturn1}},
      {2, {Msg::Id::SsReturn2, Msg::SsReturn2}},
      {3, {Msg::Id::SsReturn3, Msg::SsReturn3}},
      {4, {Msg::Id::SsReturn4, Msg::SsReturn4}},
      {5, {Msg::Id::SsReturn5, Msg::SsReturn5}},
      {6, {Msg::Id::SsReturn6, Msg::SsReturn6}},
      {4096, {Msg::Id::SsReturn4096, Msg::SsReturn4096}},
      {4097, {Msg::Id::SsReturn4097, Msg::SsReturn4097}},
      {4098, {Msg::Id::SsReturn4098, Msg::SsReturn4098}},
      {4099, {Msg::Id::SsReturn4099, Msg::SsReturn4099}},
      {40000, {Msg::Id::SsReturn40000, Msg::SsReturn40000}},
      {40001, {Msg::Id::SsReturn40001, Msg::SsReturn40001}},
      {40002, {Msg::Id::SsReturn40002, Msg::SsReturn40002}},
      {40003, {Msg::Id::SsReturn40003, Msg::SsReturn40003}},
      {40004, {Msg::Id::SsReturn40004, Msg::SsReturn40004}},
      {40005, {Msg::Id::SsReturn40005, Msg::SsReturn40005}},
      {40006, {Msg::Id::SsReturn40006, Msg::SsReturn40006}},
      {41000, {Msg::Id::SsReturn41000, Msg::SsReturn41000}},
      {41001, {Msg::Id::SsReturn41001, Msg::SsReturn41001}},
      {41002, {Msg::Id::SsReturn41002, Msg::SsReturn41002}},
      {41003, {Msg::Id::SsReturn41003, Msg::SsReturn41003}},
      {41004, {Msg::Id::SsReturn41004, Msg::SsReturn41004}},
      {41005, {Msg::Id::SsReturn41005, Msg::SsReturn41005}},
      {41006, {Msg::Id::SsReturn41006, Msg::SsReturn41006}},
      {41007, {Msg::Id::SsReturn41007, Msg::SsReturn41007}},
      {41008, {Msg::Id::SsReturn41008, Msg::SsReturn41008}},
      {41009, {Msg::Id::SsReturn41009, Msg::SsReturn41009}},
      {41010, {Msg::Id::SsReturn41010, Msg::SsReturn41010}},
      {41011, {Msg::Id::SsReturn41011, Msg::SsReturn41011}},
      {41012, {Msg::Id::SsReturn41012, Msg::SsReturn41012}},
      {41013, {Msg::Id::SsReturn41013, Msg::SsReturn41013}},
      {41014, {Msg::Id::SsReturn41014, Msg::SsReturn41014}},
      {46000, {Msg::Id::SsReturn46000, Msg::SsReturn46000}},
      {46001, {Msg::Id::SsReturn46001, Msg::SsReturn46001}},
      {46002, {Msg::Id::SsReturn46002, Msg::SsReturn46002}},
      {46003, {Msg::Id::SsReturn46003, Msg::SsReturn46003}},
      {47000, {Msg::Id::SsReturn47000, Msg::SsReturn47000}},
      {48000, {Msg::Id::SsReturn48000, Msg::SsReturn48000}},
      {48001, {Msg::Id::SsReturn48001, Msg::SsReturn48001}},
      {48002, {Msg::Id::SsReturn48002, Msg::SsReturn48002}},
      {48004, {Msg::Id::SsReturn48004, Msg::SsReturn48004}},
      {48005, {Msg::Id::SsReturn48005, Msg::SsReturn48005}},
      {48006, {Msg::Id::SsReturn48006, Msg::SsReturn48006}},
      {48007, {Msg::Id::SsReturn48007, Msg::SsReturn48007}},
      {48008, {Msg::Id::SsReturn48008, Msg::SsReturn48008}},
      {48009, {Msg::Id::SsReturn48009, Msg::SsReturn48009}},
      {49000, {Msg::Id::SsReturn49000, Msg::SsReturn49000}},
      {49001, {Msg::Id::SsReturn49001, Msg::SsReturn49001}},
      {49002, {Msg::Id::SsReturn49002, Msg::SsReturn49002}},
      {49003, {Msg::Id::SsReturn49003, Msg::SsReturn49003}},
      {49004, {Msg::Id::SsReturn49004, Msg::SsReturn49004}},
      {49005, {Msg::Id::SsReturn49005, Msg::SsReturn49005}},
      {49006, {Msg::Id::SsReturn49006, Msg::SsReturn49006}},
      {50000, {Msg::Id::SsReturn50000, Msg::SsReturn50000}},
      {50001, {Msg::Id::SsReturn50001, Msg::SsReturn50001}},
      {50002, {Msg::Id::SsReturn50002, Msg::SsReturn50002}},
      {50003, {Msg::Id::SsReturn50003, Msg::SsReturn50003}},
      {50004, {Msg::Id::SsReturn50004, Msg::SsReturn50004}},
      {51000, {Msg::Id::SsReturn51000, Msg::SsReturn51000}},
      {51001, {Msg::Id::SsReturn51001, Msg::SsReturn51001}},
      {51002, {Msg::Id::SsReturn51002, Msg::SsReturn51002}},
      {51003, {Msg::Id::SsReturn51003, Msg::SsReturn51003}},
      {51004, {Msg::Id::SsReturn51004, Msg::SsReturn51004}},
    };
    ReturnCodeTable t;
    // The map stores a pointer and not a copy of the text, so the localized text must stay valid
    // as long as the table. `emplace` keeps the first row of a code; a second row with the same
    // code would be dropped silently.
    for (const auto& [code, message] : entries) t.emplace(code, std::make_pair(message.first, Common::LocalizeText(message.second)));
    return t;
  }();
  return table;
}

}  // namespace

Common::MessageId TranslateReturnCode(std::int32_t code, std::u16string* text) {
  const ReturnCodeTable& table = Table();
  if (auto it = table.find(code); it != table.end()) {
    // Assigning copies the characters into the caller's string and replaces what it held, so the
    // caller may change it without touching the table.
    if (text) *text = it->second.second;
    return it->second.first;
  }
  if (text) {
    // The cast makes -1 print as 4294967295, and -2147024891 as 2147942405, which is 0x80070005.
    const std::string digits = std::to_string(static_cast<std::uint32_t>(code));
    *text = Common::LocalizeText(Msg::SsUnknownError);
    // Decimal digits are ASCII, so widening them one by one to char16_t gives the right
    // characters.
    text->append(digits.begin(), digits.end());
  }
  // The id is the same for all unknown codes; the number itself survives only in `text`.
  return Msg::Id::SsUnknownError;
}

}  // namespace Fdisk::StorageSpaces::Wmi
