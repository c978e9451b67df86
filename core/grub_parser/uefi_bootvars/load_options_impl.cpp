/*
 * Turns the bytes of an EFI load option into an editable object and back. Fill reads the fixed
 * head and the description, then calls GetEfiDevicePathNode in a loop, which picks the node class
 * from type and subtype and moves the shared cursor on. Getters and setters reach nodes through
 * FindNode, so the order of the node list decides which node they work on. Verify belongs before
 * Serialize, because Serialize reports no error and narrows the list length to 16 bits.
 * MatchLoadOptions compares two options through the getters alone and relies on their error codes
 * to tell a missing node from other failures.
 */
#include <algorithm>
#include <cstring>

#include "core/codec/efi/efi_codec.h"
#include "core/common/text_convert.h"
#include "core/grub_parser/uefi_bootvars/load_options.h"
#include "core/grub_parser/uefi_bootvars/utils.h"
#include "messages/core_grub_parser.h"

namespace Uefi {
namespace {

namespace Efi = Codec::Efi;

// The record's 16-bit length fields cannot count more.
constexpr std::size_t kMaxPathListBytes = 0xFFFF;

// Each caller passes its own CORVANE_HERE, so the error points at the check that failed and not at
// this helper.
Common::Error BadLoadOption(const Common::ErrorLocation& where) {
  return Common::Error::ErrorNoText(where, Msg::Id::UefiBadLoadOption);
}

// Getters return this code for a missing node, and MatchLoadOptions tests for exactly that code to
// tell "the template has none" from a real failure. Changing it in a getter changes what matches.
Common::Error IncorrectBootPath(const Common::ErrorLocation& where) {
  return Common::Error(where, Msg::Id::UefiIncorrectBootPath, Msg::UefiIncorrectBootPath);
}

// Means that the hard-drive node exists but holds the other kind of signature; a missing node is
// reported by IncorrectBootPath instead.
Common::Error IncorrectSignature(const Common::ErrorLocation& where) {
  return Common::Error(where, Msg::Id::UefiIncorrectSignature, Msg::UefiIncorrectSignature);
}

// The header of the node at the cursor; the caller checked that the cursor
// holds kNodeHeaderSize bytes.
Efi::ConstNodeHeaderView HeaderAt(const DataCursor& cursor) {
  // The view reads the cursor's own buffer without a copy, so it must not outlive that buffer.
  return Efi::ConstNodeHeaderView(std::span<const std::uint8_t, kNodeHeaderSize>(cursor.data, kNodeHeaderSize));
}

}  // namespace

// ---- Nodes ----

BaseEfiDevicePathNode::BaseEfiDevicePathNode(std::uint8_t type, std::uint8_t subType, std::uint16_t length)
    : header_{type, subType, 0, 0} {
  // The two length bytes start as zero and are written through the codec view, which keeps the
  // byte order in one place.
  SetLength(length);
}

// Takes the declared length as it stands, even when it is larger than the fields a node class
// keeps; PadTo makes up the difference on writing.
BaseEfiDevicePathNode::BaseEfiDevicePathNode(const std::uint8_t* header) {
  std::memcpy(header_.data(), header, kNodeHeaderSize);
}

void BaseEfiDevicePathNode::SetLength(std::uint16_t length) { Efi::NodeHeaderView(header_).SetLength(length); }

// A hard-drive node that declares 50 bytes fills 42 and gets 8 zeros here, so the next node starts
// where the header says. The surplus bytes of the parsed record are not kept, only their number.
// When more was written than declared, nothing is added or cut; Verify finds that case by
// comparing sizes.
void BaseEfiDevicePathNode::PadTo(std::vector<std::uint8_t>& out, std::size_t written) const {
  if (GetLength() > written) out.insert(out.end(), GetLength() - written, 0);
}

HardDrivePathNode::HardDrivePathNode(std::uint8_t signatureType)
    : BaseEfiDevicePathNode(kMediaDevicePath, kHardDriveSubType, kHardDriveNodeSize) {
  Fields().SetMbrType(signatureType);
  Fields().SetSignatureType(signatureType);
}

// `record` must hold the whole 42-byte node. CreateInstance checks the declared length and
// GetEfiDevicePathNode checks that this length lies within the buffer.
HardDrivePathNode::HardDrivePathNode(const std::uint8_t* record) : BaseEfiDevicePathNode(record) {
  std::memcpy(body_.data(), record + kNodeHeaderSize, body_.size());
}

Common::Error HardDrivePathNode::CreateInstance(DataCursor& cursor, std::shared_ptr<EfiDevicePathNode>& node) {
  // The caller checked that the declared length lies within the cursor.
  if (HeaderAt(cursor).Length() < kHardDriveNodeSize) return BadLoadOption(CORVANE_HERE);
  // The constructor is private, which std::make_shared cannot call, hence the plain new. The
  // cursor is not moved here; GetEfiDevicePathNode does that once for all node kinds.
  node.reset(new HardDrivePathNode(cursor.data));
  return {};
}

void HardDrivePathNode::Serialize(std::vector<std::uint8_t>& out) const {
  out.insert(out.end(), header_.begin(), header_.end());
  out.insert(out.end(), body_.begin(), body_.end());
  PadTo(out, kHardDriveNodeSize);
}

std::shared_ptr<EfiDevicePathNode> HardDrivePathNode::Clone() const {
  return std::make_shared<HardDrivePathNode>(*this);
}

std::uint32_t HardDrivePathNode::PartitionNumber() const { return Fields().PartitionNumber(); }
std::uint64_t HardDrivePathNode::PartitionStart() const { return Fields().PartitionStart(); }
std::uint64_t HardDrivePathNode::PartitionSize() const { return Fields().PartitionSize(); }

std::array<std::uint8_t, 16> HardDrivePathNode::Signature() const {
  std::array<std::uint8_t, 16> signature;
  const auto stored = Fields().Signature();
  std::copy(stored.begin(), stored.end(), signature.begin());
  return signature;
}

void HardDrivePathNode::SetPartitionNumber(std::uint32_t number) { Fields().SetPartitionNumber(number); }
void HardDrivePathNode::SetPartitionStart(std::uint64_t start) { Fields().SetPartitionStart(start); }
void HardDrivePathNode::SetPartitionSize(std::uint64_t size) { Fields().SetPartitionSize(size); }

// A count above 16 is cut to the signature's size; a smaller one leaves the remaining signature
// bytes as they were.
void HardDrivePathNode::SetSignature(const std::uint8_t* bytes, std::size_t count) {
  std::memcpy(Fields().Signature().data(), bytes, std::min<std::size_t>(count, Efi::HardDriveFieldsView::kSignatureSize));
}

// The header goes along with the body, so a longer declared length is taken over too and Serialize
// pads this node as it would the other.
void HardDrivePathNode::CopyFrom(const HardDrivePathNode& other) {
  header_ = other.header_;
  body_ = other.body_;
}

FileDevicePathNode::FileDevicePathNode()
    : BaseEfiDevicePathNode(kMediaDevicePath, kFilePathSubType, kEmptyFileNodeSize) {}

FileDevicePathNode::FileDevicePathNode(const std::uint8_t* header, std::u16string path)
    : BaseEfiDevicePathNode(header), path_(std::move(path)) {}

// The path may end before the node does. With length 20 and the path "A", the text needs 4 bytes
// after the header and the other 12 come back as zeros from PadTo. An odd length such as 9 leaves
// 5 bytes, of which two whole units are offered to the reader.
Common::Error FileDevicePathNode::CreateInstance(DataCursor& cursor, std::shared_ptr<EfiDevicePathNode>& node) {
  const std::uint16_t length = HeaderAt(cursor).Length();
  if (length < kEmptyFileNodeSize) return BadLoadOption(CORVANE_HERE);
  std::u16string path;
  std::size_t used = 0;
  if (!Efi::ReadUtf16z(std::span(cursor.data + kNodeHeaderSize, length - kNodeHeaderSize),
                       (length - kNodeHeaderSize) / 2, path, used))
    return BadLoadOption(CORVANE_HERE);
  node.reset(new FileDevicePathNode(cursor.data, std::move(path)));
  return {};
}

void FileDevicePathNode::Serialize(std::vector<std::uint8_t>& out) const {
  out.insert(out.end(), header_.begin(), header_.end());
  Efi::AppendUtf16z(out, path_);
  // The size written so far is 4 header bytes, 2 per unit and 2 for the NUL: "ab" gives 10.
  PadTo(out, kEmptyFileNodeSize + 2 * path_.size());
}

std::shared_ptr<EfiDevicePathNode> FileDevicePathNode::Clone() const {
  return std::make_shared<FileDevicePathNode>(*this);
}

// The length is computed anew, so padding that a parsed node declared is gone after a new path is
// set. The largest path that fits has 32764 units (65534 bytes); with 32765 the sum is 65536 and
// the stored length wraps to 0.
void FileDevicePathNode::SetPath(const std::u16string& path) {
  path_ = path;
  // A path too long for the 16-bit length is refused by Verify before any write.
  SetLength(static_cast<std::uint16_t>(kEmptyFileNodeSize + 2 * path_.size()));
}

EndDevicePathNode::EndDevicePathNode() : BaseEfiDevicePathNode(kEndDevicePath, kEndEntireSubType, kNodeHeaderSize) {}

EndDevicePathNode::EndDevicePathNode(const std::uint8_t* header) : BaseEfiDevicePathNode(header) {}

// The subtype stays in the copied header, so an end node other than END_ENTIRE is written back
// with its own subtype. Bytes declared beyond the header return as zeros.
Common::Error EndDevicePathNode::CreateInstance(DataCursor& cursor, std::shared_ptr<EfiDevicePathNode>& node) {
  if (HeaderAt(cursor).Length() < kNodeHeaderSize) return BadLoadOption(CORVANE_HERE);
  node.reset(new EndDevicePathNode(cursor.data));
  return {};
}

void EndDevicePathNode::Serialize(std::vector<std::uint8_t>& out) const {
  out.insert(out.end(), header_.begin(), header_.end());
  PadTo(out, kNodeHeaderSize);
}

std::shared_ptr<EfiDevicePathNode> EndDevicePathNode::Clone() const {
  return std::make_shared<EndDevicePathNode>(*this);
}

CommonDevicePathNode::CommonDevicePathNode(const std::uint8_t* header, std::vector<std::uint8_t> body)
    : BaseEfiDevicePathNode(header), body_(std::move(body)) {}

Common::Error CommonDevicePathNode::CreateInstance(DataCursor& cursor, std::shared_ptr<EfiDevicePathNode>& node) {
  const std::uint16_t length = HeaderAt(cursor).Length();
  if (length < kNodeHeaderSize) return BadLoadOption(CORVANE_HERE);
  // The body takes everything up to the declared length, so header and body together always equal
  // GetLength() and Serialize needs no padding.
  node.reset(new CommonDevicePathNode(
      cursor.data, std::vector<std::uint8_t>(cursor.data + kNodeHeaderSize, cursor.data + length)));
  return {};
}

void CommonDevicePathNode::Serialize(std::vector<std::uint8_t>& out) const {
  out.insert(out.end(), header_.begin(), header_.end());
  out.insert(out.end(), body_.begin(), body_.end());
}

std::shared_ptr<EfiDevicePathNode> CommonDevicePathNode::Clone() const {
  return std::make_shared<CommonDevicePathNode>(*this);
}

// Every CreateInstance refuses a length below the 4-byte header, so a successful call moves the
// cursor by at least 4 bytes. The loop in Fill depends on this to come to an end.
Common::Error GetEfiDevicePathNode(DataCursor& cursor, std::shared_ptr<EfiDevicePathNode>& node) {
  if (cursor.remaining < kNodeHeaderSize) return BadLoadOption(CORVANE_HERE);
  const Efi::ConstNodeHeaderView header = HeaderAt(cursor);
  const std::uint8_t type = header.Type();
  const std::uint8_t subType = header.SubType();
  const std::uint16_t length = header.Length();
  // Must come before the dispatch: the CreateInstance functions read up to the declared length and
  // do not look at `remaining` themselves.
  if (cursor.remaining < length) return BadLoadOption(CORVANE_HERE);
  Common::Error error;
  if (type == kMediaDevicePath && subType == kHardDriveSubType) {
    error = HardDrivePathNode::CreateInstance(cursor, node);
  } else if (type == kMediaDevicePath && subType == kFilePathSubType) {
    error = FileDevicePathNode::CreateInstance(cursor, node);
  } else if (type == kEndDevicePath) {
    error = EndDevicePathNode::CreateInstance(cursor, node);
  } else {
    // Also takes media nodes of other subtypes. No node with the hard-drive or file-path type pair
    // ever becomes a CommonDevicePathNode, which the casts after FindNode rely on.
    error = CommonDevicePathNode::CreateInstance(cursor, node);
  }
  if (error.HasError()) return error;
  // The whole declared length is consumed, also bytes a node does not keep.
  cursor.Advance(length);
  return {};
}

// ---- The load option ----

LoadOptionsImpl::LoadOptionsImpl(const LoadOptionsImpl& other)
    : attributes_(other.attributes_),
      pathListLength_(other.pathListLength_),
      description_(other.description_),
      trailing_(other.trailing_) {
  // Copying the vector would copy only the shared pointers, and a setter on one object would then
  // change the other; Clone gives each object its own nodes.
  nodes_.reserve(other.nodes_.size());
  for (const auto& node : other.nodes_) nodes_.push_back(node->Clone());
}

LoadOptionsImpl& LoadOptionsImpl::operator=(const LoadOptionsImpl& other) {
  if (this != &other) {
    // The clone work is done in a local first, so if it throws, this object is still unchanged;
    // the rest only moves the finished parts over.
    LoadOptionsImpl copy(other);
    attributes_ = copy.attributes_;
    pathListLength_ = copy.pathListLength_;
    description_ = std::move(copy.description_);
    nodes_ = std::move(copy.nodes_);
    trailing_ = std::move(copy.trailing_);
  }
  return *this;
}

Common::Error LoadOptionsImpl::ToString(std::u16string& out) {
  // The text is made from a copy, so nothing done while formatting reaches this object's nodes.
  LoadOptionsImpl copy(*this);
  AppendLoadOptionsText(copy, out);
  return {};
}

Common::Error LoadOptionsImpl::FixHardDriveDevicePathFromTemplate(const std::shared_ptr<LoadOptions>& templateOptions) {
  // The cast gives null for a null template and for another LoadOptions implementation; both end
  // in the same error as a template without a hard-drive node.
  const auto* source = dynamic_cast<const LoadOptionsImpl*>(templateOptions.get());
  const HardDrivePathNode* node = source ? source->FindHardDrive() : nullptr;
  if (!node) return IncorrectBootPath(CORVANE_HERE);
  // An existing node is overwritten in place and keeps its position in the list. A new one is a
  // clone, so later setters here do not reach into the template.
  if (HardDrivePathNode* own = FindHardDrive()) {
    own->CopyFrom(*node);
  } else {
    InsertNode(node->Clone());
  }
  return {};
}

Common::Error LoadOptionsImpl::GetDescription(std::u16string& out) {
  out = description_;
  return {};
}

Common::Error LoadOptionsImpl::GetPath(std::u16string& out) {
  // The cast holds because nodes with this type pair are made only as FileDevicePathNode, in
  // parsing and in SetPath alike. A null result stays null.
  const auto* node = static_cast<FileDevicePathNode*>(FindNode(kMediaDevicePath, kFilePathSubType));
  if (!node) return IncorrectBootPath(CORVANE_HERE);
  out = node->Path();
  return {};
}

Common::Error LoadOptionsImpl::GetPartitionGUID(Common::Guid& out) {
  std::uint32_t type = 0;
  Common::Error error = GetDiskType(type);
  if (error.HasError()) return error;
  if (type != kDiskTypeGpt) return IncorrectSignature(CORVANE_HERE);
  // GetDiskType succeeded, so the hard-drive node exists and FindHardDrive cannot return null
  // here.
  out = Common::Guid::FromBytes(FindHardDrive()->Signature().data());
  return {};
}

Common::Error LoadOptionsImpl::GetPartitionStart(std::uint64_t& out) {
  const HardDrivePathNode* node = FindHardDrive();
  if (!node) return IncorrectBootPath(CORVANE_HERE);
  out = node->PartitionStart();
  return {};
}

Common::Error LoadOptionsImpl::GetPartitionSize(std::uint64_t& out) {
  const HardDrivePathNode* node = FindHardDrive();
  if (!node) return IncorrectBootPath(CORVANE_HERE);
  out = node->PartitionSize();
  return {};
}

Common::Error LoadOptionsImpl::GetNtSignature(std::uint32_t& out) {
  std::uint32_t type = 0;
  Common::Error error = GetDiskType(type);
  if (error.HasError()) return error;
  if (type != kDiskTypeMbr) return IncorrectSignature(CORVANE_HERE);
  out = FindHardDrive()->DiskSignature();
  return {};
}

Common::Error LoadOptionsImpl::GetPartitionNumber(std::uint32_t& out) {
  const HardDrivePathNode* node = FindHardDrive();
  if (!node) return IncorrectBootPath(CORVANE_HERE);
  out = node->PartitionNumber();
  return {};
}

Common::Error LoadOptionsImpl::GetDiskType(std::uint32_t& out) {
  const HardDrivePathNode* node = FindHardDrive();
  if (!node) return IncorrectBootPath(CORVANE_HERE);
  // Any other signature type is a success with kDiskTypeOther. GetPartitionGUID and GetNtSignature
  // then both fail with IncorrectSignature, and MatchLoadOptions never matches such a template.
  switch (node->SignatureType()) {
    case kSignatureMbr:
      out = kDiskTypeMbr;
      break;
    case kSignatureGuid:
      out = kDiskTypeGpt;
      break;
    default:
      out = kDiskTypeOther;
      break;
  }
  return {};
}

Common::Error LoadOptionsImpl::SetDescription(const std::u16string& description) {
  description_ = description;
  return {};
}

Common::Error LoadOptionsImpl::SetPath(const std::u16string& path) {
  auto* node = static_cast<FileDevicePathNode*>(FindNode(kMediaDevicePath, kFilePathSubType));
  if (!node) {
    auto made = std::make_shared<FileDevicePathNode>();
    // The raw pointer is taken before the move; the node itself stays in place, now owned by the
    // list.
    node = made.get();
    InsertNode(std::move(made));
  }
  node->SetPath(path);
  return {};
}

// On an existing MBR-form node the 16 bytes are stored but the signature type stays, so
// GetPartitionGUID still answers with IncorrectSignature.
Common::Error LoadOptionsImpl::SetPartitionGUID(const Common::Guid& guid) {
  const auto bytes = guid.ToBytes();
  HardDriveForSetter(kSignatureGuid).SetSignature(bytes.data(), bytes.size());
  return {};
}

// Only the first four signature bytes change; on an existing GUID-form node these are the start of
// the GUID, and the form stays GUID.
Common::Error LoadOptionsImpl::SetNtSignature(std::uint32_t signature) {
  HardDriveForSetter(kSignatureMbr).SetDiskSignature(signature);
  return {};
}

Common::Error LoadOptionsImpl::SetPartitionStart(std::uint64_t start) {
  HardDriveForSetter(kSignatureGuid).SetPartitionStart(start);
  return {};
}

Common::Error LoadOptionsImpl::SetPartitionSize(std::uint64_t size) {
  HardDriveForSetter(kSignatureGuid).SetPartitionSize(size);
  return {};
}

Common::Error LoadOptionsImpl::SetPartitionNumber(std::uint32_t number) {
  HardDriveForSetter(kSignatureGuid).SetPartitionNumber(number);
  return {};
}

// Nodes are added to those already in the list, which is why the object has to be new. After an
// error the object and the cursor may be partly advanced, so neither should be used further.
Common::Error LoadOptionsImpl::Fill(DataCursor& cursor) {
  trailing_.clear();
  if (cursor.remaining < static_cast<std::int64_t>(Efi::LoadOptionHeadView::kSize)) return BadLoadOption(CORVANE_HERE);
  const Efi::ConstLoadOptionHeadView head(
      std::span<const std::uint8_t, Efi::LoadOptionHeadView::kSize>(cursor.data, Efi::LoadOptionHeadView::kSize));
  attributes_ = head.Attributes();
  pathListLength_ = head.FilePathListLength();
  cursor.Advance(Efi::LoadOptionHeadView::kSize);
  // Even an empty description takes one NUL unit, so two bytes are the least that can follow the
  // head.
  if (cursor.remaining < 2) return BadLoadOption(CORVANE_HERE);
  std::u16string description;
  std::size_t used = 0;
  const std::span<const std::uint8_t> rest(cursor.data, static_cast<std::size_t>(cursor.remaining));
  if (!Efi::ReadUtf16z(rest, rest.size() / 2, description, used)) return BadLoadOption(CORVANE_HERE);
  description_ = std::move(description);
  // `used` counts UTF-16 units while the cursor counts bytes, hence the factor 2.
  cursor.Advance(2 * static_cast<std::int64_t>(used));

  // The nodes' declared lengths must use up the declared list exactly; what
  // follows an end node and does not parse is kept as raw path bytes.
  std::int64_t left = pathListLength_;
  // Nodes of 42, 10 and 4 bytes with a list length of 56 take `left` through 14 and 4 to 0. A list
  // length of 0 skips the loop and leaves an option without nodes.
  while (left != 0) {
    // A node is checked against the whole buffer, not against the list, so its length can reach
    // into the optional data. With a list length of 50, nodes of 42 and 10 bytes leave -2 and the
    // record is refused here.
    if (left < 0) return IncorrectBootPath(CORVANE_HERE);
    std::shared_ptr<EfiDevicePathNode> node;
    Common::Error error = GetEfiDevicePathNode(cursor, node);
    if (error.HasError()) {
      // The error is forgiven only when the node just before was an end node. The emptiness test
      // must come first, since back() needs an element.
      if (nodes_.empty() || nodes_.back()->Type() != kEndDevicePath) return error;
      if (cursor.remaining >= left) {
        // A failed parse leaves the cursor where it was, so these bytes begin at the node that
        // failed. For a list of 10 bytes with a 4-byte end node and then six zeros, the zeros
        // declare length 0, fail to parse and are kept here.
        trailing_.assign(cursor.data, cursor.data + left);
        cursor.Advance(left);
      }
      return {};
    }
    // The length has to be read before the node is moved into the list, as the pointer is null
    // afterwards.
    left -= node->GetLength();
    nodes_.push_back(std::move(node));
  }
  return {};
}

Common::Error LoadOptionsImpl::Verify() {
  std::u16string description;
  (void)GetDescription(description);  // never fails
  // Stricter than Fill, which accepts an empty description: a record can parse and still be
  // refused for writing.
  if (description.empty()) return BadLoadOption(CORVANE_HERE);

  // The record counts the list and each node in 16 bits: a path or a list
  // too long for them would be written as a corrupt record.
  std::size_t listBytes = trailing_.size();
  for (const auto& node : nodes_) {
    std::vector<std::uint8_t> bytes;
    node->Serialize(bytes);
    // Catches a path whose length wrapped: 32765 units write 65536 bytes while the header says 0.
    if (bytes.size() != node->GetLength()) return BadLoadOption(CORVANE_HERE);
    listBytes += bytes.size();
  }
  // Nodes that each fit can still be too long together, for example 40000 and 30000 bytes.
  if (listBytes > kMaxPathListBytes) return BadLoadOption(CORVANE_HERE);

  // Load options that do not name a file on a partition pass unchecked.
  if (!FindHardDrive() || !FindNode(kMediaDevicePath, kFilePathSubType)) return {};

  std::u16string path;
  Common::Error error = GetPath(path);
  if (error.HasError()) return BadLoadOption(CORVANE_HERE).AddError(error);
  if (path.empty()) return BadLoadOption(CORVANE_HERE);

  Common::Guid guid;
  error = GetPartitionGUID(guid);
  // For an MBR node the GUID getter fails and the disk signature getter succeeds, whatever its
  // value, 0 included. For a GPT node with a null GUID the second getter fails with
  // IncorrectSignature, so the option is refused; signature types other than these two fail both.
  if (error.HasError() || guid.IsNull()) {
    std::uint32_t signature = 0;
    error = GetNtSignature(signature);
    if (error.HasError()) return BadLoadOption(CORVANE_HERE).AddError(error);
  }

  std::uint64_t value64 = 0;
  std::uint32_t value32 = 0;
  // All four getters run while the list is built, before the first check; the values are dropped
  // and only the errors count.
  for (Common::Error step : {GetPartitionStart(value64), GetPartitionSize(value64), GetPartitionNumber(value32),
                             GetDiskType(value32)}) {
    if (step.HasError()) return BadLoadOption(CORVANE_HERE).AddError(step);
  }
  return {};
}

// Writes in the order Fill reads: head, description, nodes, trailing bytes. The caller appends the
// optional data after that.
void LoadOptionsImpl::Serialize(std::vector<std::uint8_t>& out) {
  std::size_t listBytes = trailing_.size();
  for (const auto& node : nodes_) listBytes += node->GetLength();
  // The sum uses declared lengths and is cut to 16 bits. It equals the bytes written below only
  // under the conditions Verify checks.
  pathListLength_ = static_cast<std::uint16_t>(listBytes);

  std::array<std::uint8_t, Efi::LoadOptionHeadView::kSize> head{};
  Efi::LoadOptionHeadView(head).SetAttributes(attributes_);
  Efi::LoadOptionHeadView(head).SetFilePathListLength(pathListLength_);
  out.insert(out.end(), head.begin(), head.end());
  Efi::AppendUtf16z(out, description_);
  for (const auto& node : nodes_) node->Serialize(out);
  out.insert(out.end(), trailing_.begin(), trailing_.end());
}

// Returns the first match in list order, also one behind an end node. The pointer does not own the
// node and holds only while the node stays in the list.
EfiDevicePathNode* LoadOptionsImpl::FindNode(std::uint8_t type, std::uint8_t subType) const {
  for (const auto& node : nodes_)
    if (node->Type() == type && node->SubType() == subType) return node.get();
  return nullptr;
}

HardDrivePathNode* LoadOptionsImpl::FindHardDrive() const {
  return static_cast<HardDrivePathNode*>(FindNode(kMediaDevicePath, kHardDriveSubType));
}

// New nodes go behind the existing ones but before the end node, so the order of setter calls
// decides the order in the record: on an empty option, SetPath and then SetPartitionStart gives
// file path, hard drive, end.
void LoadOptionsImpl::InsertNode(std::shared_ptr<EfiDevicePathNode> node) {
  auto end = std::find_if(nodes_.begin(), nodes_.end(),
                          [](const auto& n) { return n->Type() == kEndDevicePath; });
  if (end != nodes_.end()) {
    nodes_.insert(end, std::move(node));
    return;
  }
  nodes_.push_back(std::move(node));
  nodes_.push_back(std::make_shared<EndDevicePathNode>());
}

// `signatureType` matters only when a node has to be made; an existing node is returned as it is.
// The reference stays valid after the move because the list holds a pointer to the node, not the
// node itself.
HardDrivePathNode& LoadOptionsImpl::HardDriveForSetter(std::uint8_t signatureType) {
  if (HardDrivePathNode* node = FindHardDrive()) return *node;
  auto made = std::make_shared<HardDrivePathNode>(signatureType);
  HardDrivePathNode& node = *made;
  InsertNode(std::move(made));
  return node;
}

Common::Error CreateLoadOptions(std::shared_ptr<LoadOptions>& options) {
  options = std::make_shared<LoadOptionsImpl>();
  return {};
}

// The comparison is not symmetric: the template decides what is compared, and what only the
// candidate has is ignored. A null on either side is no match.
bool MatchLoadOptions(const std::shared_ptr<LoadOptions>& candidate,
                      const std::shared_ptr<LoadOptions>& templateOptions) {
  if (!candidate || !templateOptions) return false;

  // The path, when the template names one.
  bool pathsCompared = false;
  std::u16string templatePath;
  Common::Error error = templateOptions->GetPath(templatePath);
  if (error.IsOk()) {
    std::u16string candidatePath;
    // The template has a path, so a candidate without a file-path node cannot match.
    if (candidate->GetPath(candidatePath).HasError()) return false;
    (void)Common::ToUpperW(templatePath);  // case mapping without a failure the match could use
    (void)Common::ToUpperW(candidatePath);
    if (templatePath != candidatePath) return false;
    // Remembers that the path matched, as this alone is enough when the template has no hard-drive
    // node.
    pathsCompared = true;
  } else if (error.GetCode() != Msg::Id::UefiIncorrectBootPath) {
    return false;
  }

  // The partition, when the template has a hard-drive node.
  std::uint32_t templateType = 0;
  error = templateOptions->GetDiskType(templateType);
  // Without a hard-drive node the result rests on the path; if the template had no path either,
  // nothing was compared and the answer is false.
  if (error.HasError()) return error.GetCode() == Msg::Id::UefiIncorrectBootPath && pathsCompared;
  std::uint32_t candidateType = 0;
  // The types must agree before the signatures are read, so an MBR signature is never compared
  // with part of a GUID.
  if (candidate->GetDiskType(candidateType).HasError() || candidateType != templateType) return false;
  if (templateType == kDiskTypeMbr) {
    std::uint32_t a = 0, b = 0, numberA = 0, numberB = 0;
    // The disk signature is the same for every partition of an MBR disk, so the partition number
    // must agree too.
    return candidate->GetNtSignature(a).IsOk() && templateOptions->GetNtSignature(b).IsOk() && a == b &&
           candidate->GetPartitionNumber(numberA).IsOk() && templateOptions->GetPartitionNumber(numberB).IsOk() &&
           numberA == numberB;
  }
  if (templateType == kDiskTypeGpt) {
    Common::Guid a, b;
    // A partition GUID names a single partition, so the partition numbers are not compared here.
    return candidate->GetPartitionGUID(a).IsOk() && templateOptions->GetPartitionGUID(b).IsOk() && a == b;
  }
  // A template with another signature type has nothing to identify the partition by, so even an
  // equal path does not make a match.
  return false;
}

}  // namespace Uefi
