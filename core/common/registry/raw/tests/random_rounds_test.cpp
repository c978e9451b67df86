// Random rounds of open, edit and close over the public hive interface,
// checked against a model of the expected content after every close: our
// reader must give exactly the model, and hivexml must accept the file.
// Values of every size class (inline, one cell, big data) are set, replaced
// and deleted; keys are made and deleted with their subtrees. Every tenth
// close is recorded and rebuilt as a cut at every point of its writes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <map>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/common/registry/raw/file_pro.h"
#include "core/common/registry/raw/reg_raw.h"
#include "hive_test_util.h"

namespace {

using Common::RegKey;
using Common::RegValue;
using Common::RegValueData;

struct Node {
  std::vector<std::pair<std::u16string, std::vector<std::uint8_t>>> values;  // in list order
  std::map<std::u16string, Node> keys;                                        // names are upper case ASCII
};

// The model in the form hivetest::Dump gives.
void DumpModel(const Node& node, const std::string& path, std::string& out) {
  out += "[" + path + "]\n";
  for (const auto& [name, data] : node.values) {
    out += std::string(name.begin(), name.end()) + " #4=";
    for (std::uint8_t b : data) out += std::to_string(b) + ",";
    out += "\n";
  }
  for (const auto& [name, child] : node.keys) DumpModel(child, path + "\\" + std::string(name.begin(), name.end()), out);
}

void CollectPaths(const Node& node, const std::u16string& path, std::vector<std::u16string>& out) {
  out.push_back(path);
  for (const auto& [name, child] : node.keys) CollectPaths(child, path.empty() ? name : path + u"\\" + name, out);
}

Node& At(Node& root, const std::u16string& path) {
  Node* node = &root;
  std::size_t start = 0;
  while (start < path.size()) {
    const std::size_t end = std::min(path.find(u'\\', start), path.size());
    node = &node->keys[path.substr(start, end - start)];
    start = end + 1;
  }
  return *node;
}

std::unique_ptr<RegKey> OpenPath(RegKey& root, const std::u16string& path) {
  std::unique_ptr<RegKey> key;
  EXPECT_TRUE(root.OpenSubkey(path, key).IsEmpty()) << std::string(path.begin(), path.end());
  return key;
}

// The seed and the number of rounds; CORVANE_HIVE_SEED and
// CORVANE_HIVE_ROUNDS run others (the suite runs the defaults).
std::uint32_t EnvNumber(const char* name, std::uint32_t fallback) {
  const char* text = std::getenv(name);
  return text && *text ? static_cast<std::uint32_t>(std::strtoul(text, nullptr, 10)) : fallback;
}

// One round of random edits on `root`, mirrored in `model`.
void EditRound(RegKey& root, Node& model, std::mt19937& random) {
  constexpr int kEditsPerRound = 25;
  const std::size_t sizes[] = {0, 3, 4, 40, 3000, 20000};
  auto pick = [&](std::size_t n) { return static_cast<std::size_t>(random() % n); };
  for (int edit = 0; edit < kEditsPerRound; ++edit) {
    std::vector<std::u16string> paths;
    CollectPaths(model, u"", paths);
    const std::u16string where = paths[pick(paths.size())];
    std::unique_ptr<RegKey> opened = where.empty() ? nullptr : OpenPath(root, where);
    RegKey& key = where.empty() ? root : *opened;
    Node& node = At(model, where);
    const std::u16string name = std::u16string(1, u'K') + char16_t(u'0' + pick(6));
    const std::u16string value = std::u16string(1, u'V') + char16_t(u'0' + pick(6));
    switch (pick(5)) {
      case 0:
      case 1: {  // a value set or replaced
        std::vector<std::uint8_t> data(sizes[pick(std::size(sizes))]);
        for (auto& b : data) b = static_cast<std::uint8_t>(random());
        std::unique_ptr<RegValue> v;
        ASSERT_TRUE(key.CreateValue(value, v).IsEmpty());
        ASSERT_TRUE(v->SetValue(RegValueData(data), false).IsEmpty());
        auto it = std::find_if(node.values.begin(), node.values.end(),
                               [&](const auto& entry) { return entry.first == value; });
        if (it == node.values.end()) {
          node.values.emplace_back(value, data);
        } else {
          it->second = data;
        }
        break;
      }
      case 2: {  // a value deleted
        auto it = std::find_if(node.values.begin(), node.values.end(),
                               [&](const auto& entry) { return entry.first == value; });
        EXPECT_EQ(key.DeleteValue(value).IsEmpty(), it != node.values.end());
        if (it != node.values.end()) node.values.erase(it);
        break;
      }
      case 3: {  // a key made (or opened when it is there)
        if (where.size() > 40) break;
        std::unique_ptr<RegKey> sub;
        ASSERT_TRUE(key.CreateSubkey(name, sub, 0).IsEmpty());
        node.keys[name];
        break;
      }
      default: {  // a key deleted with everything below it
        const bool present = node.keys.count(name) != 0;
        EXPECT_EQ(key.DeleteSubkeyForced(name, 0).IsEmpty(), present);
        node.keys.erase(name);
      }
    }
  }
}

// Every state a cut of the close's `events` leaves of a hive that held
// `old` reads as the old content, the new one, or is refused as needing
// recovery; hivexml accepts the states that read. Gives the states judged.
std::size_t JudgeCuts(const testkit::TempDir& tmp, const hivetest::Bytes& old,
                      const std::vector<hivetest::Event>& events, const std::string& oldDump,
                      const std::string& newDump) {
  std::set<std::size_t> seen;
  std::size_t judged = 0;
  hivetest::ForEachCut(old, events, [&](const hivetest::Bytes& cut, std::size_t done) {
    if (!hivetest::FirstTime(seen, cut)) return;
    ++judged;
    Common::Error refusal;
    const std::string dump = hivetest::ReadState(cut, nullptr, &refusal);
    if (!refusal.IsEmpty()) {
      EXPECT_TRUE(hivetest::HasId(refusal, Common::hive::DirtyHiveId()))
          << done << " events behind: refused, not as dirty";
      return;
    }
    EXPECT_TRUE(dump == oldDump || dump == newDump) << done << " events behind: reads as other content:\n" << dump;
    EXPECT_EQ(hivetest::HivexmlError(tmp, cut), "") << done << " events behind";
  });
  return judged;
}

TEST(HiveRandomRounds, EveryCloseReadsAsTheModelAndHivexAcceptsIt) {
  const std::uint32_t seed = EnvNumber("CORVANE_HIVE_SEED", 20261214);
  const std::uint32_t rounds = EnvNumber("CORVANE_HIVE_ROUNDS", 30);
  std::mt19937 random(seed);

  testkit::TempDir tmp;
  const auto path = tmp / "H";
  testkit::MakeEmptyHive(path);
  Node model;
  std::size_t states = 0;
  for (std::uint32_t round = 0; round < rounds; ++round) {
    SCOPED_TRACE("seed " + std::to_string(seed) + " round " + std::to_string(round));
    if (round % 10 == 9) {
      const hivetest::Bytes old = testkit::ReadFile(path);
      const std::string oldDump = hivetest::ReadState(old, nullptr);
      const std::vector<hivetest::Event> events =
          hivetest::RecordClose(old, [&](RegKey& root) { EditRound(root, model, random); });
      const hivetest::Bytes made = hivetest::Replayed(old, events);
      testkit::WriteFile(path, made.data(), made.size());
      states += JudgeCuts(tmp, old, events, oldDump, hivetest::ReadState(made, nullptr));
    } else {
      auto h = hivetest::Open(tmp, u"H", false);
      ASSERT_TRUE(h.error.IsEmpty());
      EditRound(*h.root, model, random);
    }
    if (HasFatalFailure()) return;
    std::string expected;
    DumpModel(model, "", expected);
    auto h = hivetest::Open(tmp, u"H", true);
    ASSERT_TRUE(h.error.IsEmpty());
    ASSERT_EQ(hivetest::Dump(*h.root), expected);
    const testkit::RunResult check = testkit::Run({"hivexml", path.string()});
    ASSERT_EQ(check.exitCode, 0) << check.err;
  }
  std::printf("seed %u: %u rounds, %u edits, %zu crash states judged\n", seed, rounds, rounds * 25, states);
}

}  // namespace
