/*
 * Copies one open file into another and makes directory names for copied drives. The shorter copy
 * overloads end in the one that holds the loop, which passes on the first error of either file.
 * The naming code strips forbidden characters from its inputs before choosing among them.
 */
#include "core/file/utils.h"

#include <memory>
#include <new>

#include "core/common/message_catalog.h"
#include "messages/core_file.h"

Common::Error SimpleCopyFile(i_file* input, o_file* output, std::uint64_t* copied, std::uint32_t bufferSize) {
  // Cleared before any check, so the count is defined on every early return.
  if (copied) *copied = 0;
  if (!input) return MakeFileError(CORVANE_HERE, Msg::Id::FileReadError);
  if (!output) return MakeFileError(CORVANE_HERE, Msg::Id::FileWriteError);
  // A zero-sized buffer would read nothing and look like an empty input.
  if (bufferSize == 0) bufferSize = kSimpleCopyBufferSize;
  // The nothrow form returns null when memory runs out, which becomes an ordinary error result.
  std::unique_ptr<std::uint8_t[]> buffer(new (std::nothrow) std::uint8_t[bufferSize]);
  if (!buffer) return MakeFileError(CORVANE_HERE, Msg::Id::FileNoMemory);
  for (;;) {
    std::uint32_t done = 0;
    input->Read(buffer.get(), bufferSize, done);
    if (input->Failed()) return input->TakeError();
    // A short read is not the end; only zero bytes are. With full reads, 150000 bytes pass through
    // a 65536-byte buffer as 65536, 65536 and 18928, then 0 stops the loop.
    if (done == 0) return {};
    output->Write(buffer.get(), done);
    if (output->Failed()) return output->TakeError();
    // Added only after the write succeeded, so after a failure the count covers completed blocks
    // only.
    if (copied) *copied += done;
  }
}

Common::Error SimpleCopyFile(i_file* input, o_file* output, std::uint32_t bufferSize) {
  return SimpleCopyFile(input, output, nullptr, bufferSize);
}

Common::Error SimpleCopyFile(i_file* input, o_file* output) {
  return SimpleCopyFile(input, output, nullptr, kSimpleCopyBufferSize);
}

namespace {

bool IsInvalidNameChar(char16_t c) {
  return c <= 31 || c == u'"' || c == u'*' || c == u'/' || c == u':' || c == u'<' || c == u'>' || c == u'?' ||
         c == u'\\' || c == u'|';
}

std::u16string Cleaned(const char16_t* text, bool collapse) {
  std::u16string s = text ? text : u"";
  CleanFileName(s, collapse);
  return s;
}

}  // namespace

void CleanFileName(std::u16string& name, bool collapse) {
  std::u16string out;
  bool inRun = false;
  for (char16_t c : name) {
    if (!IsInvalidNameChar(c)) {
      // The space for a run waits until a valid character follows, so leading and trailing runs
      // leave none. "a//b:" becomes "a b" with collapse and "ab" without.
      if (inRun && !out.empty()) out.push_back(u' ');
      inRun = false;
      out.push_back(c);
    } else if (collapse) {
      inRun = true;
    }
  }
  while (!out.empty() && out.back() == u' ') out.pop_back();
  name = std::move(out);
}

std::u16string MakeMountDirName(const char16_t* fileName, const char16_t* displayName, const char16_t* label) {
  const std::u16string file = fileName ? fileName : u"";
  // For network-style names the separators become spaces: "//srv/share" gives "srv share".
  if (file.find(u"//") != std::u16string::npos) return Cleaned(fileName, true);
  const std::u16string cleanFile = Cleaned(fileName, false);
  const std::u16string cleanDisplay = Cleaned(displayName, false);
  if (file.find(u'/') != std::u16string::npos) {
    // A bare "/" cleans to nothing, so without a display name it is called "root".
    if (cleanDisplay.empty() && cleanFile.size() < 2) return u"root";
    return cleanDisplay;
  }
  // A display name equal to the file name adds nothing, so the label gets its chance.
  if (!cleanDisplay.empty() && cleanDisplay != cleanFile) return cleanDisplay;
  std::u16string result = label ? Cleaned(label, false) : std::u16string();
  if (!result.empty()) {
    if (!cleanFile.empty()) result += u"(" + cleanFile + u")";
    return result;
  }
  // Only a single letter, as left from "E:", needs the drive text around it.
  if (cleanFile.size() > 1) return cleanFile;
  const std::u16string drive = Common::LocalizeText(Msg::FileDriveDirName);
  if (drive.empty()) return cleanFile;
  return drive + u"(" + cleanFile + u")";
}
