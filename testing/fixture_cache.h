// Fixtures made once and shared by the test processes of a build. CTest runs
// every test in a process of its own, so a volume made in SetUpTestSuite or
// in a function-local static is otherwise made again for every test that uses
// it; a fixture that takes seconds then costs seconds per test.
#pragma once

#include <filesystem>
#include <functional>
#include <string>

namespace testkit {

// The folder of the fixture `name` of the running test program, made by
// `make` the first time any process asks for it and kept in the build folder
// (fixture_cache/<program>/). `make` fills the empty folder it is given; it
// runs under a file lock, so test processes that ask at the same time wait
// for the one that makes it. A fixture is made again when the test program
// is rebuilt or `key` changes: `key` names the recipe's version and whatever
// outside input it reads (bump it when the recipe changes in a way a rebuild
// does not show, e.g. a fixture file it copies). A `make` that fails (an
// exception, or a fatal GoogleTest failure) leaves nothing behind: the next
// process tries again, and this one's test fails.
//
// The files in the folder are shared: never write them. Copy a file a test
// changes with CopyImage into the test's own TempDir first.
std::filesystem::path SharedFixture(const std::string& name, const std::string& key,
                                    const std::function<void(const std::filesystem::path& folder)>& make);

// Copies a file and keeps its holes: a clone of the same blocks where the file
// system shares them (btrfs, XFS), else only the data regions are copied.
// Throws std::runtime_error on any failure.
void CopyImage(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace testkit
