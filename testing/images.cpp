/*
 * Builds partitioned disk images holding FAT and NTFS volumes, then reads them back and judges
 * them, mainly by running command-line tools on plain files. A sample disk starts as a sparse
 * file, gets a partition table, has its table read back for the real sizes, and receives volumes
 * formatted in scratch files and copied to their byte offsets. The checks go the other way: a
 * range is copied out and handed to a checker that expects a bare volume. The copy and hash code
 * walks data extents and holes, so large images stay sparse and quick. Failures in building throw,
 * while verdicts carry the tool's output to the caller.
 */
#include "testing/images.h"

#include "core/codec/gpt_codec.h"
#include "testing/fdisk_images.h"
#include "testing/ntfs_images.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <memory>
#include <set>
#include <sstream>
#include <stdexcept>

namespace testkit {

namespace fs = std::filesystem;

namespace {

// Buffer size of the copy and hash loops, 1 MiB. It also bounds the span that AllZero tests, so it
// sets how finely zeros inside a data extent turn into holes.
constexpr std::size_t kBlock = 1 << 20;

// Gives the command line for failure messages only. Nothing is quoted, so an argument with blanks
// in it cannot be told from two arguments.
std::string Join(const std::vector<std::string>& argv) {
  std::string s;
  for (const auto& a : argv) s += (s.empty() ? "" : " ") + a;
  return s;
}

// Runs a tool whose failure makes the fixture useless: the test fails with
// the tool's output and the helper throws so that nothing runs on a bad image.
std::string MustRun(const std::vector<std::string>& argv, const std::string& input = {}) {
  RunResult r = Run(argv, input);
  if (r.exitCode != 0) {
    // ADD_FAILURE records the failure but does not leave the function, so the throw below is what
    // stops the caller. Checks that expect a tool to fail call Run directly instead.
    ADD_FAILURE() << Join(argv) << " exited with " << r.exitCode << "\nstdout:\n" << r.out << "\nstderr:\n" << r.err;
    throw std::runtime_error(argv[0] + " failed");
  }
  return r.out;
}

// The first byte is zero and every byte equals the next: libc's memcmp does
// the scan, not an instrumented byte loop (images are hundreds of MiB).
bool AllZero(const char* p, std::size_t n) { return n == 0 || (p[0] == 0 && std::memcmp(p, p + 1, n - 1) == 0); }

// Owns one descriptor for a scope, so the throwing paths of the copy loops still close it. Copying
// is deleted because two owners would close the same number twice.
class Fd {
 public:
  // O_CLOEXEC keeps the descriptor out of the tools that are started later. The mode matters only
  // together with O_CREAT. When the open fails the constructor throws, so the destructor never
  // sees a negative descriptor.
  Fd(const fs::path& file, int flags) : fd_(::open(file.c_str(), flags | O_CLOEXEC, 0644)) {
    if (fd_ < 0) throw std::runtime_error("cannot open " + file.string());
  }
  ~Fd() { ::close(fd_); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Writes at an absolute offset and repeats after a partial write, so a normal return means that
// all n bytes were taken. An n of zero writes nothing.
void WriteAll(int fd, const char* data, std::size_t n, std::uint64_t at) {
  while (n > 0) {
    ssize_t put = ::pwrite(fd, data, n, static_cast<off_t>(at));
    if (put <= 0) throw std::runtime_error("short write");
    data += put;
    n -= static_cast<std::size_t>(put);
    at += static_cast<std::uint64_t>(put);
  }
}

// Repeats short reads, so a result below n means that the end of the file was reached. Callers
// rely on this to tell a file that shrank from a read that was merely split.
std::size_t ReadUpTo(int fd, char* data, std::size_t n, std::uint64_t at) {
  std::size_t got = 0;
  while (got < n) {
    ssize_t r = ::pread(fd, data + got, n - got, static_cast<off_t>(at + got));
    if (r < 0) throw std::runtime_error("read failed");
    if (r == 0) break;
    got += static_cast<std::size_t>(r);
  }
  return got;
}

// Splits "start=  2048, size= 40960, type=c, bootable, name=\"a, b\"" into
// key/value pairs (a flag without '=' gets an empty value).
std::map<std::string, std::string> ParseFields(const std::string& s) {
  // Each round takes one field. For "start=  2048, bootable" the first round stores start with
  // "2048", and the second stops at the end of the text and stores bootable with an empty value.
  // If a key comes twice, the last one wins.
  std::map<std::string, std::string> fields;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && (s[i] == ' ' || s[i] == ',')) ++i;
    std::size_t k = i;
    while (i < s.size() && s[i] != '=' && s[i] != ',') ++i;
    std::string key = s.substr(k, i - k);
    while (!key.empty() && key.back() == ' ') key.pop_back();
    std::string value;
    if (i < s.size() && s[i] == '=') {
      ++i;
      while (i < s.size() && s[i] == ' ') ++i;
      // Inside quotes a comma belongs to the value, and a backslash makes the next character
      // literal, so an escaped quote does not end the value.
      if (i < s.size() && s[i] == '"') {
        ++i;
        while (i < s.size() && s[i] != '"') {
          if (s[i] == '\\' && i + 1 < s.size()) ++i;
          value.push_back(s[i++]);
        }
        // Steps over the closing quote. If the quote is missing, i ends one past the size, which
        // the loop conditions treat as the end.
        ++i;
      } else {
        std::size_t v = i;
        while (i < s.size() && s[i] != ',') ++i;
        value = s.substr(v, i - v);
        while (!value.empty() && value.back() == ' ') value.pop_back();
      }
    }
    if (!key.empty()) fields[key] = value;
  }
  return fields;
}

// The start sector as the sleuthkit tools take it. A bare volume starts at 0 and gets no option at
// all.
std::vector<std::string> OffsetArgs(std::uint64_t startSector) {
  if (startSector == 0) return {};
  return {"-o", std::to_string(startSector)};
}

}  // namespace

// Feeds sfdisk a script with one line per partition, numbered in the order given. Start 2048, size
// 40960, type c and the boot flag give "start=2048, size=40960, type=c, bootable". A zero start or
// size is left out, and sfdisk then picks the next free place or the remaining space.
void WriteMbrTable(const fs::path& image, const std::vector<PartitionLayout>& parts) {
  std::ostringstream script;
  script << "label: dos\nunit: sectors\n";
  for (const auto& p : parts) {
    std::string sep;
    // The comma operator keeps both the output and the separator change under the one if. A
    // separator therefore appears only after a field that was really written.
    if (p.start) script << "start=" << p.start, sep = ", ";
    if (p.size) script << sep << "size=" << p.size, sep = ", ";
    script << sep << "type=" << p.type;
    if (p.bootable) script << ", bootable";
    script << "\n";
  }
  MustRun({"sfdisk", "--quiet", "--no-reread", "--no-tell-kernel", image.string()}, script.str());
}

// Starts from an empty table and adds the partitions in order, numbered from 1. As sgdisk takes
// sectors here, the units follow the sector size it assumes for the image.
void WriteGptTable(const fs::path& image, const std::vector<PartitionLayout>& parts) {
  std::vector<std::string> argv = {"sgdisk", "--clear"};
  int n = 0;
  for (const auto& p : parts) {
    ++n;
    std::string first = std::to_string(p.start);
    // sgdisk wants the last sector, inclusive: start 2048 with size 40960 gives 43007. Size 0
    // passes "0", its default end, and a start of 0 with a known size passes the size as "+size",
    // since the first sector is not known yet.
    std::string last = p.size == 0 ? "0" : (p.start ? std::to_string(p.start + p.size - 1) : "+" + std::to_string(p.size));
    argv.push_back("--new=" + std::to_string(n) + ":" + first + ":" + last);
    argv.push_back("--typecode=" + std::to_string(n) + ":" + p.type);
    if (!p.name.empty()) argv.push_back("--change-name=" + std::to_string(n) + ":" + p.name);
  }
  argv.push_back(image.string());
  MustRun(argv);
}

// Rewrites the range of one entry in the primary table, the backup table or both. Bit 0 of copies
// selects the primary and bit 1 the backup. Patching one alone leaves the two copies different.
// The range is stored as given, with no check against the usable sectors or the other partitions.
void PatchGptEntry(const fs::path& image, std::uint32_t sectorSize, GptCopies copies, std::uint32_t index,
                   std::uint64_t first, std::uint64_t last) {
  // The primary header lies in sector 1 and the backup in the last sector of the file. An image of
  // 1000 sectors has them at 1 and 999.
  const std::uint64_t headers[] = {1, fs::file_size(image) / sectorSize - 1};
  for (int copy = 0; copy < 2; ++copy) {
    if ((static_cast<int>(copies) & (1 << copy)) == 0) continue;
    std::vector<std::uint8_t> sector = ReadBytes(image, headers[copy] * sectorSize, sectorSize);
    // Each copy is followed through its own header, because the backup's entry array lies at a
    // different place from the primary's.
    Codec::GptHeader h = Codec::DecodeGptHeader(sector.data());
    std::vector<std::uint8_t> array =
        ReadBytes(image, h.entriesLba * sectorSize, std::size_t{h.entryCount} * h.entrySize);
    // The index must lie inside the array, and an entry must be at least as large as the codec's,
    // or decoding and encoding would run over into the neighbour or past the buffer.
    if (index >= h.entryCount || h.entrySize < Codec::kGptEntrySize) throw std::runtime_error("no such GPT entry");
    std::uint8_t* at = array.data() + std::size_t{index} * h.entrySize;
    Codec::GptEntry e = Codec::DecodeGptEntry(at);
    // An unused slot has no type or identity of its own, so it takes entry 0 as its model. The
    // last GUID byte is moved by index + 1 to keep the new entry distinct: for index 2 a byte of
    // 0x10 becomes 0x13, wrapping at 256.
    if (e.IsUnused()) {
      e = Codec::DecodeGptEntry(array.data());
      e.uniqueGuid[15] = static_cast<std::uint8_t>(e.uniqueGuid[15] + 1 + index);
    }
    e.firstLba = first;
    e.lastLba = last;
    Codec::EncodeGptEntry(e, at);
    // The header holds a checksum of the whole array, so this has to follow the change to the
    // entry and precede the encoding of the header.
    h.entriesCrc32 = Codec::Crc32(array.data(), array.size());
    WriteBytes(image, h.entriesLba * sectorSize, array.data(), array.size());
    Codec::EncodeGptHeader(h, sector.data(), sectorSize);
    WriteBytes(image, headers[copy] * sectorSize, sector.data(), sector.size());
  }
}

// Parses the text dump of sfdisk, keeping the partitions in dump order. Lines other than the
// label, its id and the partitions are passed over. A tool failure throws through MustRun.
TableDump ReadTable(const fs::path& image) {
  TableDump dump;
  std::istringstream in(MustRun({"sfdisk", "--dump", image.string()}));
  std::string line;
  const std::string prefix = image.string();
  while (std::getline(in, line)) {
    if (line.rfind("label:", 0) == 0) {
      dump.label = line.substr(line.find_first_not_of(' ', 6));
      continue;
    }
    if (line.rfind("label-id:", 0) == 0) {
      dump.id = line.substr(line.find_first_not_of(' ', 9));
      continue;
    }
    // Partition lines begin with the image path itself, as in "/tmp/disk.img1 : start=...". What
    // stands between the path and the " : " is the partition number, here "1".
    if (line.rfind(prefix, 0) != 0) continue;
    std::size_t colon = line.find(" : ");
    if (colon == std::string::npos) continue;
    TableEntry e;
    std::string number = line.substr(prefix.size(), colon - prefix.size());
    // A device whose name ends in a digit names its partitions NAMEpN.
    if (!number.empty() && number[0] == 'p') number.erase(0, 1);
    e.number = std::stoi(number);
    auto f = ParseFields(line.substr(colon + 3));
    // A missing start or size arrives here as an empty string, and stoull throws on it. A missing
    // name or uuid just stays empty.
    e.start = std::stoull(f["start"]);
    e.size = std::stoull(f["size"]);
    e.type = f["type"];
    e.name = f["name"];
    e.uuid = f["uuid"];
    // The flag is stored with an empty value, so its presence is tested rather than its text.
    e.bootable = f.count("bootable") != 0;
    dump.partitions.push_back(e);
  }
  return dump;
}

// Formats a bare volume file. The volume id is fixed rather than taken from the clock, which keeps
// repeated images alike. The hidden sector count is the partition's start on the disk it will be
// copied to. With fatBits 0 mkfs.fat chooses the FAT width from the size.
void MakeFat(const fs::path& volume, std::uint64_t bytes, const std::string& label, int fatBits,
             std::uint64_t hiddenSectors) {
  MakeSparseFile(volume, bytes);
  std::vector<std::string> argv = {"mkfs.fat", "-i", "1A2B3C4D", "-n", label, "-h", std::to_string(hiddenSectors)};
  if (fatBits) argv.insert(argv.end(), {"-F", std::to_string(fatBits)});
  argv.push_back(volume.string());
  MustRun(argv);
}

// --force is needed because the target is a regular file and not a block device. The partition
// start and the geometry are given explicitly, since mkntfs cannot ask a plain file for them.
void MakeNtfs(const fs::path& volume, std::uint64_t bytes, const std::string& label, std::uint64_t hiddenSectors) {
  MakeSparseFile(volume, bytes);
  MustRun({"mkntfs", "--force", "--quick", "--quiet", "--sector-size", "512", "--label", label, "--partition-start",
           std::to_string(hiddenSectors), "--heads", "255", "--sectors-per-track", "63", volume.string()});
}

void AddFatFiles(const fs::path& volume, const std::map<std::string, std::string>& files) {
  // Files that follow each other in the same folder go in with one mcopy,
  // in the same order as one by one, so clusters are taken in that order.
  TempDir scratch;
  // Folders already created, so that mmd runs once for each even when many files share it.
  std::set<std::string> made;
  std::string folder;
  std::vector<std::string> sources;
  // Copies the waiting files into the current folder. It reads folder when it runs, so it has to
  // be called before folder changes. An empty folder gives the target "::/", the root.
  auto flush = [&] {
    if (sources.empty()) return;
    std::vector<std::string> argv = {"mcopy", "-o", "-i", volume.string()};
    argv.insert(argv.end(), sources.begin(), sources.end());
    argv.push_back("::" + folder + "/");
    MustRun(argv);
    sources.clear();
  };
  for (const auto& [path, contents] : files) {
    // Visits each parent from the top down: "a/b/c.txt" yields "a" and then "a/b", as mmd needs
    // the outer folder to exist first.
    for (std::size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1)) {
      std::string dir = path.substr(0, slash);
      if (made.insert(dir).second) {
        // A new folder takes a cluster itself, so the files waiting from before must go in first
        // to keep the cluster order.
        flush();
        MustRun({"mmd", "-i", volume.string(), "::" + dir});
      }
    }
    const std::size_t slash = path.rfind('/');
    const std::string parent = slash == std::string::npos ? std::string() : path.substr(0, slash);
    if (parent != folder) flush();
    folder = parent;
    // The scratch tree repeats the folder structure. mcopy takes the target name from the last
    // part of the source path, and equal names in different folders stay apart.
    const fs::path source = scratch / "tree" / path;
    fs::create_directories(source.parent_path());
    WriteFile(source, contents);
    sources.push_back(source.string());
  }
  // The loop copies a batch only when the folder changes or a new one is made, so the last batch
  // is still waiting here.
  flush();
}

// Copies one file per ntfscp run, in the map's order. The target name is passed separately, so one
// scratch file can serve them all. A path with a folder throws when its turn comes, after the
// earlier files have been written.
void AddNtfsFiles(const fs::path& volume, const std::map<std::string, std::string>& files) {
  TempDir scratch;
  for (const auto& [path, contents] : files) {
    if (path.find('/') != std::string::npos) throw std::invalid_argument("NTFS sample files live in the root folder");
    fs::path source = scratch / "file";
    WriteFile(source, contents);
    MustRun({"ntfscp", "--quiet", "--force", volume.string(), source.string(), path});
  }
}

// Unlike AddNtfsFiles this takes paths with folders. The tree is built on the host, captured into
// a WIM and applied straight to the unmounted volume, so two tool runs serve any number of files.
void ApplyNtfsFiles(const fs::path& volume, const std::map<std::string, std::string>& files) {
  TempDir scratch;
  const fs::path tree = scratch / "tree";
  fs::create_directories(tree);
  for (const auto& [path, contents] : files) {
    fs::create_directories((tree / path).parent_path());
    WriteFile(tree / path, contents);
  }
  if (files.empty()) return;
  const fs::path wim = scratch / "files.wim";
  MustRun({"wimcapture", tree.string(), wim.string(), "--compress=none"});
  MustRun({"wimapply", wim.string(), "1", volume.string()});
}

// Gives the same names, sizes and contents for the same arguments, so a test can build its
// expected files again. Names sort in numeric order up to FILE9999.BIN.
std::map<std::string, std::string> SampleFiles(std::size_t count, std::size_t maxBytes, unsigned seed) {
  std::map<std::string, std::string> files;
  std::uint32_t state = seed * 2654435761u + 1;
  auto next = [&] {
    state = state * 1664525u + 1013904223u;
    // The low bits of such a generator repeat after short periods, so they are dropped. This
    // leaves 24 bits, which also bounds a file's size to 16 MiB whatever maxBytes says.
    return state >> 8;
  };
  for (std::size_t i = 0; i < count; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "FILE%04zu.BIN", i);
    // Sizes run from 1 to maxBytes. The inner max avoids a division by zero, so a maxBytes of 0
    // gives files of one byte.
    std::size_t size = 1 + next() % std::max<std::size_t>(maxBytes, 1);
    std::string contents(size, '\0');
    // The file's own number first, so no two files are alike; a file shorter
    // than the number keeps what fits and ends in a zero byte.
    const std::string number = std::to_string(i) + ":";
    // File 12 with 3 bytes holds "12" and a zero byte, as at most size - 1 bytes are copied.
    // Longer files have zeros up to byte 7 and pseudo-random bytes from byte 8 on.
    std::memcpy(contents.data(), number.data(), std::min(number.size(), size - 1));
    for (std::size_t k = std::min<std::size_t>(size, 8); k < size; ++k) contents[k] = static_cast<char>(next());
    files[name] = std::move(contents);
  }
  return files;
}

// Builds the volume as a file of its own and then places it in the image. Start and length count
// 512-byte sectors, and the start also goes into the volume as its hidden sectors. The scratch
// name is fixed, so parallel calls need separate scratch folders.
void PutFatVolume(const fs::path& image, std::uint64_t start, std::uint64_t sectors,
                  const std::map<std::string, std::string>& files, const fs::path& scratch, int fatBits) {
  const fs::path volume = scratch / "fat.vol";
  MakeFat(volume, sectors * 512, "FATVOL", fatBits, start);
  AddFatFiles(volume, files);
  CopyInto(image, start * 512, volume);
  fs::remove(volume);
}

// The NTFS counterpart of PutFatVolume. The files go in through AddNtfsFiles, so their names may
// not contain a folder.
void PutNtfsVolume(const fs::path& image, std::uint64_t start, std::uint64_t sectors,
                   const std::map<std::string, std::string>& files, const fs::path& scratch) {
  const fs::path volume = scratch / "ntfs.vol";
  MakeNtfs(volume, sectors * 512, "NTFSVOL", start);
  AddNtfsFiles(volume, files);
  CopyInto(image, start * 512, volume);
  fs::remove(volume);
}

// Makes the range of the image equal to the volume, whatever lay there before. With 3 MiB of
// volume and data only in the second MiB, the first is zeroed, the second copied, and the third
// zeroed once SEEK_DATA reports no more data.
void CopyInto(const fs::path& image, std::uint64_t offset, const fs::path& volume) {
  Fd in(volume, O_RDONLY);
  Fd out(image, O_WRONLY);
  const off_t size = ::lseek(in.get(), 0, SEEK_END);
  if (size < 0) throw std::runtime_error("cannot seek in " + volume.string());
  std::vector<char> buf(kBlock);
  // The range must read as zeros afterwards: punch a hole, or write zeros
  // where the file system cannot.
  auto zero = [&](std::uint64_t at, std::uint64_t length) {
    // A length of zero must return before the call, since fallocate rejects it. KEEP_SIZE leaves
    // the image's length alone, so a hole past its end does not make it longer.
    if (length == 0 || ::fallocate(out.get(), FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(offset + at),
                                   static_cast<off_t>(length)) == 0)
      return;
    // This reuses the copy buffer. That is harmless because the callers pass either a hole, with
    // nothing loaded, or a block just found to be zero, and the next read fills the buffer again.
    std::fill(buf.begin(), buf.end(), 0);
    for (std::uint64_t done = 0; done < length;) {
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(kBlock, length - done));
      WriteAll(out.get(), buf.data(), n, offset + at + done);
      done += n;
    }
  };
  // Only the volume's data extents are read; its holes are zeros in the image.
  for (std::uint64_t at = 0; at < static_cast<std::uint64_t>(size);) {
    off_t data = ::lseek(in.get(), static_cast<off_t>(at), SEEK_DATA);
    if (data < 0) {
      if (errno != ENXIO) throw std::runtime_error("cannot seek in " + volume.string());
      data = size;  // nothing but a hole up to the end
    }
    // The gap before the data is cleared too, or old contents of the image would show through
    // where the volume has a hole.
    zero(at, static_cast<std::uint64_t>(data) - at);
    if (data >= size) break;
    off_t hole = ::lseek(in.get(), data, SEEK_HOLE);
    if (hole < 0) throw std::runtime_error("cannot seek in " + volume.string());
    for (at = static_cast<std::uint64_t>(data); at < static_cast<std::uint64_t>(hole);) {
      const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kBlock, static_cast<std::uint64_t>(hole) - at));
      const std::size_t got = ReadUpTo(in.get(), buf.data(), want, at);
      if (got == 0) return;  // the volume shrank under us
      if (AllZero(buf.data(), got))
        zero(at, got);
      else
        WriteAll(out.get(), buf.data(), got, offset + at);
      at += got;
    }
  }
}

void UnpackXzImage(const fs::path& packed, const fs::path& image) {
  // xz unpacks a file next to itself and removes the packed copy; piping the
  // image through a string instead costs the whole image in memory twice.
  fs::path copy = image;
  copy += ".xz";
  // xz does not overwrite an existing output file, so an image left from an earlier run has to go
  // first. The name "disk.img.xz" unpacks to "disk.img", and only the copy is used up, not the
  // packed original.
  fs::remove(image);
  fs::copy_file(packed, copy, fs::copy_options::overwrite_existing);
  MustRun({FindTool("xz"), "-d", "-q", copy.string()});
}

// Extracts a byte range into a new file. Blocks of zeros are skipped rather than written, which
// relies on the new file reading as zeros. The whole range must lie inside the image, otherwise it
// throws.
void CopyOut(const fs::path& image, std::uint64_t offset, std::uint64_t bytes, const fs::path& volume) {
  MakeSparseFile(volume, bytes);
  Fd in(image, O_RDONLY);
  Fd out(volume, O_WRONLY);
  const off_t size = ::lseek(in.get(), 0, SEEK_END);
  if (size < 0 || static_cast<std::uint64_t>(size) < offset + bytes)
    throw std::runtime_error("image shorter than the range to copy");
  std::vector<char> buf(kBlock);
  // Only the image's data extents are read: its holes stay holes.
  for (std::uint64_t at = 0; at < bytes;) {
    const off_t data = ::lseek(in.get(), static_cast<off_t>(offset + at), SEEK_DATA);
    if (data < 0 || static_cast<std::uint64_t>(data) >= offset + bytes) break;
    // Positions from lseek count from the start of the image, while at counts from the start of
    // the range. With offset 1 MiB, a 2 MiB range and data from 1.5 to 4 MiB, at becomes 0.5 MiB
    // and end is cut to 2 MiB.
    at = static_cast<std::uint64_t>(data) - offset;
    const off_t hole = ::lseek(in.get(), data, SEEK_HOLE);
    const std::uint64_t end = std::min<std::uint64_t>(bytes, static_cast<std::uint64_t>(hole) - offset);
    while (at < end) {
      const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kBlock, end - at));
      const std::size_t got = ReadUpTo(in.get(), buf.data(), want, offset + at);
      if (got != want) throw std::runtime_error("image shorter than the range to copy");
      if (!AllZero(buf.data(), got)) WriteAll(out.get(), buf.data(), got, at);
      at += got;
    }
  }
}

// Lists the allocated parts as ascending byte ranges, the end not included. An empty file or a
// pure hole gives an empty list. The file system sets the granularity, so a range may contain
// zeros, and one without hole support reports the whole file as data.
std::vector<std::pair<std::uint64_t, std::uint64_t>> DataRanges(const fs::path& file) {
  Fd in(file, O_RDONLY);
  const off_t size = ::lseek(in.get(), 0, SEEK_END);
  if (size < 0) throw std::runtime_error("cannot seek in " + file.string());
  std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;
  for (off_t at = 0; at < size;) {
    const off_t data = ::lseek(in.get(), at, SEEK_DATA);
    if (data < 0) {
      if (errno == ENXIO) break;  // nothing but a hole up to the end
      throw std::runtime_error("cannot seek in " + file.string());
    }
    const off_t hole = ::lseek(in.get(), data, SEEK_HOLE);
    if (hole < 0) throw std::runtime_error("cannot seek in " + file.string());
    ranges.emplace_back(static_cast<std::uint64_t>(data), static_cast<std::uint64_t>(hole));
    at = hole;
  }
  return ranges;
}

// Shorthand for the common case: only the table kind and the rescue label are set, and the other
// options keep their defaults.
SampleDisk MakeSampleUsbDisk(const fs::path& image, std::uint64_t diskMiB, std::uint64_t rescueMiB,
                             const std::map<std::string, std::string>& files, const std::string& rescueLabel,
                             bool gpt) {
  SampleDiskOptions options;
  options.gpt = gpt;
  options.rescueLabel = rescueLabel;
  return MakeSampleUsbDisk(image, diskMiB, rescueMiB, files, options);
}

// Lays out a rescue partition (FAT32) followed directly by a data partition (NTFS) holding the
// files. The table is written first and read back, then the volumes are made to the sizes found.
// The rescue volume stays empty.
SampleDisk MakeSampleUsbDisk(const fs::path& image, std::uint64_t diskMiB, std::uint64_t rescueMiB,
                             const std::map<std::string, std::string>& files, const SampleDiskOptions& options) {
  const std::uint32_t ss = options.sectorSize;
  if (ss != 512 && ss != 4096) throw std::runtime_error("sample disks have 512- or 4096-byte sectors");
  SampleDisk disk;
  // The first partition starts at 1 MiB for either sector size. A rescue size of 16 MiB gives
  // start 2048, 32768 sectors and data at 34816 with 512-byte sectors, or 256, 4096 and 4352 with
  // 4096-byte ones.
  disk.rescueStart = kMiB / ss;
  disk.rescueSectors = rescueMiB * kMiB / ss;
  disk.dataStart = disk.rescueStart + disk.rescueSectors;
  // A dataMiB of 0 gives 0 sectors here, which both ways of writing the table take as the rest of
  // the disk.
  const std::uint64_t dataSectors = options.dataMiB * kMiB / ss;
  TableDump dump;
  if (ss == 512) {
    MakeSparseFile(image, diskMiB * kMiB);
    if (options.gpt)
      WriteGptTable(image, {{disk.rescueStart, disk.rescueSectors, "0700", "Rescue"},
                            {disk.dataStart, dataSectors, "0700", "Data"}});
    else
      WriteMbrTable(image, {{disk.rescueStart, disk.rescueSectors, "c", "", true}, {disk.dataStart, dataSectors, "7"}});
    dump = ReadTable(image);
  } else {
    // fdisk takes the last sector of a partition as "+" the sectors after its first.
    const std::string rescue = std::to_string(disk.rescueStart) + "\n+" + std::to_string(disk.rescueSectors - 1) + "\n";
    // An empty answer accepts fdisk's default last sector, which is how a size of 0 fills the
    // disk.
    const std::string data =
        std::to_string(disk.dataStart) + "\n" + (dataSectors ? "+" + std::to_string(dataSectors - 1) : "") + "\n";
    // Every line answers one fdisk prompt, so the order and the empty lines count: a missing
    // answer would shift all those after it. Partitions are created before their types, names and
    // boot flag are set, and nothing is stored until the final w.
    const std::string commands = options.gpt ? "g\nn\n1\n" + rescue + "n\n2\n" + data +
                                                   "t\n1\n11\nt\n2\n11\nx\nn\n1\nRescue\nn\n2\nData\nr\nw\n"
                                             : "o\nn\np\n1\n" + rescue + "n\np\n2\n" + data +
                                                   "t\n1\nc\nt\n2\n7\na\n1\nw\n";
    MakeFdiskImage(image, diskMiB * kMiB, commands, ss);
    dump = FdiskList(image, ss);
  }
  if (dump.partitions.size() != 2) throw std::runtime_error("sample table not written");
  // The size is read back because the partitioning tool decides it when the data partition takes
  // the rest of the disk.
  disk.dataSectors = dump.partitions[1].size;

  TempDir scratch;
  if (ss == 512) {
    MakeFat(scratch / "rescue", disk.rescueSectors * 512, options.rescueLabel, 32, disk.rescueStart);
    MakeNtfs(scratch / "data", disk.dataSectors * 512, "DATA", disk.dataStart);
  } else {
    // With -C mkfs.fat creates the file itself and takes its size in units of 1024 bytes: 4096
    // sectors of 4096 bytes are 16384 units. One sector per cluster gives the most clusters, as
    // FAT32 needs a large number of them.
    MustRun({"mkfs.fat", "-F", "32", "-S", std::to_string(ss), "-s", "1", "-i", "1A2B3C4D", "-n", options.rescueLabel,
             "-h", std::to_string(disk.rescueStart), "-C", (scratch / "rescue").string(),
             std::to_string(disk.rescueSectors * ss / 1024)});
    MakeNtfsVolume(scratch / "data", disk.dataSectors * ss, {ss, 0, "DATA", disk.dataStart});
  }
  CopyInto(image, disk.rescueStart * ss, scratch / "rescue");
  // Fills the scratch volume, so it has to come before the copy into the image.
  ApplyNtfsFiles(scratch / "data", files);
  CopyInto(image, disk.dataStart * ss, scratch / "data");
  return disk;
}

// Returns a verdict instead of throwing, so a test can also expect a broken table. The text holds
// both output streams for the failure message.
Verdict VerifyMbr(const fs::path& image) {
  RunResult r = Run({"sfdisk", "--verify", image.string()});
  // sfdisk reports problems in its text as well as in its status.
  bool clean = r.out.find("No errors detected") != std::string::npos;
  return {r.exitCode == 0 && clean, r.out + r.err};
}

// Both the exit status and the phrase are required, so a problem that sgdisk mentions only in its
// text still fails the verdict.
Verdict VerifyGpt(const fs::path& image) {
  RunResult r = Run({"sgdisk", "--verify", image.string()});
  bool clean = r.out.find("No problems found") != std::string::npos;
  return {r.exitCode == 0 && clean, r.out + r.err};
}

// The -n option only reads, so the volume is the same after the check and can be compared or
// hashed.
Verdict CheckFat(const fs::path& volume) {
  RunResult r = Run({"fsck.fat", "-n", volume.string()});
  return {r.exitCode == 0, r.out + r.err};
}

// Tests whether ntfsresize accepts the volume's structures as ready for a resize, without changing
// it. With --force a volume marked for a consistency check is still examined.
Verdict CheckNtfs(const fs::path& volume) {
  RunResult r = Run({"ntfsresize", "--check", "--force", volume.string()});
  return {r.exitCode == 0, r.out + r.err};
}

// The checker expects the volume at the start of its file, so the range is copied out first.
// Positions count 512-byte sectors, and a range past the end of the image throws in CopyOut.
Verdict CheckFatAt(const fs::path& image, std::uint64_t startSector, std::uint64_t sectors, const fs::path& scratch) {
  fs::path volume = scratch / "fat-volume";
  CopyOut(image, startSector * 512, sectors * 512, volume);
  Verdict v = CheckFat(volume);
  fs::remove(volume);
  return v;
}

Verdict CheckNtfsAt(const fs::path& image, std::uint64_t startSector, std::uint64_t sectors, const fs::path& scratch) {
  fs::path volume = scratch / "ntfs-volume";
  CopyOut(image, startSector * 512, sectors * 512, volume);
  Verdict v = CheckNtfs(volume);
  fs::remove(volume);
  return v;
}

// Maps the path of each allocated file to its contents. The listing from fls decides which files
// count, and the recovered tree supplies the bytes, so one tool run covers most files instead of
// one run per file.
std::map<std::string, std::string> ReadAllFiles(const fs::path& image, std::uint64_t startSector) {
  // Allocated names only (-u): deleted and orphan entries are passed over
  // below anyway, and finding a FAT volume's orphans reads every cluster.
  std::vector<std::string> argv = {"fls", "-r", "-p", "-u"};
  for (auto& a : OffsetArgs(startSector)) argv.push_back(a);
  argv.push_back(image.string());
  std::istringstream in(MustRun(argv));
  // The contents come from one tsk_recover run over every allocated file;
  // a listed file it leaves out (an empty one) is read with icat.
  TempDir recovered;
  std::vector<std::string> recover = {"tsk_recover", "-a"};
  for (auto& a : OffsetArgs(startSector)) recover.push_back(a);
  recover.push_back(image.string());
  recover.push_back(recovered.path().string());
  MustRun(recover);
  std::map<std::string, std::string> files;
  std::string line;
  while (std::getline(in, line)) {
    // "r/r 64-128-2:\tFILE0000.BIN"; deleted entries carry a '*' before the
    // address. On NTFS with index blocks smaller than a cluster sleuthkit
    // gives the entries of every block after the first the name type '-'
    // ("-/r"), also on volumes mkntfs and ntfs-3g made.
    if ((line.rfind("r/r ", 0) != 0 && line.rfind("-/r ", 0) != 0) || line.compare(4, 1, "*") == 0) continue;
    std::size_t tab = line.find(":\t");
    if (tab == std::string::npos) continue;
    // For "r/r 64-128-2:\tFILE0000.BIN" the address is "64-128-2", from column 4 up to the colon,
    // and the path starts two characters after the colon.
    std::string address = line.substr(4, tab - 4);
    std::string path = line.substr(tab + 2);
    // Leaves out the NTFS metadata files, such as $MFT and those below $Extend, and named data
    // streams, which are listed as "file:stream". A user file whose name begins with '$' is
    // dropped as well.
    if (path.empty() || path[0] == '$' || path.find("/$") != std::string::npos || path.find(':') != std::string::npos)
      continue;
    // sleuthkit lists a FAT volume's label entry among the regular files.
    if (path.ends_with("(Volume Label Entry)")) continue;
    const fs::path copy = recovered.path() / path;
    std::error_code error;
    // The error_code form returns false for a missing file instead of throwing, which leads on to
    // icat below.
    if (fs::is_regular_file(copy, error)) {
      files[path] = ReadFileText(copy);
      continue;
    }
    std::vector<std::string> cat = {"icat"};
    for (auto& a : OffsetArgs(startSector)) cat.push_back(a);
    cat.push_back(image.string());
    cat.push_back(address);
    files[path] = MustRun(cat);
  }
  return files;
}

namespace {

// SHA-256 (OpenSSL's, which uses the processor's SHA instructions: some four
// times the speed of coreutils' sha256sum) of `length` bytes of `image` from
// byte `at`, or up to its end when it is shorter, as dd piped into sha256sum
// would read them. The holes of a sparse image are not read: their zeros are
// hashed from a zeroed buffer.
std::string Sha256Bytes(const std::filesystem::path& image, std::uint64_t at, std::uint64_t length) {
  // The digest depends on the bytes alone and not on how they are stored: a sparse file and a
  // fully written copy give the same text.
  const int fd = ::open(image.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error("cannot open " + image.string());
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  const std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) throw std::runtime_error("no SHA-256 digest");
  const off_t size = ::lseek(fd, 0, SEEK_END);
  if (size < 0) throw std::runtime_error("cannot seek in " + image.string());
  // Cuts the range at the end of the file. A range that starts past the end hashes nothing and
  // gives the digest of empty input.
  const std::uint64_t end = std::min<std::uint64_t>(at + length, static_cast<std::uint64_t>(size));
  std::vector<unsigned char> buffer(kBlock);
  std::vector<unsigned char> zeros;
  while (at < end) {
    // The data region that holds `at`, or the hole before the next one.
    off_t data = ::lseek(fd, static_cast<off_t>(at), SEEK_DATA);
    if (data < 0 && errno != ENXIO) throw std::runtime_error("cannot seek in " + image.string());
    // ENXIO means that no data follows, so the rest up to end is one hole.
    const std::uint64_t dataAt = data < 0 ? end : std::min<std::uint64_t>(static_cast<std::uint64_t>(data), end);
    if (dataAt > at) {
      if (zeros.empty()) zeros.assign(kBlock, 0);
      // Feeds the hole in pieces of the zero buffer: 2.5 MiB go in as 1, 1 and 0.5 MiB. The step
      // repeats the length just hashed, as at has not moved yet.
      for (; at < dataAt; at += std::min<std::uint64_t>(dataAt - at, zeros.size()))
        EVP_DigestUpdate(context.get(), zeros.data(), std::min<std::uint64_t>(dataAt - at, zeros.size()));
      continue;
    }
    const off_t hole = ::lseek(fd, static_cast<off_t>(at), SEEK_HOLE);
    if (hole < 0) throw std::runtime_error("cannot seek in " + image.string());
    const std::uint64_t holeAt = std::min<std::uint64_t>(static_cast<std::uint64_t>(hole), end);
    while (at < holeAt) {
      const ssize_t got = ::pread(fd, buffer.data(), std::min<std::uint64_t>(holeAt - at, buffer.size()), static_cast<off_t>(at));
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) throw std::runtime_error("cannot read " + image.string());
      // The end was taken from the size at the start, so reading nothing before it means the file
      // got shorter. Without the throw the loop would never finish.
      if (got == 0) throw std::runtime_error(image.string() + " shrank while it was hashed");
      EVP_DigestUpdate(context.get(), buffer.data(), static_cast<std::size_t>(got));
      at += static_cast<std::uint64_t>(got);
    }
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digestLength = 0;
  if (EVP_DigestFinal_ex(context.get(), digest, &digestLength) != 1) throw std::runtime_error("no SHA-256 digest");
  static const char kHex[] = "0123456789abcdef";
  std::string text;
  for (unsigned int i = 0; i < digestLength; ++i) {
    // High half first, so the byte 0xA7 becomes "a7". The 32 bytes of the digest give 64
    // lower-case characters, the form that sha256sum prints.
    text += kHex[digest[i] >> 4];
    text += kHex[digest[i] & 15];
  }
  return text;
}

}  // namespace

// Passes 2^63 - 1 as the length, a bound that no file size exceeds and that cannot overflow when
// added to the start.
std::string Sha256File(const std::filesystem::path& file) {
  // In this process rather than through sha256sum: the tests hash whole disk
  // images before and after a run, thousands of MiB in a CI run.
  return Sha256Bytes(file, 0, ~std::uint64_t{0} / 2);
}

// Counts in 512-byte sectors whatever sector size the image was made with. A range that runs past
// the end is hashed as far as it goes, without an error.
std::string Sha256Range(const std::filesystem::path& image, std::uint64_t startSector, std::uint64_t sectors) {
  return Sha256Bytes(image, startSector * 512, sectors * 512);
}

// Probes the image's contents at a byte offset, not a sector number. The result holds what blkid
// exports as KEY=value lines, and each line is split at its first '=', so a value may contain more
// of them.
std::map<std::string, std::string> BlkidTags(const std::filesystem::path& image, std::uint64_t offset) {
  std::istringstream out(RunOk({"blkid", "-p", "-o", "export", "-O", std::to_string(offset), image.string()}));
  std::map<std::string, std::string> tags;
  for (std::string line; std::getline(out, line);) {
    const auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string value;
    for (std::size_t i = eq + 1; i < line.size(); ++i) {
      if (line[i] == '\\' && i + 1 < line.size()) ++i;
      value += line[i];
    }
    tags[line.substr(0, eq)] = value;
  }
  return tags;
}

// Makes two disks with different files but the same MBR disk signature, the four bytes at offset
// 440. The signature is copied last, because making a disk writes a table with a signature of its
// own.
TwinDisks MakeTwinSignatureDisks(const fs::path& dir) {
  TwinDisks twins{dir / "a.img", dir / "b.img"};
  MakeSampleUsbDisk(twins.a, 64, 16, {{"A.TXT", "a"}});
  MakeSampleUsbDisk(twins.b, 64, 16, {{"B.TXT", "b"}});
  const auto signature = ReadBytes(twins.a, 440, 4);
  WriteBytes(twins.b, 440, signature.data(), signature.size());
  return twins;
}

std::vector<bool> PartcloneUsedBlocks(const std::string& tool, const std::filesystem::path& volume,
                                      std::uint32_t blockSize, std::uint64_t blocks) {
  const std::filesystem::path domain = volume.parent_path() / (volume.filename().string() + ".domain");
  // A domain file left from an earlier run must not be taken for the new result. The new one stays
  // beside the volume after the return.
  std::filesystem::remove(domain);
  RunOk({FindTool(tool), "-D", "-s", volume.string(), "-o", domain.string(), "-L", "/dev/null"});
  std::vector<bool> used(blocks, false);
  const std::vector<std::uint8_t> text = ReadFile(domain);
  std::istringstream lines(std::string(text.begin(), text.end()));
  for (std::string line; std::getline(lines, line);) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream fields(line);
    std::string pos, size, status;
    // The status is tested before the numbers are parsed, since stoull throws on a field that is
    // not a number. Lines of another shape or status are passed over, and their blocks stay
    // unused.
    if (!(fields >> pos >> size >> status) || status != "+") continue;
    const std::uint64_t from = std::stoull(pos, nullptr, 16), bytes = std::stoull(size, nullptr, 16);
    // Positions and sizes are hexadecimal bytes. With 4096-byte blocks, position 0x2000 and size
    // 0x3000 mark blocks 2, 3 and 4. Both ends round down, so a block covered only in part at the
    // end is not marked, and blocks beyond the requested count are ignored.
    for (std::uint64_t b = from / blockSize; b < (from + bytes) / blockSize && b < blocks; ++b) used[b] = true;
  }
  return used;
}

}  // namespace testkit
