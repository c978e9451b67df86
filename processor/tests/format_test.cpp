// The processor's formatting against the texts a user sees: one table of
// patterns, values and settings (English (United States) defaults or German
// values from a registry file; the zone America/New_York), and the readers
// checked on their own outputs.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "processor/choice_format.h"
#include "processor/date_format.h"
#include "processor/formatting.h"
#include "processor/message_format.h"
#include "processor/number_formats.h"
#include "processor/size_format.h"
#include "testing/regional_settings.h"

namespace format_test {

using Processor::String;
using Processor::Variant;

// Runs during static initialization, so the formats are installed before a test body builds a
// message format; the constant's value carries no information.
const bool kInstalled = (Processor::InstallFormatting(), true);

std::string Utf8(const String& text) { return Processor::ToUtf8(text); }
String Text(const std::string& utf8) { return String::fromUTF8(utf8); }

// Starts from an empty string and a new formatter each time. Format appends to its output, so a
// reused string would carry one result into the next.
std::string Format(const std::string& pattern, const std::vector<Variant>& arguments) {
  String out;
  Processor::MessageFormatImpl format;
  format.Format(out, Text(pattern), arguments.data(), static_cast<std::int32_t>(arguments.size()));
  return Utf8(out);
}

enum class Region { English, German };

// One row of the table. Pattern and expected text are UTF-8, and the region names the settings the
// row runs under, so a pattern may appear once for each region.
struct Case {
  const char* pattern;
  std::vector<Variant> arguments;
  Region region;
  const char* expected;
};

Variant S(const char* text) { return Variant(std::string(text)); }

// 2024-01-01 00:00 UTC.
constexpr double kNewYear2024 = 1704067200000.0;

// The table is a local static, so its variants are built on the first call from a test and not
// during static initialization, where their order against other files' objects would be open.
const std::vector<Case>& Cases() {
  // In a choice, "#" matches a value equal to the limit, "<" a value above it and ">" a value
  // below it. With "0#no entries|1#one entry|1<{0} entries", 1 stops at "one entry" and 12 reaches
  // the last part. A choice with no match gives an empty text, but concord falls back to its last
  // part. Strings count as 0 when empty and as more than 0 otherwise. Text between two U+F800
  // marks is taken literally, and an index outside the arguments leaves the placeholder as
  // written.
  static const std::vector<Case> cases = {
      // Pattern syntax.
      {"{7}", {Variant::Long(1), Variant::Long(2), Variant::Long(3)}, Region::English, "{7}"},
      {"{7,number,hex}", {Variant::Long(1), Variant::Long(2), Variant::Long(3)}, Region::English, "{7}"},
      {"{-1}", {Variant::Long(1)}, Region::English, "{-1}"},
      {"x{0,nosuchword}y", {Variant::Long(1)}, Region::English, "xy"},
      {"x{0,}y", {Variant::Long(1)}, Region::English, "xy"},
      {"a}b,c", {}, Region::English, "a}b,c"},
      {"\uF800{0}\uF800", {Variant::Long(1)}, Region::English, "{0}"},
      {"{x}", {S("first")}, Region::English, "first"},
      {"", {S("first")}, Region::English, ""},
      {"Total {0", {Variant::Long(1)}, Region::English, "0"},
      {"{0,number,{1}}", {Variant::ULong(255), S("hex")}, Region::English, "FF"},
      {"Previous {0,choice,0#no entries|1#one entry|1<{0} entries}", {Variant::Long(5)}, Region::English,
       "Previous 5 entries"},
      {"{0, choice, 0#|0<{0}. }", {Variant::Long(3)}, Region::English, "3. "},
      {"Connect to {0}{1,choice,0< on {1}}", {S("srv"), S("")}, Region::English, "Connect to srv"},
      {"Connect to {0}{1,choice,0< on {1}}", {S("srv"), S("x")}, Region::English, "Connect to srv on x"},
      // Choice and concord.
      {"{0,choice,0#Full|1#Incremental|2#Differential|3#Edited}", {Variant::Long(2)}, Region::English, "Differential"},
      {"{0,choice,0#Full|1#Incremental|2#Differential|3#Edited}", {Variant::Long(7)}, Region::English, ""},
      {"Previous {0,choice,0#no entries|1#one entry|1<{0} entries}", {Variant::Long(0)}, Region::English,
       "Previous no entries"},
      {"Previous {0,choice,0#no entries|1#one entry|1<{0} entries}", {Variant::Long(1)}, Region::English,
       "Previous one entry"},
      {"Previous {0,choice,0#no entries|1#one entry|1<{0} entries}", {Variant::Long(12)}, Region::English,
       "Previous 12 entries"},
      {"{0,choice,0#Off|0<On}", {Variant::Double(0.5)}, Region::English, "On"},
      {"{0}{1,choice,0#|0< -> {1}}", {S("a"), S("")}, Region::English, "a"},
      {"{0}{1,choice,0#|0< -> {1}}", {S("a"), S("b")}, Region::English, "a -> b"},
      {"{0,choice,0#|0<<bold>{0}</bold>}", {Variant::Long(3)}, Region::English, "<bold>3</bold>"},
      {"{0,choice,0#none|1<a, b}", {Variant::Long(2)}, Region::English, "a, b"},
      {"{0,choice,1<#at least one|0#none}", {Variant::Long(1)}, Region::English, "at least one"},
      {"{0,choice,2>few|2#two}", {Variant::Long(1)}, Region::English, "few"},
      {"{0,choice,0#\uF800a|b\uF800|1#c}", {Variant::Long(0)}, Region::English, "a|b"},
      {"{0,choice,0#zero|1,000<big}", {Variant::Long(5000)}, Region::English, "big"},
      {"{0,choice,0#|0<#x}", {Variant::Long(0)}, Region::English, ""},  // an empty chosen text still wins
      {"{0,choice,0#none|1#one}", {Variant::Bool(true)}, Region::English, "one"},
      {"{0,concord,0#file|1#files}", {Variant::Long(1)}, Region::English, "file"},
      {"{0,concord,0#file|1#files}", {Variant::Long(0)}, Region::English, "files"},
      {"{0,concord,0#file|1#files}", {Variant::Long(2)}, Region::English, "files"},
      {"{0,concord,0#file|1#files}", {Variant::Double(1.5)}, Region::English, "files"},
      {"{0,concord,5#never|7#last}", {Variant::Long(1)}, Region::English, "last"},
      // Ellipses.
      {"{0,ellipsis,15}", {S("The quick brown fox jumps")}, Region::English, "The quick ..."},
      {"{0,ellipsis,10}", {S("abcdefghijklmnop")}, Region::English, "abcdefg..."},
      {"{0,ellipsis,3}", {S("abcdefghijklmnop")}, Region::English, "abcdefghijklmnop"},
      {"{0,ellipsis,5}", {S("abcde")}, Region::English, "abcde"},
      {"{0,ellipsis}", {S("abcde")}, Region::English, "abcde"},
      {"x {0,ellipsis,10}", {Variant::Long64(123456789012345)}, Region::English, "x 1234567..."},
      {"{0,path_ellipsis,30}", {S("C:\\Data\\Work\\Documents\\Projects\\file.txt")}, Region::English,
       "C:\\Data\\...\\Projects\\file.txt"},
      {"{0,path_ellipsis,20}", {S("C:\\Data\\Work\\Documents\\Projects\\file.txt")}, Region::English,
       "C:\\Data\\...\\file.txt"},
      {"{0,path_ellipsis,15}", {S("C:\\Data\\Work\\Documents\\Projects\\file.txt")}, Region::English,
       "C:\\...\\file.txt"},
      {"{0,path_ellipsis,12}", {S("C:\\Data\\Work\\Documents\\Projects\\file.txt")}, Region::English,
       "C:\\...\\file.txt"},
      {"{0,path_ellipsis,40}", {S("C:\\Data\\Work\\Documents\\Projects\\file.txt")}, Region::English,
       "C:\\Data\\Work\\Documents\\Projects\\file.txt"},
      {"{0,path_ellipsis,3}", {S("C:\\a\\b")}, Region::English, "C:\\a\\b"},
      {"{0,path_ellipsis,5}", {S("a/b/c/d")}, Region::English, "a/.../d"},
      {"{0,path_ellipsis,8}", {S("/1/2/3/4/5/6/7/8/9/10/11/12/x")}, Region::English, "/.../10/11/12/x"},
      // Simple subformat.
      {"{0}|{1}|{2}|{3}", {Variant(), Variant::Bool(true), Variant::Identifier("id"), S("t")}, Region::English,
       "<void>|true|id|t"},
      {"{0}", {Variant::FromBinary(Processor::MakeRef<Processor::Binary>(std::vector<std::uint8_t>{1}))}, Region::English,
       "<binary data>"},
      {"{0}", {Variant::FromInterface(nullptr, nullptr)}, Region::English, "<unknown interface>"},
      // Numbers.
      {"{0,number,hex}", {Variant::ULong(255)}, Region::English, "FF"},
      {"{0,number,simple}", {Variant::Long64(1234567)}, Region::English, "1234567"},
      {"{0,number}", {Variant::Long64(1234567)}, Region::English, "1,234,567"},
      {"{0,number,integer,0.00}", {Variant::Double(3.14159)}, Region::English, "3.14"},
      {"{0,number,integer,#,##0}", {Variant::Long(1234567)}, Region::English, "1,234,567"},
      {"{0,number,integer,0.00}", {Variant::Long64(7)}, Region::English, "7"},
      {"{0,number}", {Variant::Bool(true)}, Region::English, ""},
      {"{0,number,hex}", {Variant::Double(2.5)}, Region::English, ""},
      {"{0}", {Variant::Long(1234567)}, Region::English, "1,234,567"},
      {"{0}", {Variant::Double(2.5)}, Region::English, "2.50"},
      {"{0}", {Variant::Double(3.0)}, Region::English, "3"},
      {"{0}", {Variant::Long(-42)}, Region::English, "-42"},
      {"{0}", {Variant::Long64(-5)}, Region::English, "-5"},
      {"{0}", {Variant::ULong64(18446744073709551615ull)}, Region::English, "18,446,744,073,709,551,615"},
      {"{0}", {Variant::Double(1234.5)}, Region::German, "1.234,50"},
      // Sizes.
      {"{0,size}", {Variant::Long(500)}, Region::English, "500 bytes"},
      {"{0,size}", {Variant::Long(999)}, Region::English, "999 bytes"},
      {"{0,size}", {Variant::Long(1000)}, Region::English, "0.977 KB"},
      {"{0,size}", {Variant::Long(1536)}, Region::English, "1.500 KB"},
      {"{0,size}", {Variant::Long(1048576)}, Region::English, "1 MB"},
      {"{0,size}", {Variant::Long(10485760)}, Region::English, "10 MB"},
      {"{0,size}", {Variant::Long64(1572864000)}, Region::English, "1.465 GB"},
      {"{0,size}", {Variant::ULong64(1ull << 50)}, Region::English, "1,024 TB"},
      {"{0,size,bytes}", {Variant::Long(1536)}, Region::English, "1,536 bytes"},
      {"{0,size,KB}", {Variant::Long(1536)}, Region::English, "1.500 KB"},
      {"{0,size,MB}", {Variant::Long(1536)}, Region::English, "0.001 MB"},
      {"{0,size}", {S("2 GB")}, Region::English, "2 GB"},
      {"{0,size}", {Variant::Long64(1572864000)}, Region::German, "1,465 GB"},
      // Dates and spans (New York: UTC-5, UTC-4 in summer).
      {"{0, date_time, short}", {Variant::Date(kNewYear2024)}, Region::English, "12/31/2023 7:00:00 PM"},
      {"{0}", {Variant::Date(kNewYear2024)}, Region::English, "12/31/2023 7:00:00 PM"},
      {"{0,date}", {Variant::Long(1704067200)}, Region::English, "12/31/2023"},
      {"{0,date}", {Variant::Long64(1704067200000)}, Region::English, "12/31/2023"},
      {"{0,date,long}", {Variant::Date(kNewYear2024)}, Region::English, "Sunday, December 31, 2023"},
      {"{0,time}", {Variant::Date(kNewYear2024)}, Region::English, "7:00:00 PM"},
      {"{0,time}", {Variant::Date(kNewYear2024 + 182.0 * 86400000)}, Region::English, "8:00:00 PM"},
      {"{0,date}", {Variant::Bool(true)}, Region::English, "<invalid date>"},
      {"{0,date}", {S("yesterday")}, Region::English, "yesterday"},
      {"{0,date,long} {0,time}", {Variant::Date(kNewYear2024)}, Region::German, "Sonntag, 31. Dezember 2023 19:00:00"},
      {"{0,date}", {Variant::Date(kNewYear2024)}, Region::German, "31.12.2023"},
      {"{0,time_span}", {Variant::Long(3723004)}, Region::English, "01:02:03"},
      {"{0,time_span}", {Variant::Long(360000000)}, Region::English, "100:00:00"},
      {"{0,time_span}", {Variant::Double(-1.5)}, Region::English, "1193:02:47"},
      {"{0,time_span}", {S("1")}, Region::English, "<invalid time span>"},
  };
  // Sizes move to the next unit at 1000, not 1024, so 999 stays in bytes and 1000 becomes 1000 /
  // 1024 = 0.977 KB; TB is the largest unit, hence 1,024 TB for 2^50. In dates a Long counts
  // seconds and a Long64 milliseconds, which is why 1704067200 and 1704067200000 give the same
  // day. An ellipsis counts its three dots within the limit, but a path keeps its first and last
  // pieces even when they exceed it: "C:\...\file.txt" has 15 characters for a limit of 12.
  return cases;
}

TEST(MessageFormatTable, EveryCaseWritesTheExpectedText) {
  for (const Region region : {Region::English, Region::German}) {
    // The settings live for one pass of the outer loop, so the English ones are gone before the
    // German ones are set up. Empty values mean the defaults.
    testkit::RegionalSettings settings(region == Region::German ? testkit::GermanRegionalValues()
                                                                : testkit::RegionalValues{});
    for (const Case& c : Cases()) {
      // Both passes walk the whole table, and this test makes each row run once, under its own
      // settings.
      if (c.region != region) continue;
      // A failed row is reported with its pattern and the loop goes on, so one run shows all the
      // rows that differ.
      EXPECT_EQ(Format(c.pattern, c.arguments), c.expected) << "pattern " << c.pattern;
    }
  }
}

TEST(MessageFormatApi, AppendsToOutputAndCopiesIntoBuffers) {
  testkit::RegionalSettings settings;
  Processor::MessageFormatImpl format;
  String out = u"before ";
  const Variant argument = Variant::Long(5);
  // The result is the length of the whole output, 14, and not the 7 units this call added.
  EXPECT_EQ(format.Format(out, u"{0} after", &argument, 1), 14);
  EXPECT_EQ(Utf8(out), "before 5 after");

  // The filler makes it visible which units were written, including whether a closing zero was.
  char16_t buffer[4] = {u'x', u'x', u'x', u'x'};
  // The full text "ab5cd" needs 5 units and only 4 fit. The result exceeds the capacity, which
  // tells the caller that the text was cut and has no closing zero.
  EXPECT_EQ(format.FormatToBuffer(buffer, 4, u"ab{0}cd", 7, &argument, 1), 5);  // the full length
  EXPECT_EQ(std::u16string(buffer, 4), u"ab5c");                            // no room for a zero
  EXPECT_EQ(format.FormatToBuffer(buffer, 4, u"{0}", 3, &argument, 1), 1);
  // A closing zero is added when there is room for one.
  EXPECT_EQ(buffer[1], 0);
}

// Placeholders inside a style are expanded too, as the "{0,number,{1}}" row shows, so the depth of
// a pattern drives the depth of the scan. The test holds that depth to a bound.
TEST(MessageFormatApi, DeepNestingStaysBounded) {
  testkit::RegionalSettings settings;
  std::string pattern;
  // Each level opens a placeholder inside the style of the one before. The pattern ends up 5000 *
  // 10 + 1 + 5000 = 55001 characters long, the bound for the output below.
  for (int i = 0; i < 5000; ++i) pattern += "{0,number,";
  pattern += "x";
  for (int i = 0; i < 5000; ++i) pattern += "}";
  // No crash and no exhausted stack; the text is whatever the capped scan makes.
  const std::string text = Format(pattern, {Variant::Long(1)});
  EXPECT_LT(text.size(), pattern.size());
}

// An object with a "Name" property whose value the simple subformat shows.
class NameValue : public Processor::ValueHolder {
 public:
  explicit NameValue(Variant value) : value_(std::move(value)) {}
  Variant GetValue() override { return value_; }
  Processor::InterfacePair QueryInterface(std::uint32_t id) override {
    // Any other interface id is answered with an empty pair, which callers must read as "not
    // supported".
    return id == kInterfaceId ? Processor::AnswerAs<Processor::ValueHolder>(this) : Processor::InterfacePair{};
  }

 private:
  Variant value_;
};

class Named : public Processor::PropertyHolder {
 public:
  // The name is wrapped in its own counted object, because a property is handed out as an
  // interface and not as a bare value.
  explicit Named(Variant name) : name_(Processor::MakeRef<NameValue>(std::move(name))) {}
  Processor::InterfacePair GetProperty(const std::string& name, std::uint32_t) override {
    // Only the exact property name "Name" is known; other names give an empty pair.
    return name == "Name" ? Processor::AnswerAs<Processor::ValueHolder>(name_.get()) : Processor::InterfacePair{};
  }
  Processor::InterfacePair QueryInterface(std::uint32_t id) override {
    return id == kInterfaceId ? Processor::AnswerAs<Processor::PropertyHolder>(this) : Processor::InterfacePair{};
  }
  // Public so that the test can read the inner object's reference count.
  Processor::Ref<NameValue> name_;
};

TEST(MessageFormatApi, ObjectsShowTheirNameProperty) {
  auto named = Processor::MakeRef<Named>(S("disk 1"));
  // A name that is not a string. The simple subformat does not convert it and writes the interface
  // name in angle brackets instead.
  auto numbered = Processor::MakeRef<Named>(Variant::Long(5));
  auto* meta = Processor::InterfaceMetaClass<Processor::PropertyHolder>::Instance();
  {
    // The arguments live in an inner block so that they are destroyed before the counts are read;
    // otherwise their own references would still be included. The casts make each pointer match
    // the interface that the metaclass describes.
    const std::vector<Variant> arguments = {Variant::FromInterface(static_cast<Processor::PropertyHolder*>(named.get()), meta),
                                            Variant::FromInterface(static_cast<Processor::PropertyHolder*>(numbered.get()), meta)};
    EXPECT_EQ(Format("{0} / {1}", arguments), "disk 1 / <PropertyHolder>");
  }
  // Every reference taken on the way was given back.
  EXPECT_EQ(named->RefCount(), 1);
  // The one reference left is the one Named holds itself.
  EXPECT_EQ(named->name_->RefCount(), 1);
}

TEST(ConcordTest, ThreeFormRuleCategories) {
  struct Plural {
    double value;
    std::int32_t category;
  };
  // Category 0 is for whole numbers ending in 1 but not in 11, category 1 for endings 2 to 4
  // except 12 to 14 and for fractions, and category 2 for the rest. So 21 gives 0, 22 gives 1 and
  // 111 gives 2. The sign plays no part: -21 counts as 21.
  const Plural cases[] = {{1, 0},  {21, 0}, {101, 0}, {-21, 0}, {2, 1},  {3, 1},   {4, 1},  {22, 1},
                          {34, 1}, {1.5, 1}, {0, 2},  {5, 2},   {11, 2}, {12, 2},  {14, 2}, {20, 2},
                          {25, 2}, {111, 2}};
  for (const Plural& p : cases) EXPECT_EQ(Processor::PluralCategory(p.value, false), p.category) << p.value;
  // With true the rule has two forms, and only the value 1 is singular: 21 moves from category 0
  // to 1. These are the limits that the concord rows choose by.
  EXPECT_EQ(Processor::PluralCategory(1, true), 0);
  EXPECT_EQ(Processor::PluralCategory(21, true), 1);
}

TEST(NumberFormatWinTest, ReadsAndFractionDigits) {
  testkit::RegionalSettings settings;
  Processor::NumberFormatWin number;
  // The end is the index just past the last character used. It separates a real zero from a
  // failure, because "abc" and the unclosed "(7" also return 0, but with an end of 0. A sign may
  // follow the number, and parentheses make it negative.
  struct Read {
    const char* text;
    double value;
    std::int32_t end;
  };
  const Read reads[] = {{"1,234.50", 1234.5, 8}, {"-12", -12, 3}, {"12abc", 12, 2}, {"", 0, 0},
                        {"abc", 0, 0},          {"12-", -12, 3}, {"(7)", -7, 3},  {"(7", 0, 0}};
  for (const Read& r : reads) {
    // A start value that no row expects, so a call that leaves the end unset is noticed.
    std::int32_t end = -1;
    EXPECT_EQ(number.Parse(Text(r.text), &end), r.value) << r.text;
    EXPECT_EQ(end, r.end) << r.text;
  }
  String out;
  // 2.25 is exact in binary and lies halfway between 2.2 and 2.3, so the expected "2.3" fixes
  // rounding of halves away from zero. printf, with its usual rounding to even, would give 2.2.
  number.SetFractionDigits(1);
  EXPECT_EQ(number.Format(out, Variant::Double(2.25), 0), 3);
  EXPECT_EQ(Utf8(out), "2.3");
  // A whole value is written without decimals even though a digit count is set.
  number.Format(out, Variant::Double(1234.0), 0);
  EXPECT_EQ(Utf8(out), "1,234");
  number.SetFractionDigits(-1);
  // The last argument is a minimum number of digits, filled up with zeros on the left.
  EXPECT_EQ(number.Format(out, Variant::Long(7), 4), 4);
  EXPECT_EQ(Utf8(out), "0007");
  // An unsupported type returns 0 and also clears the output, which still held "0007".
  EXPECT_EQ(number.Format(out, Variant::Bool(true), 0), 0);
  EXPECT_TRUE(out.isEmpty());
  // Magnitudes whose plain digits pass a hundred units are written whole.
  ASSERT_GT(number.Format(out, Variant::Double(1e120), 0), 150);
  std::string digits = Utf8(out);
  std::erase(digits, ',');
  char expected[200];
  // The double nearest to 1e120 is not a power of ten, so its digits are not just a one and zeros.
  // They are taken from printf instead of being written out here.
  std::snprintf(expected, sizeof expected, "%.0f", 1e120);
  EXPECT_EQ(digits, expected);

  // The same formatter object is used on purpose: it has to read with the new separators although
  // it was made under the old ones.
  settings.Write(testkit::GermanRegionalValues());
  std::int32_t end = 0;
  EXPECT_EQ(number.Parse(u"1.234,5", &end), 1234.5);
  EXPECT_EQ(end, 7);
}

// Every value written in every negative-number form and separator set reads
// back as itself.
TEST(NumberFormatWinTest, FormatThenParseRoundTrips) {
  // The sets cover swapped separators, a space with uneven groups (three digits, then twos), and a
  // minus sign that is not the ASCII one. The first set is the defaults.
  const testkit::RegionalValues separators[] = {
      {},
      {{"sDecimal", ","}, {"sThousand", "."}},
      {{"sDecimal", ","}, {"sThousand", " "}, {"sGrouping", "3;2;0"}},
      {{"sDecimal", "."}, {"sThousand", "'"}, {"sNegativeSign", "\u2212"}},
  };
  // No value has more than two decimals, the number the default format writes, so rounding cannot
  // lose anything and exact comparison is justified. 4294967296 is 2^32, just past the 32-bit
  // range.
  const double values[] = {0, 1, -1, 0.5, -0.25, 1234.5, -1234.56, 1e9 + 0.75, -987654321.5, 4294967296.0};
  testkit::RegionalSettings settings;
  for (const auto& base : separators) {
    // The five values of iNegNumber cover parentheses and a sign before or after the number, with
    // and without a space.
    for (int order = 0; order <= 4; ++order) {
      // A fresh copy for each order keeps earlier iNegNumber entries from piling up in the base
      // set.
      testkit::RegionalValues values_ = base;
      values_.push_back({"iNegNumber", std::to_string(order)});
      settings.Write(values_);
      Processor::NumberFormatWin number;
      for (const double value : values) {
        String text;
        ASSERT_GT(number.Format(text, Variant::Double(value), 0), 0);
        std::int32_t end = -1;
        EXPECT_EQ(number.Parse(text, &end), value) << Utf8(text) << " order " << order;
        // The whole text must be used up. This also tells a zero that was read from a failed read,
        // which returns 0 as well.
        EXPECT_EQ(end, text.length()) << Utf8(text);
      }
    }
  }
}

TEST(SizeFormatTest, ReadsUnitsAndItsOwnOutputs) {
  testkit::RegionalSettings settings;
  Processor::SizeFormatImpl size;
  // Units 0 to 4 stand for the powers of 1024 from bytes to TB, and 5 gives no default unit. A
  // bare "12" is thus refused under 5, with 0 and an end of -1, but read as 12 * 1024 = 12288
  // under 1. A unit in the text wins over the default, in upper or lower case.
  struct Read {
    const char* text;
    std::int32_t defaultUnit;
    double bytes;
    std::int32_t end;
  };
  const Read reads[] = {{"1.5 KB", 5, 1536, 6},  {"2gb", 5, 2147483648.0, 3}, {"12", 5, 0, -1},
                        {"12", 1, 12288, 2},     {"3 tb", 0, 3298534883328.0, 4}, {"0 KB", 5, 0, 1},
                        {"7 bytes", 5, 7, 7}};
  for (const Read& r : reads) {
    std::int32_t end = -1;
    EXPECT_EQ(size.Parse(Text(r.text), &end, r.defaultUnit), r.bytes) << r.text;
    EXPECT_EQ(end, r.end) << r.text;
  }
  // Outputs read back within the precision the figure keeps.
  for (const double bytes : {0.0, 1.0, 999.0, 1000.0, 1536.0, 1048576.0, 1572864000.0, 1e12, 1125899906842624.0}) {
    // Each size is written in every fixed unit and, with 5, in the unit the format picks itself.
    for (std::int32_t unit = 0; unit <= 5; ++unit) {
      String text;
      size.Format(text, bytes, unit, -1);
      std::int32_t end = -1;
      const double back = size.Parse(text, &end, 5);
      // The end is checked only for values other than zero, because reading a zero stops before
      // the unit: "0 KB" ends at 1. Small sizes become zero in large units, such as 1 byte in TB.
      if (back != 0) EXPECT_EQ(end, text.length()) << Utf8(text);
      const double unitBytes = unit == 5 ? 1 : std::pow(1024.0, unit);
      // Three decimals allow an error of up to 0.0005 units, and the factor 0.0006 leaves a little
      // room. For example, 1000 bytes become 0.977 KB and read back as 1000.448, within the
      // allowed 0.6. The unit term is needed where a small size is written in a large unit: 999
      // bytes become 0.001 MB, which reads back as about 1049.
      EXPECT_NEAR(back, bytes, std::max(bytes * 0.0006, unitBytes * 0.0006)) << Utf8(text);
    }
  }
}

TEST(DateFormatTest, StylesModesAndReading) {
  testkit::RegionalSettings settings;
  String out;
  // In New York this instant is 7 PM on the day before, so the midnight in the text shows that the
  // ISO style does not shift to local time.
  EXPECT_GT(Processor::DateFormatWin(Processor::kDateStyleIso, Processor::kDateModeDateTime).Format(out, 0), 0);
  EXPECT_EQ(Utf8(out), "1970-01-01 00:00:00 UNC");

  std::unique_ptr<Processor::DateFormat> time = Processor::DateFormatWin::CreateTime(Processor::kDateStyleShort);
  double parsed = 0;
  // The text has no seconds and no date, yet it must give an instant that writes the same time
  // again, with the seconds as 00.
  ASSERT_EQ(time->Parse(u"7:05 PM", parsed), Processor::kParseOk);
  ASSERT_GT(time->Format(out, parsed), 0);
  EXPECT_EQ(Utf8(out), "7:05:00 PM");
  // An hour above 12 together with PM is an error and is not taken as 1 PM.
  EXPECT_EQ(time->Parse(u"13 PM", parsed), Processor::kParseFailed);

  // Dates written in each style read back to the same instant.
  for (const std::int32_t style : {Processor::kDateStyleShort, Processor::kDateStyleLong, Processor::kDateStyleIso}) {
    std::unique_ptr<Processor::DateFormat> both = Processor::DateFormatWin::CreateDateTime(style);
    // One instant lies in winter and one in summer, so both zone offsets are used. The first is
    // 7:00:01 PM on December 31 in New York, across the year's edge from UTC. The second is
    // 12:34:56 UTC on July 9, as 45296000 ms is 12 h 34 min 56 s. Both are whole seconds, since
    // the texts show nothing finer.
    for (const double when : {kNewYear2024 + 1000.0, kNewYear2024 + 190.0 * 86400000 + 45296000}) {
      ASSERT_GT(both->Format(out, when), 0);
      std::int64_t seconds = 0;
      ASSERT_EQ(both->ParseSeconds(out, seconds), Processor::kParseOk) << Utf8(out);
      EXPECT_EQ(seconds, static_cast<std::int64_t>(when / 1000)) << Utf8(out);
    }
  }
  // February 30 fails instead of rolling over into March.
  EXPECT_EQ(Processor::DateFormatWin::CreateDate(Processor::kDateStyleShort)->Parse(u"2/30/2024", parsed),
            Processor::kParseFailed);

  Processor::TimeSpanFormatImpl span;
  // The flag adds the milliseconds: 3723004 ms is 1 h 2 min 3 s and 4 ms. The table writes the
  // same span without them.
  span.Format(out, 3723004, true);
  EXPECT_EQ(Utf8(out), "01:02:03.004");
}

}  // namespace format_test
