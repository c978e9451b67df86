// EFI load options (the value of a Boot#### variable without its optional
// data) and their device paths: parsed from the record's bytes, read and
// changed through getters and setters, checked before a write and written
// back. Three kinds of device-path node are understood (hard drive, file
// path, end); every other node is kept as opaque bytes and written back
// unchanged. All fields are little-endian.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/codec/efi/efi_codec.h"
#include "core/common/error.h"
#include "core/common/guid.h"

namespace Uefi {

// Partition styles of a hard-drive node, as the rest of the engine numbers them.
inline constexpr std::uint32_t kDiskTypeMbr = 2;
inline constexpr std::uint32_t kDiskTypeGpt = 8;
inline constexpr std::uint32_t kDiskTypeOther = 0x8000;

// Device-path node types and subtypes.
inline constexpr std::uint8_t kMediaDevicePath = 4;
inline constexpr std::uint8_t kHardDriveSubType = 1;
inline constexpr std::uint8_t kFilePathSubType = 4;
inline constexpr std::uint8_t kEndDevicePath = 0x7F;
inline constexpr std::uint8_t kEndEntireSubType = 0xFF;

inline constexpr std::uint16_t kNodeHeaderSize = Codec::Efi::NodeHeaderView::kSize;
inline constexpr std::uint16_t kHardDriveNodeSize = Codec::Efi::kHardDriveNodeSize;
// Header and the NUL unit of an empty path.
inline constexpr std::uint16_t kEmptyFileNodeSize = 6;

// Signature types of a hard-drive node (also its MBRType when the program
// makes the node).
inline constexpr std::uint8_t kSignatureMbr = 1;
inline constexpr std::uint8_t kSignatureGuid = 2;

// LOAD_OPTION_ACTIVE.
inline constexpr std::uint32_t kLoadOptionActive = 1;

// A reading position over a byte buffer. Parsing moves it past what it
// consumed; the optional data of a record start where it stops.
struct DataCursor {
  const std::uint8_t* data = nullptr;
  std::int64_t remaining = 0;

  void Advance(std::int64_t count) {
    data += count;
    remaining -= count;
  }
};

class EfiDevicePathNode {
 public:
  virtual ~EfiDevicePathNode() = default;
  // The 4-byte header: type, subtype, 16-bit length.
  virtual const std::uint8_t* GetHeader() const = 0;
  virtual std::uint16_t GetLength() const = 0;
  // Appends the node's bytes.
  virtual void Serialize(std::vector<std::uint8_t>& out) const = 0;
  // A node of its own with the same contents.
  virtual std::shared_ptr<EfiDevicePathNode> Clone() const = 0;

  std::uint8_t Type() const { return GetHeader()[0]; }
  std::uint8_t SubType() const { return GetHeader()[1]; }
};

class BaseEfiDevicePathNode : public EfiDevicePathNode {
 public:
  const std::uint8_t* GetHeader() const override { return header_.data(); }
  std::uint16_t GetLength() const override { return Codec::Efi::ConstNodeHeaderView(header_).Length(); }

 protected:
  BaseEfiDevicePathNode(std::uint8_t type, std::uint8_t subType, std::uint16_t length);
  explicit BaseEfiDevicePathNode(const std::uint8_t* header);
  void SetLength(std::uint16_t length);
  // Appends `GetLength() - written` zero bytes when the header declares more
  // than the node's fields fill.
  void PadTo(std::vector<std::uint8_t>& out, std::size_t written) const;

  std::array<std::uint8_t, kNodeHeaderSize> header_{};
};

// HARDDRIVE_DEVICE_PATH: the 42 bytes of the record (header, PartitionNumber,
// PartitionStart, PartitionSize, Signature, MBRType, SignatureType).
class HardDrivePathNode final : public BaseEfiDevicePathNode {
 public:
  // A node made by the program: all zero but MBRType and SignatureType,
  // both `signatureType`.
  explicit HardDrivePathNode(std::uint8_t signatureType);
  static Common::Error CreateInstance(DataCursor& cursor, std::shared_ptr<EfiDevicePathNode>& node);
  void Serialize(std::vector<std::uint8_t>& out) const override;
  std::shared_ptr<EfiDevicePathNode> Clone() const override;

  std::uint32_t PartitionNumber() const;
  std::uint64_t PartitionStart() const;
  std::uint64_t PartitionSize() const;
  std::array<std::uint8_t, 16> Signature() const;
  // The MBR disk signature in the signature's first four bytes.
  std::uint32_t DiskSignature() const { return Fields().DiskSignature(); }
  std::uint8_t MbrType() const { return Fields().MbrType(); }
  std::uint8_t SignatureType() const { return Fields().SignatureType(); }
  void SetPartitionNumber(std::uint32_t number);
  void SetPartitionStart(std::uint64_t start);
  void SetPartitionSize(std::uint64_t size);
  // Replaces `count` signature bytes from the first.
  void SetSignature(const std::uint8_t* bytes, std::size_t count);
  // Replaces the first four signature bytes.
  void SetDiskSignature(std::uint32_t signature) { Fields().SetDiskSignature(signature); }
  // Takes the other node's header and 42 bytes.
  void CopyFrom(const HardDrivePathNode& other);

 private:
  explicit HardDrivePathNode(const std::uint8_t* record);
  Codec::Efi::HardDriveFieldsView Fields() { return Codec::Efi::HardDriveFieldsView(body_); }
  Codec::Efi::ConstHardDriveFieldsView Fields() const { return Codec::Efi::ConstHardDriveFieldsView(body_); }

  // The fields behind the header.
  std::array<std::uint8_t, Codec::Efi::HardDriveFieldsView::kSize> body_{};
};

// FILEPATH_DEVICE_PATH: the path in UTF-16 with its NUL unit.
class FileDevicePathNode final : public BaseEfiDevicePathNode {
 public:
  // A node made by the program: an empty path, length 6.
  FileDevicePathNode();
  static Common::Error CreateInstance(DataCursor& cursor, std::shared_ptr<EfiDevicePathNode>& node);
  void Serialize(std::vector<std::uint8_t>& out) const override;
  std::shared_ptr<EfiDevicePathNode> Clone() const override;

  const std::u16string& Path() const { return path_; }
  // Sets the path and the length to 6 + 2 x its units.
  void SetPath(const std::u16string& path);

 private:
  FileDevicePathNode(const std::uint8_t* header, std::u16string path);
  std::u16string path_;
};

// The end of the device path (type 0x7F, any subtype).
class EndDevicePathNode final : public BaseEfiDevicePathNode {
 public:
  // A node made by the program: END_ENTIRE, length 4.
  EndDevicePathNode();
  static Common::Error CreateInstance(DataCursor& cursor, std::shared_ptr<EfiDevicePathNode>& node);
  void Serialize(std::vector<std::uint8_t>& out) const override;
  std::shared_ptr<EfiDevicePathNode> Clone() const override;

 private:
  explicit EndDevicePathNode(const std::uint8_t* header);
};

// Any other node, kept as its bytes.
class CommonDevicePathNode final : public BaseEfiDevicePathNode {
 public:
  static Common::Error CreateInstance(DataCursor& cursor, std::shared_ptr<EfiDevicePathNode>& node);
  void Serialize(std::vector<std::uint8_t>& out) const override;
  std::shared_ptr<EfiDevicePathNode> Clone() const override;

 private:
  CommonDevicePathNode(const std::uint8_t* header, std::vector<std::uint8_t> body);
  std::vector<std::uint8_t> body_;
};

// Parses the node at the cursor and moves the cursor past its declared
// length. Format errors are 0x12F000D; the cursor then stays where it was.
Common::Error GetEfiDevicePathNode(DataCursor& cursor, std::shared_ptr<EfiDevicePathNode>& node);

class LoadOptions {
 public:
  virtual ~LoadOptions() = default;
  // Appends the load-option text (description, path, GUID, partition
  // number, start and size, "Unknown" where a value is missing); never fails.
  virtual Common::Error ToString(std::u16string& out) = 0;
  // Gives this load option the template's hard-drive node (0x12F0005 when the
  // template has none).
  virtual Common::Error FixHardDriveDevicePathFromTemplate(const std::shared_ptr<LoadOptions>& templateOptions) = 0;
  virtual Common::Error GetDescription(std::u16string& out) = 0;
  // The path of the first file-path node; 0x12F0005 without one.
  virtual Common::Error GetPath(std::u16string& out) = 0;
  // Hard-drive node values; 0x12F0005 without the node, 0x12F0007 for a
  // signature of the other type.
  virtual Common::Error GetPartitionGUID(Common::Guid& out) = 0;
  virtual Common::Error GetPartitionStart(std::uint64_t& out) = 0;
  virtual Common::Error GetPartitionSize(std::uint64_t& out) = 0;
  virtual Common::Error GetNtSignature(std::uint32_t& out) = 0;
  virtual Common::Error GetPartitionNumber(std::uint32_t& out) = 0;
  // kDiskTypeMbr, kDiskTypeGpt or kDiskTypeOther by the signature type.
  virtual Common::Error GetDiskType(std::uint32_t& out) = 0;
  // The setters never fail. A hard-drive node that a setter creates takes
  // the GUID form, except one made by SetNtSignature (MBR form); an existing
  // node keeps its form whatever is set.
  virtual Common::Error SetDescription(const std::u16string& description) = 0;
  virtual Common::Error SetPath(const std::u16string& path) = 0;
  virtual Common::Error SetPartitionGUID(const Common::Guid& guid) = 0;
  virtual Common::Error SetNtSignature(std::uint32_t signature) = 0;
  virtual Common::Error SetPartitionStart(std::uint64_t start) = 0;
  virtual Common::Error SetPartitionSize(std::uint64_t size) = 0;
  virtual Common::Error SetPartitionNumber(std::uint32_t number) = 0;
};

class LoadOptionsImpl final : public LoadOptions {
 public:
  // Active, no description, no nodes.
  LoadOptionsImpl() = default;
  // A copy has nodes of its own: a setter on one copy never changes another.
  LoadOptionsImpl(const LoadOptionsImpl& other);
  LoadOptionsImpl& operator=(const LoadOptionsImpl& other);

  Common::Error ToString(std::u16string& out) override;
  Common::Error FixHardDriveDevicePathFromTemplate(const std::shared_ptr<LoadOptions>& templateOptions) override;
  Common::Error GetDescription(std::u16string& out) override;
  Common::Error GetPath(std::u16string& out) override;
  Common::Error GetPartitionGUID(Common::Guid& out) override;
  Common::Error GetPartitionStart(std::uint64_t& out) override;
  Common::Error GetPartitionSize(std::uint64_t& out) override;
  Common::Error GetNtSignature(std::uint32_t& out) override;
  Common::Error GetPartitionNumber(std::uint32_t& out) override;
  Common::Error GetDiskType(std::uint32_t& out) override;
  Common::Error SetDescription(const std::u16string& description) override;
  Common::Error SetPath(const std::u16string& path) override;
  Common::Error SetPartitionGUID(const Common::Guid& guid) override;
  Common::Error SetNtSignature(std::uint32_t signature) override;
  Common::Error SetPartitionStart(std::uint64_t start) override;
  Common::Error SetPartitionSize(std::uint64_t size) override;
  Common::Error SetPartitionNumber(std::uint32_t number) override;

  // Parses one EFI_LOAD_OPTION without its optional data into this new
  // object; the cursor is left at the optional data. Format errors are
  // 0x12F000D, a node list that runs past its declared length 0x12F0005.
  Common::Error Fill(DataCursor& cursor);
  // Checks the object before it is written (0x12F000D, the failing call's
  // error chained behind).
  Common::Error Verify();
  // Appends the record without optional data, with the path-list length
  // computed anew (and kept).
  void Serialize(std::vector<std::uint8_t>& out);

  std::uint32_t Attributes() const { return attributes_; }
  void SetAttributes(std::uint32_t attributes) { attributes_ = attributes; }
  std::uint16_t PathListLength() const { return pathListLength_; }
  const std::vector<std::shared_ptr<EfiDevicePathNode>>& Nodes() const { return nodes_; }
  const std::vector<std::uint8_t>& TrailingPathBytes() const { return trailing_; }
  bool IsPathListEmpty() const { return nodes_.empty(); }

 private:
  EfiDevicePathNode* FindNode(std::uint8_t type, std::uint8_t subType) const;
  HardDrivePathNode* FindHardDrive() const;
  // Puts the node in front of the first end node; without one, appends it
  // and a new end node.
  void InsertNode(std::shared_ptr<EfiDevicePathNode> node);
  // The first hard-drive node, made with `signatureType` when there is none.
  HardDrivePathNode& HardDriveForSetter(std::uint8_t signatureType);

  std::uint32_t attributes_ = kLoadOptionActive;
  std::uint16_t pathListLength_ = 0;
  std::u16string description_;
  std::vector<std::shared_ptr<EfiDevicePathNode>> nodes_;
  std::vector<std::uint8_t> trailing_;
};

// Replaces `options` with a new default load option; always succeeds.
Common::Error CreateLoadOptions(std::shared_ptr<LoadOptions>& options);

// True when `candidate` designates the loader that `templateOptions`
// describes: the same path (ignoring letter case) when the template has one,
// the same disk signature and partition number (MBR) or partition GUID (GPT)
// when it has a hard-drive node; a template with neither matches nothing.
bool MatchLoadOptions(const std::shared_ptr<LoadOptions>& candidate, const std::shared_ptr<LoadOptions>& templateOptions);

}  // namespace Uefi
