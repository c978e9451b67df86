/*
 * Checks how a numeric status becomes an error record: its text, its code field and, for a number
 * the table lacks, an added cause. The tests build errors with MakeStatusError and read the head
 * record through its ops table, or ask StatusText directly, which gives null for an unlisted
 * number. Between them they fix the wording of single statuses, the exact set of shadow copy codes
 * and the way fields survive when a shared record is cloned.
 */
#include "core/common/status_error.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "core/common/message_catalog.h"

namespace {

std::u16string Text(std::uint32_t status) { return Common::MakeStatusError(status, CORVANE_HERE).GetText(); }

TEST(StatusErrorTest, ListedStatusesHaveTheirTexts) {
  struct Case {
    std::uint32_t status;
    const char16_t* text;
  } cases[] = {
      {29, u"The disk failed to write: its media or its connection gave an input/output error."},
      {30, u"The disk failed to read: its media or its connection gave an input/output error."},
      {1167, u"The disk is no longer connected: it was unplugged or lost its power while in use."},
      {0x00000102, u"Timeout error."},
      {0xE000000A, u"Timeout error."},
      {0xC000000E, u"The specified device does not exist."},
      {0xC0000022, u"Access is denied."},
      {0xC00000A3, u"The device is not ready."},
      {0xC00000BB, u"Incorrect function."},
      {0xE0000001, u"Module is not initialized."},
      {0xE0000002, u"Module has already been initialized."},
      {0xE0000003, u"Already started."},
      {0xE0000004, u"Already stopped."},
      {0xE0000005, u"Generic I/O error."},
      {0xE0000006, u"The file system is not mounted."},
      {0xE0000007, u"Already locked."},
      {0xE0000008, u"Not locked."},
      {0xE0000009, u"The versions of the modules are incompatible."},
      {0xE000000B, u"No letter is assigned."},
      {0xE000000C, u"An invalid session has been detected. Cannot retrieve IDs of the session."},
      {0xE000000D, u"VSS error."},
      {0x80042316, u"Another shadow copy creation is already in progress. Wait a few moments and try again."},
      {0x8004231F,
       u"There is not enough space on the volume where the snapshot storage is located.\n"
       u"Please free up additional space to complete the operation successfully."},
  };
  for (const Case& c : cases) {
    // The status is streamed in hex so that a failing row can be found in the table.
    EXPECT_EQ(Text(c.status), c.text) << std::hex << c.status;
    Common::Error e = Common::MakeStatusError(c.status, CORVANE_HERE);
    EXPECT_EQ(e.Head()->cause, nullptr);  // a known status carries no OS cause
  }
}

TEST(StatusErrorTest, EveryShadowCopyCodeHasItsOwnText) {
  std::set<std::uint32_t> codes;
  // The set is built from four groups: 8 single codes, 35 from 0x0C to 0x2F without 0x1C, 27 from
  // 0x3F0 to 0x40A and 6 from 0x411 to 0x416, which makes 76.
  for (std::uint32_t c : {0x01u, 0x02u, 0x03u, 0x04u, 0x06u, 0x07u, 0x08u, 0x36u}) codes.insert(0x80042300 + c);
  for (std::uint32_t c = 0x0C; c <= 0x2F; ++c)
    if (c != 0x1C) codes.insert(0x80042300 + c);
  // The base drops to 0x80042000 here, so 0x3F0 gives 0x800423F0 and 0x40A gives 0x8004240A.
  for (std::uint32_t c = 0x3F0; c <= 0x40A; ++c) codes.insert(0x80042000 + c);
  for (std::uint32_t c = 0x411; c <= 0x416; ++c) codes.insert(0x80042000 + c);
  ASSERT_EQ(codes.size(), 76u);
  std::set<std::u16string> texts;
  for (std::uint32_t code : codes) {
    const char16_t* t = Common::StatusText(code);
    // This has to be an ASSERT, because the next lines build strings from the pointer.
    ASSERT_NE(t, nullptr) << std::hex << code;
    EXPECT_NE(std::u16string(t), u"Unknown status.");
    texts.insert(t);
  }
  EXPECT_EQ(texts.size(), codes.size());  // no two codes share a text
  // Each of these lies just outside or between the ranges above, so a range that grows by one
  // entry is noticed.
  for (std::uint32_t gap : {0x80042305u, 0x80042309u, 0x8004231Cu, 0x80042330u, 0x8004240Bu, 0x80042410u, 0x80042417u})
    EXPECT_EQ(Common::StatusText(gap), nullptr) << std::hex << gap;
}

TEST(StatusErrorTest, UnknownStatusGetsTheWindowsCodeAsCause) {
  Common::Error e = Common::MakeStatusError(5, CORVANE_HERE);
  ASSERT_FALSE(e.IsEmpty());
  const Common::ErrorRecord* r = e.Head();
  EXPECT_EQ(r->messageId, 9u);
  EXPECT_EQ(e.GetText(), u"Unknown status.");
  ASSERT_NE(r->cause, nullptr);
  EXPECT_EQ(r->cause->messageId, Common::kOsCodeMessageId);
  // The cause holds the status in HRESULT form: 0x80070000 marks a Win32 code and the low 16 bits
  // keep the 5.
  EXPECT_EQ(r->cause->ops->GetNumberField(r->cause, "code"), 0x80070005u);
  EXPECT_EQ(Common::StatusText(5), nullptr);
}

TEST(StatusErrorTest, RecordFieldsAndClone) {
  Common::Error e = Common::MakeStatusError(0xC0000022, CORVANE_HERE);
  const Common::ErrorRecord* r = e.Head();
  EXPECT_EQ(r->ops->GetNumberField(r, "code"), 0xC0000022u);
  // Field names are case-sensitive, and a name the record lacks reads as 0.
  EXPECT_EQ(r->ops->GetNumberField(r, "Code"), 0u);
  EXPECT_STREQ(r->ops->GetFieldNames(r), "code,$module");
  EXPECT_STREQ(r->ops->GetStringField(r, "$module"), Common::kModuleName);
  EXPECT_EQ(r->ops->GetOtherField(r, "code"), nullptr);
  EXPECT_TRUE(Common::IsInLoadedCatalog(r->Text()));  // referenced, not copied

  // A shared head is cloned when a cause is added: the clone keeps the fields.
  Common::Error copy = e;
  // Both handles point to one record until this call, so adding the cause must not reach the
  // record that e still holds.
  copy.AddError(Common::Error(CORVANE_HERE, 0x100001, u"below"));
  ASSERT_NE(copy.Head(), e.Head());
  EXPECT_EQ(copy.Head()->ops->GetNumberField(copy.Head(), "code"), 0xC0000022u);
  EXPECT_EQ(copy.GetText(), u"Access is denied.");
  // The original chain is unchanged: the new cause hangs only below the clone.
  EXPECT_EQ(e.Head()->cause, nullptr);
}

}  // namespace
