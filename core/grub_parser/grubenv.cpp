#include "core/grub_parser/grubenv.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

#include "core/file/file.h"

namespace Grub {

namespace {
// The largest sector size a disk of the engine has: a buffer aligned to it
// is aligned for every device.
constexpr std::size_t kTransferAlignment = 4096;
}  // namespace

namespace {

constexpr std::string_view kHeader = "# GRUB Environment Block";
// The largest block read.
constexpr std::uint64_t kMaxBlockSize = 0x100000;

// A backslash makes the byte after it a plain byte; writing escapes only a
// backslash and a line feed.
std::string Unescape(std::string_view text) {
  std::string plain;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\') {
      if (++i == text.size()) break;  // a backslash at the end of a line stands for nothing
    }
    plain.push_back(text[i]);
  }
  return plain;
}

std::string Escape(std::string_view text) {
  std::string escaped;
  for (char c : text) {
    if (c == '\\' || c == '\n') escaped.push_back('\\');
    escaped.push_back(c);
  }
  return escaped;
}

class EnvironmentVariableCommand final : public Command {
 public:
  EnvironmentVariableCommand(std::string name, std::string value)
      : name_(std::move(name)), value_(std::move(value)) {}

  Common::Error ToString(std::string& text) override {
    text = name_ + "=" + Escape(value_);
    return {};
  }
  EntryKind GetKind() const override { return EntryKind::Command; }
  Common::Error GetName(std::string& name) override {
    name = name_;
    return {};
  }
  Common::Error GetValue(std::string& value) override {
    value = value_;
    return {};
  }
  Common::Error SetValue(const std::string& value) override {
    if (value != value_) {
      value_ = value;
      modified_ = true;
    }
    return {};
  }
  Common::Error GetValues(std::vector<std::string>& values) override {
    values.assign(1, value_);
    return {};
  }
  Common::Error SetValues(const std::vector<std::string>& values) override {
    if (values.empty()) return MakeFileError(CORVANE_HERE, Msg::Id::FileNotSupported);
    return SetValue(values.front());
  }
  CommandType GetType() override { return CommandType::Variable; }

  bool IsModified() const { return modified_; }

 private:
  std::string name_;
  std::string value_;
  bool modified_ = false;
};

class EnvironmentBlockImpl final : public EnvironmentBlock {
 public:
  VariableList::iterator Begin() override { return variables_.begin(); }
  VariableList::iterator End() override { return variables_.end(); }
  Common::Error ToString(std::string& text) override;
  bool IsModified() override;

  [[nodiscard]] Common::Error Init(si_file& file);

 private:
  // One line of the block in file order: a variable, or a comment or blank
  // line kept as read.
  struct Line {
    std::string text;
    std::shared_ptr<EnvironmentVariableCommand> variable;
  };
  [[nodiscard]] Common::Error AddLine(std::string_view line);

  std::uint64_t blockSize_ = 0;
  std::vector<Line> lines_;
  VariableList variables_;
};

Common::Error EnvironmentBlockImpl::Init(si_file& file) {
  blockSize_ = file.GetSize();
  if (blockSize_ > kMaxBlockSize) return MakeFileError(CORVANE_HERE, Msg::Id::FileNotSupported);
  std::vector<char> data(static_cast<std::size_t>(blockSize_));
  file.Rewind();
  if (!data.empty()) file.i_file::Read(data.data(), static_cast<std::uint32_t>(data.size()));
  if (file.Failed()) return file.TakeError();

  // Lines end at a line feed that no backslash escapes.
  const std::string_view text(data.data(), data.size());
  std::size_t start = 0;
  bool first = true;
  while (start < text.size()) {
    std::size_t end = start;
    while (end < text.size() && text[end] != '\n') end += text[end] == '\\' ? 2 : 1;
    const bool ended = end < text.size();
    if (!ended) end = text.size();
    const std::string_view line = text.substr(start, end - start);
    start = end + 1;
    // The header is written anew before everything (with LF, also in a file
    // of CR LF lines); what follows the last line ending, when it starts with
    // "#", is the padding, made anew to the block's size.
    if (first && (line == kHeader || (line.size() == kHeader.size() + 1 && line.starts_with(kHeader) &&
                                      line.back() == '\r'))) {
      first = false;
      continue;
    }
    first = false;
    if (!ended && line.front() == '#') break;
    if (Common::Error e = AddLine(line); e.HasError()) return e;
  }
  return {};
}

Common::Error EnvironmentBlockImpl::AddLine(std::string_view line) {
  // Comment and blank lines stay in their places.
  if (line.empty() || line.front() == '#') {
    lines_.push_back({std::string(line), nullptr});
    return {};
  }
  const std::size_t equals = line.find('=');
  if (equals == std::string_view::npos || equals == 0) return MakeFileError(CORVANE_HERE, Msg::Id::FileCorrupted);
  auto variable = std::make_shared<EnvironmentVariableCommand>(std::string(line.substr(0, equals)),
                                                               Unescape(line.substr(equals + 1)));
  lines_.push_back({{}, variable});
  variables_.push_back(variable);
  return {};
}

Common::Error EnvironmentBlockImpl::ToString(std::string& text) {
  text.assign(kHeader);
  text += '\n';
  for (const Line& line : lines_) {
    if (line.variable) {
      std::string assignment;
      if (Common::Error e = line.variable->ToString(assignment); e.HasError()) return e;
      text += assignment;
    } else {
      text += line.text;
    }
    text += '\n';
  }
  if (text.size() > blockSize_) return MakeFileError(CORVANE_HERE, Msg::Id::FileNoMemory);
  text.append(static_cast<std::size_t>(blockSize_ - text.size()), '#');
  return {};
}

bool EnvironmentBlockImpl::IsModified() {
  for (const Line& line : lines_) {
    if (line.variable && line.variable->IsModified()) return true;
  }
  return false;
}

}  // namespace

Common::Error ReadEnvironmentBlock(si_file& file, std::shared_ptr<EnvironmentBlock>& block) {
  auto read = std::make_shared<EnvironmentBlockImpl>();
  if (Common::Error e = read->Init(file); e.HasError()) return e;
  block = std::move(read);
  return {};
}

Common::Error WriteEnvironmentBlock(ro_file& file, EnvironmentBlock& block) {
  std::string text;
  if (Common::Error e = block.ToString(text); e.HasError()) return e;
  // The loader writes the block by its sectors: the same bytes are
  // overwritten, the file is neither cut nor moved.
  if (file.GetSize() != text.size()) return MakeFileError(CORVANE_HERE, Msg::Id::FileInvalidArgument);
  if (text.empty()) return {};
  // Whatever is still pending for the file reaches the volume first, so that
  // the block's new bytes travel alone: the whole block in one write from a
  // buffer aligned to any sector size, which a driver passes to the disk as
  // one transfer, then a flush. A stop leaves the old block or the new one.
  file.Flush();
  if (file.Failed()) return file.TakeError();
  const std::size_t rounded = (text.size() + kTransferAlignment - 1) / kTransferAlignment * kTransferAlignment;
  std::unique_ptr<char, decltype(&std::free)> aligned(
      static_cast<char*>(std::aligned_alloc(kTransferAlignment, rounded)), &std::free);
  if (!aligned) return MakeFileError(CORVANE_HERE, Msg::Id::FileNoMemory);
  std::memcpy(aligned.get(), text.data(), text.size());
  file.SeekSet(0);
  if (!file.Failed()) file.o_file::Write(aligned.get(), static_cast<std::uint32_t>(text.size()));
  if (!file.Failed()) file.Flush();
  return file.TakeError();
}

}  // namespace Grub
