#include "core/grub_parser/config_parser.h"

#include <algorithm>
#include <cstring>

#include "core/file/memfile/memfile.h"
#include "core/grub_parser/config_impl.h"
#include "core/grub_parser/entry_impl.h"
#include "core/grub_parser/factory.h"
#include "messages/core_grub_parser.h"

namespace Grub {

namespace {

// Lines are read in small steps that double while no LF turns up, so a short
// line costs a short read, whatever room the buffer has.
constexpr std::size_t kFirstReadStep = 512;
// A line may end in a CR that is not its own; one more byte tells "too long".
constexpr std::size_t kLargestBuffer = kMaxLineLength + 3;

}  // namespace

// ---------------------------------------------------------------- ReadLine

std::int64_t ReadLine(ri_file& file, std::vector<char>& buffer, bool* tooLong) {
  if (buffer.empty()) return 0;
  auto endLine = [&buffer](std::size_t length) {
    buffer[length] = 0;
    return static_cast<std::int64_t>(length);
  };
  auto refuse = [tooLong] {
    if (tooLong) *tooLong = true;
    return std::int64_t{-1};
  };

  std::size_t filled = 0;
  std::size_t step = kFirstReadStep;
  for (;;) {
    if (filled + 1 >= buffer.size()) {
      // No room left and no LF yet: the buffer grows.
      if (buffer.size() >= kLargestBuffer) return refuse();
      buffer.resize(std::min(2 * buffer.size() + 1, kLargestBuffer));
    }
    const std::size_t room = buffer.size() - filled - 1;
    std::uint32_t got = 0;
    file.Read(buffer.data() + filled, static_cast<std::uint32_t>(std::min(room, step)), got);
    // The end of the file, or a read error: what was read so far is the line.
    if (file.Failed() || got == 0) {
      if (filled > kMaxLineLength) return refuse();
      return filled > 0 ? endLine(filled) : std::int64_t{-1};
    }

    const char* chunk = buffer.data() + filled;
    const auto* lf = static_cast<const char*>(std::memchr(chunk, '\n', got));
    if (!lf) {
      filled += got;
      if (filled > kMaxLineLength + 1) return refuse();
      step *= 2;
      continue;
    }
    const auto used = static_cast<std::size_t>(lf - chunk);
    std::size_t length = filled + used;
    // A CR before the LF belongs to the ending, also when an earlier read
    // brought it.
    if (length > 0 && buffer[length - 1] == '\r') --length;
    const std::size_t consumed = used + 1;
    if (consumed < got) {
      // Give back what was read past the line's ending.
      file.SeekCurrent(-static_cast<std::int64_t>(got - consumed));
      if (file.Failed()) return endLine(filled);
    }
    if (length > kMaxLineLength) return refuse();
    return endLine(length);
  }
}

bool FindFirstLineEnding(ri_file& file, std::uint32_t length, std::int32_t& mode) {
  std::vector<char> bytes(length);
  std::uint32_t got = 0;
  if (length > 0) file.Read(bytes.data(), length, got);
  if (file.Failed() || got == 0) return false;
  for (std::uint32_t i = 0; i + 1 < got; ++i) {
    if (bytes[i] == '\r' && bytes[i + 1] == '\n') {
      mode = kCrLfMode;
      return true;
    }
    if (bytes[i] == '\n') {
      mode = kLfMode;
      return true;
    }
  }
  return false;
}

// ---------------------------------------------------------------- LineReader

LineReader::LineReader(ri_file& file) : buffer_(kLineBufferSize), file_(file) { file_.Rewind(); }

bool LineReader::NextLine() {
  // Once a line was too long, the rest of the file is not read as lines.
  if (tooLong_) return false;
  linePosition_ = file_.SeekCurrent(0);
  const std::int64_t length = ReadLine(file_, buffer_, &tooLong_);
  // The whole line, a NUL byte within it included: an unchanged line is
  // written back with every byte it had.
  line_.assign(buffer_.data(), length < 0 ? 0 : static_cast<std::size_t>(length));
  return length >= 0;
}

void LineReader::SeekToLine(std::uint64_t position) { file_.SeekSet(static_cast<std::int64_t>(position)); }

std::int32_t LineReader::DetectLineEnding() {
  std::int32_t mode = kLfMode;
  file_.Rewind();
  if (!FindFirstLineEnding(file_, static_cast<std::uint32_t>(kLineBufferSize), mode)) mode = kLfMode;
  file_.Rewind();
  buffer_.assign(kLineBufferSize, 0);
  line_.clear();
  return mode;
}

// ---------------------------------------------------------------- ConfigurationParser

Common::Error ConfigurationParser::ParseEntry(LineReader& reader, CommonFactory& factory,
                                              std::shared_ptr<StringEntry>& entry) {
  if (Common::Error e = CreateEntry(reader, factory, entry); e.HasError()) return e;
  if (!entry) return Common::Error::ErrorNoText(CORVANE_HERE, Msg::Id::GrubNoEntry);
  if (entry->GetKind() == EntryKind::Verbatim)
    return Common::Error::ErrorNoText(CORVANE_HERE, Msg::Id::GrubNotThisKind);
  return {};
}

Common::Error ConfigurationParser::EndOfPass(LineReader& reader) {
  // A read error looks like the end of the file to the line reader; a parse
  // that stopped there must not pass for the whole file.
  if (file_.Failed()) return file_.TakeError();
  if (reader.LineTooLong()) return Common::Error::ErrorNoText(CORVANE_HERE, Msg::Id::GrubNoEntry);
  return {};
}

Common::Error ConfigurationParser::CheckSpecialEntriesCount(int dialect, std::uint32_t& failures,
                                                            std::uint32_t& specials) {
  failures = 0;
  specials = 0;
  std::shared_ptr<CommonFactory> factory;
  if (Common::Error cause = CommonFactory::CreateFactory(dialect, factory); cause.HasError()) {
    Common::Error e = Common::Error::ErrorNoText(CORVANE_HERE, Msg::Id::GrubNoDialectFactory);
    e.AddError(cause);
    return e;
  }
  LineReader reader(file_);
  while (reader.NextLine()) {
    std::shared_ptr<StringEntry> entry;
    Common::Error e = ParseEntry(reader, *factory, entry);
    if (e.GetCode() == Msg::Id::GrubNotThisKind) {
      ++failures;
      continue;
    }
    if (e.HasError()) return e;
    if (entry->GetKind() == EntryKind::MenuEntry) {
      ++specials;
    } else if (auto* command = dynamic_cast<CommandImpl*>(entry.get());
               command && command->StoredType() == CommandType::BlsConfig) {
      ++specials;
    }
  }
  return EndOfPass(reader);
}

Common::Error ConfigurationParser::CheckGrubVersion(int& dialect) {
  std::uint32_t failures[3] = {};
  for (int candidate : {kGrub2, kGrubLegacy, kElilo}) {
    std::uint32_t specials = 0;
    if (Common::Error e = CheckSpecialEntriesCount(candidate, failures[candidate], specials); e.HasError()) return e;
    if (specials > 0) {
      dialect = candidate;
      return {};
    }
  }
  // No menu anywhere: the dialect that leaves the fewest lines verbatim, GRUB
  // legacy first on a tie, then GRUB 2.
  int best = kGrubLegacy;
  if (failures[kGrub2] < failures[best]) best = kGrub2;
  if (failures[kElilo] < failures[best]) best = kElilo;
  dialect = best;
  return {};
}

Common::Error ConfigurationParser::Parse(int dialect, ConfigImpl& config) {
  std::shared_ptr<CommonFactory> recogniser;
  if (Common::Error cause = CommonFactory::CreateFactory(dialect, recogniser); cause.HasError()) {
    Common::Error e = Common::Error::ErrorNoText(CORVANE_HERE, Msg::Id::GrubNoDialectFactory);
    e.AddError(cause);
    return e;
  }
  if (Common::Error e = config.SetType(dialect); e.HasError()) return e;
  LineReader reader(file_);
  recogniser->DetectLineEnding(reader);
  config.DetectLineEnding(reader);
  while (reader.NextLine()) {
    std::shared_ptr<StringEntry> entry;
    Common::Error e = ParseEntry(reader, *recogniser, entry);
    if (e.HasError() && e.GetCode() != Msg::Id::GrubNotThisKind) return e;
    if (Common::Error added = config.AddEntry(entry); added.HasError()) return added;
  }
  return EndOfPass(reader);
}

Common::Error ConfigurationParser::DetectAndParse(ConfigImpl& config) {
  int dialect = kGrubLegacy;
  if (Common::Error e = CheckGrubVersion(dialect); e.HasError()) return e;
  return Parse(dialect, config);
}

// ---------------------------------------------------------------- entry points

Common::Error ParseConfiguration(ri_file& file, std::shared_ptr<Config>& config) {
  auto parsed = std::make_shared<ConfigImpl>();
  config = parsed;
  ConfigurationParser parser(file);
  return parser.DetectAndParse(*parsed);
}

Common::Error ParseConfiguration(const std::string& text, std::shared_ptr<Config>& config) {
  std::unique_ptr<Common::MemoryFile> file(Common::CreateMemoryFile());
  if (!file) {
    config = std::make_shared<ConfigImpl>();
    return MakeFileError(CORVANE_HERE, Msg::Id::FileNoMemory);
  }
  // The text goes in whole; a text the memory file cannot hold leaves its
  // error in the file, and the parse answers it.
  std::size_t written = 0;
  while (written < text.size() && !file->Failed()) {
    const auto piece = static_cast<std::uint32_t>(std::min<std::size_t>(text.size() - written, 0x10000000));
    file->o_file::Write(text.data() + written, piece);
    written += piece;
  }
  return ParseConfiguration(*file, config);
}

}  // namespace Grub
