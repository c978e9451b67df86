// Runs random edit sequences with new seeds through both disk models for as
// long as asked, each in a child process (a crash or a sanitizer report is a
// finding too), and prints the shortest failing sequence of every finding.
//
//   random_edits_explore [--minutes M] [--first-seed S] [--steps N] [--max-findings K]
//                        [--kind K] [--count C]
//
// --kind runs one kind of disk and model only (its index in the list
// below), --count stops after C sequences: --first-seed S --kind K --count 1
// replays one printed failure. Each child runs LeakSanitizer when it is done
// (in a sanitized build): memory a sequence left behind is a finding too.
// Exit code 0 when no sequence failed, 1 otherwise.
#include <sys/wait.h>
#include <unistd.h>

#if defined(__SANITIZE_ADDRESS__)
#define CORVANE_EXPLORE_LSAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define CORVANE_EXPLORE_LSAN 1
#endif
#endif
#ifdef CORVANE_EXPLORE_LSAN
#include <sanitizer/lsan_interface.h>
#endif

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <map>
#include <set>
#include <string>

#include "core/fdisk/ver2c/tests/random_edits_models.h"

namespace {

using namespace testkit::edits;

struct Kind {
  const char* name;
  bool classic, gpt;
  std::uint32_t sectorSize;
  bool faults;
  bool large = false;  // 2^20 to 2^21 sectors
};
const Kind kKinds[] = {
    {"classic MBR 512", true, false, 512, false},
    {"classic MBR 512 faults", true, false, 512, true},
    {"classic MBR 4096", true, false, 4096, false},
    {"classic MBR 4096 faults", true, false, 4096, true},
    {"classic GPT 512", true, true, 512, false},
    {"classic GPT 512 faults", true, true, 512, true},
    {"classic GPT 4096", true, true, 4096, false},
    {"classic GPT 4096 faults", true, true, 4096, true},
    {"engine MBR 512", false, false, 512, false},
    {"engine MBR 512 faults", false, false, 512, true},
    {"engine MBR 4096", false, false, 4096, false},
    {"engine MBR 4096 faults", false, false, 4096, true},
    {"engine GPT 512", false, true, 512, false},
    {"engine GPT 512 faults", false, true, 512, true},
    {"engine GPT 4096", false, true, 4096, false},
    {"engine GPT 4096 faults", false, true, 4096, true},
    // Large disks (kinds 16 to 23) come after the small ones, whose indices
    // printed failures name.
    {"classic MBR 512 large faults", true, false, 512, true, true},
    {"classic MBR 4096 large faults", true, false, 4096, true, true},
    {"classic GPT 512 large faults", true, true, 512, true, true},
    {"classic GPT 4096 large faults", true, true, 4096, true, true},
    {"engine MBR 512 large faults", false, false, 512, true, true},
    {"engine MBR 4096 large faults", false, false, 4096, true, true},
    {"engine GPT 512 large faults", false, true, 512, true, true},
    {"engine GPT 4096 large faults", false, true, 4096, true, true},
};

// A child streams every edit before it runs it ('E' and the edit), then the
// result ('R', check, detail, fault count): a child that dies leaves behind
// the edits up to the one that killed it.
void WriteAll(int fd, const void* data, std::size_t size) {
  const auto* p = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = ::write(fd, p, size);
    if (n <= 0) return;
    p += n;
    size -= static_cast<std::size_t>(n);
  }
}
bool ReadAll(int fd, void* data, std::size_t size) {
  auto* p = static_cast<char*>(data);
  while (size > 0) {
    const ssize_t n = ::read(fd, p, size);
    if (n <= 0) return false;
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}
void SendEdit(int fd, const Edit& e) {
  WriteAll(fd, "E", 1);
  WriteAll(fd, &e, sizeof e);
}
void SendResult(int fd, const Result& r) {
  WriteAll(fd, "R", 1);
  for (const std::string* s : {&r.check, &r.detail}) {
    const std::uint64_t n = s->size();
    WriteAll(fd, &n, sizeof n);
    WriteAll(fd, s->data(), s->size());
  }
  const std::uint64_t count = r.faults;
  WriteAll(fd, &count, sizeof count);
  const char setUp = r.setUp ? 1 : 0;
  WriteAll(fd, &setUp, 1);
}
// True when the result arrived; the edits arrive either way.
bool Receive(int fd, Result& r) {
  for (char tag = 0; ReadAll(fd, &tag, 1);) {
    if (tag == 'E') {
      Edit e;
      if (!ReadAll(fd, &e, sizeof e)) return false;
      r.edits.push_back(e);
      continue;
    }
    for (std::string* s : {&r.check, &r.detail}) {
      std::uint64_t n = 0;
      if (!ReadAll(fd, &n, sizeof n) || n > (1u << 24)) return false;
      s->resize(n);
      if (!ReadAll(fd, s->data(), n)) return false;
    }
    std::uint64_t count = 0;
    char setUp = 0;
    if (!ReadAll(fd, &count, sizeof count) || !ReadAll(fd, &setUp, 1)) return false;
    r.faults = count;
    r.setUp = setUp != 0;
    r.failed = !r.check.empty();
    return true;
  }
  return false;
}

using Work = std::function<Result(const EditObserver&)>;

// Runs `work` in a child; a child that dies without an answer is a crash.
Result InChild(const Work& work, bool quiet) {
  int fds[2];
  if (::pipe(fds) != 0) std::abort();
  std::cout.flush();
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    Result r;
    r.failed = true;
    r.check = "crash";
    r.detail = "no child process: " + std::string(std::strerror(errno));
    return r;
  }
  if (pid == 0) {
    ::close(fds[0]);
    if (quiet) std::freopen("/dev/null", "w", stderr);
    const int out = fds[1];
    Result r;
    try {
      r = work([out](const Edit& e) { SendEdit(out, e); });
    } catch (const std::exception& e) {
      r.failed = true;
      r.check = "exception";
      r.detail = e.what();
    }
#ifdef CORVANE_EXPLORE_LSAN
    // Everything the run made is gone by now; what is left unreachable
    // leaked. A run that failed another check says so beside that check.
    if (__lsan_do_recoverable_leak_check() != 0) {
      const char* leaked = "LeakSanitizer found memory the run left behind (its report is on standard error)";
      if (r.failed) {
        r.detail += std::string("\n") + leaked;
      } else {
        r.failed = true;
        r.check = "leak";
        r.detail = leaked;
      }
    }
#endif
    SendResult(out, r);
    ::close(out);
    std::_Exit(0);
  }
  ::close(fds[1]);
  Result r;
  const bool answered = Receive(fds[0], r);
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!answered || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    r.failed = true;
    // Each edit is sent before it runs: a child that sent none died before
    // its edits (or was never started), which says nothing about them.
    r.setUp = !r.edits.empty();
    r.check = "crash";
    r.detail = WIFSIGNALED(status) ? "signal " + std::to_string(WTERMSIG(status))
                                   : "exit code " + std::to_string(WEXITSTATUS(status));
  }
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  double minutes = 1;
  std::uint32_t seed = static_cast<std::uint32_t>(std::chrono::system_clock::now().time_since_epoch().count());
  std::size_t steps = 25;
  std::size_t maxFindings = 20;
  long onlyKind = -1;
  std::size_t count = static_cast<std::size_t>(-1);
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--minutes") minutes = std::atof(argv[i + 1]);
    if (flag == "--first-seed") seed = static_cast<std::uint32_t>(std::strtoul(argv[i + 1], nullptr, 10));
    if (flag == "--steps") steps = std::strtoul(argv[i + 1], nullptr, 10);
    if (flag == "--max-findings") maxFindings = std::strtoul(argv[i + 1], nullptr, 10);
    if (flag == "--kind") onlyKind = std::strtol(argv[i + 1], nullptr, 10) % static_cast<long>(std::size(kKinds));
    if (flag == "--count") count = std::strtoul(argv[i + 1], nullptr, 10);
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double, std::ratio<60>>(minutes);
  std::cout << "random edits from seed " << seed << " for " << minutes << " minutes, " << steps
            << " edits a sequence" << std::endl;

  std::map<std::string, std::size_t> sequences;
  std::size_t edits = 0, faults = 0, findings = 0;
  std::set<std::string> seen;  // model kind and check of the findings printed
  for (std::size_t round = 0; std::chrono::steady_clock::now() < deadline && findings < maxFindings && round < count;
       ++round) {
    const Kind& kind = kKinds[onlyKind >= 0 ? static_cast<std::size_t>(onlyKind) : round % std::size(kKinds)];
    const Config config = MakeConfig(seed++, kind.gpt, kind.sectorSize, kind.faults, kind.large);
    const ModelFactory factory = kind.classic ? randomedits::ClassicModel() : randomedits::SchemeEngine();
    const Result result =
        InChild([&](const EditObserver& observe) { return RunGenerated(config, factory, steps, observe); }, false);
    ++sequences[kind.name];
    edits += result.edits.size();
    faults += result.faults;
    if (!result.failed) continue;
    ++findings;
    const std::string key = std::string(kind.name) + ": " + result.check;
    std::cout << "\nFAILED " << key << " (--first-seed " << config.seed << " --kind " << &kind - kKinds << ")" << std::endl;
    if (result.edits.empty()) {
      std::cout << Report(config, result) << std::endl;
      continue;
    }
    if (!seen.insert(key).second) {
      std::cout << "(the same check failed before; not shrunk again)\n" << Report(config, result) << std::endl;
      continue;
    }
    const Replayer replay = [&](const std::vector<Edit>& candidate) {
      return InChild([&](const EditObserver& observe) { return Replay(config, factory, candidate, observe); }, true);
    };
    std::cout << "shortest failing sequence:\n" << Report(config, Shrink(config, factory, result, replay)) << std::endl;
  }
  std::size_t total = 0;
  for (const auto& [name, made] : sequences) {
    std::cout << name << ": " << made << " sequences\n";
    total += made;
  }
  std::cout << "total: " << total << " sequences, " << edits << " edits, " << faults << " injected faults, "
            << findings << " failing" << std::endl;
  return findings == 0 ? 0 : 1;
}
