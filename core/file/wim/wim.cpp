/*
 * Checks a WIM archive's header and opens single resources of it as readable files. ParseWimHeader
 * decodes the stored fields and validates them against the file size, and ArchivePart keeps a
 * header that passed together with its file. OpenWofFile takes such a header and a resource's
 * sizes and offset, asks CreateDecompressor for a decoder if the sizes differ, and hands both to
 * the NTFS resource reader. It does not parse the header again, so the caller has to pass the one
 * that belongs to the archive.
 */
#include "core/file/wim/wim.h"

#include <algorithm>

#include "core/codec/wim/wim_codec.h"
#include "core/file/filesys/ntfs/ntfs_wof.h"
#include "core/file/wim/ri_file_delegate.h"

namespace Wim {

namespace layout = Codec::Wim;

// The public constants restate the codec's record sizes; a mismatch would break the fixed-size
// spans and the header buffer.
static_assert(kResourceHeaderBytes == layout::ResourceHeaderView::kSize);
static_assert(kWimHeaderBytes == layout::ArchiveHeaderView::kSize);

ResourceHeader DecodeResourceHeader(std::span<const std::uint8_t, kResourceHeaderBytes> bytes) {
  const layout::ConstResourceHeaderView view(bytes);
  ResourceHeader r;
  // The top byte of this word holds the flags and must be masked off, or a flagged resource would
  // seem to be enormous.
  r.storedSize = view.StoredSizeAndFlags() & layout::kStoredSizeMask;
  r.flags = view.Flags();
  r.offset = view.Offset();
  r.uncompressedSize = view.OriginalSize();
  return r;
}

bool IsValidResource(const ResourceHeader& resource, std::uint64_t fileSize) {
  const bool sizesAgree = (resource.flags & kResourceCompressed) || resource.storedSize == resource.uncompressedSize;
  // The stored size is compared first so that the subtraction cannot wrap. In a file of 1000 bytes
  // a resource of 300 may start at 700 at the latest.
  return sizesAgree && resource.storedSize <= fileSize && resource.offset <= fileSize - resource.storedSize;
}

Common::Error ParseWimHeader(ri_file& file, WimHeader& header) {
  if (Common::Error e = ntfs::ReadExactAt(file, 0, header.bytes); e.HasError()) return e;
  const std::uint64_t fileSize = file.GetSize();
  // Must come before the size is used, since a failed query returns no meaningful bound.
  if (file.Failed()) return file.LastError();
  const auto view = Codec::ViewOver<layout::ConstArchiveHeaderView>(header.bytes.data());
  header.headerSize = view.HeaderSize();
  header.flags = view.Flags();
  header.chunkSize = view.ChunkSize();
  header.partNumber = view.PartNumber();
  header.totalParts = view.TotalParts();
  header.lookupTable = DecodeResourceHeader(view.LookupTable());
  header.xmlData = DecodeResourceHeader(view.XmlData());

  // `header` is already filled when these checks run, so its fields count only after success.
  const bool ok = std::equal(kImageTag.begin(), kImageTag.end(), view.ImageTag().begin()) && header.totalParts != 0 &&
                  header.partNumber != 0 && header.partNumber <= header.totalParts &&
                  header.headerSize == kWimHeaderBytes && IsValidResource(header.lookupTable, fileSize) &&
                  header.lookupTable.uncompressedSize % kLookupEntryBytes == 0 &&
                  IsValidResource(header.xmlData, fileSize);
  if (!ok) return MakeFileError(CORVANE_HERE, Msg::Id::FileCorrupted);
  return Common::Error();
}

Common::Error ArchivePart::OpenFirstPart(std::shared_ptr<ri_file> file, std::shared_ptr<ArchivePart>& place) {
  if (!file) return MakeFileError(CORVANE_HERE, Msg::Id::FileInvalidArgument);
  WimHeader header;
  if (Common::Error e = ParseWimHeader(*file, header); e.HasError()) return e;
  place = std::make_shared<ArchivePart>(std::move(file), header);
  return Common::Error();
}

Common::Error CreateDecompressor(const WimHeader& header, std::unique_ptr<ntfs::WofDecompressor>& decompressor) {
  // Cleared first, so an error or an uncompressed archive cannot leave an earlier decoder in
  // place.
  decompressor.reset();
  if (!(header.flags & kFlagCompressed)) return Common::Error();
  if (header.flags & kXpressFlags) {
    // The chunk size comes from the archive: only the sizes one Huffman
    // table can cover are decoded.
    if (!ntfs::IsSupportedChunkSize(header.chunkSize)) return MakeFileError(CORVANE_HERE, Msg::Id::FileCorrupted);
    decompressor = ntfs::CreateXpressDecompressor(header.chunkSize);
    return Common::Error();
  }
  if (header.flags & kFlagLzx) return MakeFileError(CORVANE_HERE, Msg::Id::FileNotSupported);
  return MakeFileError(CORVANE_HERE, Msg::Id::FileCorrupted);
}

Common::Error OpenWofFile(std::shared_ptr<ri_file> archive, const WimHeader& header, const ResourceEntry& entry,
                          std::unique_ptr<ri_file>& place) {
  if (!archive) return MakeFileError(CORVANE_HERE, Msg::Id::FileInvalidArgument);
  std::unique_ptr<ntfs::WofDecompressor> decompressor;
  // Equal sizes bypass the header's compression flags, so a stored resource opens even in an LZX
  // archive.
  if (entry.uncompressedSize != entry.storedSize) {
    if (Common::Error e = CreateDecompressor(header, decompressor); e.HasError()) return e;
  }
  auto holder = std::make_shared<ri_file_delegate_holder>(std::move(archive));
  std::unique_ptr<ntfs::ResourceReader> reader;
  if (Common::Error e = ntfs::MakeResourceReader(entry.uncompressedSize, entry.storedSize, entry.offset,
                                                 std::move(decompressor), std::move(holder), reader);
      e.HasError()) {
    return e;
  }
  // Reached after every check, so a failure leaves the caller's pointer as it was.
  place = std::move(reader);
  return Common::Error();
}

}  // namespace Wim
