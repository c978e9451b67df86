/*
 * Turns the XML text of the stored operating systems into records and resolves each partition
 * reference against the given computer on the way. DeserializeOses puts a ByteBufferFile over the
 * text, parses it and hands each "os" element to an OsReader. Inside the reader a failure travels
 * as a thrown ReadFailure, which DeserializeOses turns back into a returned error. Optional
 * references that do not resolve are left out of the record, while required ones stop the reading.
 * The case-insensitive comparisons at the end stand apart from this path.
 */
#include "core/products/zarn/os_enum/serialize.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "core/common/number_text.h"
#include "core/common/text_convert.h"
#include "core/common/xml/xml_document.h"
#include "core/products/zarn/os_enum/os_types.h"
#include "core/products/zarn/zarn_da/lookups.h"
#include "messages/core_products_zarn.h"

namespace zarn {
namespace {

// Ends the reading of the document; caught in DeserializeOses.
struct ReadFailure {
  Common::Error error;
};

// The location comes from the caller, so the error points at the check that failed and not at this
// helper.
[[noreturn]] void Corrupted(const Common::ErrorLocation& where) {
  throw ReadFailure{Common::Error::ErrorNoText(where, Msg::Id::ZarnSerializedOsCorrupted)};
}

// Keeps a reference to the computer and nothing else, so the computer must outlive the reader and
// one reader can serve any number of records.
class OsReader {
 public:
  explicit OsReader(const ComputerRef& computer) : computer_(computer) {}

  // Fills the record field by field, so a throw leaves it half filled. The caller passes a local
  // record and drops it in that case.
  void ReadOs(OsSerializedInfo& info, const xml_parser::tag& os) {
    info.name = DisplayName(os, "name");
    info.bootPartition = Partition(os, false, "boot_partition");
    info.systemPartition = Partition(os, false, "system_partition");
    info.linuxSwapPartitions = SwapList(os);
    info.bootConfigPath = String(os, true, "boot_config_path");
    info.systemRoot = String(os, true, "system_root");
    info.osType = OsTypeFromShortName(String(os, false, "os_type"));
    info.mountedPartitions = MountedList(os);
    // Any number other than 0 counts as true. The element itself must be there.
    info.isServerOs = Number(os, false, "is_server_os") != 0;
    // Where unsigned long has 64 bits, only the low 32 bits are kept.
    info.systemPlatform = static_cast<std::uint32_t>(Number(os, false, "system_platform"));
    info.canBootFromBios = Number(os, false, "can_boot_from_bios") != 0;
    CheckedBool(os, "can_boot_from_uefi", info.canBootFromUefiSet, info.canBootFromUefi);
  }

 private:
  // The first child of that name; a missing required child ends the reading.
  static const xml_parser::tag* FindChildOrFail(const xml_parser::tag& parent, bool optional,
                                                const char* name) {
    const xml_parser::tag* child = parent.FindChild(name);
    if (!child && !optional) Corrupted(CORVANE_HERE);
    return child;
  }

  // The element's text (its first non-empty text run; empty when it has none).
  static std::u16string DisplayName(const xml_parser::tag& parent, const char* name) {
    // Not null here, because a missing required child has already thrown.
    const xml_parser::tag* child = FindChildOrFail(parent, false, name);
    for (const std::u16string& text : child->texts)
      if (!text.empty()) return text;
    return {};
  }

  static std::u16string String(const xml_parser::tag& parent, bool optional, const char* name) {
    const xml_parser::tag* child = FindChildOrFail(parent, optional, name);
    return child ? child->GetAttributeW("value") : std::u16string();
  }

  // A missing optional child gives 0, which the caller cannot tell from a stored 0.
  static unsigned long Number(const xml_parser::tag& parent, bool optional, const char* name) {
    const xml_parser::tag* child = FindChildOrFail(parent, optional, name);
    return child ? child->GetAttributeUInt("value", 0) : 0;
  }

  // The value counts only when "is_init" is not 0: is_init=0 with value=1 gives isSet false and
  // value false. A caller can thus tell "unknown" from a stored "no".
  static void CheckedBool(const xml_parser::tag& parent, const char* name, bool& isSet, bool& value) {
    const xml_parser::tag* child = FindChildOrFail(parent, false, name);
    isSet = child->GetAttributeUInt("is_init", 0) != 0;
    value = isSet && child->GetAttributeUInt("value", 0) != 0;
  }

  // A reference that does not resolve ends the reading unless `tolerant`.
  std::shared_ptr<partition_info> Resolve(const std::string& text, bool tolerant) const {
    std::shared_ptr<partition_info> partition;
    Common::Error error = StringToPartition(computer_, text, partition);
    if (error.HasError()) {
      // The null tells the list readers to leave this entry out and go on with the next one.
      if (tolerant) return nullptr;
      throw ReadFailure{error};
    }
    return partition;
  }

  // The flag covers two cases at once: with `optional` set, both a missing child and a reference
  // that does not resolve give null. Without it the result is never null, since StringToPartition
  // reports an error whenever it finds no partition.
  std::shared_ptr<partition_info> Partition(const xml_parser::tag& parent, bool optional, const char* name) const {
    const xml_parser::tag* child = FindChildOrFail(parent, optional, name);
    if (!child) return nullptr;
    return Resolve(child->GetAttribute("value"), optional);
  }

  // Keeps the stored order but may return fewer entries than the document holds: of three
  // references whose second names a disk that is gone, two come back. A child with another name is
  // not skipped in this way; it ends the reading.
  std::vector<std::shared_ptr<partition_info>> SwapList(const xml_parser::tag& os) const {
    std::vector<std::shared_ptr<partition_info>> list;
    const xml_parser::tag* element = FindChildOrFail(os, true, "linux_swap_partitions");
    if (!element) return list;
    for (const xml_parser::tag* child : element->children) {
      if (child->name != "partition") Corrupted(CORVANE_HERE);
      if (auto partition = Resolve(child->GetAttribute("value"), true)) list.push_back(std::move(partition));
    }
    return list;
  }

  MountedPartitions MountedList(const xml_parser::tag& os) const {
    MountedPartitions list;
    const xml_parser::tag* element = FindChildOrFail(os, true, "mounted_partitions");
    if (!element) return list;
    for (const xml_parser::tag* child : element->children) {
      if (child->name != "mounted_partition") Corrupted(CORVANE_HERE);
      std::shared_ptr<partition_info> partition = Partition(*child, true, "partition");
      // An entry without a partition is dropped before its mount point is looked up, so a missing
      // mount point ends the reading only for entries whose partition resolved.
      if (!partition) continue;
      std::u16string mountPoint = String(*child, false, "mounted_partition");
      list.push_back(std::make_shared<MountedPartitionImpl>(std::move(partition), std::move(mountPoint)));
    }
    return list;
  }

  const ComputerRef& computer_;
};

}  // namespace

// Splits the text at its first dash: "1-2" gives the disk part "1" and the partition part "2", and
// the partition is then searched on that disk alone. The output is cleared first and stays null if
// any step fails.
Common::Error StringToPartition(const ComputerRef& computer, const std::string& text,
                                std::shared_ptr<partition_info>& partition) {
  partition.reset();
  const std::size_t dash = text.find('-');
  if (dash == std::string::npos || dash == 0)
    return Common::Error::ErrorNoText(CORVANE_HERE, Msg::Id::ZarnSerializedOsCorrupted);
  std::uint64_t diskNumber = 0, partitionNumber = 0;
  // A number beyond 32 bits names no disk or partition; cut to 32 bits it
  // would name another one.
  constexpr std::uint64_t kMost = std::numeric_limits<std::uint32_t>::max();
  // Without the range check, 4294967297 would be cut to 1 and find disk 1.
  if (!Common::ParseNumber64(diskNumber, text.substr(0, dash).c_str(), 10) || diskNumber > kMost)
    return Common::Error::ErrorNoText(CORVANE_HERE, Msg::Id::ZarnSerializedOsCorrupted);
  std::shared_ptr<disk_info> disk = FindDiskByNumber(computer, static_cast<std::uint32_t>(diskNumber));
  if (!disk) return Common::Error::ErrorNoText(CORVANE_HERE, Msg::Id::ZarnSerializedOsCorrupted);
  if (!Common::ParseNumber64(partitionNumber, text.c_str() + dash + 1, 10) || partitionNumber > kMost)
    return Common::Error::ErrorNoText(CORVANE_HERE, Msg::Id::ZarnSerializedOsCorrupted);
  partition = FindPartitionByNumber(disk, static_cast<std::uint32_t>(partitionNumber));
  if (!partition) return Common::Error::ErrorNoText(CORVANE_HERE, Msg::Id::ZarnSerializedOsCorrupted);
  return {};
}

Common::Error DeserializeOses(std::vector<OsSerializedInfo>& oses, const ComputerRef& computer,
                              const std::string& text) {
  oses.clear();
  // The buffer's length has 32 bits, so a longer text would be cut short by the cast below.
  if (text.size() > std::numeric_limits<std::uint32_t>::max())
    return Common::Error::ErrorNoText(CORVANE_HERE, Msg::Id::ZarnSerializedOsMissing);
  // The bytes are used in place, which holds because `text` outlives this call's input.
  ByteBufferFile input(text.data(), static_cast<std::uint32_t>(text.size()), false);
  xml_parser::Document document;
  int line = 0, column = 0;
  if (!xml_parser::ParseDocument(document, input, line, column) || !document.Root())
    return Common::Error::ErrorNoText(CORVANE_HERE, Msg::Id::ZarnSerializedOsMissing);
  const xml_parser::tag* list = document.Root()->FindChild("oses");
  if (!list) return Common::Error::ErrorNoText(CORVANE_HERE, Msg::Id::ZarnSerializedOsMissing);
  OsReader reader(computer);
  try {
    for (const xml_parser::tag* child : list->children) {
      // Other elements between the records are passed over, unlike strange children in the lists
      // within a record.
      if (child->name != "os") continue;
      OsSerializedInfo info;
      reader.ReadOs(info, *child);
      // Reached only when ReadOs has returned, so the list never holds a partly read record.
      oses.push_back(info);
    }
  } catch (const ReadFailure& failure) {
    return failure.error;
  }
  return {};
}

// All reads go through bytes_, which points either at the caller's memory or at the copy in
// owned_.
ByteBufferFile::ByteBufferFile(const void* bytes, std::uint32_t length, bool copy)
    : bytes_(static_cast<const std::uint8_t*>(bytes)), length_(length) {
  if (copy) {
    owned_.assign(bytes_, bytes_ + length);
    bytes_ = owned_.data();
  }
}

void ByteBufferFile::Read(void* buffer, std::uint32_t count, std::uint32_t& done) {
  done = 0;
  // Needed before the subtraction below, which is unsigned and would wrap to a huge count for a
  // position past the end. With length 10, position 8 and count 5, the call gives 2 bytes and
  // leaves the position at 10.
  if (position_ >= length_) return;
  done = static_cast<std::uint32_t>(std::min<std::uint64_t>(count, length_ - position_));
  if (done) std::memcpy(buffer, bytes_ + position_, done);
  position_ += done;
}

// The position is not checked against the length. A negative offset becomes a very large position,
// at which Read gives nothing.
std::uint64_t ByteBufferFile::SeekSet(std::int64_t offset) {
  position_ = static_cast<std::uint64_t>(offset);
  return position_;
}

std::uint64_t ByteBufferFile::SeekCurrent(std::int64_t offset) {
  // Unsigned addition wraps, so a negative offset moves back as expected: position 10 and offset
  // -3 give 7.
  position_ += static_cast<std::uint64_t>(offset);
  return position_;
}

std::uint64_t ByteBufferFile::SeekEnd(std::int64_t offset) {
  position_ = length_ + static_cast<std::uint64_t>(offset);
  return position_;
}

// Moves to the end to learn the size and then puts the position back, so a read in progress is not
// disturbed.
std::uint64_t ByteBufferFile::GetSize() {
  const std::uint64_t saved = position_;
  const std::uint64_t end = SeekEnd(0);
  SeekSet(static_cast<std::int64_t>(saved));
  return end;
}

bool WideEqualsIgnoreCase(const std::u16string& a, const std::u16string& b) {
  if (a.size() != b.size()) return false;
  // The folding works in place, hence the copies.
  std::u16string upperA = a, upperB = b;
  Common::ToUpperW(upperA);
  Common::ToUpperW(upperB);
  return upperA == upperB;
}

// The size test must come first, because std::equal takes the length from `a` alone and would read
// past the end of a shorter `b`. Bytes outside A to Z, including those above 127, must match
// exactly.
bool NarrowEqualsIgnoreCase(const std::string& a, const std::string& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : static_cast<char>(c); };
           return lower(static_cast<unsigned char>(x)) == lower(static_cast<unsigned char>(y));
         });
}

}  // namespace zarn
