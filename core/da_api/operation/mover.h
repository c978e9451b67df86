// File movers: one object per file-system object that merge and split move
// from one volume to another. A mover works in small steps (at most one 7 MiB
// block of data, or one block exchange, per call) so that the caller can
// report progress and make room on the destination between steps. Objects are
// moved, not copied: once the destination holds an object, the source object
// goes. A file too large for the room on the destination is moved block by
// block from its end, the source being shortened after every block, and its
// blocks are put in order afterwards: the block copy, named in its block
// form ("~NAME[.NN].SIZE.blks"), is shortened from its end, block by
// block, into a new copy in file order, each block written and flushed there
// before the block copy lets it go, so that every byte is on the disk at every
// moment and a later run can go on from what the two files hold. The ordered
// copy is made before the source goes and the emptied block copy goes only
// after the ordered copy has the file's name, so that such a run always
// finds the two side by side. A file
// is written under a temporary name beside its place and renamed only once
// every byte is there and in order, so a copy cut short never passes for the
// file. The temporary name carries the file's size ("~NAME[.NN].SIZE.part"):
// with it, a later move of the same file tells what a copy left by a run that
// stopped short holds, and puts it back or drops it.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/da_api/operation/mounter.h"
#include "core/file/dir.h"

namespace parter_operation {

// Sizes of the moves.
inline constexpr std::uint64_t kMoveBlock = 0x700000;        // one step's data
inline constexpr std::uint64_t kMoveDoubleBlock = 0xE00000;
inline constexpr std::uint64_t kSourceReserve = 0x800000;    // kept free on the source
inline constexpr std::uint64_t kSmallestUsableFree = 0x700000;

// States of an object mover.
namespace MoverState {
inline constexpr std::uint32_t kReady = 0;
inline constexpr std::uint32_t kNew = 1;
inline constexpr std::uint32_t kMoved = 2;           // data and name moved; Finish next
inline constexpr std::uint32_t kNeedsRoom = 3;       // the destination needs more free space
inline constexpr std::uint32_t kFinished = 10;
inline constexpr std::uint32_t kNoSpace = 11;        // not enough room on both volumes together
inline constexpr std::uint32_t kMetadataFailed = 20;
inline constexpr std::uint32_t kSourceFailed = 22;
inline constexpr std::uint32_t kDestinationFailed = 23;
inline constexpr std::uint32_t kSourceDirFailed = 24;
inline constexpr std::uint32_t kDestinationDirFailed = 25;
inline constexpr std::uint32_t kLinksNotSupported = 29;
inline constexpr std::uint32_t kReorderFailed = 30;
}  // namespace MoverState

// DOS attribute bits the movers look at.
inline constexpr std::uint32_t kAttrReadOnly = 0x1;
inline constexpr std::uint32_t kAttrSparse = 0x200;
inline constexpr std::uint32_t kAttrReparse = 0x400;
inline constexpr std::uint32_t kAttrCompressed = 0x800;
inline constexpr std::uint32_t kAttrEncrypted = 0x4000;
inline constexpr std::uint32_t kUnknownWord = 0xFFFFFFFF;

// The path with the volume's separator at its end.
std::u16string WithSeparator(Mounter& volume, std::u16string path);

// A directory of the read-write family, or null (the directory goes).
std::unique_ptr<rio_dir> Writable(std::unique_ptr<i_dir> dir);

// The two process-wide 7 MiB copy buffers, allocated on first use and kept
// (with their contents) until ReleaseCopyBuffers; one operation at a time.
std::uint8_t* CopyBufferA();
std::uint8_t* CopyBufferB();
void ReleaseCopyBuffers();
// Whether the buffers are allocated now (inspection).
bool CopyBuffersAllocated();

// The step interface shared by the movers, the mover lists and the operations.
class Mover {
 public:
  virtual ~Mover();
  // The space reserve in percent.
  virtual double GetWeight() = 0;
  virtual void SetWeight(double weight) = 0;
  // Prepares for stepping.
  virtual bool Start() = 0;
  // Does the next piece of work: true when the call did work and more may
  // follow, false when it did nothing or stopped at a state change.
  virtual bool Step() = 0;
  virtual std::uint64_t GetTotalBytes() = 0;
  virtual std::uint64_t GetDoneBytes() = 0;
};

// The saved attributes of a source object, applied to its copy.
struct ObjectMetadata {
  bool withSecurity = false;
  std::int64_t modificationTime = 0;
  std::int64_t creationTime = 0;
  std::int64_t accessTime = 0;
  std::uint32_t dosAttributes = kUnknownWord;
  std::uint32_t unixPermissions = kUnknownWord;
  std::vector<std::uint8_t> security;

  // Reads the attributes of the entry under `entry`; a known DOS attribute
  // word is written back to the source without the read-only bit, so that the
  // source can be shortened and removed.
  void Capture(rio_dir& sourceDirectory, i_dir::iterator& entry);
  // Right after the destination entry was made: encryption, compression and
  // the DOS attributes.
  void ApplyCreated(rio_dir& destinationDirectory, i_dir::iterator& entry);
  // When the object is complete: file times, DOS attributes, permissions and
  // the security descriptor.
  void ApplyFinal(rio_dir& destinationDirectory, i_dir::iterator& entry);
};

// What every object mover shares: its two volumes, the paths on each, the
// saved attributes and the state.
class MoverObjectBase : public virtual Mover {
 public:
  MoverObjectBase(Mounter* source, Mounter* destination, std::u16string sourceDirectory,
                  std::u16string sourceName, std::u16string destinationDirectory, std::u16string destinationName);

  virtual bool Prepare();
  virtual bool Finish();
  // The move stops before it finished: what the destination holds of the
  // object goes back to the source, so that one side keeps it whole (a file
  // whose source is already gone is finished on the destination instead).
  // False when that could not be done.
  virtual bool Abandon() { return true; }
  virtual std::uint32_t GetState() { return state_; }
  virtual void SetState(std::uint32_t state) {
    state_ = state;
    changed_ = true;
  }

  double GetWeight() override { return weight_; }
  void SetWeight(double weight) override { weight_ = weight; }
  bool Start() override;
  std::uint64_t GetTotalBytes() override { return 0; }
  std::uint64_t GetDoneBytes() override { return 0; }

  ObjectMetadata& Metadata() { return metadata_; }
  // Destination paths of copies left under a temporary name: a whole file
  // whose final rename the destination refused after its source was gone, or
  // an earlier run's copy that cannot be told safe to drop or put back. The
  // file's own name is then not where the move would put it; each such path
  // must reach the user.
  const std::vector<std::u16string>& KeptTemporaries() const { return kept_; }
  // The directory paths with their separator.
  std::u16string SourceDirectory();
  std::u16string DestinationDirectory();
  const std::u16string& SourceName() const { return sourceName_; }
  const std::u16string& DestinationName() const { return destinationName_; }

 protected:
  // The destination entry's name while the object is being written (a file
  // is written under a temporary name and takes its own at the end).
  virtual const std::u16string& WorkingName() const { return destinationName_; }
  // Opens the destination entry and applies the attributes; state 20 and
  // false when the entry cannot be reached.
  bool ApplyMetadata(bool created);
  // The start of every step: Prepare for a new mover, Finish after the move.
  // False when the step ends here.
  bool Preamble();
  // Fails with `state` (and false) when `dir` is null.
  bool Require(const void* object, std::uint32_t state);

  ObjectMetadata metadata_;
  double weight_ = 3.0;
  std::uint32_t state_ = MoverState::kNew;
  bool changed_ = false;
  Mounter* source_;
  Mounter* destination_;
  std::u16string sourceDirectory_;
  std::u16string sourceName_;
  std::u16string destinationDirectory_;
  std::u16string destinationName_;
  std::vector<std::u16string> kept_;
};

// The names of the temporary forms ("~….part", "~….blks") in destination directories,
// read once per directory: a move looks there for copies an earlier run left,
// without reading a large directory again for every file.
class TemporaryIndex {
 public:
  // The names in `directory`, read through `opened` the first time.
  const std::vector<std::u16string>& In(const std::u16string& directory, rio_dir& opened);

 private:
  std::map<std::u16string, std::vector<std::u16string>> names_;
};

class MoverDirectory : public MoverObjectBase {
 public:
  using MoverObjectBase::MoverObjectBase;
  bool Prepare() override;
  bool Step() override;
  // The source directory stays even when it is empty: a file of it was kept
  // on the destination under a temporary name, and the next run finds that
  // copy through this directory.
  void KeepSource() { keepSource_ = true; }

 private:
  bool keepSource_ = false;
};

class MoverFile : public MoverObjectBase {
 public:
  using MoverObjectBase::MoverObjectBase;
  bool Prepare() override;
  bool Step() override;
  bool Abandon() override;
  std::uint64_t GetTotalBytes() override { return fileSize_; }
  std::uint64_t GetDoneBytes() override { return bytesDone_ < fileSize_ ? bytesDone_ : fileSize_; }
  // The list's index of temporary names (without one, the destination
  // directory is read for this file alone).
  void SetTemporaryIndex(TemporaryIndex* index) { index_ = index; }

  bool Chunked() const { return chunked_; }
  bool Reordering() const { return reorder_; }
  // The name the copy has on the destination until it is whole.
  const std::u16string& TemporaryName() const { return temporaryName_; }
  // The name of the copy while its blocks are put in order.
  const std::u16string& BlocksName() const { return blocksName_; }

 protected:
  const std::u16string& WorkingName() const override {
    if (published_) return destinationName_;
    return chunked_ && !reorder_ ? blocksName_ : temporaryName_;
  }

 private:
  // The whole copy takes the file's own name; false (state 23) when the
  // destination refuses the rename.
  bool Publish(rio_dir& destinationDir);
  // A whole, ordered copy whose rename was refused stays under its temporary
  // name with the file's attributes, and is recorded as kept.
  void KeepTemporary();
  // Copies of this file that an earlier run left on the destination are put
  // back onto the source or dropped; false (and the copy kept and recorded)
  // when one holds data that cannot be told safe.
  bool ResolveLeftovers(rio_dir& sourceDir, rio_dir& destinationDir);
  // The source file is closed before it is removed.
  bool StepNormal(rio_dir& sourceDir, std::unique_ptr<rio_file>& source, rio_file& destination);
  bool StepChunked(rio_dir& sourceDir, rio_dir& destinationDir, std::unique_ptr<rio_file>& source,
                   rio_file& destination);
  bool StepReorder(rio_dir& sourceDir, rio_dir& destinationDir);
  // A normal move that falls back to chunks: its emptied copy is replaced
  // by one under the block form's name; false (state 23) when that fails.
  bool StartChunks(rio_dir& destinationDir);
  // Makes the (empty) ordered copy the blocks go into and turns the move to
  // putting them in order; false when the destination refuses the file.
  bool MakeOrderedCopy(rio_dir& destinationDir);
  // Both destination files of an unfinished reorder are named as kept.
  void KeepPieces();
  // Puts the remaining blocks in order and finishes the move; false when a
  // step fails.
  bool FinishReorder();

  std::uint64_t bytesDone_ = 0;
  std::uint64_t fileSize_ = 0;
  bool chunked_ = false;
  bool reorder_ = false;
  bool reordered_ = false;  // the blocks are in order
  bool made_ = false;  // the destination file is this mover's
  bool published_ = false;  // the copy has the file's own name
  bool publishPending_ = false;  // every byte is on the destination: rename, then drop the source
  std::u16string temporaryName_;
  std::u16string blocksName_;  // the block copy's name while its blocks are put in order
  std::u16string stagedName_;  // a piece's name in the source folder on its way into order
  TemporaryIndex* index_ = nullptr;
};

// The start of a file's temporary names: "~" and the name, cut so that the
// longest temporary name stays within the 255 units a file name may have;
// `cut` tells whether the name had to be shortened.
std::u16string TemporaryStem(const std::u16string& name, bool& cut);
// The temporary name for a file of `size` bytes: the stem, ".NN" for n > 0,
// the size in decimal and ".part".
std::u16string TemporaryNameFor(const std::u16string& stem, int n, std::uint64_t size);
// The file size a temporary name of `stem` carries; false when `name` is not
// of that form.
bool ParseTemporaryName(const std::u16string& stem, const std::u16string& name, std::uint64_t& size);

// The block form of the same: ".blks" in place of ".part".
std::u16string BlocksNameFor(const std::u16string& stem, int n, std::uint64_t size);
bool ParseBlocksName(const std::u16string& stem, const std::u16string& name, std::uint64_t& size);

// The name a piece has in the file's source folder while it passes through
// it on its way into order: the block copy's name with ".pass" in place of
// ".blks". No copy that a move makes or keeps has such a name, so a kept
// block copy in that folder (one an earlier move the other way left) is never
// taken for a piece and dropped.
std::u16string StagedNameFor(const std::u16string& blocksName);
// The name of the empty file beside a staging file that tells that the
// block copy let the piece go, so that the staging file alone holds it:
// ".gone" in place of ".pass". It is made before the ordered copy takes the
// piece and goes after the staging file, so that a stop while the ordered
// copy is written is never taken for one before the block copy let go.
std::u16string StagingMarkNameFor(const std::u16string& stagedName);

// Outcomes of one step of putting a chunked copy's blocks in file order.
enum class OrderStep {
  kMore,       // a block moved; more follow
  kDone,       // the ordered copy is whole; the block copy, emptied, is still there
  kNeedsRoom,  // the destination has no room for the next block
  kFailed,     // a read, write or rename failed; nothing was lost
  kDoubt,      // the two files are not what a reorder leaves: left alone
};
// Moves the last block of the block copy `blocksName` (the file's blocks from
// its end, the first piece last) to the end of the ordered copy
// `orderedName` (the file's start), made when missing, for a file of `size`
// bytes. A block is flushed in its next place before its former place lets
// it go; a block found in both (a stop between the two) is taken from the
// former again. `moved` gets the bytes moved.
// A file on the other volume that a piece passes through when `volume` has
// no room for it beside the block copy (the file's source folder, whose
// volume the file left).
struct OrderStaging {
  Mounter* volume = nullptr;
  rio_dir* dir = nullptr;  // null: no staging
  std::u16string name;     // StagedNameFor(the block copy's name)
};
OrderStep StepIntoOrder(Mounter& volume, rio_dir& dir, const std::u16string& blocksName,
                        const std::u16string& orderedName, std::uint64_t size, std::uint64_t& moved,
                        const OrderStaging* staging);
// Removes the block copy `blocksName` of `dir` when it is empty, once its
// ordered copy has the file's name or is kept; true when it went.
bool DropEmptiedBlocks(rio_dir& dir, const std::u16string& blocksName);

// Temporaries in `destinationDirectory` whose file is on neither volume (its
// move ended after the source was gone): a block copy with its ordered copy
// beside it (what such a stop leaves) is put in order and the ordered copy
// takes the file's name; any other (alone, cut, unsure, or its name taken)
// stays and is added to `kept`, as is every temporary when the source folder
// cannot be opened. Nothing is deleted but an emptied block copy.
void ResolveOrphans(Mounter& source, Mounter& destination, const std::u16string& sourceDirectory,
                    const std::u16string& destinationDirectory, TemporaryIndex& index,
                    std::vector<std::u16string>& kept);

// The second and later names of a file whose first name a MoverFile moved.
class MoverHardLink : public MoverObjectBase {
 public:
  MoverHardLink(Mounter* source, Mounter* destination, std::u16string sourceDirectory,
                std::u16string sourceName, std::u16string destinationDirectory, std::u16string destinationName,
                std::u16string firstLinkPath);
  bool Step() override;

 private:
  std::u16string firstLinkPath_;
};

class MoverSymbolicLink : public MoverObjectBase {
 public:
  using MoverObjectBase::MoverObjectBase;
  bool Step() override;
};

// The mover for the entry by its type; null when the source entry is missing.
std::unique_ptr<MoverObjectBase> CreateObjectMover(Mounter* source, Mounter* destination,
                                                   const std::u16string& sourceDirectory,
                                                   const std::u16string& sourceName,
                                                   const std::u16string& destinationDirectory,
                                                   const std::u16string& destinationName);
std::unique_ptr<MoverObjectBase> CreateHardLinkMover(Mounter* source, Mounter* destination,
                                                     const std::u16string& sourceDirectory,
                                                     const std::u16string& sourceName,
                                                     const std::u16string& destinationDirectory,
                                                     const std::u16string& destinationName,
                                                     const std::u16string& firstLinkPath);

}  // namespace parter_operation
