/*
 * Drives RunMain with a FakeEngine in place of real disks: a test fills in the fake's disks,
 * results and errors, runs the main function, then compares the printed text, the exit code and
 * the calls the fake recorded. Console lines are caught in a memory stream, and tests that also
 * look at the diagnostics give RunMain a second stream. The last tests leave the engine aside and
 * read the wanted size from registry files named by CORVANE_REGISTRY. GetWantedOmbrikSize keeps
 * its first result for the whole process, so the fixture resets that cache around each test.
 */
#include "exe/ombrik_main.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/common/status_error.h"
#include "core/platform/drvgate/drvgate.h"
#include "core/platform/resources/program_file.h"
#include "exe/tests/fake_engine.h"
#include "testing/archives.h"
#include "testing/testkit.h"

namespace {

using namespace OmbrikSize;
using OmbrikSize::testing::FakeDisk;
using OmbrikSize::testing::FakeEngine;
using OmbrikSize::testing::FakeEntry;

// A bus code that must differ from kBusUsb: disks carrying it stand for those the search has to
// pass over, even when they hold the right label.
constexpr std::uint64_t kSata = 11;
const std::string kStarted = "The process of increasing the size of the Ombrik partition has started. Please wait...\n";

// Given to RunMain as the callback for the wanted size, so the engine tests do not depend on a
// registry file. In 512-byte sectors it is 8388608.
std::uint64_t FourGiB() { return 4 * kGiB; }

// What `write` printed to the stream it is given.
template <typename Write>
std::string Printed(Write write) {
  char* buf = nullptr;
  std::size_t len = 0;
  std::FILE* out = open_memstream(&buf, &len);
  write(out);
  // open_memstream sets buf and len reliably only on a flush or close, so the stream is closed
  // before they are read. The buffer comes from malloc and belongs to the caller, hence the free
  // after the copy.
  std::fclose(out);
  std::string text(buf, len);
  std::free(buf);
  return text;
}

// Runs the main function and returns what it printed.
std::string RunPrinting(FakeEngine& engine, int& exitCode) {
  // No diagnostics stream is passed here, so the result holds the console lines alone; RunBoth
  // catches the two streams apart.
  return Printed([&](std::FILE* out) { exitCode = RunMain(engine, out, &FourGiB); });
}

// A null label leaves the entry's label as FakeEntry sets it up, which is how a partition without
// a label is made. fsSectors stays 0 except in rows about a file system smaller than its
// partition.
FakeEntry Part(std::uint64_t id, const char16_t* label, std::uint64_t sectors = 1 << 20, std::uint64_t fsSectors = 0) {
  FakeEntry e;
  e.id = id;
  if (label) e.label = label;
  e.sectors = sectors;
  e.fsSectors = fsSectors;
  return e;
}
// A stretch of unpartitioned space. The search for a donor has to step over it: with Free()
// between partitions 21 and 22, 22 is still the source.
FakeEntry Free() {
  FakeEntry e;
  e.partition = false;
  e.sectors = 1000;
  return e;
}

// One run: the disks found, what the fake answers, and what must come out. The fields after
// exitCode have defaults for a run that hands nothing over, so a row stops at the last value it
// needs.
struct Case {
  const char* name;
  std::vector<FakeDisk> disks;
  std::string printed;  // after the first line
  int exitCode;
  // Both 0 means the search failed; this includes a rescue partition without a donor, which is not
  // handed over either. A target alone means the size already suffices. Both set means the
  // operation was prepared.
  std::uint64_t target = 0, source = 0;  // expected hand-over (0: none)
  bool prepare = true;
  bool lockable = true;
  // What the fake operation's run returns. RunMain passes it on as the exit code, so 1, 2 and 4
  // each come back unchanged.
  int run = 0;
};

// Every console line and exit code of the main function.
TEST(OmbrikMain, ConsoleLinesAndExitCodes) {
  const std::uint64_t small = 1 << 20;                 // 512 MiB in 512-byte sectors
  // 8388608 sectors. The row with 4096-byte sectors uses a quarter of that, 2097152, which is 8
  // GiB and so passes only if the disk's own sector size is used. A file system 64 sectors (32
  // KiB) short of this still counts as large enough, while one of 512 MiB in a partition of this
  // size makes the job run again.
  const std::uint64_t exact = 4 * kGiB / 512;          // exactly the wanted size
  const std::string none = "Failed to find Ombrik partition.\n";
  const std::string noDonor = "Failed to find partition for backup.\n";
  const std::string done = "Operation completed successfully.\nPlease run Corvane Tessaly and update Ombrik.\n";
  const std::string failed = "Operation failed.\n";
  Case cases[] = {
      {"no USB disk", {{1, kSata, 512, {Part(11, u"DATA")}}}, none, 1},
      {"no disk at all", {}, none, 1},
      {"label in other case", {{1, kBusUsb, 512, {Part(11, u"corvane px"), Part(12, u"DATA")}}}, none, 1},
      {"label with trailing blank", {{1, kBusUsb, 512, {Part(11, u"CORVANE PX "), Part(12, u"DATA")}}}, none, 1},
      {"label only on a SATA disk", {{1, kSata, 512, {Part(11, u"CORVANE PX"), Part(12, u"DATA")}}}, none, 1},
      {"partition without label", {{1, kBusUsb, 512, {Part(11, nullptr), Part(12, nullptr)}}}, none, 1},
      {"rescue partition last, free space after",
       {{1, kBusUsb, 512, {Part(11, u"DATA"), Part(12, u"CORVANE PX", small), Free()}}}, noDonor, 1},
      {"first USB disk with the label is the only one searched",
       {{1, kBusUsb, 512, {Part(11, u"CORVANE PX", small)}},
        {2, kBusUsb, 512, {Part(21, u"CORVANE PX", small), Part(22, u"DATA")}}},
       noDonor, 1},
      {"free space between the two",
       {{1, kSata, 512, {Part(1, u"CORVANE PX"), Part(2, u"SYS")}},
        {2, kBusUsb, 512, {Free(), Part(21, u"CORVANE PX", small), Free(), Part(22, u"DATA"), Part(23, u"MORE")}}},
       done, 0, 21, 22},
      {"two labelled partitions: last is rescue, donor follows the first",
       {{1, kBusUsb, 512,
         {Part(11, u"CORVANE PX", small), Part(12, u"DATA"), Part(13, u"CORVANE PX", small), Part(14, u"X")}}},
       done, 0, 13, 12},
      {"already exactly large enough", {{1, kBusUsb, 512, {Part(11, u"CORVANE PX", exact), Part(12, u"D")}}},
       "Nothing to increase. Current size is sufficient.\n", 0, 11},
      {"larger through the sector size", {{1, kBusUsb, 4096, {Part(11, u"CORVANE PX", exact / 4), Part(12, u"D")}}},
       "Nothing to increase. Current size is sufficient.\n", 0, 11},
      {"large enough, its file system a few clusters short",
       {{1, kBusUsb, 512, {Part(11, u"CORVANE PX", exact, exact - 64), Part(12, u"D")}}},
       "Nothing to increase. Current size is sufficient.\n", 0, 11},
      {"large enough, its file system not grown with it",
       {{1, kBusUsb, 512, {Part(11, u"CORVANE PX", exact, small), Part(12, u"D")}}}, done, 0, 11, 12},
      {"prepare fails, disk lockable", {{1, kBusUsb, 512, {Part(11, u"CORVANE PX", small), Part(12, u"D")}}},
       "Failed to prepare operation.\n", 1, 11, 12, false, true},
      {"prepare fails, disk in use", {{1, kBusUsb, 512, {Part(11, u"CORVANE PX", small), Part(12, u"D")}}},
       "Failed to lock USB disk.\nPlease close all opened files on the disk and try again.\n", 1, 11, 12, false, false},
      {"run gives 1", {{1, kBusUsb, 512, {Part(11, u"CORVANE PX", small), Part(12, u"D")}}}, failed, 1, 11, 12, true,
       true, 1},
      {"run gives 2", {{1, kBusUsb, 512, {Part(11, u"CORVANE PX", small), Part(12, u"D")}}}, failed, 2, 11, 12, true,
       true, 2},
      {"run gives 4", {{1, kBusUsb, 512, {Part(11, u"CORVANE PX", small), Part(12, u"D")}}}, failed, 4, 11, 12, true,
       true, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeEngine engine;
    engine.disks = c.disks;
    engine.operation.prepareResult = c.prepare;
    engine.operation.runResult = c.run;
    // Asked for only after a failed prepare, to choose the message: if the disk can be locked, the
    // general "Failed to prepare" line is printed; if not, the user is told to close the open
    // files.
    engine.lockResult = c.lockable;
    // Starts at a value that no row expects, so an exit code that was never assigned cannot pass
    // for a right one.
    int code = -1;
    EXPECT_EQ(RunPrinting(engine, code), kStarted + c.printed);
    EXPECT_EQ(code, c.exitCode);
    EXPECT_TRUE(engine.started);
    EXPECT_EQ(engine.operation.refs, 0);  // the operation's reference is given up
    EXPECT_EQ(engine.liveHolders, 0);
    // The walk ran with journalling off and put the setting back.
    EXPECT_EQ(engine.journalledSelections, 0);
    EXPECT_FALSE(engine.journalOff);
    EXPECT_TRUE(engine.settingStack.empty());

    auto& op = engine.operation;
    // Whole lists are compared, so handing the target over twice fails as surely as handing over
    // the wrong one.
    EXPECT_EQ(op.targets, c.target ? std::vector<std::uint64_t>{c.target} : std::vector<std::uint64_t>{});
    EXPECT_EQ(op.sources, c.source ? std::vector<std::uint64_t>{c.source} : std::vector<std::uint64_t>{});
    // The size goes with the donor: when the partition is already large enough, the target is set
    // but no size is.
    EXPECT_EQ(op.sizes, c.source ? std::vector<std::uint64_t>{4 * kGiB} : std::vector<std::uint64_t>{});
    // Records that prepare was called, not that it succeeded: it is expected to be true in the two
    // rows where prepare fails as well.
    EXPECT_EQ(op.prepared, c.source != 0);
    // A run that was begun must also be finished, whatever it returned; the rows with results 1, 2
    // and 4 check this for failures.
    EXPECT_EQ(op.ran, op.finished);
    EXPECT_EQ(op.ran, c.source != 0 && c.prepare);
    // True only where the lock was tried and obtained. A successful prepare must leave the disk
    // without this extra lock.
    EXPECT_EQ(engine.locked, c.source != 0 && !c.prepare && c.lockable);
  }
}

// A boot repair that failed is named on the diagnostics stream, one line
// each with its chain's texts; the run keeps its lines and its exit code.
TEST(OmbrikMain, FailedRepairsAreNamedAndTheRunKeepsItsResult) {
  FakeEngine engine;
  engine.disks = {{1, kBusUsb, 512, {Part(11, u"CORVANE PX", 1 << 20), Part(12, u"DATA")}}};
  // Two levels, the inner text with a line break, to show the joining: the outer text loses its
  // full stop, a colon and a blank follow, and the break becomes a blank. The second repair has no
  // text and is printed by its code in hexadecimal.
  Common::Error store(CORVANE_HERE, 0x390026, u"The boot store cannot be rewritten.");
  store.AddError(Common::Error(CORVANE_HERE, 0x40011, u"The file cannot be found:\nBoot\\BCD"));
  engine.failedRepairs = {store, Common::Error::ErrorNoText(CORVANE_HERE, 0x39000A)};
  int code = -1;
  std::string out;
  // One capture inside the other keeps the streams apart: the inner one takes the console lines,
  // the outer one the diagnostics.
  const std::string diagnostics = Printed([&](std::FILE* errors) {
    out = Printed([&](std::FILE* lines) { code = RunMain(engine, lines, &FourGiB, errors); });
  });
  EXPECT_EQ(code, 0);
  EXPECT_EQ(out, kStarted + "Operation completed successfully.\nPlease run Corvane Tessaly and update Ombrik.\n");
  EXPECT_EQ(diagnostics,
            "The boot store cannot be rewritten: The file cannot be found: Boot\\BCD.\n"
            "error 0x39000A.\n");
  // RunMain takes the failures out of the engine, so a later call would not report them again.
  EXPECT_TRUE(engine.failedRepairs.empty());
}

TEST(OmbrikMain, OnlyUsbDisksAreLookedAtUntilTheLabelIsFound) {
  FakeEngine engine;
  // Disk 1 has the label but no partition after it. Were it taken despite its bus, the run would
  // end without a donor and give 1, so the exit code 0 below shows that disk 2 was used.
  engine.disks = {{1, kSata, 512, {Part(1, u"CORVANE PX")}},
                  {2, kBusUsb, 512, {Part(21, u"CORVANE PX", 100), Part(22, u"D")}},
                  {3, kBusUsb, 512, {Part(31, u"X")}}};
  int code = -1;
  RunPrinting(engine, code);
  EXPECT_EQ(code, 0);
  // The bus of disk 1 is still asked for, since that is how it is ruled out; the search ends at
  // disk 2, where the label is found.
  EXPECT_EQ(engine.busQueried, (std::vector<std::uint64_t>{1, 2}));  // disk 3 never walked
}

TEST(OmbrikMain, LoadFailureAndEngineErrorsEndInOrder) {
  struct Case {
    const char* name;
    bool loads;
    bool createFails;
    // The step in which the fake throws; an empty string means none. The error must not leave
    // RunMain: it becomes exit code 1 with no console line after the first, and the operation is
    // still released.
    const char* throwIn;
    std::string printed;
  } cases[] = {
      {"disks cannot be loaded", false, false, "", "Failed to load disks.\n"},
      {"no operation object", true, true, "", ""},
      {"error thrown while loading", true, false, "load", ""},
      {"error thrown while preparing", true, false, "prepare", ""},
      {"error thrown while running", true, false, "run", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeEngine engine;
    engine.disks = {{1, kBusUsb, 512, {Part(11, u"CORVANE PX", 100), Part(12, u"D")}}};
    engine.operation.loadResult = c.loads;
    engine.operation.throwIn = c.throwIn;
    engine.createFails = c.createFails;
    int code = -1;
    EXPECT_EQ(RunPrinting(engine, code), kStarted + c.printed);
    EXPECT_EQ(code, 1);
    // The count stays at 1 when creation fails, as RunMain got no operation and has no reference
    // to give up. In the other rows it must reach 0, also when an error was thrown on the way.
    EXPECT_EQ(engine.operation.refs, c.createFails ? 1 : 0);
    EXPECT_EQ(engine.liveHolders, 0);
  }
}

// What the main function printed on its two streams; the diagnostics go
// to a real file, as the stop signal's line is written to its descriptor.
struct Printout {
  std::string out, diagnostics;
  int exitCode = -1;
};
Printout RunBoth(FakeEngine& engine) {
  Printout p;
  std::FILE* diagnostics = std::tmpfile();
  p.out = Printed([&](std::FILE* out) { p.exitCode = RunMain(engine, out, &FourGiB, diagnostics); });
  // The same stream is now read after being written, which C allows only with a flush or a
  // repositioning in between.
  std::fflush(diagnostics);
  std::rewind(diagnostics);
  // c is an int because fgetc returns EOF outside the range of a byte; in a char, the byte 0xFF
  // could be taken for the end.
  for (int c; (c = std::fgetc(diagnostics)) != EOF;) p.diagnostics += static_cast<char>(c);
  // Closing also deletes the file, as tmpfile made it.
  std::fclose(diagnostics);
  return p;
}

// An error with an optional second record beneath it. The codes do not show in the output here,
// since a code is printed only for a chain without any text.
Common::Error Chain(const char16_t* outer, const char16_t* inner) {
  Common::Error error(CORVANE_HERE, 0x2160008, outer);
  if (inner) error.AddError(Common::Error(CORVANE_HERE, 0x70010, inner));
  return error;
}

// Every failure adds one line to the diagnostics: the engine's error chain,
// outermost first, or the main function's own reason when the engine has
// none to give. Success and "nothing to do" add nothing.
TEST(OmbrikMain, EveryFailureGivesOneReasonLine) {
  const std::uint64_t small = 1 << 20;
  struct Case {
    const char* name;
    // Put on a single USB disk with 512-byte sectors. The last row's 8 GiB is 16777216 sectors,
    // twice the wanted size, so that run stops with nothing to do.
    std::vector<FakeEntry> entries;
    bool loads = true, prepares = true;
    int run = 0;
    const char* throwIn = "";
    std::string diagnostics;
  } cases[] = {
      {"disks cannot be loaded", {Part(11, u"CORVANE PX", small), Part(12, u"D")}, false, true, 0, "",
       "A format/resize error: The volume is damaged.\n"},
      {"no rescue partition", {Part(11, u"DATA")}, true, true, 0, "",
       "No USB disk holds a partition labelled \"CORVANE PX\" whose file system can be read.\n"},
      {"no donor", {Part(11, u"CORVANE PX", small)}, true, true, 0, "",
       "No partition follows the rescue partition on its disk.\n"},
      {"prepare fails", {Part(11, u"CORVANE PX", small), Part(12, u"D")}, true, false, 0, "",
       "A format/resize error: The volume is damaged.\n"},
      {"run fails", {Part(11, u"CORVANE PX", small), Part(12, u"D")}, true, true, 1, "",
       "A format/resize error: The volume is damaged.\n"},
      {"engine error thrown", {Part(11, u"CORVANE PX", small), Part(12, u"D")}, true, true, 0, "prepare",
       "Engine failure.\n"},
      {"success", {Part(11, u"CORVANE PX", small), Part(12, u"D")}, true, true, 0, "", ""},
      {"nothing to do", {Part(11, u"CORVANE PX", 8 * kGiB / 512), Part(12, u"D")}, true, true, 0, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeEngine engine;
    engine.disks = {{1, kBusUsb, 512, c.entries}};
    engine.operation.loadResult = c.loads;
    engine.operation.prepareResult = c.prepares;
    engine.operation.runResult = c.run;
    engine.operation.throwIn = c.throwIn;
    // Set for each row, also those that succeed or fail for another reason. This shows that the
    // operation's cause is printed only when loading, preparing or running reports failure: a
    // missing partition gives RunMain's own reason, and a thrown error gives its own text.
    engine.operation.cause = Chain(u"A format/resize error.", u"The volume is damaged.");
    EXPECT_EQ(RunBoth(engine).diagnostics, c.diagnostics);
  }
}

TEST(OmbrikMain, ErrorChainsPrintAsOneLine) {
  const auto line = [](const Common::Error& e) { return Printed([&](std::FILE* f) { PrintErrorChain(f, e); }); };
  // An empty error prints nothing at all, not even a line end, unlike the error below that has a
  // code but no text.
  EXPECT_EQ(line(Common::Error()), "");
  EXPECT_EQ(line(Chain(u"Outer.", nullptr)), "Outer.\n");
  EXPECT_EQ(line(Chain(u"Two\nlines.", u"Inner text.")), "Two lines: Inner text.\n");
  // A record without text is left out; a chain of none still names its code.
  Common::Error silent = Common::Error::ErrorNoText(CORVANE_HERE, 0x70022);
  EXPECT_EQ(line(silent), "error 0x70022.\n");
  Common::Error mixed = Chain(u"Outer.", nullptr);
  // The record without text adds neither its code nor a colon once another record in the chain has
  // text.
  mixed.AddError(silent);
  EXPECT_EQ(line(mixed), "Outer.\n");
}

// A run that fails: a disk that went away is named after the reason, and a
// run that had already moved a partition says that a second run goes on.
TEST(OmbrikMain, AFailedRunNamesAGoneDiskAndSaysWhenASecondRunGoesOn) {
  const std::string gone = "The USB disk went away during the job: /dev/sdb (USB DISK).\n";
  const std::string again =
      "The disk was left sound with the job partly done: once the disk is back, running the program again "
      "finishes the job.\n";
  // The two extra lines depend on separate things: the first on the status in the error chain, the
  // second on whether a partition was already moved. The four rows are the four combinations, and
  // when both lines apply, the gone disk is named first.
  struct Case {
    const char* name;
    std::uint32_t status;
    std::uint32_t moves;
    std::string after;  // what follows the reason line
  } cases[] = {
      {"disk gone before any move", drvgate::kDeviceNotConnected, 0, gone},
      {"disk gone after the donor moved", drvgate::kDeviceNotConnected, 1, gone + again},
      {"read fault after the donor moved", drvgate::kReadFault, 1, again},
      {"read fault before any move", drvgate::kReadFault, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeEngine engine;
    // The last two values are the device path and the name that the line about the gone disk puts
    // together as "/dev/sdb (USB DISK)".
    engine.disks = {{1, kBusUsb, 512, {Part(11, u"CORVANE PX", 1 << 20), Part(12, u"D")}, u"/dev/sdb", "USB DISK"}};
    engine.operation.runResult = 1;
    engine.operation.cause = Chain(u"Write error.", nullptr);
    // The status lies beneath the write error, so RunMain has to search the chain for it; looking
    // at the outermost record alone would miss the gone disk.
    engine.operation.cause.AddError(Common::MakeStatusError(c.status, CORVANE_HERE));
    engine.movesDone = c.moves;
    const Printout p = RunBoth(engine);
    EXPECT_EQ(p.out, kStarted + "Operation failed.\n");
    EXPECT_EQ(p.exitCode, 1);
    // The reason is printed by the same function instead of being spelled out, since the status
    // error brings its own text. Its format is checked in ErrorChainsPrintAsOneLine.
    const std::string reason = Printed([&](std::FILE* f) { PrintErrorChain(f, engine.operation.cause); });
    EXPECT_EQ(p.diagnostics, reason + c.after);
  }
}

// Counts the signals that reach the process's own handler. As that handler simply returns, a
// signal RunMain fails to intercept shows up as a wrong count instead of ending the test program.
int g_markerCalls = 0;
extern "C" void MarkerHandler(int) { ++g_markerCalls; }

// While the run writes, SIGINT, SIGTERM and SIGHUP do not end the process:
// the first asks the engine once to stop and prints the stop line at once;
// the run's own result decides what follows. Before and after the run the
// process's own handlers are in place.
TEST(OmbrikMain, StopSignalsDuringTheRunAskTheEngineToStopOnce) {
  struct sigaction marker {}, saved[3] {};
  marker.sa_handler = &MarkerHandler;
  sigemptyset(&marker.sa_mask);
  const int signals[] = {SIGINT, SIGTERM, SIGHUP};
  // The marker is installed before RunMain, so it is what RunMain has to put back afterwards. The
  // handlers found here are kept for the end of the test.
  for (int i = 0; i < 3; ++i) ASSERT_EQ(::sigaction(signals[i], &marker, &saved[i]), 0);
  FakeEngine engine;
  engine.disks = {{1, kBusUsb, 512, {Part(11, u"CORVANE PX", 1 << 20), Part(12, u"D")}}};
  // Four signals, SIGINT among them twice: later ones, whether of another kind or a repeat, must
  // neither ask the engine again nor print a second stop line.
  engine.operation.raiseInRun = {SIGINT, SIGTERM, SIGHUP, SIGINT};
  engine.operation.runResult = 2;
  engine.operation.cause = Chain(u"The change was stopped on request after its last finished step.", u"Canceled.");
  const Printout p = RunBoth(engine);
  EXPECT_EQ(engine.stopRequests, 1);
  EXPECT_EQ(g_markerCalls, 0);
  EXPECT_EQ(p.out, kStarted + "Operation failed.\n");
  EXPECT_EQ(p.exitCode, 2);
  // The stop line comes first because it is written when the signal arrives, the reason only once
  // the run has returned.
  EXPECT_EQ(p.diagnostics,
            "Stopping at the next safe point; stopping now would damage the disk.\n"
            "The change was stopped on request after its last finished step: Canceled.\n");
  std::raise(SIGTERM);  // the run is over: the process's own handler again
  EXPECT_EQ(g_markerCalls, 1);
  // Puts back the handlers from before the test, so later tests in this process are not left with
  // the marker.
  for (int i = 0; i < 3; ++i) ::sigaction(signals[i], &saved[i], nullptr);
}

// The wanted size from a real registry file through the key wrapper.
TEST(WantedSize, RegistryValueRule) {
  testkit::TempDir dir;
  testkit::WriteFile(dir / "registry.reg",
                     "Windows Registry Editor Version 5.00\n\n"
                     "[HKEY_LOCAL_MACHINE\\Software\\Corvane\\Tessaly\\Settings]\n"
                     "\"Zero\"=dword:00000000\n"
                     "\"Negative\"=dword:ffffffff\n"
                     "\"TwentySix\"=dword:0000001a\n"
                     "\"One\"=dword:00000001\n"
                     "\"TwentyFive\"=dword:00000019\n"
                     "\"Eight\"=hex(b):08,00,00,00,00,00,00,00\n"
                     "\"TwoBytes\"=hex(4):05,00\n"
                     "\"BinaryTen\"=hex:0a,00,00,00\n");
  ::setenv("CORVANE_REGISTRY", (dir / "registry.reg").c_str(), 1);
  Windows::Registry hklm(PlatformReg::LocalMachine(), 0);
  const std::u16string key = u"Software\\Corvane\\Tessaly\\Settings";
  // The number counts as GiB if it lies from 1 to 25: One gives 1073741824 bytes and TwentyFive
  // 26843545600. Zero, 26 and ffffffff fall back to 4 GiB, as does a missing value. The data must
  // be four bytes long, so the values of eight and two bytes fall back too, but the type need not
  // be dword: BinaryTen, the bytes 0a 00 00 00, is read low byte first as 10.
  struct Case {
    const char16_t* value;
    std::uint64_t bytes;
  } cases[] = {{u"Missing", 4294967296}, {u"Eight", 4294967296},  {u"TwoBytes", 4294967296},
               {u"Zero", 4294967296},    {u"Negative", 4294967296}, {u"TwentySix", 4294967296},
               {u"One", 1073741824},     {u"TwentyFive", 26843545600}, {u"BinaryTen", 10 * kGiB}};
  for (const auto& c : cases) {
    const std::u16string name(c.value);
    EXPECT_EQ(ReadWantedSize(hklm, key, name), c.bytes) << std::string(name.begin(), name.end());
  }
  // A missing key is treated like a missing value, with no error.
  EXPECT_EQ(ReadWantedSize(hklm, u"Software\\Nothing", u"One"), 4 * kGiB);
  ::unsetenv("CORVANE_REGISTRY");
}

// A program file whose archive names the key "Software\Test" and the value
// "Size", and the registry file beside it.
class BrandedProgram : public ::testing::Test {
 protected:
  // Sets up what GetWantedOmbrikSize depends on: the program file whose archive gives the names,
  // the registry file's path, and an empty cache. The registry file itself is not made here; each
  // test writes its own before the first read.
  void SetUp() override {
    testkit::MakeFileWithArchive(
        dir_ / "program", "image",
        {{"resource.xml",
          "<?xml version=\"1.0\"?><resource><string name=\"ombrik_size\">Size</string>"
          "<string name=\"registry_settings\">Software\\Test</string></resource>"}});
    auto path = (dir_ / "program").string();
    Platform::SetProgramFilePathForTesting(std::u16string(path.begin(), path.end()));
    ::setenv("CORVANE_REGISTRY", registry().c_str(), 1);
    ResetWantedOmbrikSizeForTesting();
  }
  void TearDown() override {
    // Drops the size read from this test's folder, which would otherwise answer later calls in the
    // same process.
    ResetWantedOmbrikSizeForTesting();
    ::unsetenv("CORVANE_REGISTRY");
    Platform::SetProgramFilePathForTesting(u"");
  }
  std::string registry() const { return (dir_ / "registry.reg").string(); }
  testkit::TempDir dir_;
};

// The names of key and value come from the program's branding strings; the
// result is computed once, and a readable file prints nothing.
TEST_F(BrandedProgram, WantedSizeNamesFromTheResourceArchiveAndCached) {
  testkit::WriteFile(registry(),
                     "Windows Registry Editor Version 5.00\n[HKEY_LOCAL_MACHINE\\Software\\Test]\n\"Size\"=dword:7\n");
  std::uint64_t wanted = 0;
  EXPECT_EQ(Printed([&](std::FILE* err) { wanted = GetWantedOmbrikSize(err); }), "");
  EXPECT_EQ(wanted, 7 * kGiB);
  // The value changes from 7 to 9 on disk, yet the next call must still give 7 GiB: it answers
  // from the cache and does not read the file again.
  testkit::WriteFile(registry(),
                     "Windows Registry Editor Version 5.00\n[HKEY_LOCAL_MACHINE\\Software\\Test]\n\"Size\"=dword:9\n");
  EXPECT_EQ(GetWantedOmbrikSize(), 7 * kGiB);
}

// A registry file that cannot be read gives 4 GiB, and says so in one line
// naming the file, the line and what is wrong; the file is left as it is.
TEST_F(BrandedProgram, WantedSizeFallsBackNamingTheUnreadableRegistryFile) {
  // The third line holds a valid size of 7, but the fourth has a single hex digit where a byte
  // needs two. One bad line makes the whole file count as unreadable, so the 7 is not used and the
  // result is 4 GiB.
  const std::string before =
      "Windows Registry Editor Version 5.00\n[HKEY_LOCAL_MACHINE\\Software\\Test]\n\"Size\"=dword:7\n\"Bad\"=hex:1\n";
  testkit::WriteFile(registry(), before);
  std::uint64_t wanted = 0;
  EXPECT_EQ(Printed([&](std::FILE* err) { wanted = GetWantedOmbrikSize(err); }),
            "The registry file cannot be read, the wanted size is 4 GiB: " + registry() +
                ": line 4: malformed value data\n");
  EXPECT_EQ(wanted, 4 * kGiB);
  const auto after = testkit::ReadFile(registry());
  EXPECT_EQ(std::string(after.begin(), after.end()), before);
}

}  // namespace
