/*
 * Checks how a commit takes in progress, merges it into a stored state and passes it on to its
 * listeners. A push carries a mask of the fields it sets, and one that changes something normally
 * raises the change number; a read asks by mask and gets back the mask of what was answered. The
 * table of cases runs each on a fresh commit with two counting listeners. The other tests cover
 * the attached messenger and the XML document inside a state, which is stored as bytes and read
 * back as a tree.
 */
#include "processor/commit.h"

#include <gtest/gtest.h>

#include <functional>

#include "testing/testkit.h"

namespace {

using Processor::CommitImpl;
using Processor::ProgressState;
using Processor::Ref;
namespace Bit = Processor::ProgressBit;

// A listener that counts what it is told and may act inside OnProgress.
class Listener : public Processor::ProgressHandler {
 public:
  // Counts before running the callback, so a listener that removes itself or pushes again has
  // already been counted for this call.
  void OnProgress(const ProgressState& state) override {
    ++progress;
    lastPosition = state.totalPosition;
    if (onProgress) onProgress(*this);
  }
  void OnCancel() override { ++cancels; }
  void OnClose() override {}
  Processor::InterfacePair QueryInterface(std::uint32_t id) override {
    if (id == kInterfaceId) return Processor::AnswerAs<Processor::ProgressHandler>(this);
    return {};
  }

  int progress = 0;
  int cancels = 0;
  std::uint32_t lastPosition = 0;
  std::function<void(Listener&)> onProgress;
};

// A state code of 0 leaves the state bit out of the mask, so such a push says nothing about the
// state rather than setting it to 0.
ProgressState Position(std::uint32_t position, std::int32_t stateCode = 0) {
  ProgressState s;
  s.maskA = Bit::kTotalRange | Bit::kTotalPosition;
  s.totalRange = 100;
  s.totalPosition = position;
  if (stateCode) {
    s.maskA |= Bit::kState;
    s.state = stateCode;
  }
  return s;
}

// Each Ref here holds one reference, so a listener's count reads 1 while the commit does not hold
// it and 2 while it does.
struct Fixture {
  Ref<CommitImpl> commit = Processor::MakeRef<CommitImpl>();
  Ref<Listener> first = Processor::MakeRef<Listener>();
  Ref<Listener> second = Processor::MakeRef<Listener>();
};

TEST(CommitTest, EdgeCases) {
  struct Case {
    const char* name;
    std::function<void(Fixture&)> run;
  };
  const Case cases[] = {
      {"a listener added twice and removed once is no longer called",
       [](Fixture& f) {
         f.commit->AddHandler(f.first.get());
         f.commit->AddHandler(f.first.get());
         EXPECT_EQ(f.commit->ListenerCount(), 1u);
         EXPECT_EQ(f.first->RefCount(), 2);  // held once
         // One removal is enough after two adds, because the second add made no further entry and
         // took no further reference.
         f.commit->RemoveHandler(f.first.get());
         f.commit->SetProgress(Position(10));
         EXPECT_EQ(f.first->progress, 0);
         EXPECT_EQ(f.first->RefCount(), 1);
         f.commit->RemoveHandler(f.first.get());  // not registered: nothing changes
       }},
      {"a listener that removes itself inside OnProgress finishes; the others are still called",
       [](Fixture& f) {
         CommitImpl* commit = f.commit.get();
         // The listener leaves while the commit is still notifying. The second listener must get
         // the same push all the same; the push of 20 then shows that the removal took effect.
         f.first->onProgress = [commit](Listener& self) { commit->RemoveHandler(&self); };
         f.commit->AddHandler(f.first.get());
         f.commit->AddHandler(f.second.get());
         f.commit->SetProgress(Position(10));
         EXPECT_EQ(f.first->progress, 1);
         EXPECT_EQ(f.second->progress, 1);
         f.commit->SetProgress(Position(20));
         EXPECT_EQ(f.first->progress, 1);
         EXPECT_EQ(f.second->progress, 2);
         EXPECT_EQ(f.second->lastPosition, 20u);
       }},
      {"a push from inside a notification is dropped",
       [](Fixture& f) {
         // A plain pointer is captured: a Ref would close a cycle, since the commit holds the
         // listener and the listener holds this callback.
         CommitImpl* commit = f.commit.get();
         // The inner push of 99 neither replaces the stored position, which stays 10, nor calls
         // the listener a second time.
         f.first->onProgress = [commit](Listener&) { commit->SetProgress(Position(99)); };
         f.commit->AddHandler(f.first.get());
         f.commit->SetProgress(Position(10));
         ProgressState read;
         read.maskA = Bit::kTotalPosition;
         EXPECT_TRUE(f.commit->GetProgress(read));
         EXPECT_EQ(read.totalPosition, 10u);
         EXPECT_EQ(f.first->progress, 1);
       }},
      {"Cancel with no listeners only sets the flag; a second Cancel broadcasts again",
       [](Fixture& f) {
         EXPECT_FALSE(f.commit->IsCancelled());
         f.commit->Cancel();
         EXPECT_TRUE(f.commit->IsCancelled());
         f.commit->AddHandler(f.first.get());
         f.commit->Cancel();
         f.commit->Cancel();
         EXPECT_EQ(f.first->cancels, 2);
         EXPECT_TRUE(f.commit->IsCancelled());
       }},
      {"after OnClose a push tells nobody",
       [](Fixture& f) {
         f.commit->AddHandler(f.first.get());
         f.commit->OnClose();
         EXPECT_EQ(f.first->RefCount(), 1);
         f.commit->SetProgress(Position(10));
         EXPECT_EQ(f.first->progress, 0);
       }},
      {"a report of 150 percent is stored as 100 of 100",
       [](Fixture& f) {
         Processor::ProgressReport report;
         report.flags = Processor::ProgressReportFlag::kTotalPercent | Processor::ProgressReportFlag::kStepPercent |
                        Processor::ProgressReportFlag::kText;
         // The total is capped at the range of 100, so 150 reads back as 100, while the step's 42
         // is kept as it is. The case sets no kind itself, yet the read is expected to give 2.
         report.totalPercent = 150;
         report.stepPercent = 42;
         report.stepText = Processor::String(u"Copying");
         EXPECT_TRUE(f.commit->Report(report));
         ProgressState read;
         read.maskA = Bit::kTotalRange | Bit::kTotalPosition | Bit::kStepPosition | Bit::kStepText | Bit::kKind;
         EXPECT_TRUE(f.commit->GetProgress(read));
         EXPECT_EQ(read.totalRange, 100u);
         EXPECT_EQ(read.totalPosition, 100u);
         EXPECT_EQ(read.stepPosition, 42u);
         EXPECT_EQ(read.stepText, Processor::String(u"Copying"));
         EXPECT_EQ(read.kind, 2);
       }},
      {"an identical second push neither counts nor notifies",
       [](Fixture& f) {
         f.commit->AddHandler(f.first.get());
         f.commit->SetProgress(Position(10));
         EXPECT_EQ(f.commit->GetChangeNumber(), 1);
         f.commit->SetProgress(Position(10));
         EXPECT_EQ(f.commit->GetChangeNumber(), 1);
         EXPECT_EQ(f.first->progress, 1);
         // A text compares as a string, not by object.
         ProgressState text;
         // Two separate String objects with the same letters are pushed. The first push raises the
         // number from 1 to 2, the second leaves it there.
         text.maskA = Bit::kHeading;
         text.heading = Processor::String(u"Moving");
         f.commit->SetProgress(text);
         text.heading = Processor::String(u"Moving");
         f.commit->SetProgress(text);
         EXPECT_EQ(f.commit->GetChangeNumber(), 2);
       }},
      {"an empty push on a fresh commit notifies once and raises the counter to 2",
       [](Fixture& f) {
         f.commit->AddHandler(f.first.get());
         f.commit->SetProgress(ProgressState{});
         EXPECT_EQ(f.first->progress, 1);
         EXPECT_EQ(f.commit->GetChangeNumber(), 1);
         f.commit->SetProgress(ProgressState{});
         EXPECT_EQ(f.first->progress, 1);
       }},
      {"state 5 notifies and resets the counter; the next run notifies at once",
       [](Fixture& f) {
         f.commit->AddHandler(f.first.get());
         f.commit->SetProgress(Position(10));
         // The final state notifies and puts the number back to 0. An identical push would
         // otherwise be silent, but after this reset it notifies once more, which brings the
         // listener to 3.
         f.commit->SetProgress(Position(100, Processor::ProgressStateCode::kDone));
         EXPECT_EQ(f.first->progress, 2);
         EXPECT_EQ(f.commit->GetChangeNumber(), 0);
         f.commit->SetProgress(Position(100, Processor::ProgressStateCode::kDone));  // unchanged, counter at 1
         EXPECT_EQ(f.first->progress, 3);
       }},
      {"reading fields never stored answers false and keeps the change number",
       [](Fixture& f) {
         f.commit->SetProgress(Position(10));
         ProgressState read;
         // Neither field was ever pushed, so the mask comes back as 0 and the caller's 77 is left
         // alone. When one of two wanted fields is stored, the read succeeds, the mask shrinks to
         // that field and the change number is filled in as 1.
         read.maskA = Bit::kHeading | Bit::kElapsedSeconds;
         read.changeNumber = 77;
         EXPECT_FALSE(f.commit->GetProgress(read));
         EXPECT_EQ(read.maskA, 0u);
         EXPECT_EQ(read.changeNumber, 77u);
         read.maskA = Bit::kTotalPosition | Bit::kHeading;
         EXPECT_TRUE(f.commit->GetProgress(read));
         EXPECT_EQ(read.maskA, Bit::kTotalPosition);
         EXPECT_EQ(read.changeNumber, 1u);
       }},
      {"the base's final state is 5 and it answers its interfaces",
       [](Fixture& f) {
         EXPECT_EQ(f.commit->FinalState(), 5);
         EXPECT_TRUE(f.commit->IsActive());
         Processor::Interface* any = static_cast<Processor::Commit*>(f.commit.get());
         EXPECT_TRUE(Processor::QueryAs<Processor::Commit>(any));
         EXPECT_TRUE(Processor::QueryAs<Processor::ProgressCommit>(any));
         EXPECT_TRUE(Processor::QueryAs<Processor::ProgressHandler>(any));
         EXPECT_TRUE(Processor::QueryAs<Processor::Progress>(any));
         // No messenger is attached, so this interface is refused. The references taken by the
         // queries go away with their temporaries, which is why the count is 1 again.
         EXPECT_FALSE(Processor::QueryAs<Processor::Messenger>(any));
         EXPECT_EQ(f.commit->RefCount(), 1);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    c.run(f);
  }
}

class Answering : public Processor::Messenger {
 public:
  std::int32_t Message(std::uintptr_t message) override {
    last = message;
    return 512;
  }
  std::uintptr_t last = 0;
};

TEST(CommitTest, MessagesGoToTheAttachedMessenger) {
  auto commit = Processor::MakeRef<CommitImpl>();
  EXPECT_EQ(commit->SendMessage(0x1234), 0);
  auto messenger = Processor::MakeRef<Answering>();
  commit->SetMessenger(messenger.get());
  EXPECT_EQ(messenger->RefCount(), 2);
  EXPECT_EQ(commit->SendMessage(0x1234), 512);
  EXPECT_EQ(messenger->last, 0x1234u);
  Processor::Interface* any = static_cast<Processor::Commit*>(commit.get());
  // Asked for a Messenger, the commit hands out the attached object, not itself. That temporary
  // reference is gone by the next statement, so clearing the messenger brings its count back to 1.
  EXPECT_EQ(Processor::QueryAs<Processor::Messenger>(any).get(), messenger.get());
  commit->SetMessenger(nullptr);
  EXPECT_EQ(messenger->RefCount(), 1);
}

std::string Text(const std::vector<std::uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

TEST(ProgressXmlTest, DocumentBytesAndReplacement) {
  ProgressState state;
  state.SetXmlValue(Processor::kXmlBytesProcessed, 4096);
  EXPECT_TRUE(state.maskA & Bit::kXmlDocument);
  // The comparison is byte for byte: UTF-8 byte order mark, CRLF line ends and a tab before the
  // child are part of the format.
  EXPECT_EQ(Text(state.xmlDocument),
            "\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\r\n"
            "<progress_state_root>\r\n"
            "\t<xml_data_bytes_processed value=\"4096\" />\r\n"
            "</progress_state_root>\r\n");
  state.SetXmlValue(Processor::kXmlBytesSaved, 7);
  state.SetXmlValue(Processor::kXmlBytesProcessed, 8192);
  std::unique_ptr<xml_parser::tag> root = state.GetXmlDocument();
  ASSERT_EQ(root->children.size(), 2u);
  EXPECT_EQ(root->children[0]->name, Processor::kXmlBytesSaved);
  EXPECT_EQ(root->children[1]->name, Processor::kXmlBytesProcessed);  // replaced and placed last
  // The fallback ~0 cannot be mistaken for the stored 8192; a missing name gives the fallback
  // back.
  EXPECT_EQ(state.GetXmlValue(Processor::kXmlBytesProcessed, ~0ull), 8192u);
  EXPECT_EQ(state.GetXmlValue("missing", ~0ull), ~0ull);

  testkit::TempDir dir;
  testkit::WriteFile(dir / "progress.xml", state.xmlDocument.data(), state.xmlDocument.size());
  testkit::RunOk({"xmllint", "--noout", (dir / "progress.xml").string()});
  // Canonical XML writes an empty element as a start and an end tag, so the text searched for
  // differs from the self-closed form in the document.
  const std::string canonical = testkit::RunOk({"xmllint", "--c14n", (dir / "progress.xml").string()});
  EXPECT_NE(canonical.find("<xml_data_bytes_saved value=\"7\"></xml_data_bytes_saved>"), std::string::npos);
}

TEST(ProgressXmlTest, AnUnreadableDocumentIsReplacedWhole) {
  ProgressState state;
  state.maskA |= Bit::kXmlDocument;
  const std::string broken = "<progress_state_root><unclosed>";
  state.xmlDocument.assign(broken.begin(), broken.end());
  // Bytes that do not parse give a root without children, not a null pointer. The next SetXmlValue
  // then starts a whole new document, so exactly one child is found.
  EXPECT_EQ(state.GetXmlDocument()->children.size(), 0u);
  state.SetXmlValue(Processor::kXmlBytesSaved, 1);
  std::unique_ptr<xml_parser::tag> root = state.GetXmlDocument();
  EXPECT_EQ(root->name, "progress_state_root");
  ASSERT_EQ(root->children.size(), 1u);
  EXPECT_EQ(state.GetXmlValue(Processor::kXmlBytesSaved, 0), 1u);
}

TEST(ProgressXmlTest, TheDocumentMergesByContent) {
  auto commit = Processor::MakeRef<CommitImpl>();
  ProgressState push;
  push.SetXmlValue(Processor::kXmlBytesProcessed, 1);
  commit->SetProgress(push);
  EXPECT_EQ(commit->GetChangeNumber(), 1);
  // The same document again leaves the number at 1; changing the value from 1 to 2 makes the
  // content differ and raises it to 2.
  commit->SetProgress(push);
  EXPECT_EQ(commit->GetChangeNumber(), 1);
  push.SetXmlValue(Processor::kXmlBytesProcessed, 2);
  commit->SetProgress(push);
  EXPECT_EQ(commit->GetChangeNumber(), 2);
  ProgressState read;
  read.maskA = Bit::kXmlDocument;
  EXPECT_FALSE(commit->GetProgress(read));  // the document is not returned by reading
}

}  // namespace
