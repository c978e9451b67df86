/*
 * Exercises Error, a handle that shares reference-counted records, each with an id, a source
 * location, a text, named fields and an optional cause. The tests build chains with the Add calls,
 * then look at the records through Head() and their ops table. Much of the attention goes to
 * sharing: adding a cause to a shared head must leave the other handles alone, and the reference
 * counts must follow handles and cause links exactly. The expected file, line and function names
 * depend on where the tests stand in this source.
 */
#include "core/common/error.h"

#include <gtest/gtest.h>

#include <cstring>
#include <utility>

#include "core/common/message_catalog.h"
#include "messages/core_common.h"

namespace {

using Common::Error;

// Id 0 means success, so each way of raising an error with it gives an empty handle, whatever text
// is passed.
TEST(ErrorTest, IdZeroMakesNoRecord) {
  Error e(CORVANE_HERE, 0, u"ignored");
  EXPECT_TRUE(e.IsEmpty());
  EXPECT_TRUE(e.IsOk());
  EXPECT_TRUE(Error::ErrorA(CORVANE_HERE, 0, "x").IsEmpty());
  EXPECT_TRUE(Error::ErrorNoText(CORVANE_HERE, 0).IsEmpty());
}

TEST(ErrorTest, RecordFieldsAndText) {
  // The record stores the line of the CORVANE_HERE below, so the constructor call must stay on the
  // line directly after this one.
  const int line = __LINE__ + 1;
  Error e(CORVANE_HERE, 0x100042, u"Disk is gone.");
  ASSERT_FALSE(e.IsEmpty());
  const Common::ErrorRecord* r = e.Head();
  EXPECT_EQ(r->messageId, 0x100042u);
  EXPECT_EQ(r->line, static_cast<std::uint32_t>(line));
  EXPECT_STREQ(r->sourceFile, "core/common/tests/error_test.cpp");
  // The class name is the one gtest builds from suite and test name, so renaming the test changes
  // this text.
  EXPECT_EQ(r->FunctionName(), "{anonymous}::ErrorTest_RecordFieldsAndText_Test::TestBody");
  // The low 16 bits of the location code carry the line number.
  EXPECT_EQ(r->locationCode & 0xFFFF, static_cast<std::uint32_t>(line));
  EXPECT_EQ(e.GetText(), u"Disk is gone.");
  EXPECT_EQ(r->ops->GetFieldNames(r), std::string("$module"));
  EXPECT_STREQ(r->ops->GetStringField(r, "$module"), "ombrik_size_vs_39823");
  // Field names are case-sensitive. An unknown string field gives null, and an unknown number
  // field gives 0.
  EXPECT_EQ(r->ops->GetStringField(r, "$Module"), nullptr);
  EXPECT_EQ(r->ops->GetNumberField(r, "code"), 0u);
}

// The raising function's name without return type and parameters, the same
// from either compiler's spelling of a function in an unnamed namespace.
TEST(ErrorTest, FunctionNameFromEitherCompilersSpelling) {
  const std::pair<const char*, const char*> cases[] = {
      {"bool Ns::Class::Method(int) const", "Ns::Class::Method"},
      {"virtual void {anonymous}::Fixture_Test::TestBody()", "{anonymous}::Fixture_Test::TestBody"},
      {"virtual void (anonymous namespace)::Fixture_Test::TestBody()", "{anonymous}::Fixture_Test::TestBody"},
      {"int Ns::(anonymous namespace)::Helper(std::map<int, int>)", "Ns::{anonymous}::Helper"},
      {"std::vector<int> Ns::Make<(anonymous namespace)::Tag>(int)", "Ns::Make<{anonymous}::Tag>"},
  };
  // Finding the name takes more than cutting at the first parenthesis or the last space:
  // "(anonymous namespace)" contains both, and a parameter list such as "(std::map<int, int>)" has
  // a space of its own.
  for (const auto& [spelled, name] : cases) {
    Error e(Common::ErrorLocation{1, 1, "file.cpp", spelled, 1}, 0x100042, u"x");
    EXPECT_EQ(e.Head()->FunctionName(), name) << spelled;
  }
}

TEST(ErrorTest, NarrowTextIsWidenedByteForByte) {
  // 0xE9 must become U+00E9. Where char is signed, widening it directly would give 0xFFE9 instead.
  Error e = Error::ErrorA(CORVANE_HERE, 5, "caf\xE9");
  EXPECT_EQ(e.GetText(), std::u16string(u"caf\u00e9"));
}

TEST(ErrorTest, ErrnoRecordHasItsField) {
  Error e = Error::ErrorErrno(CORVANE_HERE, 7, -5);
  const auto* r = e.Head();
  // The negative number is sign-extended to 64 bits, so -5 is stored as 0xFFFFFFFFFFFFFFFB.
  EXPECT_EQ(r->ops->GetNumberField(r, "Errno"), static_cast<std::uint64_t>(std::int64_t{-5}));
  EXPECT_EQ(r->ops->GetFieldNames(r), std::string("Errno,$module"));
  EXPECT_TRUE(e.GetText().empty());
}

TEST(ErrorTest, WindowsCodesBecomeHresults) {
  struct Case {
    std::int32_t code;
    std::uint32_t stored;
  } cases[] = {{5, 0x80070005u}, {0, 0u}, {-3, 0xFFFFFFFDu}, {0x12345, 0x80072345u}};
  for (const auto& c : cases) {
    Error e(CORVANE_HERE, 1, u"outer");
    e.AddWindowsError(c.code);
    const auto* cause = e.Head()->cause;
    ASSERT_NE(cause, nullptr);
    EXPECT_EQ(cause->messageId, Common::kOsCodeMessageId);
    EXPECT_EQ(cause->ops->GetNumberField(cause, "code"), c.stored);
    EXPECT_EQ(cause->ops->GetFieldNames(cause), std::string("code,$module"));
  }
}

TEST(ErrorTest, OsTextsAreTrimmed) {
  Error a(CORVANE_HERE, 1, u"outer");
  a.AddWindowsError(5);
  // Adopt takes over a reference without adding one, while the cause is still owned by a's head.
  // Without the AddRef the record would be released once too often.
  EXPECT_EQ(Error::Adopt([&] { Common::AddRef(a.Head()->cause); return a.Head()->cause; }()).GetText(),
            u"Access is denied");
  Error b(CORVANE_HERE, 1, u"outer");
  b.AddNTStatus(0xC0000022);
  // An NTSTATUS is turned into an HRESULT by setting bit 0x10000000: 0xC0000022 becomes
  // 0xD0000022.
  EXPECT_EQ(b.Head()->cause->kindWord, 0xD0000022u);
  // Two lines: the final full stop stays, carriage returns and the last line feed go.
  EXPECT_EQ(b.Head()->cause->GetText(),
            u"{Access Denied}\nA process has requested access to an object, but has not been granted those access "
            u"rights.");
}

TEST(ErrorTest, AddErrorOnSharedHeadLeavesOtherHandleAlone) {
  Error outer(CORVANE_HERE, 1, u"outer");
  Error copy = outer;
  Error cause(CORVANE_HERE, 2, u"cause");
  // The head is shared with copy at this point, so outer has to move to a record of its own before
  // the cause is linked.
  outer.AddError(cause);
  EXPECT_NE(outer.Head(), copy.Head());
  EXPECT_EQ(copy.Head()->cause, nullptr);
  ASSERT_NE(outer.Head()->cause, nullptr);
  EXPECT_EQ(outer.Head()->cause->messageId, 2u);
  EXPECT_EQ(outer.GetText(), u"outer");
}

TEST(ErrorTest, AddErrorReplacesCause) {
  Error outer(CORVANE_HERE, 1, u"outer");
  outer.AddError(Error(CORVANE_HERE, 2, u"first"));
  outer.AddError(Error(CORVANE_HERE, 3, u"second"));
  ASSERT_NE(outer.Head()->cause, nullptr);
  EXPECT_EQ(outer.Head()->cause->messageId, 3u);
  // The first cause is dropped, not pushed further down the chain.
  EXPECT_EQ(outer.Head()->cause->cause, nullptr);
}

TEST(ErrorTest, FindCode) {
  Error outer(CORVANE_HERE, 1, u"outer");
  Error middle(CORVANE_HERE, 2, u"middle");
  middle.AddError(Error(CORVANE_HERE, 3, u"inner"));
  outer.AddError(middle);
  // The search goes down the cause links, and the handle it returns still has the rest of the
  // chain below the match. A code that is not found gives an empty handle.
  Error found = outer.FindCode(2);
  EXPECT_EQ(found.GetText(), u"middle");
  EXPECT_EQ(found.Head()->cause->messageId, 3u);
  EXPECT_TRUE(outer.FindCode(99).IsEmpty());
}

TEST(ErrorTest, CatalogTextIsReferencedLocalTextCopied) {
  const char16_t* text = Common::LocalizeText(Msg::NullReference);
  Error fromCatalog(CORVANE_HERE, 0x10001, text);
  // Comparing pointers shows that the catalogue text was not copied. A caller's buffer may go away
  // before the record does, so the local text below must be copied.
  EXPECT_EQ(fromCatalog.Head()->Text(), text);
  std::u16string local = text;
  Error fromLocal(CORVANE_HERE, 0x10001, local.c_str());
  EXPECT_NE(fromLocal.Head()->Text(), static_cast<const void*>(local.c_str()));
  EXPECT_EQ(fromLocal.GetText(), local);
  // Raised by message symbol: the catalogue's text, referenced.
  Error bySymbol(CORVANE_HERE, 0x10001, Msg::NullReference);
  EXPECT_EQ(bySymbol.Head()->Text(), text);
  EXPECT_EQ(bySymbol.GetText(), u"Attempt to use null reference.");
}

TEST(ErrorTest, OutOfMemoryRecordIsNeverFreed) {
  Common::ErrorRecord* r = Error::OutOfMemoryRecord();
  EXPECT_EQ(r->messageId, Common::kOutOfMemoryMessageId);
  int before = r->refCount.load();
  {
    // Adopt will own one reference, so it is taken here; the count can then return to its earlier
    // value when the handle goes.
    Common::AddRef(r);
    Error e = Error::Adopt(r);
    e.AddError(Error(CORVANE_HERE, 2, u"dropped"));
    // The out-of-memory record is one shared object, so a cause offered to it is discarded instead
    // of being stored.
    EXPECT_EQ(e.Head()->cause, nullptr);
  }
  EXPECT_EQ(r->refCount.load(), before);
}

// Each handle and each cause link holds one reference; the chain is freed
// record by record when the last one goes (ASan reports any leak).
TEST(ErrorTest, ReferenceCountsFollowHandlesAndCauseLinks) {
  Error cause(CORVANE_HERE, 2, u"cause");
  Common::ErrorRecord* c = cause.Head();
  EXPECT_EQ(c->refCount.load(), 1);
  {
    Error outer(CORVANE_HERE, 1, u"outer");
    outer.AddError(cause);
    // One reference for the handle cause and one for outer's link.
    EXPECT_EQ(c->refCount.load(), 2);
    Error copy = outer;
    EXPECT_EQ(outer.Head()->refCount.load(), 2);
    EXPECT_EQ(c->refCount.load(), 2);  // shared through the shared head
    Error found = outer.FindCode(2);
    EXPECT_EQ(found.Head(), c);
    EXPECT_EQ(c->refCount.load(), 3);
    copy.AddError(Error(CORVANE_HERE, 3, u"other"));  // clones the shared head
    EXPECT_EQ(outer.Head()->refCount.load(), 1);
    // The clone ends up linked to the new cause, so c keeps its three holders: the handle cause,
    // outer's link and found.
    EXPECT_EQ(c->refCount.load(), 3);
  }
  EXPECT_EQ(c->refCount.load(), 1);
  // Detach hands the reference to the caller and empties the handle, so the chain must be released
  // by hand.
  Common::ErrorRecord* detached = cause.Detach();
  EXPECT_TRUE(cause.IsEmpty());
  Common::ReleaseErrorChain(detached);
}

TEST(ErrorTest, ThrownAndCaught) {
  try {
    throw Error(CORVANE_HERE, 0x10001, u"boom");
  } catch (const Error& e) {
    EXPECT_EQ(e.GetCode(), 0x10001u);
  }
}

}  // namespace
