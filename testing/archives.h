// ZIP archives made with Info-ZIP's zip, for the resource archive that the
// program carries appended to its file.
#pragma once

#include <filesystem>
#include <map>
#include <string>

namespace testkit {

// Writes `entries` (name inside the archive -> contents; names may hold
// folders, "de/ombrik_size.msg") as a ZIP archive to `archive`.
void MakeZip(const std::filesystem::path& archive, const std::map<std::string, std::string>& entries);
// Writes `prefix` (standing in for a program image) followed by a ZIP archive
// of `entries` to `file`, with the archive's offsets adjusted to the whole
// file (zip -A), as the build does to the program.
void MakeFileWithArchive(const std::filesystem::path& file, const std::string& prefix,
                         const std::map<std::string, std::string>& entries);

// Writes `file` as the program carries its archive: the branding file
// exe/resources/resource.xml of the sources and the empty built-in catalogue.
void MakeProgramWithResources(const std::filesystem::path& file);
// Puts such a program file in place of the running program's for the whole
// test program (the resource library reads its branding file once per
// process). Call from a static initialiser of the test file.
bool UseProgramResourcesInEveryTest();

}  // namespace testkit
