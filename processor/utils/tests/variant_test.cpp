/*
 * Checks the value type's conversions, typed reads and error texts, the references and pooled
 * strings behind it, the radix format and the trace texts. Apart from one test, the expectations
 * hold for a process without installed format factories, where integers fall back to plain decimal
 * and doubles and non-zero dates have no text. The test that installs a size format drops the
 * singletons before and after its checks, so that the holder is made anew each time. Raised errors
 * are compared by their full text through ErrorText.
 */
#include "processor/utils/variant.h"

#include <gtest/gtest.h>

#include <random>

#include "core/common/trace.h"
#include "messages/processor_utils_ids.h"
#include "processor/utils/number_format.h"
#include "testing/testkit.h"

namespace {

using Processor::String;
using Processor::Variant;

std::string Utf8(const Processor::String& text) { return Processor::ToUtf8(text); }

// The text of the conversion error a call raises ("" when none).
template <class F>
std::string ErrorText(F&& call) {
  // Only the variant's own error type is caught; another exception leaves the helper and fails the
  // test.
  try {
    call();
  } catch (const Variant::Error& e) {
    const std::u16string text = e.GetText();
    return Utf8(String(text.data(), static_cast<std::int32_t>(text.size())));
  }
  return "";
}

// Goes through std::string to reach the constructor that decodes UTF-8.
Variant Text(const char* utf8) { return Variant(std::string(utf8)); }

TEST(VariantTest, ToStringByType) {
  struct Case {
    Variant value;
    const char* text;
  };
  // The date 0 gives an empty text before a date format is looked for, so this row passes without
  // one.
  const Case cases[] = {
      {Variant::Date(0), ""},
      {Variant::Bool(true), "true"},
      {Variant::Bool(false), "false"},
      {Variant::Long(-5), "4294967291"},  // the decimal integer format zero-extends 32-bit values
      {Variant::ULong(2147942405u), "2147942405"},
      {Variant::Long64(-1), "18446744073709551615"},
      {Variant::ULong64(0), "0"},
      {Text("plain"), "plain"},
      {Variant::Identifier("\xC3\xA9t\xC3\xA9"), "\xC3\xA9t\xC3\xA9"},  // UTF-8 to UTF-16
      {Variant(), ""},
  };
  for (const Case& c : cases) EXPECT_EQ(Utf8(c.value.ToString()), c.text) << Variant::TypeName(c.value.GetType());
}

TEST(VariantTest, BinaryTextEqualsCoreutilsBase64) {
  // The fixed seed gives the same bytes on every run.
  std::mt19937 random(7);
  // The lengths cover all three remainders of a division by 3 and the empty input. 57 bytes make
  // 76 characters, a full line at the tool's default width, which "-w 0" turns off.
  for (std::size_t length : {1u, 2u, 3u, 4u, 5u, 57u, 0u}) {
    std::vector<std::uint8_t> bytes(length);
    for (auto& b : bytes) b = static_cast<std::uint8_t>(random());
    const std::string expected =
        testkit::RunOk({"base64", "-w", "0"}, std::string(bytes.begin(), bytes.end()));
    Variant value = Variant::FromBinary(Processor::MakeRef<Processor::Binary>(bytes));
    EXPECT_EQ(Utf8(value.ToString()), expected) << length << " bytes";
  }
}

TEST(VariantTest, ToDoubleAndItsErrors) {
  struct Case {
    Variant value;
    double number;
    const char* error;
  };
  // A text counts as a number only when the parse reaches its trimmed end: "12 " stops at 2 of 2
  // and passes, while "12.5" stops at 2 of 4 and fails.
  const Case cases[] = {
      {Text("12 "), 12, ""},
      {Text("0x10"), 16, ""},
      {Text("0012"), 12, ""},
      {Variant::Long(-5), -5, ""},
      {Variant::ULong(4000000000u), 4000000000.0, ""},
      {Variant::Bool(true), 1, ""},
      {Variant::Double(2.5), 2.5, ""},
      {Variant::Identifier("7"), 7, ""},
      // A leading blank stops the integer parse; without a size format nothing else reads it.
      {Text(" 12"), 0, "Failed to convert from TString(' 12') to TDouble."},
      {Text("12.5"), 0, "Failed to convert from TString('12.5') to TDouble."},
      {Text(""), 0, "Failed to convert from TString('') to TDouble."},
      {Variant::Identifier("x"), 0, "Failed to convert from TString('x') to TDouble."},
      {Variant(), 0, "Failed to convert from TEmpty('<void>') to TDouble."},
      {Variant::FromBinary(Processor::MakeRef<Processor::Binary>(std::vector<std::uint8_t>{1})), 0,
       "Failed to convert from TBinary('<binary data>') to TDouble."},
  };
  for (const Case& c : cases) {
    // No row expects -1, so a conversion that did not store its result is noticed.
    double got = -1;
    const std::string error = ErrorText([&] { got = c.value.ToDouble(); });
    EXPECT_EQ(error, c.error);
    if (!*c.error) EXPECT_EQ(got, c.number) << Utf8(c.value.ToString());
  }
}

TEST(VariantTest, TypedReadsWantTheExactType) {
  EXPECT_EQ(ErrorText([] { (void)Variant::Long(5).GetDouble(); }),
            "Failed to get value of type 'TDouble' from value TLong('5').");
  EXPECT_EQ(ErrorText([] { (void)Variant::Bool(true).GetString(); }),
            "Failed to get value of type 'TString' from value TBool('true').");
  EXPECT_EQ(ErrorText([] { Text("a").CheckType(Variant::TError); }),
            "Failed to get value of type 'TError' from value TString('a').");
  // Numbers in texts of errors come from the regional format (plain decimal
  // until the formatting installs it); a TDouble has no text without it.
  EXPECT_EQ(ErrorText([] { (void)Variant::Double(1.5).ToString(); }),
            "Failed to convert from TDouble('<unknown>') to TString.");
  // One day after the start of 1970: any date other than 0 needs the date format, which is not
  // installed here.
  EXPECT_EQ(ErrorText([] { (void)Variant::Date(86400000.0).ToString(); }),
            "Failed to convert from TDate('<unknown>') to TString.");
  EXPECT_EQ(Variant::Double(1.5).GetDouble(), 1.5);
  EXPECT_EQ(Utf8(Text("kept").GetString()), "kept");

  const Common::Error inner(CORVANE_HERE, 0x40001, u"inner");
  Variant error = Variant::FromError(inner);
  EXPECT_EQ(error.GetError().GetCode(), 0x40001u);
  // The quoted 'inner' is the head record's own text, used while no error format is installed.
  EXPECT_EQ(ErrorText([&] { (void)error.ToString(); }), "Failed to convert from TError('inner') to TString.");
  // The error type is a Common::Error as well.
  try {
    (void)Variant().GetBool();
    FAIL();
  } catch (const Common::Error& e) {
    EXPECT_EQ(e.GetCode(), Msg::Id::VariantGetValue);
  }
}

TEST(VariantTest, TypeNamesComeFromTheStringEnumeration) {
  EXPECT_EQ(Variant::TypeName(Variant::TEmpty), "TEmpty");
  EXPECT_EQ(Variant::TypeName(Variant::TIdentifier), "TIdentifier");
  // The names end with TEmpty at 13, so 14 is the first value past the table.
  try {
    (void)Variant::TypeName(static_cast<Variant::Type>(14));
    FAIL();
  } catch (const Common::Error& e) {
    EXPECT_EQ(e.GetCode(), 0x10073u);
    EXPECT_STREQ(e.Head()->ops->GetStringField(e.Head(), "ErrorValue"), "14");
    EXPECT_STREQ(e.Head()->ops->GetStringField(e.Head(), "EnumTypeName"), "Type");
  }
}

class Source : public Processor::VariantSource {
 public:
  Variant GetValue(Variant::Type wanted) override {
    return wanted == Variant::TDouble ? Variant::Double(2.5) : Text("from source");
  }
  Processor::InterfacePair QueryInterface(std::uint32_t id) override {
    // AskSource adopts the pointer it gets and releases it afterwards, so the answer must bring a
    // reference of its own; the counts checked in the test below depend on that.
    if (id == kInterfaceId) return Processor::AnswerAs<Processor::VariantSource>(this);
    return {};
  }
};

class Plain : public virtual Processor::Interface {
 public:
  static constexpr std::uint32_t kInterfaceId = 0x7E570010;
  static constexpr const char* kInterfaceName = "Plain";
  using BaseInterface = void;
};
class PlainImpl : public Plain {};

TEST(VariantTest, InterfacesAnswerThroughTheirValueSource) {
  auto source = Processor::MakeRef<Source>();
  // FromInterface takes a void pointer, so the object must first be converted to the very
  // interface its meta class describes; the address of the whole object may differ from it.
  Processor::VariantSource* part = source.get();
  Variant value = Variant::FromInterface(part, Processor::InterfaceMetaClass<Processor::VariantSource>::Instance());
  // One reference belongs to source and one to value; the copy below adds a third for its scope.
  EXPECT_EQ(source->RefCount(), 2);
  {
    Variant copy = value;
    EXPECT_EQ(source->RefCount(), 3);
  }
  EXPECT_EQ(Utf8(value.ToString()), "from source");
  EXPECT_EQ(value.ToDouble(), 2.5);
  // Clear gives the reference back at once, without waiting for the end of the value's life.
  value.Clear();
  EXPECT_EQ(source->RefCount(), 1);
  EXPECT_EQ(value.GetType(), Variant::TEmpty);

  auto plain = Processor::MakeRef<PlainImpl>();
  // PlainImpl offers no VariantSource, so the conversion finds nobody to ask and fails.
  Variant other = Variant::FromInterface(static_cast<Plain*>(plain.get()), Processor::InterfaceMetaClass<Plain>::Instance());
  EXPECT_EQ(ErrorText([&] { (void)other.ToDouble(); }),
            "Failed to convert from TInterface('<unknown interface>') to TDouble.");
}

TEST(VariantTest, ThePoolKeepsTenSpares) {
  auto pool = Processor::VariantAllocator::Require();
  {
    std::vector<Variant> values;
    // Eleven live texts use up whatever spares earlier tests left, ten at the most. Moving values
    // while the vector grows hands the strings over and does not touch the pool.
    for (int i = 0; i < 11; ++i) values.emplace_back(Text("pooled"));
    for (int i = 0; i < 11; ++i) values.push_back(Variant::Identifier("narrow"));
    EXPECT_EQ(pool->SpareStrings(), 0u);
  }
  // Eleven strings came back: ten were kept and the eleventh was deleted.
  EXPECT_EQ(pool->SpareStrings(), 10u);
  EXPECT_EQ(pool->SpareNarrows(), 10u);
  // A spare comes back empty and takes the new text.
  Variant again = Text("second");
  EXPECT_EQ(pool->SpareStrings(), 9u);
  EXPECT_EQ(Utf8(again.ToString()), "second");
}

TEST(VariantTest, FileErrorTexts) {
  struct Case {
    Common::MessageId id;
    const char16_t* own;
    const char* text;
  };
  // The rows cover standard texts, two numbers without one, which give an empty text, and a record
  // whose own text wins over the standard one.
  const Case cases[] = {
      {0x40001, nullptr, "Error occurred while reading the file."},
      {0x40002, nullptr, "End of file has been encountered."},
      {0x40011, nullptr, "Specified file does not exist."},
      {0x4001A, nullptr, "Failed to restore the file (folder)."},
      {0x40018, nullptr, ""},
      {0x4001B, nullptr, ""},
      {0x40004, u"Own text.", "Own text."},
  };
  for (const Case& c : cases) {
    Common::Error e = c.own ? Common::Error(CORVANE_HERE, c.id, c.own) : Common::Error::ErrorNoText(CORVANE_HERE, c.id);
    EXPECT_EQ(Utf8(Processor::StringFromFileError(e.Head())), c.text) << std::hex << c.id;
  }
  EXPECT_TRUE(Processor::StringFromFileError(nullptr).isEmpty());
}

TEST(NumberFormatTest, RadixFormatWritesAndReads) {
  Processor::NumberFormatHEX hex(16), decimal(10);
  String out;
  // The value is 80070005 in radix 16, already eight digits; the minimum of 10 used next puts two
  // zeros in front.
  EXPECT_EQ(hex.Format(out, Variant::ULong(2147942405u), 0), 8);
  EXPECT_EQ(Utf8(out), "80070005");
  hex.Format(out, Variant::ULong(2147942405u), 10);
  EXPECT_EQ(Utf8(out), "0080070005");
  // The radix format writes integers only and answers 0 for a double.
  EXPECT_EQ(decimal.Format(out, Variant::Double(2.5), 0), 0);
  char16_t small[3];
  EXPECT_EQ(decimal.FormatToBuffer(small, 3, Variant::ULong(12345), 0), 3);  // never more than capacity
  // When the buffer is too short the lowest digits are kept, so 12345 leaves 345.
  EXPECT_EQ(std::u16string(small, 3), u"345");

  struct Case {
    const char* text;
    double value;
    std::int32_t end;
  };
  // One sign may precede the digits: "+-1" stops after the plus with end 1 and value 0, while
  // "-0x1f" is consumed whole, sign and prefix counted in its 5 units.
  const Case cases[] = {{"-0x1f", -31, 5}, {"0012", 12, 4}, {" 12", 0, 0}, {"12.5", 12, 2},
                        {"1:2", 1, 1},     {"", 0, 0},      {"+-1", 0, 1},  {"0X10", 16, 4}};
  for (const Case& c : cases) {
    // The start value -1 is in no row, so a parse that does not write end is noticed.
    std::int32_t end = -1;
    EXPECT_EQ(decimal.Parse(String::fromUTF8(c.text), &end), c.value) << c.text;
    EXPECT_EQ(end, c.end) << c.text;
  }
}

// The formatting installs its formats through one seam; a size format then
// reads what the integer parse leaves.
class FakeSize : public Processor::SizeFormat {
 public:
  std::int32_t Format(String&, double, std::int32_t, std::int32_t) override { return 0; }
  // Claims the whole text and answers a fixed 1024, so that result proves the size format was
  // asked.
  double Parse(const String& text, std::int32_t* end, std::int32_t) override {
    *end = text.length();
    return 1024;
  }
  std::int32_t ChooseUnit(double, std::int32_t) override { return 0; }
  std::int32_t ChooseFractionDigits(double, std::int32_t, std::int32_t) override { return 0; }
};

TEST(NumberFormatTest, InstalledSizeFormatReadsWhatTheIntegerFormatLeaves) {
  Processor::FormatFactories factories;
  factories.makeSizeFormat = [] { return std::unique_ptr<Processor::SizeFormat>(new FakeSize); };
  // Has to come before the holder is made again, since the holder asks the factories for its
  // formats when it is constructed.
  Processor::InstallFormatFactories(factories);
  Processor::ShutdownSingletons();  // the holder is remade with the new factories
  Processor::ReopenSingletonsForTest();
  double value = 0;
  // The integer parse stops after 1 of 4 units, and only then does the size format get the text.
  EXPECT_TRUE(Processor::ParseNumber(String::fromUTF8("1 KB"), value));
  EXPECT_EQ(value, 1024);
  EXPECT_FALSE(Processor::ParseNumber(String::fromUTF8("KB"), value));  // must start with a digit
  // Puts the empty set back and drops the holder that owns the fake, or later tests would still
  // read numbers through it.
  Processor::InstallFormatFactories({});
  Processor::ShutdownSingletons();
  Processor::ReopenSingletonsForTest();
}

class Capture : public Common::TraceLogger {
 public:
  // Keeps category, code and text in one line, so a single comparison checks all three and the
  // order of the calls.
  void Log(void*, int, std::uint32_t category, std::uint32_t code, const char16_t* text) override {
    lines.push_back(std::to_string(category) + "/" + std::to_string(code) + " " +
                    Utf8(String(text)));
  }
  void LogArgs(void*, int, std::uint32_t, std::uint32_t, const char16_t*, std::uint32_t, std::uint32_t) override {}
  void LogError(void*, int, const Common::Error&) override {}
  std::vector<std::string> lines;
};

TEST(VariantTest, TraceTextFillsThePattern) {
  Capture capture;
  Common::Trace::SetLogger(&capture);
  const Variant arguments[] = {Variant::Long(1), Variant::Long(3)};
  Processor::TraceText(6, 1, 503, String(u"{0} of {1}"), arguments, 2);
  // With a count of 0 the pattern is not filled, so its braces reach the logger as they are.
  Processor::TraceText(6, 1, 504, String(u"{0} as is"), arguments, 0);
  // The logger is a local object and must be taken out before it goes out of scope.
  Common::Trace::SetLogger(nullptr);
  EXPECT_EQ(capture.lines, (std::vector<std::string>{"1/503 1 of 3", "1/504 {0} as is"}));
}

}  // namespace
