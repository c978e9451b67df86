// Progress of a commit. Everything the engine reports while it commits
// travels as one record, the ProgressState: optional fields, each with a
// presence bit. ProgressCommitImpl keeps the merged state of one commit:
// producers push partial states, it stores the fields that changed, numbers
// every change and hands stored fields back on request. It also carries the
// messenger through which the engine's questions reach whoever drives the
// commit.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/common/xml/xml_tag.h"
#include "processor/ref/ref.h"
#include "processor/utils/protected_object.h"
#include "processor/utils/string.h"

namespace Processor {

// Presence bits of mask A.
namespace ProgressBit {
inline constexpr std::uint32_t kTotalRange = 0x1;
inline constexpr std::uint32_t kTotalPosition = 0x2;
inline constexpr std::uint32_t kStepRange = 0x4;
inline constexpr std::uint32_t kStepPosition = 0x8;
inline constexpr std::uint32_t kHeading = 0x10;
inline constexpr std::uint32_t kStepText = 0x20;
inline constexpr std::uint32_t kFlag40 = 0x40;
inline constexpr std::uint32_t kState = 0x80;
inline constexpr std::uint32_t kKind = 0x100;
inline constexpr std::uint32_t kText200 = 0x200;
inline constexpr std::uint32_t kElapsedSeconds = 0x400;
inline constexpr std::uint32_t kNumber800 = 0x800;
inline constexpr std::uint32_t kStartTime = 0x1000;
inline constexpr std::uint32_t kText2000 = 0x2000;
inline constexpr std::uint32_t kFlag4000 = 0x4000;
inline constexpr std::uint32_t kNumber8000 = 0x8000;
inline constexpr std::uint32_t kText10000 = 0x10000;
inline constexpr std::uint32_t kNumber20000 = 0x20000;
inline constexpr std::uint32_t kCounter40000 = 0x40000;
inline constexpr std::uint32_t kNumber80000 = 0x80000;
inline constexpr std::uint32_t kCounter100000 = 0x100000;
inline constexpr std::uint32_t kFlag200000 = 0x200000;
inline constexpr std::uint32_t kText400000 = 0x400000;
inline constexpr std::uint32_t kNumber800000 = 0x800000;
inline constexpr std::uint32_t kRequestAll = 0x1000000;  // request flag, not a field
inline constexpr std::uint32_t kTime2000000 = 0x2000000;
inline constexpr std::uint32_t kFlag4000000 = 0x4000000;
inline constexpr std::uint32_t kText8000000 = 0x8000000;
inline constexpr std::uint32_t kRequestChanged = 0x10000000;  // request flag, not a field
inline constexpr std::uint32_t kXmlDocument = 0x20000000;
inline constexpr std::uint32_t kNumber40000000 = 0x40000000;
inline constexpr std::uint32_t kNumber80000000 = 0x80000000;
}  // namespace ProgressBit

// Presence bits of mask B.
namespace ProgressBitB {
inline constexpr std::uint32_t kCounter1 = 0x1;
inline constexpr std::uint32_t kCounter2 = 0x2;
inline constexpr std::uint32_t kCounter4 = 0x4;
}  // namespace ProgressBitB

// Values of the state field.
namespace ProgressStateCode {
inline constexpr std::int32_t kRunning = 2;
inline constexpr std::int32_t kCancelled = 4;
inline constexpr std::int32_t kDone = 5;
inline constexpr std::int32_t kFailed = 6;
}  // namespace ProgressStateCode

// Root and keys of the state's XML document.
inline constexpr const char* kProgressXmlRoot = "progress_state_root";
inline constexpr const char* kXmlBytesProcessed = "xml_data_bytes_processed";
inline constexpr const char* kXmlBytesSaved = "xml_data_bytes_saved";

struct ProgressState {
  std::uint32_t maskA = 0;
  std::uint32_t maskB = 0;
  std::uint32_t changeNumber = 0;  // on reading: the highest change number returned
  std::int32_t state = 0;
  std::int32_t kind = 0;
  std::uint32_t totalRange = 0;
  std::uint32_t totalPosition = 0;
  std::uint32_t stepRange = 0;
  std::uint32_t stepPosition = 0;
  std::uint32_t number8000 = 0;
  std::uint32_t number20000 = 0;
  std::uint64_t counter40000 = 0;
  std::uint64_t counter100000 = 0;
  std::uint64_t counterB1 = 0;
  std::uint64_t counterB2 = 0;
  std::uint64_t counterB4 = 0;
  std::uint32_t number80000 = 0;
  std::uint8_t flag40 = 0;
  std::int64_t elapsedSeconds = 0;
  std::int64_t startTime = 0;  // seconds since 1970
  std::int64_t time2000000 = 0;
  String heading;
  String stepText;
  String text2000;
  String text10000;
  String text200;
  std::vector<std::uint8_t> xmlDocument;  // UTF-8 XML text
  std::uint32_t number800 = 0;
  std::uint8_t flag4000 = 0;
  std::uint8_t flag4000000 = 0;
  std::uint8_t flag200000 = 0;
  std::uint32_t number40000000 = 0;
  std::uint32_t number80000000 = 0;
  std::uint32_t number800000 = 255;
  String text400000;
  String text8000000;

  // Replaces the root's child of the element's name by the element (taking
  // ownership), placed last, and writes the document back; sets its bit.
  void SetXmlElement(xml_parser::tag* element);
  // The document as a tree; an empty or unreadable document gives a tree
  // with only the root.
  std::unique_ptr<xml_parser::tag> GetXmlDocument() const;
  // A child's "value" attribute, or the default when missing.
  std::uint64_t GetXmlValue(const char* key, std::uint64_t defaultValue) const;
  void SetXmlValue(const char* key, std::uint64_t value);
};

// The simple record of Processor::Progress.
namespace ProgressReportFlag {
inline constexpr std::uint32_t kText = 0x1;
inline constexpr std::uint32_t kStepPercent = 0x2;
inline constexpr std::uint32_t kTotalPercent = 0x8;
}  // namespace ProgressReportFlag

struct ProgressReport {
  std::uint32_t flags = 0;
  std::uint32_t stepPercent = 0;
  std::uint32_t totalPercent = 0;
  std::uint32_t reserved = 0;
  String stepText;
};

class ProgressHandler : public virtual Interface {
 public:
  static constexpr std::uint32_t kInterfaceId = 0x1CC50610;
  static constexpr const char* kInterfaceName = "Processor::ProgressHandler";
  using BaseInterface = void;
  virtual void OnProgress(const ProgressState& state) = 0;
  virtual void OnCancel() = 0;
  virtual void OnClose() = 0;
};

// The channel through which questions reach whoever drives a commit: a
// message (the address of a question record) goes out, an answer comes back.
class Messenger : public virtual Interface {
 public:
  static constexpr std::uint32_t kInterfaceId = 0x2058BE10;
  static constexpr const char* kInterfaceName = "Processor::Messenger";
  using BaseInterface = void;
  virtual std::int32_t Message(std::uintptr_t message) = 0;
};

class ProgressCommit : public virtual ProgressHandler {
 public:
  static constexpr std::uint32_t kInterfaceId = 0x20A78610;
  static constexpr const char* kInterfaceName = "Processor::ProgressCommit";
  using BaseInterface = ProgressHandler;
  // Fills the fields the request's masks ask for; true when anything came back.
  virtual bool GetProgress(ProgressState& request) = 0;
  virtual void SetProgress(const ProgressState& state) = 0;
  // The number of the latest change (0 before any).
  virtual std::int32_t GetChangeNumber() = 0;
  virtual Ref<Messenger> GetMessenger() = 0;
  virtual void SetMessenger(Messenger* messenger) = 0;
  // The messenger's answer, or 0 without a messenger.
  virtual std::int32_t SendMessage(std::uintptr_t message) = 0;
};

class Progress : public virtual Interface {
 public:
  static constexpr std::uint32_t kInterfaceId = 0x22584A10;
  static constexpr const char* kInterfaceName = "Processor::Progress";
  using BaseInterface = void;
  virtual bool Report(const ProgressReport& report) = 0;
};

// The merged progress of one commit. Its lock (the main lock) guards the
// stored state, the change map, the counter and the messenger; a second lock
// (the listener lock) is for the commit's listeners.
class ProgressCommitImpl : public ProtectedObject, public virtual ProgressCommit, public virtual Progress {
 public:
  ProgressCommitImpl() = default;
  ~ProgressCommitImpl() override;

  bool GetProgress(ProgressState& request) override;
  void SetProgress(const ProgressState& state) override;
  std::int32_t GetChangeNumber() override;
  Ref<Messenger> GetMessenger() override;
  void SetMessenger(Messenger* messenger) override;
  std::int32_t SendMessage(std::uintptr_t message) override;

  void OnProgress(const ProgressState&) override {}
  void OnCancel() override {}
  void OnClose() override {}

  bool Report(const ProgressReport& report) override;

  InterfacePair QueryInterface(std::uint32_t id) override;

  // Stores the changed fields of the state under the main lock (held by the
  // caller) and, when notify is set, tells OnProgress of this object.
  virtual void Merge(const ProgressState& state, bool notify);

 protected:
  const ProtectedObject& ListenerLock() const { return listenerLock_; }

 private:
  ProgressState stored_;
  std::atomic<std::uint32_t> changeCounter_{1};
  std::map<std::uint32_t, std::uint32_t> changes_;  // presence bit -> change number
  OwningMember<Interface> unused_;                  // filled by no operation
  OwningMember<Messenger> messenger_;
  ProtectedObject listenerLock_;
  bool busy_ = false;
};

}  // namespace Processor
