// The formatting judged by other tools and by the settings around it: dates
// against date(1) in the zone America/New_York, the HTML error text against
// xmllint, the regional number format after a settings change on the main
// thread and on a worker, error texts of record chains, narrow converters.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <map>
#include <string>
#include <thread>

#include "core/common/os_messages.h"
#include "processor/converter.h"
#include "processor/date_format.h"
#include "processor/ellipsis_format.h"
#include "processor/error_format.h"
#include "processor/formatting.h"
#include "processor/message_format.h"
#include "processor/number_formats.h"
#include "testing/regional_settings.h"

namespace format_oracle_test {

using Processor::String;
using Processor::Variant;

// The initializer runs for its side effect: it installs the formatting during static
// initialization, before main and so before the first test body. The comma operator drops the
// call's result and gives the constant its value.
const bool kInstalled = (Processor::InstallFormatting(), true);

std::string Utf8(const String& text) { return Processor::ToUtf8(text); }

// Takes UTF-8 and gives UTF-8 back, so patterns and expected texts below can be plain literals
// while the formatter works on its own string type.
std::string Format(const std::string& pattern, const std::vector<Variant>& arguments) {
  return Utf8(Processor::FormatMessageText(String::fromUTF8(pattern), arguments.data(),
                                           static_cast<std::int32_t>(arguments.size())));
}

// --- Error records with detail fields -----------------------------------------------------

struct FieldSet {
  std::map<std::string, std::u16string> wide;
  std::map<std::string, std::string> narrow;
  std::map<std::string, std::uint64_t> numbers;
  // Comma-separated field names, and the order here is the order of lines in the full text. The
  // maps sort their keys, so they could not supply it: "Path,Delta,Empty" prints Path first
  // although Delta sorts before it.
  std::string names;
};

// The header must stay the first member, because FieldsOf casts a pointer to the header back to
// the whole record. The field set is borrowed, not owned, so it has to outlive every record that
// points to it.
struct FieldRecord {
  Common::ErrorRecord header;
  const FieldSet* fields;
};

// Valid only for records made by FieldError. On a plain record the cast would read past the
// header.
const FieldSet& FieldsOf(const Common::ErrorRecord* record) { return *reinterpret_cast<const FieldRecord*>(record)->fields; }

// The entries are positional: destroy, clone, message text, then the number, narrow and wide
// lookups, and last the list of names. Each lookup searches only its own map, so a field belongs
// to the kind of map it was put in.
const Common::ErrorRecordOps kFieldOps = {
    Common::detail::DestroyBlock,
    Common::detail::CloneBlock,
    [](std::u16string& out, const Common::ErrorRecord* record) {
      out.clear();
      Common::detail::AppendText(out, record, record->textRef, true);
    },
    [](const Common::ErrorRecord* record, const char* name) -> std::uint64_t {
      const auto& numbers = FieldsOf(record).numbers;
      const auto found = numbers.find(name);
      // A missing number reads as 0, so here an absent field and a stored zero look the same.
      return found == numbers.end() ? 0 : found->second;
    },
    [](const Common::ErrorRecord* record, const char* name) -> const char* {
      const auto& narrow = FieldsOf(record).narrow;
      const auto found = narrow.find(name);
      // A missing name gives null while a stored empty string gives a valid pointer, which keeps
      // the two apart. The pointer leads into the map, so the set must not change while a caller
      // still uses it.
      return found == narrow.end() ? nullptr : found->second.c_str();
    },
    [](const Common::ErrorRecord* record, const char* name) -> const char16_t* {
      const auto& wide = FieldsOf(record).wide;
      const auto found = wide.find(name);
      return found == wide.end() ? nullptr : found->second.c_str();
    },
    [](const Common::ErrorRecord* record) -> const char* { return FieldsOf(record).names.c_str(); },
};

// Asks for a block of FieldRecord size, so the extra pointer fits behind the common header, and
// passes the offset of textRef as the place for the one text argument. The text may be null, as
// the tests of OS codes use it. Pass a named field set, since only its address is kept.
Common::Error FieldError(const Common::ErrorLocation& where, Common::MessageId id, const char16_t* text,
                         const FieldSet& fields) {
  const Common::detail::TextArg argument{text, true};
  const std::size_t offset = offsetof(Common::ErrorRecord, textRef);
  Common::ErrorRecord* record =
      Common::detail::MakeRecord(&kFieldOps, where, id, sizeof(FieldRecord), &argument, &offset, 1);
  // This must happen before a formatter sees the record, because the lookups follow this pointer
  // without a check.
  reinterpret_cast<FieldRecord*>(record)->fields = &fields;
  return Common::Error::Adopt(record);
}

const Common::ErrorLocation kSite{0x2A, 1, "core\\resizer\\ntfs\\fs_ntfs_resize", "int Ntfs::Resizer::Move(int)", 1234};

TEST(ErrorFormatTest, PlainTextHasOneLinePerRecord) {
  testkit::RegionalSettings settings;
  Common::Error chain(kSite, 0xA0003, u"Cannot open file");
  chain.AddError(Common::Error(kSite, 0x80070005, u"Access is denied."));
  // The old content proves that a successful call replaces the output instead of appending to it.
  String out = u"old";
  Processor::ErrorPlainFormatImpl plain;
  EXPECT_EQ(plain.Format(out, chain), 0);
  EXPECT_EQ(Utf8(out), "Cannot open file (0xA0003)\nAccess is denied. (0x80070005)");

  // An empty error returns 1 and leaves the output as it was, so a caller has to look at the
  // result before using the text.
  out = u"old";
  EXPECT_EQ(plain.Format(out, Common::Error()), 1);
  EXPECT_EQ(Utf8(out), "old");
  EXPECT_EQ(Processor::ErrorFormat::CreatePlain()->FormatHtml(out, chain), 0);
}

TEST(ErrorFormatTest, MessageTextsOfCodesAndFileErrors) {
  testkit::RegionalSettings settings;
  FieldSet win32;
  win32.numbers["code"] = 5;
  win32.names = "code";
  // The record has no text of its own, so the message must come from the "code" field. The printed
  // code is still the record's message id, 0xFFF0, and not the 5.
  const Common::Error os = FieldError(kSite, Common::kOsCodeMessageId, nullptr, win32);
  String expected(Common::SystemErrorText(5));
  expected.trim();
  // Without this check an empty system text would let the comparison pass with no message at all.
  ASSERT_FALSE(expected.isEmpty());
  EXPECT_EQ(Format("{0,error,message} ({0,error,code})", {Variant::FromError(os)}),
            Utf8(expected) + " (0xFFF0)");

  // A number with no system message behind it, which leads to the fixed fallback text.
  FieldSet unknown;
  unknown.numbers["code"] = 0x7FFF1234;
  EXPECT_EQ(Format("{0,error,message}", {Variant::FromError(FieldError(kSite, 0xFFF0, nullptr, unknown))}),
            "Unknown Win32 error");
  const Common::Error file = Common::Error::ErrorNoText(kSite, 0x40004);
  EXPECT_EQ(Format("{0,error,message}", {Variant::FromError(file)}), "Disk is full.");
}

TEST(ErrorFormatTest, FullTextFieldsAndStyles) {
  testkit::RegionalSettings settings;
  FieldSet fields;
  fields.wide["Path"] = u"C:\\a";
  // All 64 bits set, so the output has to show both the signed reading and the full hexadecimal
  // form.
  fields.numbers["Delta"] = static_cast<std::uint64_t>(-1);
  fields.narrow["Empty"] = "";
  fields.names = "Path,Delta,Empty";
  Common::Error chain = FieldError(kSite, 0x80070005, u"Access is denied.", fields);
  chain.AddError(Common::Error(kSite, 0xA0003, u"Second"));

  String full;
  Processor::ErrorFormatImpl().Format(full, chain);
  // Fields are separated by commas with none after the last, and an empty value is written without
  // quotes. The second record comes from the plain constructor, so it lists $module instead of our
  // fields. The location line keeps only the qualified function name, without return type and
  // parameters.
  EXPECT_EQ(Utf8(full),
            "Access is denied. (0x80070005)\n"
            "    Path = \"C:\\a\",\n"
            "    Delta = -1 (0xFFFFFFFFFFFFFFFF),\n"
            "    Empty = \n"
            "    Ntfs::Resizer::Move: core\\resizer\\ntfs\\fs_ntfs_resize(1,234)\n"
            "Second (0xA0003)\n"
            "    $module = \"" + std::string(Common::kModuleName) + "\"\n"
            "    Ntfs::Resizer::Move: core\\resizer\\ntfs\\fs_ntfs_resize(1,234)");
  // The simple subformat writes the same full text.
  EXPECT_EQ(Format("{0}", {Variant::FromError(chain)}), Utf8(full));

  const Variant value = Variant::FromError(chain);
  EXPECT_EQ(Format("{0,error,code}", {value}), "0x80070005");
  EXPECT_EQ(Format("{0,error,tag}", {value}), "0x10000002A");
  EXPECT_EQ(Format("{0,error,field,Path}", {value}), "C:\\a");
  EXPECT_EQ(Format("{0,error,field,Delta}", {value}), "-1 (0xFFFFFFFFFFFFFFFF)");
  // An error style without a further word writes nothing, unlike the plain "{0}" above.
  EXPECT_EQ(Format("[{0,error}]", {value}), "[]");
  EXPECT_THROW(Format("{0,error,code}", {Variant::Long(1)}), Variant::Error);

  // The full form still writes its frame for an empty error, where the plain form declines and
  // leaves the output alone.
  Processor::ErrorFormatImpl().Format(full, Common::Error());
  EXPECT_EQ(Utf8(full), " (0x0)\n    : (0)");
}

// Record texts, names and paths with markup characters stay text in the HTML
// form, and the document passes an HTML checker.
TEST(ErrorFormatTest, HtmlEscapesEveryRecordPiece) {
  testkit::RegionalSettings settings;
  FieldSet fields;
  fields.wide["Name"] = u"<img src=x onerror='alert(1)'>";
  fields.names = "Name";
  // The path and the function name carry markup too, because they reach the document by another
  // way than the message text.
  const Common::ErrorLocation site{7, 9, "core\\<file>&\"x\"", "void A<B>::Run()", 12};
  Common::Error chain = FieldError(site, 0xA0001, u"<script>alert(\"x\")</script> & </p>", fields);
  chain.AddError(Common::Error(site, 0xA0002, u"a < b"));
  String html;
  ASSERT_GT(Processor::ErrorFormatImpl().FormatHtml(html, chain), 0);
  std::string text = Utf8(html);

  testkit::TempDir dir;
  testkit::WriteFile(dir / "error.html", text);
  const testkit::RunResult lint = testkit::Run({"xmllint", "--html", "--noout", (dir / "error.html").string()});
  EXPECT_EQ(lint.exitCode, 0) << lint.err;
  // The error output is compared as well as the exit code, so a complaint that does not change the
  // exit code still fails the test.
  EXPECT_EQ(lint.err, "");

  for (const char* tag : {"<html>", "<body>", "</body>", "</html>", "<p>", "</p>"}) {
    // Each pass erases one occurrence until none is left. With the expected tags gone, any
    // remaining angle bracket or quote must come from record content that was not escaped.
    for (std::size_t at; (at = text.find(tag)) != std::string::npos;) text.erase(at, std::strlen(tag));
  }
  EXPECT_EQ(text.find_first_of("<>\"'"), std::string::npos) << text;
  EXPECT_NE(text.find("&lt;script&gt;alert(&quot;x&quot;)"), std::string::npos) << text;
  EXPECT_NE(text.find("A&lt;B&gt;::Run: core\\&lt;file&gt;&amp;&quot;x&quot;(12)"), std::string::npos) << text;
  EXPECT_EQ(text.find("execute:"), std::string::npos);
}

// --- Dates against date(1) ---------------------------------------------------------------

TEST(DateOracleTest, LocalTimesMatchDateInNewYork) {
  testkit::RegionalSettings settings({}, "America/New_York");
  // The pairs sit on both sides of each change: 1710053999 is 1:59:59 AM and the next second is
  // 3:00:00 AM, while 1730613599 is 1:59:59 AM and the next second is 1:00:00 AM again.
  const std::int64_t seconds[] = {
      1704067200,  // 2024-01-01 00:00 UTC: winter, five hours behind
      1719792000,  // 2024-07-01 00:00 UTC: summer, four hours behind
      1710053999,  // the last standard second before the change forward
      1710054000,  // the first daylight second
      1730613599,  // the last daylight second before the change back
      1730613600,  // the first standard second after it
      1730617200,  // an hour later
      951782400,   // 2000-02-29 (a leap day)
      0,
  };
  for (const std::int64_t s : seconds) {
    // The command names no zone, so the child process has to see the same zone as this test. Its
    // output ends in a newline, which the comparison adds to our text.
    const std::string expected =
        testkit::RunOk({"date", "-d", "@" + std::to_string(s), "+%-m/%-d/%Y %-I:%M:%S %p"});
    EXPECT_EQ(Format("{0,date_time}", {Variant::Date(static_cast<double>(s) * 1000)}) + "\n", expected) << s;
  }
  PlatformNls::SystemTime january, july;
  ASSERT_TRUE(Processor::LocalTimeOf(1704067200000.0, january));
  ASSERT_TRUE(Processor::LocalTimeOf(1719792000000.0, july));
  EXPECT_EQ(january.hour, 19);  // 00:00 UTC less five hours
  EXPECT_EQ(july.hour, 20);     // less four hours
}

// --- Settings changes --------------------------------------------------------------------

TEST(SettingsChangeTest, MainThreadSeesTheChangeAndWorkersKeepTheLastLoad) {
  testkit::RegionalSettings settings;
  // This object is made before the settings change and used after it, so it must pick up new
  // values itself.
  Processor::NumberFormatWin number;
  String out;
  number.Format(out, Variant::Double(2.5), 0);
  EXPECT_EQ(Utf8(out), "2.50");

  settings.Write({{"sDecimal", ","}});
  std::string onWorker;
  // Every call starts a new thread with a new formatter, so an old result there cannot come from
  // the formatter object. The join before returning makes reading onWorker free of a race.
  auto formatOnWorker = [&] {
    std::thread worker([&] {
      Processor::NumberFormatWin other;
      String text;
      other.Format(text, Variant::Double(2.5), 0);
      onWorker = Utf8(text);
    });
    worker.join();
  };
  // The worker has to run before the main thread formats again, since it is the main thread's next
  // Format that loads the new separator.
  formatOnWorker();
  EXPECT_EQ(onWorker, "2.50");  // no notice reaches the worker
  number.Format(out, Variant::Double(2.5), 0);
  EXPECT_EQ(Utf8(out), "2,50");  // the main thread reloads
  formatOnWorker();
  EXPECT_EQ(onWorker, "2,50");  // the worker now sees the last load
}

// --- Converters and path boundaries ---------------------------------------------------------

TEST(ConverterTest, LatinOneBytesAndUnits) {
  auto converter = Processor::Converter::CreateFast();
  String wide;
  // The byte 0xE9 is negative where char is signed. It must widen to U+00E9 and not be
  // sign-extended.
  const char bytes[] = {'a', static_cast<char>(0xE9)};
  EXPECT_EQ(converter->AppendToString(wide, bytes, 2), 2);
  EXPECT_EQ(wide, String(u"a\u00E9"));
  char narrow[4] = {};
  EXPECT_EQ(converter->ToNarrow(narrow, 4, String(u"\u0141x")), 2);
  EXPECT_EQ(narrow[0], 0x41);  // above U+00FF only the low byte stays
  // A short buffer cuts the text, and the result is the number of units written, not the length
  // needed.
  EXPECT_EQ(converter->ToNarrow(narrow, 1, String(u"abc")), 1);
  EXPECT_EQ(converter->NarrowLength(String(u"abc")), 3);
  char16_t units[2] = {};
  EXPECT_EQ(converter->NarrowToWide(units, 2, "xyz", 3), 2);
  EXPECT_EQ(units[1], u'y');
  // A zero count converts nothing; the text is not taken as zero-terminated.
  EXPECT_EQ(converter->NarrowToWide(units, 2, "xyz", 0), 0);
  EXPECT_EQ(converter->WideToNarrow(narrow, 4, u"q", 0), 0);
  EXPECT_FALSE(converter->Accepts(1252));
}

TEST(BreakIteratorTest, PathAndWordBoundaries) {
  auto path = Processor::BreakIterator::Create(Processor::kBreakPath);
  path->SetText(u"a/b\\c");
  std::vector<std::int32_t> seen;
  // Both ends count as boundaries, and each separator opens the next piece: the breaks in "a/b\c"
  // are 0, 1 before the slash, 3 before the backslash, and 5 at the end.
  for (; path->IsValid(); path->Next()) seen.push_back(path->Current());
  EXPECT_EQ(seen, (std::vector<std::int32_t>{0, 1, 3, 5}));

  auto words = Processor::BreakIterator::Create(Processor::kBreakWord);
  ASSERT_TRUE(words);
  words->SetText(u"ab cd");
  seen.clear();
  for (; words->IsValid(); words->Next()) seen.push_back(words->Current());
  EXPECT_EQ(seen, (std::vector<std::int32_t>{0, 2, 3, 5}));
  // An unknown kind yields an empty pointer, so callers must test the result.
  EXPECT_FALSE(Processor::BreakIterator::Create(7));
}

}  // namespace format_oracle_test
