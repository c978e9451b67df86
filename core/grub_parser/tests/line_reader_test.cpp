// Lines out of a file and words out of a line.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/grub_parser/common.h"
#include "core/grub_parser/config_parser.h"
#include "core/grub_parser/tests/grub_test_util.h"
#include "messages/core_grub_parser.h"

namespace {

using grub_test::MemoryFileWith;

// Every line ReadLine gives, until it answers -1.
std::vector<std::string> AllLines(const std::string& bytes) {
  // One buffer is passed to all the calls, so the lines behind a long one are read into whatever
  // size ReadLine left it at.
  auto file = MemoryFileWith(bytes);
  std::vector<char> buffer(Grub::kLineBufferSize);
  std::vector<std::string> lines;
  for (;;) {
    const std::int64_t length = Grub::ReadLine(*file, buffer);
    if (length < 0) break;
    // The length does not count the NUL, so the buffer must hold at least length + 1 bytes. The
    // string below is built from the length because a line may contain zero bytes of its own.
    EXPECT_EQ(buffer[static_cast<std::size_t>(length)], 0) << "a NUL follows the line";
    lines.emplace_back(buffer.data(), static_cast<std::size_t>(length));
    // The file stands just behind the line's ending.
    EXPECT_LE(file->GetPosition(), bytes.size());
  }
  return lines;
}

TEST(ReadLineTest, CutsAtLfAndCrLf) {
  struct Case {
    const char* what;
    std::string bytes;
    std::vector<std::string> lines;
  };
  // With its LF and the NUL this line takes 65,537 bytes, one more than the 65,536 that the growth
  // test below expects for a line one byte shorter. The second line is long enough to need more
  // than one growth.
  const std::string longA(65535, 'a');
  const std::string longB(200000, 'b');
  const Case cases[] = {
      {"a LF CR LF b", "a\n\r\nb", {"a", "", "b"}},
      {"last line without ending", "x\ny", {"x", "y"}},
      {"empty file", "", {}},
      {"a lone CR stays in the line", "a\rb\r\n", {"a\rb"}},
      {"CR at the end of the file", "a\r", {"a\r"}},
      {"NUL inside a line", std::string("a\0b\n", 4), {std::string("a\0b", 3)}},
      {"65,535 bytes and LF", longA + "\n" + "z", {longA, "z"}},
      {"200,000 bytes", longB + "\r\nz\n", {longB, "z"}},
      // The CR LF straddles the first growth: the CR came with the read before.
      {"CR LF across a growth", std::string(65534, 'c') + "\r\n", {std::string(65534, 'c')}},
  };
  for (const Case& c : cases) EXPECT_EQ(AllLines(c.bytes), c.lines) << c.what;
}

TEST(ReadLineTest, BufferGrowsOnlyAsMuchAsALineNeeds) {
  // Each size is the one before doubled plus one: 65,536, then 131,073, then 262,147. A line of
  // 65,534 bytes with its LF and the NUL fills the first exactly, one byte more needs the second,
  // and 200,002 bytes need the third.
  for (const auto& [length, size] : {std::pair<std::size_t, std::size_t>{65534, 65536},
                                     {65535, 131073},
                                     {200000, 262147}}) {
    auto file = MemoryFileWith(std::string(length, 'q') + "\n");
    std::vector<char> buffer(Grub::kLineBufferSize);
    EXPECT_EQ(Grub::ReadLine(*file, buffer), static_cast<std::int64_t>(length));
    EXPECT_EQ(buffer.size(), size) << length;
    EXPECT_EQ(file->GetPosition(), length + 1);
  }
  // Zero is also the answer for a blank line, but here the file does not move. A loop that waits
  // for -1, as AllLines does, therefore needs a buffer that is not empty.
  auto file = MemoryFileWith("abc\n");
  std::vector<char> none;
  EXPECT_EQ(Grub::ReadLine(*file, none), 0) << "an empty buffer reads nothing";
  EXPECT_EQ(file->GetPosition(), 0u);
}

TEST(ReadLineTest, ALineOverSixteenMebibytesEndsTheReading) {
  // The first line has exactly the greatest length allowed, its CR LF not counted; the second is
  // one byte longer.
  const std::string longest(Grub::kMaxLineLength, 'x');
  auto file = MemoryFileWith(longest + "\r\n" + longest + "y\n");
  std::vector<char> buffer(Grub::kLineBufferSize);
  bool tooLong = false;
  EXPECT_EQ(Grub::ReadLine(*file, buffer, &tooLong), static_cast<std::int64_t>(Grub::kMaxLineLength));
  EXPECT_FALSE(tooLong);
  EXPECT_EQ(Grub::ReadLine(*file, buffer, &tooLong), -1);
  EXPECT_TRUE(tooLong);
  // The longest line, its CR LF and the NUL together take kMaxLineLength + 3 bytes.
  EXPECT_LE(buffer.size(), Grub::kMaxLineLength + 3) << "the buffer stops growing";

  // The parse fails instead of taking the cut line for the end of the file.
  std::shared_ptr<Grub::Config> config;
  // The overlong line comes last and has no ending, so -1 without the flag would look just like
  // the normal end.
  EXPECT_EQ(Grub::ParseConfiguration("default 0\n" + longest + "yz", config).GetCode(), Msg::Id::GrubNoEntry);
}

// A file whose reads fail from the n-th on, as a bad sector would make them.
class FailingFile : public ri_file {
 public:
  // `goodReads` is the number of reads that succeed: with 2 the third one records the error, with
  // 0 the first one does.
  FailingFile(std::string bytes, int goodReads) : inner_(MemoryFileWith(bytes)), goodReads_(goodReads) {}
  using i_file::Read;
  // `done` is cleared before anything else, so a failing call reports no bytes. Calls made while
  // Failed() is true return before the counter and do not show up in `reads`.
  void Read(void* buffer, std::uint32_t count, std::uint32_t& done) override {
    done = 0;
    if (Failed()) return;
    ++reads;
    if (goodReads_-- <= 0) {
      RecordFileError(*this, CORVANE_HERE, Msg::Id::FileReadError);
      return;
    }
    inner_->Read(buffer, count, done);
  }
  // Seeks go straight to the inner file, which alone holds the position, and never use up a good
  // read.
  std::uint64_t SeekSet(std::int64_t offset) override { return inner_->SeekSet(offset); }
  std::uint64_t SeekCurrent(std::int64_t offset) override { return inner_->SeekCurrent(offset); }
  std::uint64_t SeekEnd(std::int64_t offset) override { return inner_->SeekEnd(offset); }

  // Counts the attempted reads, the failing one included. The parse test below takes it from a run
  // without failures as the bound of its loop.
  int reads = 0;

 private:
  std::unique_ptr<Common::MemoryFile> inner_;
  int goodReads_;
};

TEST(ReadLineTest, AReadErrorLooksLikeTheEndAndStaysInTheFile) {
  FailingFile file("abc\ndef\n", 0);
  std::vector<char> buffer(Grub::kLineBufferSize);
  // The return value cannot tell a failure from the end of the file; a caller has to ask the file
  // for its last error.
  EXPECT_EQ(Grub::ReadLine(file, buffer), -1);
  EXPECT_EQ(file.LastError().GetCode(), Msg::Id::FileReadError);
}

TEST(ParseConfigurationTest, AFileThatCannotBeReadFailsWithItsOwnError) {
  const std::string menu = "title Debian\nkernel /vmlinuz root=/dev/sda1\n\ntitle Other\nkernel /other\n";
  // A budget no parse of this text uses up, so this run only counts the reads. If it counts 5, the
  // loop below runs with 0 to 4 good reads and makes each of the five fail once.
  FailingFile whole(menu, 1 << 30);
  std::shared_ptr<Grub::Config> config;
  ASSERT_FALSE(Grub::ParseConfiguration(whole, config).HasError());
  // Whichever read fails, in the detection or in the parse, the parse fails
  // with the file's error.
  for (int goodReads = 0; goodReads < whole.reads; ++goodReads) {
    FailingFile file(menu, goodReads);
    const Common::Error e = Grub::ParseConfiguration(file, config);
    EXPECT_EQ(e.GetCode(), Msg::Id::FileReadError) << goodReads;
    // The out pointer is set even when the parse fails, so a caller can walk the configuration
    // without a null check.
    ASSERT_TRUE(config);
    if (goodReads == 0) EXPECT_EQ(config->Begin(), config->End()) << "no entries";
  }
}

TEST(ParseConfigurationTest, TheTextFormGivesTheTreeOfTheFile) {
  const std::string text = "timeout 5\ntitle A\nroot (hd0,0)\n\n# end\n";
  auto file = MemoryFileWith(text);
  std::shared_ptr<Grub::Config> fromFile, fromText;
  ASSERT_FALSE(Grub::ParseConfiguration(*file, fromFile).HasError());
  ASSERT_FALSE(Grub::ParseConfiguration(text, fromText).HasError());
  // The two trees are compared with each other, not with a written-out result, so this holds only
  // that both overloads agree, blank line and comment included.
  EXPECT_EQ(grub_test::Picture(*fromFile), grub_test::Picture(*fromText));
  EXPECT_EQ(fromFile->GetType(), fromText->GetType());
}

TEST(LineReaderTest, LineEndingOfTheFirstLine) {
  struct Case {
    std::string bytes;
    std::int32_t mode;
  };
  // Mode 0 stands for CR LF and 1 for LF or no ending. Only the first line decides, and a CR LF
  // that comes after 70,000 bytes is answered with 1 as well.
  const Case cases[] = {
      {"a\r\nb\nc\n", 0}, {"a\nb\r\nc\r\n", 1}, {"no ending", 1}, {"", 1}, {std::string(70000, 'x') + "\r\n", 1},
  };
  for (const Case& c : cases) {
    auto file = MemoryFileWith(c.bytes);
    Grub::LineReader reader(*file);
    EXPECT_EQ(reader.DetectLineEnding(), c.mode) << c.bytes.substr(0, 20);
    // The detection must leave the file at its start, or the lines it looked at would be missing
    // from the reading that follows.
    EXPECT_EQ(file->GetPosition(), 0u);
  }
}

TEST(LineReaderTest, PositionsOfLinesAndReadingOneAgain) {
  auto file = MemoryFileWith("one\r\ntwo\nthree");
  Grub::LineReader reader(*file);
  ASSERT_TRUE(reader.NextLine());
  ASSERT_TRUE(reader.NextLine());
  EXPECT_EQ(reader.GetLine(), "two");
  // "one" and its CR LF take bytes 0 to 4, so "two" starts at 5.
  EXPECT_EQ(reader.GetLinePosition(), 5u);
  ASSERT_TRUE(reader.NextLine());
  EXPECT_EQ(reader.GetLine(), "three");
  // The argument is a byte position as GetLinePosition gives it, not a line number.
  reader.SeekToLine(5);
  ASSERT_TRUE(reader.NextLine());
  EXPECT_EQ(reader.GetLine(), "two");
}

TEST(StrTokTest, WordsOfALine) {
  {
    Grub::StrTok tokens("  linux /boot/vmlinuz");
    std::string token;
    EXPECT_FALSE(tokens.NextOneOf(" \t", token).HasError());
    EXPECT_EQ(token, "linux");
    // No separator follows the last word, so the call reports "not found" although it delivers the
    // word. A caller that stops at the error without looking at the token loses that word.
    EXPECT_EQ(tokens.NextOneOf(" \t", token).GetCode(), Msg::Id::GrubNotFound);
    EXPECT_EQ(token, "/boot/vmlinuz") << "a failing call still hands out the rest";
    EXPECT_EQ(tokens.Position(), -1);
    EXPECT_EQ(tokens.NextOneOf(" \t", token).GetCode(), Msg::Id::GrubNotFound);
    EXPECT_EQ(token, "");
  }
  {
    Grub::StrTok tokens("timeout = 5");
    std::string token;
    EXPECT_FALSE(tokens.NextOneOf(" \t=", token).HasError());
    EXPECT_EQ(token, "timeout");
    // "timeout" ends at 7, and the blank, the equals sign and the second blank are skipped as one
    // run, which leaves the position at 10.
    EXPECT_EQ(tokens.Position(), 10);
    EXPECT_FALSE(tokens.GetRestOfString(token).HasError());
    EXPECT_EQ(token, "5");
  }
  {
    Grub::StrTok tokens("set a==b");
    std::string token;
    EXPECT_FALSE(tokens.NextOneOf(" ", token).HasError());
    // Next stops at the first equals sign, index 5, and goes on at 6, so the second one stays in
    // the rest. NextOneOf would have skipped both.
    EXPECT_FALSE(tokens.Next("=", token).HasError());
    EXPECT_EQ(token, "a");
    EXPECT_FALSE(tokens.GetRestOfString(token).HasError());
    EXPECT_EQ(token, "=b") << "Next moves one byte only";
  }
  {
    Grub::StrTok tokens(" \t  ");
    std::string token = "kept";
    // Unlike a failing NextOneOf, a failing GetRestOfString leaves the caller's string as it was.
    EXPECT_EQ(tokens.GetRestOfString(token).GetCode(), Msg::Id::GrubNotFound);
    EXPECT_EQ(token, "kept");
  }
}

TEST(StrTokTest, TrimmingTabsBeforeBlanks) {
  EXPECT_EQ(Grub::TrimBlanks("  }  "), "}");
  EXPECT_EQ(Grub::TrimBlanks("\t}\t"), "}");
  // The tab pass comes first and finds a blank in front, so it removes nothing; the blank pass
  // then uncovers the tab, and no second tab pass follows.
  EXPECT_EQ(Grub::TrimBlanks(" \t}"), "\t}") << "tabs and blanks are trimmed once each";
  EXPECT_EQ(Grub::TrimRight("a b  ", " "), "a b");
  EXPECT_EQ(Grub::TrimRight("a\t ", " "), "a\t");
}

}  // namespace
