// The processor's values: a small tagged value that holds a number, a date, a
// text, a byte buffer, an interface, an error or nothing, and converts itself
// to a number or to text on request. Texts of values come from a process-wide
// pool that keeps up to ten spares of each kind.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/common/error.h"
#include "processor/ref/ref.h"
#include "processor/utils/protected_object.h"
#include "processor/utils/string.h"
#include "processor/utils/string_enum.h"

namespace Processor {

// The byte buffer behind a TBinary value.
class Binary : public RefObject {
 public:
  explicit Binary(std::vector<std::uint8_t> bytes) : bytes_(std::move(bytes)) {}
  const std::vector<std::uint8_t>& Bytes() const { return bytes_; }

 private:
  std::vector<std::uint8_t> bytes_;
};

class Variant {
 public:
  enum Type : std::int32_t {
    TDate,
    TDouble,
    TLong,
    TULong,
    TString,
    TLong64,
    TULong64,
    TInterface,
    TBinary,
    TIdentifier,
    TBool,
    TVariant,
    TError,
    TEmpty,
  };

  // The conversion errors; catchable as Common::Error too.
  class Error : public Common::Error {
   public:
    explicit Error(Common::Error error) : Common::Error(std::move(error)) {}
  };

  Variant() = default;
  Variant(const Variant& other);
  Variant(Variant&& other) noexcept;
  Variant& operator=(const Variant& other);
  Variant& operator=(Variant&& other) noexcept;
  ~Variant() { Clear(); }

  // A pooled copy of the text.
  explicit Variant(const String& text);
  // UTF-8 text converted to UTF-16.
  explicit Variant(const std::string& text);

  static Variant Date(double millisecondsSince1970);
  static Variant Double(double value);
  static Variant Long(std::int32_t value);
  static Variant ULong(std::uint32_t value);
  static Variant Long64(std::int64_t value);
  static Variant ULong64(std::uint64_t value);
  static Variant Bool(bool value);
  static Variant Identifier(const std::string& narrow);
  // An interface part and its meta-class; the value takes its own reference.
  static Variant FromInterface(void* object, MetaClass* meta);
  static Variant FromBinary(Ref<Binary> buffer);
  static Variant FromError(const Common::Error& error);

  Type GetType() const { return type_; }
  void Clear();

  // Typed reads: the tag must be exactly the asked one, else
  // FormatGetValueError.
  double GetDate() const;
  double GetDouble() const;
  bool GetBool() const;
  String GetString() const;
  Common::Error GetError() const;
  void CheckType(Type type) const;

  // Raw payloads (no checks) for formats and tests.
  std::int64_t Signed() const;
  std::uint64_t Unsigned() const;
  const Binary* BinaryValue() const { return type_ == TBinary ? payload_.binary : nullptr; }
  const std::string* IdentifierValue() const { return type_ == TIdentifier ? payload_.narrow : nullptr; }
  InterfacePair InterfaceValue() const { return type_ == TInterface ? payload_.object : InterfacePair{}; }

  // Conversions; a value without the wanted form raises FormatConversionError.
  double ToDouble() const;
  String ToString() const;

  static std::string TypeName(Type type);
  static const StringEnum::EnumItems& TypeItems();

 private:
  union Payload {
    double real;
    std::int32_t s32;
    std::uint32_t u32;
    std::int64_t s64;
    std::uint64_t u64;
    bool flag;
    String* text;
    std::string* narrow;
    Binary* binary;
    Common::ErrorRecord* error;
    InterfacePair object;
  };
  void CopyFrom(const Variant& other);

  Payload payload_{.u64 = 0};
  Type type_ = TEmpty;
};

// The object behind a TInterface value that yields a value of its own. No
// object of the engine implements it; a value's conversions ask for it.
class VariantSource : public virtual Interface {
 public:
  static constexpr std::uint32_t kInterfaceId = 0x28C08C89;
  static constexpr const char* kInterfaceName = "VariantSource";
  using BaseInterface = void;
  virtual Variant GetValue(Variant::Type wanted) = 0;
};

// Reads a number from text: the decimal integer format (which also takes
// "0x" hexadecimal), and when that does not consume the whole trimmed text,
// the size format. False when neither reads it all or the trimmed text does
// not start with a digit.
bool ParseNumber(const String& text, double& value);

// The value as the message format's simple subformat shows it ("<void>",
// "true", numbers in the regional format, ...).
String SimpleText(const Variant& value);
// Whether the processor's message format is installed; without it,
// FormatPattern fills plain {n} placeholders only.
bool HasMessageFormat();
// A pattern with {n} placeholders filled with the values.
String FormatPattern(const String& pattern, const Variant* arguments, std::int32_t count);

// Processor::String from errors: the full text of a chain, and the text of
// one file-error record (its own text, else the standard text of its id).
String StringFromError(const Common::Error& error);
String StringFromFileError(const Common::ErrorRecord* record);

// The pool of texts for values.
class VariantAllocator : public Singleton<VariantAllocator>, public ProtectedObject {
 public:
  static constexpr std::size_t kSpares = 10;
  ~VariantAllocator() override;

  String* TakeString(const String& text);
  std::string* TakeNarrow(const std::string& text);
  void ReturnString(String* text);
  void ReturnNarrow(std::string* text);
  std::size_t SpareStrings() const { return stringCount_.load(); }
  std::size_t SpareNarrows() const { return narrowCount_.load(); }

 private:
  String* strings_[kSpares] = {};
  std::string* narrows_[kSpares] = {};
  std::atomic<std::size_t> stringCount_{0};
  std::atomic<std::size_t> narrowCount_{0};
};

// Trace: the error, or the pattern filled with the values (taken as it is
// when count is 0), when the level reaches the trace threshold.
void TraceError(int level, const Common::Error& error);
void TraceText(int level, std::uint32_t category, std::uint32_t code, const String& pattern,
               const Variant* arguments, std::int32_t count);

}  // namespace Processor
