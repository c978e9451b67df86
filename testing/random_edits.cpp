#include "testing/random_edits.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>
#include <tuple>

#include "core/common/error.h"
#include "testing/fdisk_images.h"
#include "testing/images.h"
#include "testing/sector_marks.h"
#include "testing/table_oracle.h"
#include "testing/testkit.h"

namespace testkit::edits {

namespace {

const char* OpName(Op op) {
  switch (op) {
    case Op::kCreate: return "create";
    case Op::kDelete: return "delete";
    case Op::kMove: return "move";
    case Op::kSetType: return "type";
    case Op::kSetActive: return "active";
    case Op::kSetHidden: return "hide";
    case Op::kSetName: return "name";
    case Op::kSetAttr: return "needed-by-system";
    case Op::kConvert: return "convert";
    case Op::kMoveSlot: return "slot";
    case Op::kClear: return "clear";
    case Op::kSave: return "save";
    case Op::kRestore: return "restore";
    case Op::kWriteBack: return "write-back";
    case Op::kBadSector: return "bad-sector";
    case Op::kVanish: return "vanish";
    case Op::kHeal: return "heal";
    case Op::kReread:
      return "reread";
  }
  return "?";
}

bool IsFault(Op op) { return op == Op::kBadSector || op == Op::kVanish || op == Op::kHeal; }

// Types whose hidden form sets bit 4 of the type byte.
bool IsWindowsType(int type) {
  switch (type) {
    case 0x01: case 0x04: case 0x06: case 0x07: case 0x0B: case 0x0C: case 0x0E: return true;
    default: return false;
  }
}

std::vector<std::vector<std::uint8_t>> ReadSectors(const std::filesystem::path& image, std::uint32_t sectorSize,
                                                   const std::vector<std::uint64_t>& sectors) {
  std::vector<std::vector<std::uint8_t>> out;
  for (std::uint64_t s : sectors) out.push_back(ReadBytes(image, s * sectorSize, sectorSize));
  return out;
}

// ---- marks --------------------------------------------------------------------

// The sectors of a large disk that carry a mark: those within 64 sectors of
// a table or of a partition's first or last sector of the first layout, the
// first and the last 4096 sectors, and 4096 more spread over the disk. A
// small disk has every sector marked (MarkSectors).
std::vector<std::uint64_t> SampledSectors(const Config& c, const OracleView& view) {
  std::set<std::uint64_t> out;
  auto around = [&](std::uint64_t s, std::uint64_t before, std::uint64_t after) {
    for (std::uint64_t k = s > before ? s - before : 0; k <= s + after && k < c.sectors; ++k) out.insert(k);
  };
  around(0, 0, 4095);
  around(c.sectors - 1, 4095, 0);
  for (std::uint64_t t : view.tableSectors) around(t, 64, 64);
  for (const auto& p : view.partitions) {
    around(p.start, 64, 64);
    around(p.start + p.size - 1, 64, 64);
  }
  for (std::uint64_t i = 0; i < 4096; ++i) out.insert(std::min(c.sectors - 1, i * c.sectors / 4096 + (i * 7919) % 97));
  return {out.begin(), out.end()};
}

// What a sampled sector holds: its number, the seed and a pattern of both.
std::vector<std::uint8_t> SampleMark(std::uint64_t sector, std::uint32_t sectorSize, std::uint32_t seed) {
  std::vector<std::uint8_t> mark(sectorSize);
  for (std::uint32_t i = 0; i < sectorSize; ++i) mark[i] = static_cast<std::uint8_t>(sector * 131 + i * 7 + seed);
  std::memcpy(mark.data(), &sector, 8);
  std::memcpy(mark.data() + 8, "EDITMARK", 8);
  return mark;
}

// ---- the first table --------------------------------------------------------

std::uint64_t Between(std::mt19937& rng, std::uint64_t low, std::uint64_t high) {
  if (high <= low) return low;
  return std::uniform_int_distribution<std::uint64_t>(low, high)(rng);
}

bool Chance(std::mt19937& rng, int percent) { return static_cast<int>(rng() % 100) < percent; }

template <typename T>
const T& Pick(std::mt19937& rng, const std::vector<T>& from) {
  return from[rng() % from.size()];
}

std::string MakeScript(std::mt19937& rng, const Config& c) {
  std::ostringstream s;
  s << "label: " << (c.gpt ? "gpt" : "dos") << "\nunit: sectors\n";
  const std::uint64_t first = c.gpt ? (c.sectorSize == 512 ? 34 : 6) : Pick(rng, std::vector<std::uint64_t>{1, 63, 2048});
  const std::uint64_t last = c.sectors - (c.gpt ? (c.sectorSize == 512 ? 34 : 6) : 1);
  std::uint64_t cursor = first;
  const std::uint64_t scale = std::max<std::uint64_t>(c.sectors / 16, 64);
  auto place = [&](std::uint64_t minSize) -> std::pair<std::uint64_t, std::uint64_t> {
    const std::uint64_t start = cursor + (Chance(rng, 40) ? 0 : Between(rng, 0, scale / 4));
    const std::uint64_t size = Between(rng, minSize, scale);
    if (start + size > last) return {0, 0};
    cursor = start + size;
    return {start, size};
  };
  auto type = [&]() -> std::string {
    if (c.gpt) return Pick(rng, TypeGuids());
    return Pick(rng, std::vector<std::string>{"83", "7", "c", "b", "6", "82", "e"});
  };
  if (c.gpt) {
    const std::uint64_t count = Between(rng, 0, 5);
    for (std::uint64_t i = 0; i < count; ++i) {
      auto [start, size] = place(1);
      if (!size) break;
      s << "start=" << start << ", size=" << size << ", type=" << type();
      if (Chance(rng, 30))
        s << ", attrs=\"" << Pick(rng, std::vector<std::string>{"RequiredPartition", "GUID:62", "GUID:63",
                                                                 "LegacyBIOSBootable", "GUID:60,62,63"})
          << "\"";
      if (Chance(rng, 30)) s << ", name=\"" << Pick(rng, Names()) << "\"";
      s << "\n";
    }
    return s.str();
  }
  // Primary partitions and one extended partition with its logical ones,
  // in disk order.
  std::vector<bool> entries(Between(rng, 0, 3), false);
  if (Chance(rng, 60)) entries.insert(entries.begin() + static_cast<std::ptrdiff_t>(Between(rng, 0, entries.size())), true);
  for (bool isExtended : entries) {
    if (!isExtended) {
      auto [start, size] = place(1);
      if (!size) break;
      s << "start=" << start << ", size=" << size << ", type=" << type() << (Chance(rng, 20) ? ", bootable" : "")
        << "\n";
      continue;
    }
    const std::uint64_t extStart = cursor + Between(rng, 0, scale / 8);
    std::ostringstream logicals;
    cursor = extStart;
    const std::uint64_t count = Between(rng, 0, 4);
    for (std::uint64_t k = 0; k < count; ++k) {
      const std::uint64_t ebr = cursor + (k == 0 ? 0 : Between(rng, 0, scale / 8));
      const std::uint64_t gap = Pick(rng, std::vector<std::uint64_t>{1, 2, 63, 2048});
      const std::uint64_t size = Between(rng, 1, scale);
      if (ebr + gap + size > last) break;
      logicals << "start=" << ebr + gap << ", size=" << size << ", type=" << type() << "\n";
      cursor = ebr + gap + size;
    }
    const std::uint64_t extEnd = std::min(last, cursor + (Chance(rng, 50) ? 0 : Between(rng, 1, scale / 2)));
    if (extEnd <= extStart) break;
    s << "start=" << extStart << ", size=" << extEnd - extStart << ", type=" << (Chance(rng, 70) ? "5" : "f") << "\n"
      << logicals.str();
    cursor = extEnd;
  }
  return s.str();
}

// ---- generation -------------------------------------------------------------

struct Generator {
  std::mt19937 rng;
  const Config& config;
  std::vector<Edit> queued;  // a trial block's later edits
  int faultAge = 0;          // steps since a fault was set
  // Rereads are drawn apart from the other edits, so that the edits of a
  // seed stay what they were before rereads came in.
  std::mt19937 rereads;

  std::uint64_t Sector(const OracleView& view) {
    std::vector<std::uint64_t> marks = {0, 1, 2, config.sectors - 1};
    for (const auto& p : view.partitions) {
      marks.push_back(p.start);
      marks.push_back(p.start + p.size);
    }
    for (std::uint64_t t : view.tableSectors) marks.push_back(t);
    const int roll = static_cast<int>(rng() % 100);
    std::uint64_t s = 0;
    if (roll < 55) {
      const std::int64_t delta =
          Pick(rng, std::vector<std::int64_t>{-64, -63, -2, -1, 0, 0, 1, 1, 2, 62, 63, 64, 2048});
      s = static_cast<std::uint64_t>(std::max<std::int64_t>(0, static_cast<std::int64_t>(Pick(rng, marks)) + delta));
    } else if (roll < 75) {
      s = Between(rng, 1, config.sectors - 1);
    } else if (roll < 90) {
      s = Between(rng, 1, config.sectors / 2048) * 2048;
    } else {
      s = Pick(rng, marks) + Between(rng, 0, 4096);
    }
    return std::min(s, config.sectors - 1);
  }
  std::uint64_t Size(const OracleView& view, std::uint64_t start) {
    const int roll = static_cast<int>(rng() % 100);
    if (roll < 15) return Between(rng, 1, 8);
    if (roll < 30) return Pick(rng, std::vector<std::uint64_t>{63, 64, 2047, 2048, 4096});
    if (roll < 60) {
      // Up to a boundary that lies ahead, give or take a sector.
      std::uint64_t next = config.sectors;
      for (const auto& p : view.partitions)
        for (std::uint64_t b : {p.start, p.start + p.size})
          if (b > start && b < next) next = b;
      for (std::uint64_t t : view.tableSectors)
        if (t > start && t < next) next = t;
      const std::int64_t delta = Pick(rng, std::vector<std::int64_t>{-1, 0, 0, 1, 2});
      return static_cast<std::uint64_t>(std::max<std::int64_t>(1, static_cast<std::int64_t>(next - start) + delta));
    }
    return Between(rng, 1, std::max<std::uint64_t>(config.sectors / 8, 2));
  }
  int Type() {
    if (config.gpt) return static_cast<int>(rng() % TypeGuids().size());
    const int roll = static_cast<int>(rng() % 100);
    if (roll < 75) return Pick(rng, std::vector<int>{0x83, 0x07, 0x0B, 0x0C, 0x06, 0x0E, 0x82, 0x01});
    if (roll < 88) return Pick(rng, std::vector<int>{0x05, 0x0F, 0x85});
    if (roll < 95) return Pick(rng, std::vector<int>{0x00, 0xEE, 0x42});
    return static_cast<int>(rng() % 256);
  }

  // An edit of the layout (no fault, no trial block).
  Edit Plain(ModelUnderTest& model, const OracleView& view) {
    for (;;) {
      Edit e;
      e.target = static_cast<std::uint32_t>(rng() % 64);
      const int roll = static_cast<int>(rng() % 100);
      if (roll < 30) {
        e.op = Op::kCreate;
        e.start = Sector(view);
        e.size = Size(view, e.start);
        e.primary = config.gpt || Chance(rng, 50);
        e.gap = Pick(rng, std::vector<std::uint64_t>{1, 1, 2, 63, 64, 2048, Between(rng, 1, 200)});
        e.aligned = Chance(rng, 15);
        e.type = Type();
        e.name = static_cast<std::uint32_t>(rng() % Names().size());
      } else if (roll < 42) {
        e.op = Op::kDelete;
      } else if (roll < 54) {
        e.op = Op::kMove;
        e.start = Sector(view);
        e.size = Size(view, e.start);
      } else if (roll < 62) {
        e.op = Op::kSetType;
        e.type = Type();
      } else if (roll < 67) {
        e.op = Op::kSetActive;
      } else if (roll < 73) {
        e.op = Op::kSetHidden;
        e.type = static_cast<int>(rng() % 3);
      } else if (roll < 81) {
        e.op = Op::kConvert;
        e.primary = Chance(rng, 50);
      } else if (roll < 86) {
        e.op = Op::kMoveSlot;
        e.type = static_cast<int>(rng() % 4);
      } else if (roll < 90) {
        e.op = Op::kSetName;
        e.name = static_cast<std::uint32_t>(1 + rng() % (Names().size() - 1));
      } else if (roll < 93) {
        e.op = Op::kSetAttr;
        e.primary = Chance(rng, 50);
      } else if (roll < 95) {
        e.op = Op::kClear;
      } else {
        e.op = Op::kWriteBack;
      }
      // A model with stage requests takes this edit through them.
      e.stage = Chance(rng, 40);
      if (model.Offers(e.op)) return e;
    }
  }

  Edit Next(ModelUnderTest& model, const OracleView& view, bool faultsActive) {
    if (!queued.empty()) {
      Edit e = queued.front();
      queued.erase(queued.begin());
      return e;
    }
    // Mostly while a fault is active: a read that fails part-way must not
    // be taken for the disk's layout.
    if (model.Offers(Op::kReread) && static_cast<int>(rereads() % 100) < (faultsActive ? 30 : 5))
      return Edit{.op = Op::kReread};
    if (faultsActive && ++faultAge > 3) {
      faultAge = 0;
      return Edit{.op = Op::kHeal};
    }
    const int roll = static_cast<int>(rng() % 100);
    if (config.faults && roll < 10) {
      Edit e;
      const int kind = static_cast<int>(rng() % 3);
      if (kind == 0) {
        e.op = Op::kBadSector;
        e.sector = Chance(rng, 70) && !view.tableSectors.empty() ? Pick(rng, view.tableSectors)
                                                                  : Between(rng, 0, config.sectors - 1);
        e.faultOp = Pick(rng, std::vector<std::uint32_t>{0, 2, 3, 3});
        e.times = Pick(rng, std::vector<int>{1, 2, -1});
      } else if (kind == 1) {
        e.op = Op::kVanish;
        e.times = static_cast<int>(rng() % 6);
      } else {
        e.op = Op::kHeal;
      }
      faultAge = 0;
      return e;
    }
    if (roll < 20 && model.Offers(Op::kSave)) {
      // A trial block: the baseline, edits that are never written, back to it.
      const int count = 1 + static_cast<int>(rng() % 3);
      for (int i = 0; i < count; ++i) {
        Edit t = Plain(model, view);
        if (t.op == Op::kWriteBack || t.op == Op::kClear) continue;
        t.trial = true;
        queued.push_back(t);
      }
      queued.push_back(Edit{.op = Op::kRestore});
      return Edit{.op = Op::kSave};
    }
    return Plain(model, view);
  }
};

// ---- running ----------------------------------------------------------------

// True when the verify output finds nothing but entries of type 0 that keep
// their sectors (partitions hidden by a cleared type, on purpose), which the
// tool calls empty. Its note on an EBR without a partition (a first EBR
// that stays, empty, while the chain links on) is no finding.
bool OnlyHiddenEmpty(const std::string& output, const OracleView& view) {
  std::size_t hidden = 0;
  std::set<std::string> allowed;
  for (const auto& p : view.partitions)
    if (p.type == "0") {
      ++hidden;
      allowed.insert("Partition " + std::to_string(p.number) + ": empty.");
    }
  if (hidden == 0) return false;
  allowed.insert(std::to_string(hidden) + (hidden == 1 ? " error detected." : " errors detected."));
  std::istringstream lines(output);
  std::size_t found = 0;
  for (std::string line; std::getline(lines, line);) {
    if (line.empty() || line.back() == ':') continue;  // the image's name
    if (line.rfind("omitting empty partition", 0) == 0) continue;
    if (!allowed.count(line)) return false;
    ++found;
  }
  return found == hidden + 1;
}

// The type family of an MBR type byte: the LBA fix-up of the tables turns
// 0x0C into 0x0B, 0x0E into 0x04 and 0x0F into 0x05 (and back) by where a
// partition ends, so a type is kept when its family is.
constexpr std::uint64_t kLegacyBootable = 1ull << 2;  // the GPT attribute behind a boot flag
constexpr const char* kReservedType = "E3C9E316-0B5C-4DB8-817D-F92DF00215AE";  // Microsoft reserved

int TypeFamily(int type) {
  switch (type) {
    case 0x0C: return 0x0B;
    case 0x0E: return 0x04;
    case 0x0F: return 0x05;
    default: return type;
  }
}

// A data partition of the library's view in the form the models give it.
// The real type of a partition hidden as 0xBB is in our own record, which
// the library does not read: it stays -1 here, and TypeByteOnDisk compares.
Part FromDisk(const OraclePartition& p, bool gpt) {
  Part out;
  out.start = p.start;
  out.size = p.size;
  out.bootable = p.bootable;
  if (gpt) {
    out.guid = p.type;
    out.attrs = p.attrs;
    out.name = p.name;
    out.bootable = (p.attrs & kLegacyBootable) != 0;  // the library gives GPT partitions no boot flag
    return out;
  }
  out.logical = p.logical;
  const int byte = static_cast<int>(std::stoul(p.type, nullptr, 16));
  const bool windowsHidden = (byte & 0x10) != 0 && IsWindowsType(byte & ~0x10);
  out.hidden = byte == 0xBB || windowsHidden ? 1 : 0;
  out.type = byte == 0xBB ? -1 : windowsHidden ? byte & ~0x10 : byte;
  return out;
}

// A type byte that is the hidden form of a Windows type (bit 4 added) is
// that type hidden, however the partition came by it: a model that was
// given the byte as a type and one that reads it from the disk must agree.
Part Canonical(Part p) {
  if (p.guid.empty() && p.hidden == 0 && p.type >= 0 && (p.type & 0x10) != 0 && IsWindowsType(p.type & ~0x10)) {
    p.hidden = 1;
    p.type &= ~0x10;
  }
  return p;
}

std::vector<Part> Canonical(std::vector<Part> parts) {
  for (Part& p : parts) p = Canonical(p);
  return parts;
}

// Whether a model that makes an entry of sector 0 active when none is may
// have chosen `chosen`: in slot order the first entry of a FAT type, else
// the first that is neither extended nor 0xEE, else the first that is not
// 0xEE (an extended partition, when it is all there is). A byte that is the
// hidden form of a type counts as that type or as itself (a model may hold
// either); the real type of an entry hidden as 0xBB or 0 is in the table's
// own record, unknown here, and then any entry may be the one.
bool MayBePicked(const OracleView& view, const OraclePartition& chosen) {
  std::vector<std::pair<int, int>> entries;  // slot number, type byte
  for (const auto& p : view.partitions) {
    if (p.logical) continue;
    const int byte = static_cast<int>(std::stoul(p.type, nullptr, 16));
    if (byte == 0xBB || byte == 0) return true;
    entries.emplace_back(p.number, byte);
  }
  std::sort(entries.begin(), entries.end());
  auto isFat = [](int t) { return t == 0x01 || t == 0x04 || t == 0x06 || t == 0x0B || t == 0x0C || t == 0x0E; };
  auto isExtended = [](int t) { return t == 0x05 || t == 0x0F || t == 0x85; };
  for (bool undoHiding : {true, false}) {
    int picked = 0;
    for (auto accept : std::vector<std::function<bool(int)>>{
             isFat, [&](int t) { return !isExtended(t) && t != 0xEE; }, [](int t) { return t != 0xEE; }}) {
      for (const auto& [number, byte] : entries) {
        const int type = undoHiding ? Canonical(Part{.type = byte}).type : byte;
        if (!picked && accept(type)) picked = number;
      }
    }
    if (picked == chosen.number) return true;
  }
  return false;
}

std::vector<Part> DataParts(const OracleView& view) {
  std::vector<Part> out;
  for (const auto& p : view.partitions)
    if (!p.container && p.type != "0") out.push_back(FromDisk(p, view.label == "gpt"));
  std::sort(out.begin(), out.end());
  return out;
}

// The model's partitions are the disk's: the same extents and, as written,
// the same type bytes, hidden states, boot flags, GPT types, attributes and
// names.
bool SameOnDisk(const std::vector<Part>& model, const std::vector<Part>& disk) {
  if (model.size() != disk.size()) return false;
  for (std::size_t i = 0; i < model.size(); ++i) {
    const Part& m = model[i];
    const Part& d = disk[i];
    if (m.Where() != d.Where() || m.bootable != d.bootable || m.logical != d.logical || m.guid != d.guid ||
        m.attrs != d.attrs || m.name != d.name)
      return false;
    // The type byte on the disk says whether and how a partition is hidden
    // (0xBB keeps its real type in the table's own record).
    if (d.guid.empty() && TypeByteOnDisk(m) != TypeByteOnDisk(d)) return false;
  }
  return true;
}

std::vector<Extent> Extents(const std::vector<Part>& parts) {
  std::vector<Extent> out;
  for (const Part& p : parts) out.push_back(p.Where());
  return out;
}

struct Run {
  const Config& config;
  const ModelFactory& factory;
  TempDir dir;
  std::filesystem::path image;
  std::unique_ptr<ModelUnderTest> model;
  // Every sector that held a table at some time, or that a create's
  // formatter wrote: their marks may be gone.
  std::set<std::uint64_t> tables;
  std::vector<std::uint64_t> sampled;  // the marked sectors of a large disk
  bool faultsActive = false;
  bool gptDamageTolerated = false;
  std::vector<Part> saved;
  bool hasSaved = false;  // a restore goes back to a saved layout only
  // Partitions made active by an edit whose write failed: a model that keeps
  // such an edit pending writes the flag with a later edit.
  std::set<std::pair<std::uint64_t, std::uint64_t>> activePending;
  EditObserver observe;
  Result result;

  Run(const Config& c, const ModelFactory& f) : config(c), factory(f), image(dir / "disk.img") {}

  // The model's partitions, hidden forms of types taken as hidden.
  std::vector<Part> View() { return Canonical(model->View()); }

  bool Fail(const std::string& check, const std::string& detail) {
    result.failed = true;
    result.check = check;
    result.detail = detail;
    return false;
  }

  // Whether a sector holds what it held when the disk was made (its mark,
  // or on a large disk its sample mark or zeros). A sector that held a table
  // may hold anything: it does not count.
  bool HoldsItsFirstContent(std::uint64_t s) {
    if (tables.count(s)) return false;
    if (!config.large) return LostMarks(image, config.sectorSize, tables, config.seed, 1).empty();
    const std::vector<std::uint8_t> now = ReadBytes(image, s * config.sectorSize, config.sectorSize);
    if (std::binary_search(sampled.begin(), sampled.end(), s))
      return now == SampleMark(s, config.sectorSize, config.seed);
    return std::all_of(now.begin(), now.end(), [](std::uint8_t b) { return b == 0; });
  }

  bool Setup() {
    MakeSparseFile(image, config.sectors * config.sectorSize);
    ApplyTableScript(image, config.script, config.sectorSize);
    const OracleView view = InspectTables(image, config.sectorSize);
    if (!view.problems.empty()) return Fail("setup", Describe(view));
    tables.insert(view.tableSectors.begin(), view.tableSectors.end());
    if (config.large) {
      sampled = SampledSectors(config, view);
      for (std::uint64_t s : sampled) {
        if (tables.count(s)) continue;
        const std::vector<std::uint8_t> mark = SampleMark(s, config.sectorSize, config.seed);
        WriteBytes(image, s * config.sectorSize, mark.data(), mark.size());
      }
    } else {
      MarkSectors(image, config.sectorSize, tables, config.seed);
    }
    model = factory(image, config);
    if (!SameOnDisk(View(), DataParts(view)))
      return Fail("model reads the disk wrongly", "model " + Describe(View()) + "\ndisk " + Describe(view));
    result.setUp = true;
    return true;
  }

  // Whether a model that picks an active entry for sector 0 may have given
  // this partition the flag: it is the only active one there now.
  bool Picked(const Part& p, bool onlyActive) const {
    return model->Behaviour().picksActive && !config.gpt && !p.logical && p.bootable && onlyActive;
  }

  // What an edit may do to the partitions it does not name: nothing, but
  // that a partition made active takes the flag from the others (when the
  // model does so), and that the model makes one entry of sector 0 active
  // when none is.
  bool OthersKept(const Edit& e, const Part& before, const Part& after, bool onlyActive, std::string& why) {
    Part b = before, a = after;
    if (TypeFamily(a.type) == TypeFamily(b.type)) b.type = a.type;
    const ModelUnderTest::Traits traits = model->Behaviour();
    if (b.bootable && !a.bootable && e.op == Op::kSetActive && traits.activeClearsOthers) {
      b.bootable = false;
      if (config.gpt) b.attrs &= ~kLegacyBootable;
    }
    if (!b.bootable && Picked(a, onlyActive)) b.bootable = true;
    if (a == b) return true;
    why = "partition " + Describe(before) + " became " + Describe(after);
    return false;
  }

  // The edit's own partition changed as asked, and only so.
  bool TargetAsAsked(const Edit& e, const Part& before, const Part& after, bool onlyActive, std::string& why) {
    const ModelUnderTest::Traits traits = model->Behaviour();
    // A model that cannot make this partition active or hidden (a reserved
    // partition, one that sector 0 cannot hide) may leave it as it was.
    if ((e.op == Op::kSetActive || e.op == Op::kSetHidden) && after == before) return true;
    Part want = before;
    want.start = after.start;
    want.size = after.size;
    switch (e.op) {
      case Op::kSetType:
        if (config.gpt) {
          want.guid = TypeGuids()[static_cast<std::size_t>(e.type) % TypeGuids().size()];
        } else {
          want.type = e.type;
          want = Canonical(want);
        }
        break;
      case Op::kSetActive:
        if (!(traits.activeOnlyPrimary && before.logical)) want.bootable = true;
        if (config.gpt) want.attrs |= kLegacyBootable;
        break;
      case Op::kSetHidden:
        // A model may keep the state it cannot write (sector 0 keeps no
        // real type without its own record).
        if (config.gpt && after.attrs != before.attrs)
          want.attrs = (before.attrs & ~(1ull << 62)) | (e.type != 0 ? 1ull << 62 : 0);
        if (!config.gpt && after.hidden == (e.type == 1 ? 1 : 0)) want.hidden = after.hidden;
        break;
      case Op::kConvert:
        want.logical = after.logical;
        if (after.logical == e.primary && after.logical != before.logical) {
          why = "a conversion made the partition what was not asked";
          return false;
        }
        // A logical partition's boot flag has no place in sector 0.
        if (before.bootable && !after.bootable) want.bootable = false;
        break;
      case Op::kSetName:
        want.name = Names()[e.name % Names().size()];
        break;
      case Op::kSetAttr:
        want.attrs = (before.attrs & ~1ull) | (e.primary ? 1 : 0);
        break;
      default:
        break;
    }
    if (!want.bootable && Picked(after, onlyActive)) want.bootable = true;
    // The tables' LBA fix-up may give a type the other of its family where
    // the partition now ends.
    if (TypeFamily(after.type) == TypeFamily(want.type)) want.type = after.type;
    if (after == want) return true;
    why = "the target " + Describe(before) + " became " + Describe(after) + ", not " + Describe(want);
    return false;
  }

  // Only the edit's own partition may change in the model's view, and as
  // the edit asked.
  bool OnlyTarget(const Edit& e, Outcome outcome, const Part& at, const std::vector<Part>& before,
                  const std::vector<Part>& after) {
    if (outcome == Outcome::kFailed) return true;
    std::size_t active = 0;
    for (const Part& p : after) active += p.bootable && !p.logical ? 1 : 0;
    const bool onlyActive = active == 1;
    auto differ = [&](const std::string& why) {
      return Fail("not only the target changed", why + "\nbefore " + Describe(before) + "\nafter  " + Describe(after));
    };
    if (outcome != Outcome::kDone) return before == after || differ("a refused edit changed the model");
    const std::vector<Extent> was = Extents(before), is = Extents(after);
    std::multiset<Extent> b(was.begin(), was.end()), a(is.begin(), is.end());
    std::vector<Extent> gone, made;
    std::set_difference(b.begin(), b.end(), a.begin(), a.end(), std::back_inserter(gone));
    std::set_difference(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(made));
    const Extent target = at.Where();
    switch (e.op) {
      case Op::kCreate: {
        // An extended partition holds no data of its own: the view keeps
        // showing data partitions only.
        const bool container = !config.gpt && (e.type == 0x05 || e.type == 0x0F || e.type == 0x85);
        if (container && gone.empty() && made.empty()) break;
        if (!gone.empty() || made.size() != 1) return differ("a create must add one partition");
        const std::uint64_t low = e.primary ? e.start : e.start - std::min(e.gap, e.start);
        if (made[0].start < low || made[0].start + made[0].size > e.start + e.size)
          return differ("the new partition lies outside the request");
        if (!e.aligned && e.primary && !(made[0] == Extent{e.start, e.size}))
          return differ("an unaligned primary partition is not where it was asked for");
        // A type byte asked for may be the hidden form of a type.
        const Part asked = Canonical(Part{.type = e.type});
        for (const Part& p : after) {
          if (p.Where() != made[0]) continue;
          const bool typeOk = config.gpt ? p.guid == TypeGuids()[static_cast<std::size_t>(e.type) % TypeGuids().size()]
                                         : TypeFamily(p.type) == TypeFamily(asked.type);
          const bool nameOk = !config.gpt || e.name == 0 || p.name == Names()[e.name % Names().size()];
          const bool bootOk = !p.bootable || Picked(p, onlyActive);
          if (!typeOk || !nameOk || !bootOk || p.hidden != asked.hidden || p.attrs != 0)
            return differ("the new partition is not as asked: " + Describe(p));
        }
        break;
      }
      case Op::kDelete:
        if (gone != std::vector<Extent>{target} || !made.empty()) return differ("a delete must take its partition only");
        break;
      case Op::kMove:
        if (gone.empty() && made.empty()) break;
        if (gone != std::vector<Extent>{target} || made != std::vector<Extent>{{e.start, e.size}})
          return differ("a move must put its partition where it was asked for");
        break;
      case Op::kClear:
        // A cleared disk holds no partition of before; a new empty GPT may
        // bring its reserved partition.
        for (const Part& p : after)
          if (p.guid != kReservedType) return differ("a cleared disk kept a partition: " + Describe(p));
        return true;
      case Op::kSetHidden:
        // Hidden by a cleared type, a partition leaves the view (other tools
        // no longer see it either).
        if (!made.empty() || !(gone.empty() || gone == std::vector<Extent>{target}))
          return differ("hiding moved partitions");
        break;
      case Op::kSave:
        saved = after;
        hasSaved = true;
        return before == after || differ("saving changed the layout");
      case Op::kRestore:
        return after == saved || differ("restoring did not bring the saved layout back");
      case Op::kWriteBack:
        return (gone.empty() && made.empty()) || differ("the edit moved partitions");
      default:
        if (!gone.empty() || !made.empty()) return differ("the edit moved partitions");
        break;
    }
    // Each partition that stayed where it was kept what it had; the target
    // (at its new place, after a move) changed as asked.
    const bool moved = e.op == Op::kMove && !made.empty();
    for (const Part& p : after) {
      const bool isTarget = p.Where() == (moved ? made[0] : target) && e.op != Op::kCreate;
      const Part* old = nullptr;
      for (const Part& q : before)
        if (q.Where() == (isTarget ? target : p.Where())) old = &q;
      if (!old) continue;  // the new partition of a create
      std::string why;
      if (isTarget ? !TargetAsAsked(e, *old, p, onlyActive, why) : !OthersKept(e, *old, p, onlyActive, why))
        return differ(why);
    }
    return true;
  }

  // No boot flag appears on the disk (extended partitions included) that the
  // edit did not ask for, but the one a model gives sector 0 when none is.
  bool NoBootFlagAppeared(const Edit& e, Outcome outcome, const Part& at, const OracleView& before,
                          const OracleView& after) {
    std::set<std::pair<std::uint64_t, std::uint64_t>> had;
    for (const auto& p : before.partitions)
      if (p.bootable) had.insert({p.start, p.size});
    // A model that picks an active entry leaves exactly one in sector 0.
    std::size_t active = 0;
    for (const auto& p : after.partitions) active += p.bootable && !p.logical ? 1 : 0;
    for (const auto& p : after.partitions) {
      if (!p.bootable || had.count({p.start, p.size})) continue;
      const bool asked = (outcome == Outcome::kDone && e.op == Op::kSetActive && p.start == at.start &&
                          p.size == at.size) ||
                         activePending.count({p.start, p.size}) != 0;
      const bool moved = outcome == Outcome::kDone && e.op == Op::kMove && at.bootable && p.start == e.start &&
                         p.size == e.size;
      const bool picks = model->Behaviour().picksActive && after.label == "dos" && !p.logical && active == 1 &&
                         MayBePicked(after, p);
      if (!asked && !moved && !picks)
        return Fail("a boot flag appeared", Describe(p) + "\nbefore " + Describe(before) + "\nafter " + Describe(after));
    }
    return true;
  }

  // With CORVANE_EDITS_TRACE set, every edit is printed with its outcome,
  // its transfers and the tables after it (to follow a replayed failure).
  void Trace(const Edit& e, Outcome outcome, const OracleView& after) {
    static const char* const kOutcomes[] = {"done", "refused", "failed", "not applicable"};
    std::cerr << "-- " << edits::Describe(e) << ": " << kOutcomes[static_cast<int>(outcome)] << "\n";
    for (const Transfer& t : model->Image().Transfers())
      std::cerr << "   " << (t.op == Fdisk::kIoWrite ? "write " : "read ") << t.firstSector << "+" << t.count
                << (t.failed ? " failed" : "") << "\n";
    std::cerr << testkit::Describe(after) << "\n";
  }

  // Sectors a create through the engine's stage wrote into its partition
  // (its formatter marks the first and the last sector): allowed only there,
  // and the marks must be where the new partition lies.
  bool FormatterWrites(const Edit& e, Outcome outcome, const std::vector<Part>& before,
                       const std::vector<Part>& after, std::set<std::uint64_t>& allowed) {
    if (!(e.stage && e.op == Op::kCreate && model->Behaviour().stage)) return true;
    const std::uint64_t low = e.primary ? e.start : e.start - std::min(e.gap, e.start);
    for (std::uint64_t s : model->Image().WrittenSectors())
      if (s >= low && s < e.start + e.size && !allowed.count(s)) {
        allowed.insert(s);
        tables.insert(s);
      }
    if (outcome != Outcome::kDone) return true;
    for (const Part& p : after) {
      if (std::find(before.begin(), before.end(), p) != before.end()) continue;
      for (std::uint64_t s : {p.start, p.start + p.size - 1}) {
        const std::vector<std::uint8_t> sector = ReadBytes(image, s * config.sectorSize, config.sectorSize);
        if (std::string(sector.begin(), sector.begin() + 16) != std::string(kFormatMark, 16))
          return Fail("the formatter wrote elsewhere", "sector " + std::to_string(s) + " of " + Describe(p));
      }
    }
    return true;
  }

  bool Step(const Edit& requested) {
    Edit e = requested;
    result.edits.push_back(e);
    if (observe) observe(e);
    const OracleView before = InspectTables(image, config.sectorSize);
    const auto tableBytes = ReadSectors(image, config.sectorSize, before.tableSectors);
    const std::vector<Part> viewBefore = View();
    // A model that could not read the disk shows it anew at the next edit:
    // its view of before was not the disk, and the edit's effect is judged
    // by the disk alone.
    const bool rereads = model->Pending() && model->Behaviour().rereadsPending;
    Part at;
    if (!viewBefore.empty()) at = viewBefore[e.target % viewBefore.size()];
    model->Image().ClearTransfers();

    Outcome outcome = Outcome::kDone;
    if (IsFault(e.op)) {
      ++result.faults;
      if (e.op == Op::kBadSector) model->Image().AddBadSector(e.sector, e.times, e.faultOp);
      if (e.op == Op::kVanish) model->Image().VanishAfter(static_cast<std::uint64_t>(std::max(e.times, 0)));
      if (e.op == Op::kHeal) {
        model->Image().ClearBadSectors();
        model->Image().Reappear();
        model->Apply(e, at);
      }
      faultsActive = e.op != Op::kHeal;
    } else if ((viewBefore.empty() && e.op != Op::kCreate && e.op != Op::kClear && e.op != Op::kSave &&
                e.op != Op::kRestore && e.op != Op::kWriteBack && e.op != Op::kReread) ||
               (e.op == Op::kRestore && !hasSaved)) {
      // Nothing to edit, or a shortened sequence lost its save.
      outcome = Outcome::kNotApplicable;
    } else {
      try {
        outcome = model->Apply(e, at);
      } catch (const Common::Error& error) {
        return Fail("exception", "the model threw error " + std::to_string(error.GetCode()));
      } catch (const std::exception& error) {
        return Fail("exception", error.what());
      }
    }

    const OracleView after = InspectTables(image, config.sectorSize);
    if (std::getenv("CORVANE_EDITS_TRACE")) Trace(e, outcome, after);
    tables.insert(after.tableSectors.begin(), after.tableSectors.end());
    const std::vector<std::uint64_t> written = model->Image().WrittenSectors();
    std::set<std::uint64_t> allowed(before.tableSectors.begin(), before.tableSectors.end());
    allowed.insert(after.tableSectors.begin(), after.tableSectors.end());
    const std::vector<Part> viewAfter = View();
    if (!FormatterWrites(e, outcome, viewBefore, viewAfter, allowed)) return false;
    // A write that failed half-way may leave a new EBR that nothing links to
    // yet: harmless in free space, so only sectors of partitions count.
    const std::vector<Extent> dataBefore = DataExtents(before);
    auto inPartition = [&](std::uint64_t s) {
      return std::any_of(dataBefore.begin(), dataBefore.end(),
                         [s](const Extent& p) { return s >= p.start && s - p.start < p.size; });
    };
    for (std::uint64_t s : written) {
      if (allowed.count(s)) continue;
      // A failed edit that put back what it wrote (a new EBR inside the
      // partition it moves, say) left nothing behind.
      if (outcome == Outcome::kFailed && inPartition(s) && HoldsItsFirstContent(s)) continue;
      if (outcome != Outcome::kFailed || inPartition(s))
        return Fail("wrote outside the tables", "sector " + std::to_string(s));
      tables.insert(s);
    }
    if (e.trial && !written.empty()) return Fail("a trial edit wrote", "sector " + std::to_string(written.front()));
    if ((outcome == Outcome::kRefused || outcome == Outcome::kNotApplicable) &&
        (!written.empty() || ReadSectors(image, config.sectorSize, before.tableSectors) != tableBytes))
      return Fail("a refused edit changed the disk", Describe(before) + "\n->\n" + Describe(after));
    // The model must say when a write of the edit failed: the transfers
    // tell, not the model. A sector that a later write of the edit reached
    // (the recovering device writes a failed range again sector by sector)
    // was written after all.
    if (outcome != Outcome::kFailed && !IsFault(e.op)) {
      std::map<std::uint64_t, bool> lastWriteFailed;
      for (const Transfer& t : model->Image().Transfers())
        if (t.op == Fdisk::kIoWrite)
          for (std::uint64_t s = t.firstSector; s < t.firstSector + t.count; ++s) lastWriteFailed[s] = t.failed;
      for (const auto& [sector, failed] : lastWriteFailed)
        if (failed) return Fail("a failed write was not reported", "write of sector " + std::to_string(sector));
    }

    if (outcome == Outcome::kFailed && config.gpt) gptDamageTolerated = true;
    // A damaged copy is mended by the next commit that writes, not by an
    // edit that writes nothing.
    if (!faultsActive && outcome == Outcome::kDone && !model->Pending() && !written.empty())
      gptDamageTolerated = false;
    if (!after.problems.empty() && !gptDamageTolerated) return Fail("tables unsound", Describe(after));
    if (!IsFault(e.op) && !NoBootFlagAppeared(e, outcome, at, before, after)) return false;
    if (e.op == Op::kSetActive && outcome == Outcome::kFailed) activePending.insert({at.start, at.size});
    if (!model->Pending()) activePending.clear();

    // The model's view is the disk whenever it holds nothing unwritten,
    // also while a fault is active: what a failed edit did not write is not
    // in the view either.
    if (!model->Pending()) {
      const std::vector<Part> disk = DataParts(after);
      if (!SameOnDisk(viewAfter, disk))
        return Fail("view is not the disk", "model " + Describe(viewAfter) + "\ndisk  " + Describe(disk));
      if (!faultsActive) {
        const std::vector<Part> fresh = Canonical(model->FreshRead());
        if (fresh != viewAfter)
          return Fail("fresh read differs", "fresh " + Describe(fresh) + "\nmodel " + Describe(viewAfter));
      }
    }
    // A reread changes no partition: what it shows is judged against the
    // disk above.
    if (!IsFault(e.op) && !rereads && e.op != Op::kReread) return OnlyTarget(e, outcome, at, viewBefore, viewAfter);
    return true;
  }

  bool Finish() {
    if (faultsActive && !Step(Edit{.op = Op::kHeal})) return false;
    if (model->Pending() && model->Offers(Op::kWriteBack) && !Step(Edit{.op = Op::kWriteBack})) return false;
    const OracleView last = InspectTables(image, config.sectorSize);
    std::vector<std::uint64_t> lost;
    if (config.large) {
      for (std::uint64_t s : sampled)
        if (!tables.count(s) &&
            ReadBytes(image, s * config.sectorSize, config.sectorSize) != SampleMark(s, config.sectorSize, config.seed))
          lost.push_back(s);
    } else {
      lost = LostMarks(image, config.sectorSize, tables, config.seed);
    }
    if (!lost.empty()) return Fail("marks lost", "first damaged sector " + std::to_string(lost.front()));
    if (gptDamageTolerated || !last.problems.empty() || last.label.empty()) return true;
    // The command-line tools read the partitions, with their types, as the
    // library does.
    using Listed = std::tuple<std::uint64_t, std::uint64_t, std::string>;
    std::vector<Listed> tool, library;
    auto lower = [](std::string s) {
      std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
      return s;
    };
    if (config.sectorSize == 512) {
      const Verdict verdict = config.gpt ? VerifyGpt(image) : VerifyMbr(image);
      if (!verdict.ok && !OnlyHiddenEmpty(verdict.output, last)) return Fail("tool disagrees", verdict.output);
      for (const auto& p : ReadTable(image).partitions) tool.emplace_back(p.start, p.size, lower(p.type));
    } else {
      for (const auto& p : FdiskList(image, config.sectorSize).partitions)
        tool.emplace_back(p.start, p.size, lower(p.type));
    }
    for (const auto& p : last.partitions) library.emplace_back(p.start, p.size, lower(p.type));
    std::sort(tool.begin(), tool.end());
    std::sort(library.begin(), library.end());
    if (tool != library) {
      std::ostringstream s;
      for (const auto& [start, size, type] : tool) s << "tool " << start << "+" << size << " " << type << "\n";
      for (const auto& [start, size, type] : library) s << "library " << start << "+" << size << " " << type << "\n";
      return Fail("tool disagrees", s.str());
    }
    return true;
  }
};

}  // namespace

const std::vector<std::string>& TypeGuids() {
  static const std::vector<std::string> kTypes = {
      "EBD0A0A2-B9E5-4433-87C0-68B6B72699C7", "0FC63DAF-8483-4772-8E79-3D69D8477DE4",
      "C12A7328-F81F-11D2-BA4B-00A0C93EC93B", "0657FD6D-A4AB-43C4-84E5-0933C84B4F4F"};
  return kTypes;
}

std::string Describe(const Edit& e) {
  std::ostringstream s;
  s << OpName(e.op);
  switch (e.op) {
    case Op::kCreate:
      s << (e.primary ? " primary " : " logical ") << e.start << "+" << e.size << " type " << std::hex << e.type
        << std::dec;
      if (!e.primary) s << " ebr-gap " << e.gap;
      if (e.aligned) s << " aligned";
      break;
    case Op::kMove: s << " #" << e.target << " to " << e.start << "+" << e.size; break;
    case Op::kSetType: s << " #" << e.target << " " << std::hex << e.type << std::dec; break;
    case Op::kSetHidden: s << " #" << e.target << " mode " << e.type; break;
    case Op::kSetName: s << " #" << e.target << " \"" << Names()[e.name % Names().size()] << "\""; break;
    case Op::kSetAttr: s << " #" << e.target << (e.primary ? " on" : " off"); break;
    case Op::kConvert: s << " #" << e.target << (e.primary ? " to primary" : " to logical"); break;
    case Op::kMoveSlot: s << " #" << e.target << " slot " << e.type; break;
    case Op::kDelete:
    case Op::kSetActive: s << " #" << e.target; break;
    case Op::kBadSector:
      s << " " << e.sector << (e.faultOp == 2 ? " reads" : e.faultOp == 3 ? " writes" : " all") << " x" << e.times;
      break;
    case Op::kVanish: s << " after " << e.times; break;
    default: break;
  }
  if (e.op == Op::kCreate && e.name) s << " named \"" << Names()[e.name % Names().size()] << "\"";
  if (e.stage) s << " (stage)";
  if (e.trial) s << " (trial)";
  return s.str();
}

const std::vector<std::string>& Names() {
  static const std::vector<std::string> kNames = {"", "Basic data partition", "rescue", "Daten \u00c4\u00d6\u00dc",
                                                   "x"};
  return kNames;
}

int TypeByteOnDisk(const Part& p) {
  if (p.hidden == 0) return p.type;
  return IsWindowsType(p.type) ? p.type | 0x10 : 0xBB;
}

std::string Describe(const Part& p) {
  std::ostringstream s;
  s << p.start << "+" << p.size;
  if (!p.guid.empty()) {
    s << " " << p.guid;
    if (p.attrs) s << " attrs 0x" << std::hex << p.attrs << std::dec;
    if (!p.name.empty()) s << " \"" << p.name << "\"";
  } else {
    s << " type " << std::hex << p.type << std::dec << (p.hidden ? " hidden" : "") << (p.logical ? " logical" : "");
  }
  if (p.bootable) s << " *";
  return s.str();
}

std::string Describe(const std::vector<Part>& parts) {
  std::ostringstream s;
  s << "{";
  for (const Part& p : parts) s << " [" << Describe(p) << "]";
  s << " }";
  return s.str();
}

std::string Describe(const Config& c) {
  std::ostringstream s;
  s << "seed " << c.seed << ", " << (c.gpt ? "GPT" : "MBR") << ", " << c.sectorSize << "-byte sectors, " << c.sectors
    << " sectors, geometry " << int{c.sectorsPerTrack} << "/" << int{c.highestHead} << (c.faults ? ", faults" : "")
    << "\n" << c.script;
  return s.str();
}

Config MakeConfig(std::uint32_t seed, bool gpt, std::uint32_t sectorSize, bool faults, bool large) {
  std::mt19937 rng(seed);
  Config c;
  c.seed = seed;
  c.gpt = gpt;
  c.sectorSize = sectorSize;
  c.faults = faults;
  // Small disks keep marking and checking every sector cheap; one size in
  // three is large enough for the GPT's 32 MiB reserved partition.
  c.sectors = sectorSize == 512 ? Pick(rng, std::vector<std::uint64_t>{8192, 16384, 131072})
                                : Pick(rng, std::vector<std::uint64_t>{2048, 4096, 16384});
  c.large = large;
  if (large) c.sectors = Pick(rng, std::vector<std::uint64_t>{1u << 20, (1u << 21) - 63, 1u << 21});
  const auto geometry = Pick(rng, std::vector<std::pair<int, int>>{{63, 254}, {63, 15}, {32, 15}, {16, 3}});
  c.sectorsPerTrack = static_cast<std::uint8_t>(geometry.first);
  c.highestHead = static_cast<std::uint8_t>(geometry.second);
  // A layout the library takes; random ones it refuses are drawn again.
  for (int attempt = 0; attempt < 50; ++attempt) {
    c.script = MakeScript(rng, c);
    TempDir dir;
    MakeSparseFile(dir / "probe.img", c.sectors * c.sectorSize);
    try {
      ApplyTableScript(dir / "probe.img", c.script, c.sectorSize);
      if (InspectTables(dir / "probe.img", c.sectorSize).problems.empty()) return c;
    } catch (const std::exception&) {
    }
  }
  c.script = std::string("label: ") + (gpt ? "gpt" : "dos") + "\n";
  return c;
}

Result RunGenerated(const Config& config, const ModelFactory& factory, std::size_t steps,
                    const EditObserver& observe) {
  Run run(config, factory);
  run.observe = observe;
  if (!run.Setup()) return run.result;
  Generator generator{
      std::mt19937(config.seed * 7919u + 13u), config, {}, 0, std::mt19937(config.seed * 2654435761u + 5u)};
  for (std::size_t i = 0; i < steps; ++i) {
    const OracleView view = InspectTables(run.image, config.sectorSize);
    if (!run.Step(generator.Next(*run.model, view, run.faultsActive))) return run.result;
  }
  run.Finish();
  return run.result;
}

Result Replay(const Config& config, const ModelFactory& factory, const std::vector<Edit>& edits,
              const EditObserver& observe) {
  Run run(config, factory);
  run.observe = observe;
  if (!run.Setup()) return run.result;
  for (const Edit& e : edits)
    if (!run.Step(e)) return run.result;
  run.Finish();
  return run.result;
}

Result Shrink(const Config& config, const ModelFactory& factory, const Result& failure, const Replayer& replay) {
  Result best = failure;
  auto fails = [&](const std::vector<Edit>& edits) {
    Result r = replay ? replay(edits) : Replay(config, factory, edits);
    if (r.failed && r.setUp && r.check == failure.check) {
      best = r;
      return true;
    }
    return false;
  };
  std::vector<Edit> edits = failure.edits;
  for (std::size_t chunk = std::max<std::size_t>(edits.size() / 2, 1);; chunk /= 2) {
    for (std::size_t i = 0; i < edits.size();) {
      std::vector<Edit> candidate(edits.begin(), edits.begin() + static_cast<std::ptrdiff_t>(i));
      candidate.insert(candidate.end(), edits.begin() + static_cast<std::ptrdiff_t>(std::min(i + chunk, edits.size())),
                       edits.end());
      if (candidate.size() < edits.size() && fails(candidate)) {
        edits = best.edits;  // the run stops at the failing edit
      } else {
        i += chunk;
      }
    }
    if (chunk == 1) break;
  }
  return best;
}

std::string Report(const Config& config, const Result& result) {
  std::ostringstream s;
  s << Describe(config) << "edits:\n";
  for (std::size_t i = 0; i < result.edits.size(); ++i) s << "  " << i + 1 << ". " << Describe(result.edits[i]) << "\n";
  s << "failed: " << result.check << "\n" << result.detail << "\n";
  return s.str();
}

}  // namespace testkit::edits
