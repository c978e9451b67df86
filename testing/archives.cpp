/*
 * Makes ZIP archives by running the zip tool over files staged in a temporary folder, and appends
 * such an archive to leading bytes to imitate a program that carries its resources. The makers
 * build on one another, from plain archive to prefixed file to program file. A tool that exits
 * with a non-zero code is recorded as a test failure and then thrown, so no caller goes on with a
 * broken archive. The environment at the end makes one program file and keeps Platform pointed at
 * it until tear-down.
 */
#include "testing/archives.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "core/platform/resources/program_file.h"
#include "testing/testkit.h"

namespace testkit {

namespace fs = std::filesystem;

void MakeZip(const fs::path& archive, const std::map<std::string, std::string>& entries) {
  TempDir staging;
  // The path is made absolute because zip runs inside the staging folder, where a relative one
  // would lead elsewhere.
  std::vector<std::string> argv = {"zip", "-q", "-X", fs::absolute(archive).string()};
  for (const auto& [name, contents] : entries) {
    fs::path file = staging.path() / name;
    fs::create_directories(file.parent_path());
    WriteFile(file, contents);
    argv.push_back(name);
  }
  // zip adds to an archive that already exists, so entries of an earlier one would survive.
  // Removing a missing file is no error.
  fs::remove(archive);
  // zip takes the names relative to its working folder; run it there through env.
  std::vector<std::string> inFolder = {"env", "-C", staging.path().string()};
  inFolder.insert(inFolder.end(), argv.begin(), argv.end());
  RunResult r = Run(inFolder);
  if (r.exitCode != 0) {
    ADD_FAILURE() << "zip failed: " << r.out << r.err;
    throw std::runtime_error("zip failed");
  }
}

void MakeFileWithArchive(const fs::path& file, const std::string& prefix,
                         const std::map<std::string, std::string>& entries) {
  TempDir scratch;
  MakeZip(scratch / "a.zip", entries);
  std::vector<std::uint8_t> zip = ReadFile(scratch / "a.zip");
  std::string whole = prefix;
  whole.append(zip.begin(), zip.end());
  WriteFile(file, whole);
  RunResult r = Run({"zip", "-q", "-A", file.string()});
  if (r.exitCode != 0) {
    ADD_FAILURE() << "zip -A failed: " << r.out << r.err;
    throw std::runtime_error("zip -A failed");
  }
}

void MakeProgramWithResources(const fs::path& file) {
  const std::vector<std::uint8_t> xml = ReadFile(SourceDir() / "exe" / "resources" / "resource.xml");
  MakeFileWithArchive(file, "program image",
                      {{"ombrik_size.msg", ""}, {"resource.xml", std::string(xml.begin(), xml.end())}});
}

namespace {

class ProgramResources : public ::testing::Environment {
 public:
  void SetUp() override {
    MakeProgramWithResources(dir_.path() / "program");
    const std::string path = (dir_.path() / "program").string();
    Platform::SetProgramFilePathForTesting(std::u16string(path.begin(), path.end()));
  }
  void TearDown() override { Platform::SetProgramFilePathForTesting(u""); }

 private:
  TempDir dir_;
};

}  // namespace

bool UseProgramResourcesInEveryTest() {
  ::testing::AddGlobalTestEnvironment(new ProgramResources);
  return true;
}

}  // namespace testkit
