/*
 * Reads an image's partition table through libfdisk and cross-checks the result with code that
 * does not rely on the library. InspectTables copies label, partitions and verify findings into an
 * OracleView, then passes it on: GPT goes to AddGptAreas for the table sectors, any other label to
 * CheckMbrLayout, which compares the library's list with the EBR chain WalkChain reads from the
 * raw image. Inspection opens the device read-only; ApplyTableScript does its writing in a child
 * process.
 */
#include "testing/table_oracle.h"

#include <libfdisk.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <stdexcept>

#include "testing/testkit.h"

namespace testkit {

namespace {

struct ContextDeleter {
  void operator()(fdisk_context* c) const { fdisk_unref_context(c); }
};
using Context = std::unique_ptr<fdisk_context, ContextDeleter>;

// Keeps the library's messages instead of printing them.
int CollectMessages(fdisk_context*, fdisk_ask* ask, void* data) {
  // The vector is the one given to Open, so it must outlive the context.
  auto* out = static_cast<std::vector<std::string>*>(data);
  const int type = fdisk_ask_get_type(ask);
  if (type == FDISK_ASKTYPE_WARN || type == FDISK_ASKTYPE_WARNX || type == FDISK_ASKTYPE_INFO) {
    const char* text = fdisk_ask_print_get_mesg(ask);
    if (text) out->emplace_back(text);
  }
  return 0;
}

Context Open(const std::filesystem::path& image, std::uint32_t sectorSize, std::vector<std::string>* messages) {
  Context cxt(fdisk_new_context());
  if (!cxt) throw std::runtime_error("libfdisk: no context");
  fdisk_set_ask(cxt.get(), CollectMessages, messages);
  // Has to come before the device is assigned, because assigning probes the table with the sector
  // size in force.
  if (fdisk_save_user_sector_size(cxt.get(), sectorSize, sectorSize) != 0)
    throw std::runtime_error("libfdisk: sector size refused");
  // The 1 asks for read-only access.
  if (fdisk_assign_device(cxt.get(), image.c_str(), 1) != 0)
    throw std::runtime_error("libfdisk: cannot open " + image.string());
  return cxt;
}

std::string Hex(unsigned value) {
  std::ostringstream s;
  s << std::hex << value;
  return s.str();
}

// Built byte by byte because the start field of an entry lies at 446 + 8 = 454, which is not
// aligned for a 32-bit load. The bytes 00 08 00 00 give 2048.
std::uint32_t Le32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
}

bool IsExtendedType(std::uint8_t type) { return type == 0x05 || type == 0x0F || type == 0x85; }

// Follows the EBR chain by itself (the library does not tell where the EBRs
// lie): every table sector and every logical partition's first sector.
void WalkChain(const std::filesystem::path& image, std::uint32_t sectorSize, std::vector<std::uint64_t>& tables,
               std::vector<std::uint64_t>& logicalStarts, std::vector<std::string>& problems) {
  std::ifstream in(image, std::ios::binary);
  auto read = [&](std::uint64_t sector, std::uint8_t* out) {
    // A short read leaves the stream in a failed state, in which the next seek would fail too.
    in.clear();
    in.seekg(static_cast<std::streamoff>(sector * sectorSize));
    // 512 bytes are enough with larger sectors too: the entries and the signature sit at the same
    // offsets.
    in.read(reinterpret_cast<char*>(out), 512);
    return in.gcount() == 512;
  };
  std::uint8_t s[512];
  if (!read(0, s)) return;
  std::uint64_t extended = 0;
  for (int i = 0; i < 4; ++i) {
    // Entries are 16 bytes long from byte 446, with the type at offset 4 and the first sector at
    // offset 8.
    const std::uint8_t* e = s + 446 + 16 * i;
    if (IsExtendedType(e[4])) extended = Le32(e + 8);
  }
  if (extended == 0) return;
  std::set<std::uint64_t> seen;
  for (std::uint64_t table = extended; table != 0;) {
    // A repeated sector means a loop; the cap also ends a very long chain of distinct sectors.
    if (!seen.insert(table).second || seen.size() > 100000) {
      problems.push_back("the EBR chain comes back to sector " + std::to_string(table));
      return;
    }
    // Listed before it is read, so an EBR without a signature still counts as a table sector.
    tables.push_back(table);
    if (!read(table, s) || s[510] != 0x55 || s[511] != 0xAA) {
      problems.push_back("EBR at sector " + std::to_string(table) + " has no table signature");
      return;
    }
    // Stays 0 when no entry links onwards, which ends the loop.
    std::uint64_t next = 0;
    for (int i = 0; i < 4; ++i) {
      const std::uint8_t* e = s + 446 + 16 * i;
      // An entry of type 0 is left out on both sides, also one that keeps its
      // sectors (hidden by a cleared type): the library lists some of those
      // and not others.
      if (e[4] == 0) continue;
      if (IsExtendedType(e[4])) {
        // Links count from the start of the extended partition, logical partitions from their own
        // EBR. With the extended partition at 2048, its first EBR's partition at offset 63 starts
        // at 2111, and a link of 20480 leads to 22528.
        next = extended + Le32(e + 8);
      } else {
        logicalStarts.push_back(table + Le32(e + 8));
      }
    }
    table = next;
  }
}

// An item the label lacks comes back as 0, which AddGptAreas relies on.
std::uint64_t LabelItem(fdisk_context* cxt, int id) {
  fdisk_labelitem* item = fdisk_new_labelitem();
  std::uint64_t value = 0;
  if (fdisk_get_disklabel_item(cxt, id, item) == 0) fdisk_labelitem_get_data_u64(item, &value);
  fdisk_unref_labelitem(item);
  return value;
}

void CheckMbrLayout(const std::filesystem::path& image, std::uint32_t sectorSize, OracleView& view) {
  std::vector<std::uint64_t> ebrs, logicalStarts;
  WalkChain(image, sectorSize, ebrs, logicalStarts, view.problems);
  view.tableSectors.insert(view.tableSectors.end(), ebrs.begin(), ebrs.end());
  // Points into view.partitions, which must not grow while this is in use; only tableSectors and
  // problems do here.
  const OraclePartition* container = nullptr;
  std::set<std::uint64_t> libraryLogicals;
  for (const OraclePartition& p : view.partitions) {
    if (p.container) container = &p;
    if (p.logical && p.type != "0") libraryLogicals.insert(p.start);
  }
  // Compared as sets, since the chain may link the partitions in another order than the library
  // lists them.
  if (std::set<std::uint64_t>(logicalStarts.begin(), logicalStarts.end()) != libraryLogicals)
    view.problems.push_back("the EBR chain and the library disagree on the logical partitions");
  for (const OraclePartition& p : view.partitions) {
    // A size of 0 has no last sector, and the subtraction below could wrap.
    if (p.container || p.size == 0) continue;
    const std::uint64_t last = p.start + p.size - 1;
    // Both ranges include their last sector. An extended partition 2048+8192 ends at 10239, so a
    // primary one starting at 10240 is clear of it.
    if (!p.logical && container && p.start <= container->start + container->size - 1 && container->start <= last)
      view.problems.push_back("primary partition " + std::to_string(p.number) + " lies in the extended partition");
    for (std::uint64_t ebr : ebrs)
      if (p.start <= ebr && ebr <= last)
        view.problems.push_back("the EBR at sector " + std::to_string(ebr) + " lies in partition " +
                                std::to_string(p.number));
  }
  if (container) {
    for (std::uint64_t ebr : ebrs)
      if (ebr < container->start || ebr >= container->start + container->size)
        view.problems.push_back("the EBR at sector " + std::to_string(ebr) + " lies outside the extended partition");
  }
}

void AddGptAreas(fdisk_context* cxt, OracleView& view) {
  const std::uint64_t entries = LabelItem(cxt, GPT_LABELITEM_ENTRIESLBA);
  const std::uint64_t entriesLast = LabelItem(cxt, GPT_LABELITEM_ENTRIESLASTLBA);
  const std::uint64_t alternate = LabelItem(cxt, GPT_LABELITEM_ALTLBA);
  view.tableSectors.push_back(1);
  if (entries == 0 || entriesLast < entries) return;
  for (std::uint64_t s = entries; s <= entriesLast; ++s) view.tableSectors.push_back(s);
  const std::uint64_t count = entriesLast - entries + 1;
  // Keeps the subtraction below from wrapping, also when the alternate header is unknown and reads
  // as 0.
  if (alternate > count) {
    // The backup entries are taken to lie right before the backup header. Entries in 2 to 33 make
    // 32 sectors, so a header at 204799 gives 204767 to 204799.
    for (std::uint64_t s = alternate - count; s <= alternate; ++s) view.tableSectors.push_back(s);
  }
}

}  // namespace

OracleView InspectTables(const std::filesystem::path& image, std::uint32_t sectorSize) {
  OracleView view;
  std::vector<std::string> messages;
  // Declared after messages and so destroyed before it, as the context keeps a pointer to that
  // vector.
  Context cxt = Open(image, sectorSize, &messages);
  view.tableSectors.push_back(0);
  if (!fdisk_has_label(cxt.get())) return view;
  view.label = fdisk_label_get_name(fdisk_get_label(cxt.get(), nullptr));
  const bool gpt = view.label == "gpt";

  fdisk_table* table = nullptr;
  if (fdisk_get_partitions(cxt.get(), &table) == 0 && table) {
    fdisk_iter* it = fdisk_new_iter(FDISK_ITER_FORWARD);
    fdisk_partition* pa = nullptr;
    while (fdisk_table_next_partition(table, it, &pa) == 0) {
      OraclePartition p;
      p.number = static_cast<int>(fdisk_partition_get_partno(pa)) + 1;
      p.start = fdisk_partition_get_start(pa);
      p.size = fdisk_partition_get_size(pa);
      p.container = fdisk_partition_is_container(pa) != 0;
      // Numbers 1 to 4 are the slots of the MBR itself; logical partitions count from 5.
      p.logical = !gpt && p.number > 4;
      p.bootable = fdisk_partition_is_bootable(pa) != 0;
      if (fdisk_parttype* t = fdisk_partition_get_type(pa)) {
        p.type = gpt ? fdisk_parttype_get_string(t) : Hex(fdisk_parttype_get_code(t));
      }
      if (gpt) {
        std::uint64_t attrs = 0;
        if (fdisk_gpt_get_partition_attrs(cxt.get(), fdisk_partition_get_partno(pa), &attrs) == 0) p.attrs = attrs;
        if (const char* name = fdisk_partition_get_name(pa)) p.name = name;
      }
      view.partitions.push_back(p);
    }
    fdisk_free_iter(it);
    fdisk_unref_table(table);
  }

  // Drops what opening and listing reported, so that only the verify messages are weighed against
  // its error count.
  messages.clear();
  int errors = fdisk_verify_disklabel(cxt.get());
  // An entry of type 0 that keeps its sectors is a partition hidden by a
  // cleared type, on purpose; the library calls it empty. Only that finding
  // is left out: every other one stays.
  std::vector<std::string> found;
  for (const std::string& m : messages) {
    bool hidden = false;
    for (const auto& p : view.partitions)
      hidden = hidden || (p.type == "0" && m == "Partition " + std::to_string(p.number) + ": empty.");
    if (hidden) {
      --errors;
    } else if (m.find("error detected.") == std::string::npos && m.find("errors detected.") == std::string::npos) {
      found.push_back(m);
    }
  }
  // Messages without an error behind them are not kept. The assignment replaces the list, so it
  // must run before CheckMbrLayout appends to it.
  if (errors != 0) {
    view.problems = found;
    view.problems.push_back("the library counts " + std::to_string(errors) + " errors");
  }
  if (gpt) {
    AddGptAreas(cxt.get(), view);
  } else {
    CheckMbrLayout(image, sectorSize, view);
  }
  // The 1 skips the sync on closing, as nothing was written.
  fdisk_deassign_device(cxt.get(), 1);
  return view;
}

void ApplyTableScript(const std::filesystem::path& image, const std::string& script, std::uint32_t sectorSize) {
  // The script goes in on standard input. A missing tool gives exit code 127 and so throws as
  // well, with the reason in r.err.
  const RunResult r =
      Run({(BinaryDir() / "testing" / "table_script").string(), image.string(), std::to_string(sectorSize)}, script);
  if (r.exitCode != 0) throw std::runtime_error("the table script was refused:\n" + script + r.err);
}

std::ostream& operator<<(std::ostream& out, const Extent& e) { return out << e.start << "+" << e.size; }

// The extended partition is left out because it spans the same sectors as its logical ones.
// Sorting by start, then size, lets two views compare equal even if their partitions are numbered
// differently.
std::vector<Extent> DataExtents(const OracleView& view) {
  std::vector<Extent> out;
  for (const auto& p : view.partitions)
    if (!p.container && p.type != "0") out.push_back({p.start, p.size});
  std::sort(out.begin(), out.end());
  return out;
}

// A bootable MBR partition reads like "#1 2048+16384 83 *"; attributes and name appear only when
// set.
std::string Describe(const OraclePartition& p) {
  std::ostringstream s;
  s << "#" << p.number << " " << p.start << "+" << p.size << " " << p.type << (p.bootable ? " *" : "")
    << (p.container ? " (extended)" : "");
  if (p.attrs) s << " attrs 0x" << std::hex << p.attrs << std::dec;
  if (!p.name.empty()) s << " \"" << p.name << "\"";
  return s.str();
}

std::string Describe(const OracleView& view) {
  std::string out = view.label.empty() ? "no table" : view.label;
  for (const auto& p : view.partitions) out += "\n  " + Describe(p);
  for (const auto& problem : view.problems) out += "\n  problem: " + problem;
  return out;
}

}  // namespace testkit
