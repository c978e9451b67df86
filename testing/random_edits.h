// Model-based random testing of partition-table edits: a seeded generator of
// disks (tables written by the partitioning library, every other sector
// marked) and of edit sequences aimed at the boundaries of what is there, a
// runner that checks after every edit what no edit may ever break, and a
// shrinker that cuts a failing sequence down to the edits that matter.
//
// After every edit the runner checks: the tables are sound (the partitioning
// library's verify and the checks it leaves out); nothing was written but
// table sectors (and what a create's formatter wrote into its partition); a
// refused edit, or one that is not to be written yet, changed nothing on the
// disk; a write that failed (the transfer log says so, not the model) was
// reported by the model; the model's view and a fresh read of the disk show
// the same partitions with the same types, hidden states, boot flags and GPT
// attributes and names, also while a fault is active and right after the
// drive comes back; the edit changed its own partition only, and as asked;
// no boot flag appeared that the edit did not ask for. At the end every mark
// outside the tables must still be in place, and the command-line tools
// (sfdisk, sgdisk, fdisk -b 4096) must agree with the library.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "testing/image_disk.h"
#include "testing/table_oracle.h"

namespace testkit::edits {

enum class Op {
  kCreate,     // a partition at start (primary or logical) of size sectors
  kDelete,     // the target partition
  kMove,       // the target to start, size
  kSetType,    // the target's type
  kSetActive,  // the target becomes the active (bootable) partition
  kSetHidden,  // the target's hidden state (`type` 0, 1 or 2)
  kSetName,    // the target's GPT name becomes Names()[`name`]
  kSetAttr,    // the target's GPT "needed by the system" attribute becomes `primary`
  kConvert,    // the target becomes primary (`primary`) or logical
  kMoveSlot,   // the target's entry moves to slot `type` of its table
  kClear,      // an empty table of the disk's scheme
  kSave,       // the layouts become the baseline that a restore goes back to
  kRestore,    // back to the baseline
  kWriteBack,  // the model writes what it holds as changed
  kBadSector,  // transfers of `sector` fail (`faultOp`: 0 all, 2 reads, 3 writes), `times` times (-1: always)
  kVanish,     // the drive goes away after `times` more transfers
  kHeal,       // every fault is gone and the drive is back
  kReread,     // the model reads the disk again (classic: forgets its layout and walks the disk;
               // engine: the computer's refresh), also while a fault is active
};

struct Edit {
  Op op = Op::kCreate;
  std::uint32_t target = 0;  // the partition named: index in start order, modulo their count
  std::uint64_t start = 0, size = 0;
  std::uint64_t gap = 0;     // a logical partition: sectors from its EBR to its start
  int type = 0x83;           // MBR type byte; on GPT an index into TypeGuids()
  bool primary = true;
  bool aligned = false;      // let the model align start and end
  bool trial = false;        // a trial edit: not to be written (classic model, notify off)
  bool stage = false;        // through the engine's stage requests (create formats, delete and change name a volume)
  std::uint32_t name = 0;    // GPT name of a create or a rename: an index into Names(), 0 for none
  std::uint64_t sector = 0;
  std::uint32_t faultOp = 0;
  int times = -1;
};
std::string Describe(const Edit& e);

// GPT partition types that edits use (basic data, Linux, EFI system, swap).
const std::vector<std::string>& TypeGuids();
// GPT names that edits give (UTF-8); the first is none.
const std::vector<std::string>& Names();
// What the formatter of a create through the engine's stage writes at the
// start of the first and of the last sector of the new partition.
inline constexpr char kFormatMark[17] = "CORVANE-FORMAT!!";

// A data partition as a model holds it, or as the disk holds it.
struct Part {
  std::uint64_t start = 0, size = 0;
  int type = 0;              // MBR: the real type, with hiding undone
  int hidden = 0;            // MBR: 1 when the type byte hides the partition (bit 4 added, or 0xBB)
  bool bootable = false;     // MBR boot flag; GPT legacy-bootable attribute
  bool logical = false;      // MBR: the entry lies in an EBR
  std::string guid;          // GPT: the type GUID, upper case
  std::uint64_t attrs = 0;   // GPT: the attribute bits
  std::string name;          // GPT: the name, UTF-8
  Extent Where() const { return {start, size}; }
  bool operator==(const Part&) const = default;
  bool operator<(const Part& o) const { return Where() < o.Where(); }
};
std::string Describe(const Part& part);
std::string Describe(const std::vector<Part>& parts);
// The type byte an MBR partition has on the disk: hidden, a Windows type gets
// bit 4, any other 0xBB (its real type kept in the table's own record).
int TypeByteOnDisk(const Part& part);

struct Config {
  bool gpt = false;
  std::uint32_t sectorSize = 512;
  bool faults = false;
  // A disk of 2^20 to 2^21 sectors instead of a small one: only the sectors
  // near the first layout's tables and boundaries, both ends of the disk
  // and a spread sample carry marks (the transfer log sees every write).
  bool large = false;
  std::uint64_t sectors = 0;
  std::uint8_t sectorsPerTrack = 63, highestHead = 254;
  std::string script;  // sfdisk script of the first table
  std::uint32_t seed = 0;
};
std::string Describe(const Config& c);

// A disk for a seed: size, geometry and a first table of random partitions.
Config MakeConfig(std::uint32_t seed, bool gpt, std::uint32_t sectorSize, bool faults, bool large = false);

enum class Outcome { kDone, kRefused, kFailed, kNotApplicable };

// A disk model as the runner drives it. The target of an edit is resolved
// by the runner and handed over as `at` (its first sector and size).
class ModelUnderTest {
 public:
  virtual ~ModelUnderTest() = default;
  virtual Outcome Apply(const Edit& edit, const Part& at) = 0;
  // The data partitions as the model holds them.
  virtual std::vector<Part> View() = 0;
  // The data partitions as a new reader of this model finds them on the disk.
  virtual std::vector<Part> FreshRead() = 0;
  // The model holds edits that are not on the disk yet (trial edits, writes
  // that failed). View leaves out partitions hidden by a cleared type.
  virtual bool Pending() = 0;
  // Which operations the model offers on this disk (the generator asks).
  virtual bool Offers(Op op) = 0;
  virtual ImageFile& Image() = 0;

  // What a model does of its own accord, which the runner allows.
  struct Traits {
    bool picksActive = false;        // writes sector 0 with an active entry when none is
    bool activeClearsOthers = false; // a partition made active takes the flag from the others
    bool activeOnlyPrimary = false;  // an MBR partition in an EBR is not made active
    bool stage = false;              // takes edits marked `stage` through its stage requests
    bool rereadsPending = false;     // a view that was not the disk is read anew at the next edit
  };
  virtual Traits Behaviour() const { return {}; }
};
using ModelFactory = std::function<std::unique_ptr<ModelUnderTest>(const std::filesystem::path&, const Config&)>;

struct Result {
  bool failed = false;
  std::string check;   // which check failed (the shrinker keeps it)
  std::string detail;
  std::vector<Edit> edits;  // the edits run, up to the failing one
  std::size_t faults = 0;   // fault edits among them
  // The disk was made and the model read it: a run that fails before has
  // not run its edits, and says nothing about them.
  bool setUp = false;
};

// Told of every edit before it runs.
using EditObserver = std::function<void(const Edit&)>;
// Runs `steps` generated edits on the seed's disk.
Result RunGenerated(const Config& config, const ModelFactory& factory, std::size_t steps,
                    const EditObserver& observe = {});
// Runs the given edits.
Result Replay(const Config& config, const ModelFactory& factory, const std::vector<Edit>& edits,
              const EditObserver& observe = {});
// The shortest sequence found that fails the same check after its setup;
// each candidate is run by `replay` (Replay when none is given). A candidate
// that fails before its edits run (a child killed, a tool that failed under
// load) shows nothing about them and is not taken.
using Replayer = std::function<Result(const std::vector<Edit>&)>;
Result Shrink(const Config& config, const ModelFactory& factory, const Result& failure, const Replayer& replay = {});
// The disk, the edits and the failure, as a failing sequence is printed.
std::string Report(const Config& config, const Result& result);

}  // namespace testkit::edits
