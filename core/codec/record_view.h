// Views over on-disk records. A record is written once, as a table of fields
// (name, type, offset); CODEC_FIELD turns each row into the offset constant,
// a getter and a setter of a view that reads and writes the record's bytes in
// place, in the record's byte order; CODEC_ARRAY does the same for a run of
// equal fields read by index, CODEC_BYTES for raw bytes (names, GUIDs). A
// view over `const std::uint8_t` only reads: its setters do not compile.
// Every format's views derive from RecordView; a new format starts there.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <type_traits>

#include "core/codec/be.h"
#include "core/codec/le.h"

namespace Codec {

enum class ByteOrder { kLittle, kBig };

template <typename T, ByteOrder Order>
T LoadField(const std::uint8_t* p) {
  static_assert(std::is_integral_v<T> && (sizeof(T) == 1 || sizeof(T) == 2 || sizeof(T) == 4 || sizeof(T) == 8));
  using U = std::make_unsigned_t<T>;
  if constexpr (sizeof(T) == 1) {
    return static_cast<T>(p[0]);
  } else if constexpr (Order == ByteOrder::kBig) {
    if constexpr (sizeof(T) == 2) return static_cast<T>(static_cast<U>(Codec::LoadBe16(p)));
    if constexpr (sizeof(T) == 4) return static_cast<T>(static_cast<U>(Codec::LoadBe32(p)));
    if constexpr (sizeof(T) == 8) return static_cast<T>(static_cast<U>(Codec::LoadBe64(p)));
  } else {
    if constexpr (sizeof(T) == 2) return static_cast<T>(static_cast<U>(Codec::LoadLe16(p)));
    if constexpr (sizeof(T) == 4) return static_cast<T>(static_cast<U>(Codec::LoadLe32(p)));
    if constexpr (sizeof(T) == 8) return static_cast<T>(static_cast<U>(Codec::LoadLe64(p)));
  }
}

template <typename T, ByteOrder Order>
void StoreField(std::uint8_t* p, T value) {
  static_assert(std::is_integral_v<T> && (sizeof(T) == 1 || sizeof(T) == 2 || sizeof(T) == 4 || sizeof(T) == 8));
  const auto v = static_cast<std::make_unsigned_t<T>>(value);
  if constexpr (sizeof(T) == 1) {
    p[0] = v;
  } else if constexpr (Order == ByteOrder::kBig) {
    if constexpr (sizeof(T) == 2) Codec::StoreBe16(p, v);
    if constexpr (sizeof(T) == 4) Codec::StoreBe32(p, v);
    if constexpr (sizeof(T) == 8) Codec::StoreBe64(p, v);
  } else {
    if constexpr (sizeof(T) == 2) Codec::StoreLe16(p, v);
    if constexpr (sizeof(T) == 4) Codec::StoreLe32(p, v);
    if constexpr (sizeof(T) == 8) Codec::StoreLe64(p, v);
  }
}

// The base of a view over one record of `Size` bytes. `Byte` is
// `std::uint8_t` for a view that writes, `const std::uint8_t` for one that
// only reads (made from a writing view's Bytes() when one is needed).
template <typename Byte, std::size_t Size, ByteOrder Order>
class RecordView {
 public:
  static_assert(std::is_same_v<std::remove_const_t<Byte>, std::uint8_t>);
  static constexpr std::size_t kSize = Size;
  static constexpr ByteOrder kOrder = Order;

  explicit RecordView(std::span<Byte, Size> bytes) : data_(bytes.data()) {}
  std::span<Byte, Size> Bytes() const { return std::span<Byte, Size>(data_, Size); }

 protected:
  template <typename T, std::size_t Offset>
  T Load() const {
    static_assert(Offset + sizeof(T) <= Size, "field outside its record");
    return LoadField<T, Order>(data_ + Offset);
  }
  template <typename T, std::size_t Offset>
  void Store(T value) const {
    static_assert(!std::is_const_v<Byte>, "a reading view has no setters");
    static_assert(Offset + sizeof(T) <= Size, "field outside its record");
    StoreField<T, Order>(data_ + Offset, value);
  }
  // Element `i` of a run of `Count` fields of type T from `Offset`; an index
  // past the run is the caller's fault and reads or writes nothing.
  template <typename T, std::size_t Offset, std::size_t Count>
  T LoadElement(std::size_t i) const {
    static_assert(Offset + Count * sizeof(T) <= Size, "field outside its record");
    return i < Count ? LoadField<T, Order>(data_ + Offset + i * sizeof(T)) : T{};
  }
  template <typename T, std::size_t Offset, std::size_t Count>
  void StoreElement(std::size_t i, T value) const {
    static_assert(!std::is_const_v<Byte>, "a reading view has no setters");
    static_assert(Offset + Count * sizeof(T) <= Size, "field outside its record");
    if (i < Count) StoreField<T, Order>(data_ + Offset + i * sizeof(T), value);
  }
  // The bytes of a record embedded at `Offset`.
  template <std::size_t Offset, std::size_t Length>
  std::span<Byte, Length> Part() const {
    static_assert(Offset + Length <= Size, "part outside its record");
    return std::span<Byte, Length>(data_ + Offset, Length);
  }

  Byte* data_;
};

// The view of type View over bytes [offset, offset + View::kSize) of `bytes`;
// nothing when the bytes do not reach that far.
template <typename View, typename Byte>
std::optional<View> ViewAt(std::span<Byte> bytes, std::size_t offset = 0) {
  if (offset > bytes.size() || bytes.size() - offset < View::kSize) return std::nullopt;
  return View(std::span<Byte, View::kSize>(bytes.data() + offset, View::kSize));
}

// The view of type View over the View::kSize bytes at `p`, for a caller that
// has checked that they lie inside its buffer.
template <typename View, typename Byte>
View ViewOver(Byte* p) {
  return View(std::span<Byte, View::kSize>(p, View::kSize));
}

}  // namespace Codec

// One row of a record's field table, inside a class derived from RecordView:
// the constant kNameOffset, the getter Name() and the setter SetName(value).
#define CODEC_FIELD(name, type, at)                                        \
  static constexpr std::size_t k##name##Offset = at;                       \
  type name() const { return this->template Load<type, at>(); }            \
  void Set##name(type value) const { this->template Store<type, at>(value); }

// A run of `count` fields of one type from `at`, read and written by index:
// kNameOffset, kNameCount, Name(i) and SetName(i, value).
#define CODEC_ARRAY(name, type, at, count)                                                          \
  static constexpr std::size_t k##name##Offset = at;                                                \
  static constexpr std::size_t k##name##Count = count;                                              \
  type name(std::size_t i) const { return this->template LoadElement<type, at, count>(i); }         \
  void Set##name(std::size_t i, type value) const { this->template StoreElement<type, at, count>(i, value); }

// Raw bytes (a name, a GUID, a nested record) at `at`: kNameOffset,
// kNameSize and Name(), the bytes in place.
#define CODEC_BYTES(name, at, length)                   \
  static constexpr std::size_t k##name##Offset = at;    \
  static constexpr std::size_t k##name##Size = length;  \
  auto name() const { return this->template Part<at, length>(); }

// The two views of a record whose template is NameViewT: NameView writes,
// ConstNameView only reads.
#define CODEC_VIEWS(name)                          \
  using name##View = name##ViewT<std::uint8_t>;    \
  using Const##name##View = name##ViewT<const std::uint8_t>;

// A record's field table: CODEC_RECORD(Name, size, Little or Big) opens the
// view template NameViewT over `size` bytes, CODEC_FIELD, CODEC_ARRAY and
// CODEC_BYTES rows (and any accessor of the record's own) follow, and
// CODEC_END(Name) closes it and names NameView and ConstNameView.
#define CODEC_RECORD(name, size, order)                                                  \
  template <typename Byte>                                                               \
  class name##ViewT : public ::Codec::RecordView<Byte, size, ::Codec::ByteOrder::k##order> { \
   public:                                                                               \
    using ::Codec::RecordView<Byte, size, ::Codec::ByteOrder::k##order>::RecordView;
#define CODEC_END(name) \
  };                    \
  CODEC_VIEWS(name)
