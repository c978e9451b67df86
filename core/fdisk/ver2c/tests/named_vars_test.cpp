/*
 * These tests pin down a bag of named variables that remembers the exact C++ type of each value,
 * and the GUID parser whose results can be stored in it. Values go in through Set, which reports
 * failure in its returned error, and come out through Get, GetVerified or GetOrDefault, which
 * throw. ThrownId turns a throwing call into a comparable message number, so one assertion covers
 * both the refusal and its reason. Each test builds its own bag or variable, and no state passes
 * between tests.
 */
#include "core/include/fdisk/ver2/named_vars.h"

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "core/include/fdisk/ver2c/advanced_locus.h"
#include "core/include/fdisk/ver2c/guid.h"
#include "core/include/fdisk/ver2c/named_var_keys.h"
#include "core/include/fdisk/ver2c/named_vars_tools.h"
#include "core/fdisk/ver2c/tests/test_util.h"

namespace {

using Fdisk::NamedVars::Bag;
using Fdisk::NamedVars::GetOrDefault;
using Fdisk::NamedVars::GetVerified;
using Fdisk::NamedVars::ULong;
using Fdisk::NamedVars::VarKey;
using enginetest::ThrownId;

// One row of the type table: store fills a fresh bag, read takes the value out, and expected is
// the number ThrownId must give, with 0 for a read that throws nothing.
struct CastCase {
  const char* what;
  std::function<void(Bag&)> store;
  std::function<void(const Bag&)> read;
  Common::MessageId expected;
};

// No numeric conversion takes place on reading, even when the value would fit. The number 7 stored
// as unsigned int is refused as ULong, though both can hold it. Code that stores a variable must
// therefore use the very type its reader asks for.
TEST(NamedVarsTest, ReadsMatchTheStoredTypeExactly) {
  const VarKey k{"X", 0};
  // The lambdas capture k by reference, so it has to be declared before the table and outlive it.
  const std::vector<CastCase> cases = {
      {"unsigned int as unsigned int", [&](Bag& b) { EXPECT_TRUE(b.Set(k, 7u).IsOk()); }, [&](const Bag& b) { EXPECT_EQ(b.Get<unsigned>(k), 7u); }, 0},
      {"unsigned int as 32-bit unsigned long", [&](Bag& b) { EXPECT_TRUE(b.Set(k, 7u).IsOk()); }, [&](const Bag& b) { b.Get<ULong>(k); }, 0x100802},
      {"unsigned long as unsigned int", [&](Bag& b) { EXPECT_TRUE(b.Set(k, ULong(7)).IsOk()); }, [&](const Bag& b) { b.Get<unsigned>(k); }, 0x100802},
      {"unsigned long as unsigned long", [&](Bag& b) { EXPECT_TRUE(b.Set(k, ULong(7)).IsOk()); }, [&](const Bag& b) { EXPECT_EQ(b.Get<ULong>(k), 7u); }, 0},
      {"int as unsigned int", [&](Bag& b) { EXPECT_TRUE(b.Set(k, 7).IsOk()); }, [&](const Bag& b) { b.Get<unsigned>(k); }, 0x100802},
      {"unsigned long long as unsigned long", [&](Bag& b) { EXPECT_TRUE(b.Set(k, 7ull).IsOk()); }, [&](const Bag& b) { b.Get<ULong>(k); }, 0x100802},
      {"enum as its integer", [&](Bag& b) { EXPECT_TRUE(b.Set(k, Fdisk::ChsStep::NextTrack).IsOk()); }, [&](const Bag& b) { b.Get<std::int32_t>(k); }, 0x100802},
      {"narrow text as wide text", [&](Bag& b) { EXPECT_TRUE(b.Set(k, std::string("a")).IsOk()); }, [&](const Bag& b) { b.Get<std::u16string>(k); }, 0x100802},
      {"bool as int", [&](Bag& b) { EXPECT_TRUE(b.Set(k, true).IsOk()); }, [&](const Bag& b) { b.Get<int>(k); }, 0x100802},
      {"GUID as GUID", [&](Bag& b) { EXPECT_TRUE(b.Set(k, Fdisk::GptTypes::kBasicData).IsOk()); }, [&](const Bag& b) { EXPECT_EQ(b.Get<Fdisk::Guid>(k), Fdisk::GptTypes::kBasicData); }, 0},
  };
  for (const auto& c : cases) {
    // A new bag per row keeps a value stored by an earlier row from satisfying a later read.
    Bag bag;
    c.store(bag);
    EXPECT_EQ(ThrownId([&] { c.read(bag); }), c.expected) << c.what;
  }
}

// The second Set changes the type from ULong to bool, and the old type is then refused. Reading
// with the plain text "Size" also shows that kSize carries that name.
TEST(NamedVarsTest, SetReplacesValueAndType) {
  Bag bag;
  EXPECT_TRUE(bag.Set(Fdisk::Keys::kSize, ULong(1)).IsOk());
  EXPECT_TRUE(bag.Set(Fdisk::Keys::kSize, true).IsOk());
  EXPECT_TRUE(bag.Get<bool>("Size"));
  EXPECT_EQ(ThrownId([&] { bag.Get<ULong>("Size"); }), 0x100802u);
}

TEST(NamedVarsTest, MissingNamesAndTheFourErrors) {
  Bag bag;
  EXPECT_FALSE(bag.Has("Start"));
  EXPECT_EQ(ThrownId([&] { bag.Get<ULong>("Start"); }), 0x100803u);
  // Absence has two codes: Get throws 0x100803, GetVerified throws 0x101C03. Callers that tell
  // errors apart by number depend on which reader was used.
  EXPECT_EQ(ThrownId([&] { GetVerified<ULong>(bag, Fdisk::Keys::kStart); }), 0x101C03u);
  EXPECT_EQ(GetOrDefault<unsigned long long>(bag, Fdisk::Keys::kStart, 42ull), 42ull);

  EXPECT_TRUE(bag.Set(Fdisk::Keys::kStart, ULong(5)).IsOk());
  // The default covers absence only, not a wrong type. Start now holds ULong 5, so asking for
  // unsigned long long throws 0x100802 instead of giving 42.
  EXPECT_EQ(ThrownId([&] { GetOrDefault<unsigned long long>(bag, Fdisk::Keys::kStart, 42ull); }), 0x100802u);
  EXPECT_EQ(GetVerified<ULong>(bag, Fdisk::Keys::kStart), 5u);

  // The kinds tell the thrower apart: a missing variable of GetVerified is a
  // plain engine error, the others are named-variable errors.
  try {
    // Handlers are tried in order, so the named-variable one stands first to catch that kind
    // before the general engine handler can.
    GetVerified<ULong>(bag, "nothing");
    FAIL();
  } catch (const Fdisk::NamedVars::Error&) {
    FAIL() << "0x101C03 is not a named-variable error";
  } catch (const Fdisk::Error& e) {
    EXPECT_EQ(e.GetCode(), 0x101C03u);
    EXPECT_EQ(e.GetText(), u"Object 'Variable' cannot be found.");
  }
  try {
    // Start still holds the ULong 5 stored above, so this read fails on its type and not on a
    // missing name.
    bag.Get<bool>(Fdisk::Keys::kStart);
    FAIL();
  } catch (const Fdisk::NamedVars::Error& e) {
    EXPECT_EQ(e.GetText(), u"There was an attempt to perform unsupported type cast for the named variable value.");
  }
}

TEST(NamedVarsTest, ReadOnlyVariablesRefuseEveryChange) {
  Bag bag;
  const VarKey locked{"Locked", Fdisk::NamedVars::kReadOnly};
  EXPECT_TRUE(bag.Set(locked, 1u).IsOk());
  // The key used here has no read-only flag, yet the change is refused: protection belongs to the
  // stored variable, not to the key of the later call. Set returns this error rather than throwing
  // it.
  Common::Error refused = bag.Set(Fdisk::NamedVars::VarKey{"Locked", 0}, 2u);
  EXPECT_EQ(refused.GetCode(), 0x100801u);
  EXPECT_EQ(refused.GetText(), u"There was an attempt to change a read-only named variable.");
  EXPECT_EQ(bag.Get<unsigned>("Locked"), 1u);

  Fdisk::NamedVars::Var var;
  // The cast picks the assignment from another variable, which brings over the value 3 and the
  // read-only state together. The source is a temporary that dies at the end of this statement, so
  // var must keep its own value for the read at the end.
  var = static_cast<const Fdisk::NamedVars::VarBase&>(FdiskNamedVarsVarT<unsigned>("Locked", 1, 3u));
  EXPECT_EQ(ThrownId([&] { var = 4u; }), 0x100801u);
  // Replacing the whole variable is refused like assigning a plain value, even though the source
  // here is not itself read-only.
  EXPECT_EQ(ThrownId([&] { var = static_cast<const Fdisk::NamedVars::VarBase&>(FdiskNamedVarsVarT<int>("x", 0)); }),
            0x100801u);
  EXPECT_EQ(var.As<unsigned>(), 3u);
}

// Lookup does not fold case, so a variable stored as "size" is not found as "Size".
TEST(NamedVarsTest, NamesAreExactBytes) {
  Bag bag;
  EXPECT_TRUE(bag.Set("size", 1u).IsOk());
  EXPECT_TRUE(bag.Set("", 2u).IsOk());
  EXPECT_FALSE(bag.Has("Size"));
  EXPECT_EQ(bag.Get<unsigned>(""), 2u);
}

// Set on the copy must leave the original alone, also for values that own heap memory. The copied
// list grows to two elements and the copied queue becomes empty, while both originals keep their
// single element.
TEST(NamedVarsTest, CopiesAreDeep) {
  Bag original;
  EXPECT_TRUE(original.Set("text", std::string("a")).IsOk());
  EXPECT_TRUE(original.Set("list", std::vector<int>{1}).IsOk());
  EXPECT_TRUE(original.Set("queue", std::deque<int>{1}).IsOk());
  Bag copy = original;
  EXPECT_TRUE(copy.Set("text", std::string("b")).IsOk());
  EXPECT_TRUE(copy.Set("list", std::vector<int>{1, 2}).IsOk());
  EXPECT_TRUE(copy.Set("queue", std::deque<int>{}).IsOk());
  EXPECT_EQ(original.Get<std::string>("text"), "a");
  EXPECT_EQ(original.Get<std::vector<int>>("list").size(), 1u);
  EXPECT_EQ(original.Get<std::deque<int>>("queue").size(), 1u);
}

// A fresh variable already has a type, int, so reading it as unsigned fails although zero would
// fit.
TEST(NamedVarsTest, DefaultVarIsIntZero) {
  Fdisk::NamedVars::Var var;
  EXPECT_EQ(var.As<int>(), 0);
  EXPECT_EQ(ThrownId([&] { var.As<unsigned>(); }), 0x100802u);
}

// The name alone identifies a variable. A separately built key named "Size" reads the 10 stored
// through kSize, and its own write of 11 is seen through kSize in turn.
TEST(NamedVarsTest, KeysOfTheSameNameAddressOneVariable) {
  Bag bag;
  EXPECT_TRUE(bag.Set(Fdisk::Keys::kSize, 10ull).IsOk());
  const VarKey otherGroupsSize{"Size", 0};
  EXPECT_EQ(bag.Get<unsigned long long>(otherGroupsSize), 10ull);
  EXPECT_TRUE(bag.Set(otherGroupsSize, 11ull).IsOk());
  EXPECT_EQ(bag.Get<unsigned long long>(Fdisk::Keys::kSize), 11ull);
}

TEST(GuidTest, ParsesIntoGptByteOrder) {
  // The first three fields are stored with their lowest byte first and the last two as written:
  // C12A7328 becomes 28 73 2A C1 and F81F becomes 1F F8, while BA4B stays BA 4B.
  const std::uint8_t expected[16] = {0x28, 0x73, 0x2A, 0xC1, 0x1F, 0xF8, 0xD2, 0x11,
                                     0xBA, 0x4B, 0x00, 0xA0, 0xC9, 0x3E, 0xC9, 0x3B};
  // Lower-case digits parse to the same bytes, and formatting gives upper case for either input.
  for (const char* text : {"C12A7328-F81F-11D2-BA4B-00A0C93EC93B", "c12a7328-f81f-11d2-ba4b-00a0c93ec93b"}) {
    Fdisk::Guid g;
    ASSERT_TRUE(Fdisk::StringToGuid(text, g)) << text;
    EXPECT_EQ(0, std::memcmp(g.bytes.data(), expected, 16)) << text;
    EXPECT_EQ(Fdisk::FormatGuid(g), "C12A7328-F81F-11D2-BA4B-00A0C93EC93B");
  }
  // The text lacking its first dash has an extra digit at the end, so it still has 36 characters
  // and a length check alone would let it through. Bad text yields the zero GUID from
  // GuidFromString, whereas StringToGuid reports success separately.
  for (const char* bad : {"", "C12A7328F81F-11D2-BA4B-00A0C93EC93B0", "G12A7328-F81F-11D2-BA4B-00A0C93EC93B"})
    EXPECT_TRUE(Fdisk::GuidFromString(bad).IsZero()) << bad;
  EXPECT_EQ(Fdisk::GptTypes::kEfiSystem, Fdisk::GuidFromString("C12A7328-F81F-11D2-BA4B-00A0C93EC93B"));
}

}  // namespace
