/*
 * Checks how declaration texts are numbered, how a value finds its name or raises the error, and
 * how the lock of ProtectedObject behaves. The enumeration tests build their tables with Declare,
 * and EnumItems only points into the returned vector, so the vector has to outlive the
 * description. The lock test needs a second thread, because a recursive lock does not refuse its
 * owner.
 */
#include "processor/utils/string_enum.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "processor/utils/protected_object.h"

namespace {

using Processor::StringEnum::EnumItems;
using Processor::StringEnum::Item;
using Processor::StringEnum::MakeItem;

// One counter runs through all the texts, so their order decides the values of items without a
// number.
std::vector<Item> Declare(std::initializer_list<const char*> texts) {
  std::vector<Item> items;
  std::int32_t counter = 0;
  for (const char* text : texts) items.push_back(MakeItem(text, counter));
  return items;
}

TEST(StringEnumTest, DeclarationTextsNumberTheItems) {
  struct Case {
    std::initializer_list<const char*> texts;
    std::vector<std::pair<std::string, std::int32_t>> expected;
  };
  const Case cases[] = {
      {{"A", "B = 5", "C"}, {{"A", 0}, {"B", 5}, {"C", 6}}},
      {{"D=9", "E"}, {{"D", 9}, {"E", 10}}},
      {{"F\t= 2", "G"}, {{"F", 2}, {"G", 3}}},
      {{"H = -3", "I"}, {{"H", 3}, {"I", 4}}},  // the minus sign is skipped like any non-digit
      {{"J = x", "K"}, {{"J", 0}, {"K", 1}}},   // no digit: the counter runs on
  };
  for (const Case& c : cases) {
    std::vector<Item> items = Declare(c.texts);
    ASSERT_EQ(items.size(), c.expected.size());
    for (std::size_t i = 0; i < items.size(); ++i) {
      EXPECT_EQ(items[i].name, c.expected[i].first);
      EXPECT_EQ(items[i].value, c.expected[i].second) << items[i].name;
    }
  }
}

TEST(StringEnumTest, ToStringAnswersTheFirstItemWithTheValue) {
  // "Second = 4" sets the counter back to 4, which leaves 5 for "Third".
  std::vector<Item> items = Declare({"First = 4", "Second = 4", "Third"});
  EnumItems description(items.data(), static_cast<std::int32_t>(items.size()), "Sample");
  EXPECT_EQ(Processor::StringEnum::ToString(description, 4), "First");
  EXPECT_EQ(Processor::StringEnum::ToString(description, 5), "Third");
}

TEST(StringEnumTest, AValueWithoutANameRaisesTheEnumerationError) {
  // The items get 0 and 1, so both 14 and -1 are without a name.
  std::vector<Item> items = Declare({"TDate", "TDouble"});
  EnumItems description(items.data(), 2, "Type");
  try {
    (void)Processor::StringEnum::ToString(description, 14);
    FAIL() << "no error";
  } catch (const Common::Error& e) {
    EXPECT_EQ(e.GetCode(), 0x10073u);
    EXPECT_EQ(e.GetText(), u"Failed to convert value '14' of enumerator 'Type' to a string value.");
    const Common::ErrorRecord* r = e.Head();
    EXPECT_STREQ(r->ops->GetStringField(r, "ErrorValue"), "14");
    EXPECT_STREQ(r->ops->GetStringField(r, "EnumTypeName"), "Type");
    EXPECT_STREQ(r->ops->GetStringField(r, "$module"), Common::kModuleName);
    EXPECT_EQ(r->ops->GetStringField(r, "other"), nullptr);
    EXPECT_STREQ(r->ops->GetFieldNames(r), "ErrorValue,EnumTypeName,$module");
    // The location is taken where CORVANE_HERE stands, in ToString, and not in the helper that
    // builds the record.
    EXPECT_EQ(r->FunctionName(), "Processor::StringEnum::ToString");
  }
  try {
    (void)Processor::StringEnum::ToString(description, -1);
    FAIL() << "no error";
  } catch (const Common::Error& e) {
    EXPECT_STREQ(e.Head()->ops->GetStringField(e.Head(), "ErrorValue"), "-1");
  }
}

TEST(ProtectedObjectTest, TheLockIsRecursiveForItsOwnerAndKeepsOthersOut) {
  Processor::ProtectedObject object;
  std::atomic<bool> otherIn{false};
  {
    Processor::ProtectedLock outer(object);
    Processor::ProtectedLock inner(object);
    // TryEnter answers at once; a blocking Enter would wait for this thread while this thread
    // waits in join.
    std::thread other([&] { otherIn = object.Section()->TryEnter(); });
    // Joined inside the scope, so the attempt surely happens while the lock is held.
    other.join();
  }
  EXPECT_FALSE(otherIn.load());
  // Gets in only if both levels were released; one left over would block this thread and the join
  // below.
  std::thread later([&] {
    Processor::ProtectedLock hold(object);
    otherIn = true;
  });
  later.join();
  EXPECT_TRUE(otherIn.load());
}

}  // namespace
