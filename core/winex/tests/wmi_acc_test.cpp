/*
 * Exercises the WMI client from connecting to calling methods, against a repository with one pool
 * and two disks linked to it. A test that needs a connection makes it on a fresh thread, wraps a
 * class around it, then enumerates instances or passes an instance and parameters to a method.
 * Single repository calls can be made to fail, and the tests compare the id, text and cause that
 * come back, and the log of calls made. Property reads work on an object directly and need no
 * connection. The fixture ends by checking that no object is still referenced.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>

#include "core/common/trace.h"
#include "core/platform/system/security.h"
#include "core/platform/wmi/wmi.h"
#include "core/winex/wmi_acc.h"
#include "testing/trace_recorder.h"

namespace {

namespace W = Platform::Wmi;
using Windows::WmiObject;
using Windows::WmiVariant;

const std::u16string kStorage = u"Root\\Microsoft\\Windows\\Storage";

// Runs `body` on a new thread: COM apartments and the security set-up are per
// thread and per process, so each case starts from a thread without COM.
void OnFreshThread(const std::function<void()>& body) {
  // The join before returning is what lets a body capture the test's locals by reference.
  std::thread t([&] { body(); });
  t.join();
}

std::uint32_t CauseCode(const Common::Error& e) {
  const Common::ErrorRecord* cause = e.Head() ? e.Head()->cause : nullptr;
  return cause ? static_cast<std::uint32_t>(cause->kindWord) : 0;
}

class WmiClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    W::Repository::Reset();
    ns_ = W::Repository::AddNamespace(kStorage);
    // Rename takes parameters and returns status_, which is read when it runs, so a test can make
    // it fail after set-up. Reset takes no parameters and has no handler.
    ns_->AddClass(u"MSFT_Pool",
                  {{u"Rename", true, {u"FriendlyName", u"Usage"},
                    [this](W::ClassObject*, const W::ClassObject*, W::Ptr<W::ClassObject>& out) {
                      out = W::Namespace::Output({{u"ReturnValue", WmiVariant::I4(0)}, {u"Extra", WmiVariant::Bstr(u"x")}});
                      return status_;
                    }},
                   {u"Reset", false, {}, nullptr}});
    // The key holds quotes and backslashes, so the relative path made from it works in a query
    // only if its escaping is kept. The null name and the numeric size serve the property tests.
    pool_ = ns_->AddInstance(u"MSFT_Pool", u"ObjectId",
                             {{u"ObjectId", WmiVariant::Bstr(u"{1}\\\\HOST\\Pool=\"A\"")},
                              {u"FriendlyName", WmiVariant::Null()},
                              {u"Size", WmiVariant::I4(7)}});
    auto disk1 = ns_->AddInstance(u"MSFT_Disk", u"ObjectId", {{u"ObjectId", WmiVariant::Bstr(u"d1")}});
    auto disk2 = ns_->AddInstance(u"MSFT_Disk", u"ObjectId", {{u"ObjectId", WmiVariant::Bstr(u"d2")}});
    // The two links run in opposite directions, so an associators query has to follow links both
    // from and to the pool to find two disks.
    ns_->Associate(pool_, disk1);
    ns_->Associate(disk2, pool_);
  }
  void TearDown() override {
    // The fixture's own references go first; held past the reset, they would be counted as live
    // objects.
    pool_.Reset();
    ns_.reset();
    W::Repository::Reset();
    // Every object the client took was released on its way out.
    EXPECT_EQ(W::Repository::LiveObjects(), 0);
  }
  Windows::WmiServices Connect() {
    Windows::WmiServices services;
    Common::Error e = Windows::InitializeWMIServiceProvider(u"", u"", u"", kStorage, services);
    // EXPECT rather than ASSERT, since ASSERT returns without a value and this function has one to
    // return. The message is narrowed unit by unit, which suits ASCII text only.
    EXPECT_TRUE(e.IsOk()) << std::string(e.GetText().begin(), e.GetText().end());
    return services;
  }

  std::shared_ptr<W::Namespace> ns_;
  W::Ptr<W::ClassObject> pool_;
  W::HRESULT status_ = W::kSOk;
};

TEST_F(WmiClientTest, ConnectsLocallyAndNeverReachesAServer) {
  OnFreshThread([&] {
    Windows::WmiServices services = Connect();
    EXPECT_TRUE(services);
    auto connects = W::Repository::LogOf(W::Call::ConnectServer);
    ASSERT_EQ(connects.size(), 1u);
    EXPECT_EQ(connects[0].text, kStorage);

    W::Repository::ClearLog();
    Windows::WmiServices remote;
    Common::Error e = Windows::InitializeWMIServiceProvider(u"srv", u"", u"", kStorage, remote);
    EXPECT_EQ(e.GetCode(), 0x1403ECu);
    EXPECT_EQ(e.GetText(), u"WMI 'ConnectServer' failed.");
    EXPECT_EQ(CauseCode(e), 0x800706BAu);
    EXPECT_FALSE(remote);
    connects = W::Repository::LogOf(W::Call::ConnectServer);
    ASSERT_EQ(connects.size(), 1u);
    EXPECT_EQ(connects[0].text, u"\\\\srv\\" + kStorage);
  });
}

TEST_F(WmiClientTest, RetriesOnLocalCredentialsAndMissingCom) {
  OnFreshThread([&] {
    ASSERT_EQ(Platform::CoInitializeCount(), 0);
    Windows::WmiServices services;
    // Without COM the security set-up initialises it and tries again; a user
    // name on a local connection is retried without credentials.
    Common::Error e = Windows::InitializeWMIServiceProvider(u"", u"user", u"secret", kStorage, services);
    EXPECT_TRUE(e.IsOk());
    EXPECT_TRUE(services);
    // Two attempts each: the security set-up fails until COM is there, and the connection is
    // repeated without the user name. COM stays initialised once on this thread, so the test
    // itself has to call CoUninitialize at the end.
    EXPECT_EQ(W::Repository::LogOf(W::Call::CoInitializeSecurity).size(), 2u);
    EXPECT_EQ(W::Repository::LogOf(W::Call::ConnectServer).size(), 2u);
    EXPECT_EQ(Platform::CoInitializeCount(), 1);

    // Security was set before: RPC_E_TOO_LATE counts as success.
    services.Reset();
    W::Repository::ClearLog();
    EXPECT_TRUE(Windows::InitializeWMIServiceProvider(u"", u"", u"", kStorage, services).IsOk());
    EXPECT_EQ(W::Repository::LogOf(W::Call::CoInitializeSecurity).size(), 1u);
    Platform::CoUninitialize();
  });
}

TEST_F(WmiClientTest, EachConnectionStepFailsWithItsOwnError) {
  // The security set-up and the proxy blanket share the id 0x1403E9; the text alone separates
  // them.
  struct Case {
    W::Call call;
    std::uint32_t id;
    std::u16string text;
  } cases[] = {
      {W::Call::CoInitializeSecurity, 0x1403E9, u"'CoInitializeSecurity' failed."},
      {W::Call::CoCreateInstance, 0x1403EA, u"'CoCreateInstance' for 'CLSID_WbemLocator' failed."},
      {W::Call::ConnectServer, 0x1403EC, u"WMI 'ConnectServer' failed."},
      {W::Call::SetProxyBlanket, 0x1403E9, u"WMI 'CoSetProxyBlanket' failed."},
  };
  for (const Case& c : cases) {
    OnFreshThread([&] {
      // Only the next such call fails, so getting the error back shows that this HRESULT is not
      // retried, unlike the two cases in the test above.
      W::Repository::FailNext(c.call, W::kEFail);
      Windows::WmiServices services;
      Common::Error e = Windows::InitializeWMIServiceProvider(u"", u"", u"", kStorage, services);
      EXPECT_EQ(e.GetCode(), c.id);
      EXPECT_EQ(e.GetText(), c.text);
      EXPECT_EQ(CauseCode(e), 0x80004005u);
      EXPECT_FALSE(services);
    });
  }
  // A machine without the provider has no namespace.
  W::Repository::Reset();
  OnFreshThread([&] {
    Windows::WmiServices services;
    Common::Error e = Windows::InitializeWMIServiceProvider(u"", u"", u"", kStorage, services);
    EXPECT_EQ(e.GetCode(), 0x1403ECu);
    EXPECT_EQ(CauseCode(e), 0x8004100Eu);
  });
}

TEST_F(WmiClientTest, EnumeratesInstancesAndAssociators) {
  OnFreshThread([&] {
    Windows::WMIClass disks(Connect(), u"MSFT_Disk");
    auto all = disks.GetInstances();
    EXPECT_EQ(all->Query(), u"SELECT * FROM MSFT_Disk");
    WmiObject o;
    int count = 0;
    while (all->Next(o)) ++count;
    EXPECT_EQ(count, 2);
    EXPECT_FALSE(all->Next(o));  // exhausted: false again, no error

    std::u16string path;
    // The path is taken from the object rather than spelled out, so the query gets the key quoted
    // the way the repository itself writes it.
    ASSERT_TRUE(Windows::WmiInstance(pool_).GetProperty(u"__RELPATH", path).IsOk());
    auto linked = disks.GetAssociatorsOf(path, u"");
    // An empty clause adds nothing, not even a trailing blank.
    EXPECT_EQ(linked->Query(), u"ASSOCIATORS OF {" + path + u"} WHERE RESULTCLASS=MSFT_Disk");
    std::u16string id;
    ASSERT_TRUE(linked->Next(o));
    ASSERT_TRUE(Windows::WmiInstance(o).GetProperty(u"ObjectId", id).IsOk());
    EXPECT_EQ(id, u"d1");
    ASSERT_TRUE(linked->Next(o));
    EXPECT_FALSE(linked->Next(o));

    // An extra clause follows one blank; the stand-in refuses it, and the
    // failure's id is the HRESULT itself.
    try {
      disks.GetAssociatorsOf(path, u"WHERE X=1");
      ADD_FAILURE() << "no error";
    } catch (const Common::Error& e) {
      EXPECT_EQ(e.GetCode(), static_cast<std::uint32_t>(W::kWbemEInvalidQuery));
      EXPECT_EQ(e.GetText(), u"WMI 'ExecQuery' failed.");
    }
    EXPECT_EQ(W::Repository::LogOf(W::Call::ExecQuery).back().text,
              u"ASSOCIATORS OF {" + path + u"} WHERE RESULTCLASS=MSFT_Disk WHERE X=1");
  });
}

TEST_F(WmiClientTest, EnumerationFailuresCarryTheQuery) {
  OnFreshThread([&] {
    Windows::WMIClass disks(Connect(), u"MSFT_Disk");
    W::Repository::FailNext(W::Call::CreateInstanceEnum, W::kEFail);
    try {
      disks.GetInstances();
      ADD_FAILURE() << "no error";
    } catch (const Common::Error& e) {
      EXPECT_EQ(e.GetCode(), 0x1403F0u);
      EXPECT_EQ(e.GetText(), u"WMI 'ExecQuery' failed.");
    }
    // Set only after Connect, because connecting sets a proxy blanket too and would use up the
    // failure. The id equals the one above, so the text alone tells the two apart.
    W::Repository::FailNext(W::Call::SetProxyBlanket, W::kEFail);
    try {
      disks.GetInstances();
      ADD_FAILURE() << "no error";
    } catch (const Common::Error& e) {
      EXPECT_EQ(e.GetCode(), 0x1403F0u);
      EXPECT_EQ(e.GetText(), u"Invalid credentials for WMI call are specified.");
    }
    auto it = disks.GetInstances();
    W::Repository::FailNext(W::Call::Next, W::kEFail);
    WmiObject o;
    try {
      // The enumerator was obtained without trouble, so the error arises on the first step and has
      // to bring the query along as a field.
      it->Next(o);
      ADD_FAILURE() << "no error";
    } catch (const Common::Error& e) {
      EXPECT_EQ(e.GetCode(), 0x1403EEu);
      EXPECT_EQ(e.GetText(), u"Failed to enumerate the WMI class object.");
      const Common::ErrorRecord* r = e.Head();
      EXPECT_EQ(std::u16string(r->ops->GetOtherField(r, "Query")), u"SELECT * FROM MSFT_Disk");
      EXPECT_STREQ(r->ops->GetFieldNames(r), "Query,$module");
      EXPECT_EQ(CauseCode(e), 0x80004005u);
    }
  });
}

TEST_F(WmiClientTest, TextPropertiesReadNullAsEmptyAndRefuseOtherTypes) {
  Windows::WmiInstance pool(pool_);
  // Starts non-empty to show that a null property clears the text rather than leaving it. The
  // property name is given in lower case below, as the lookup ignores case.
  std::u16string text = u"old";
  EXPECT_TRUE(pool.GetProperty(u"friendlyname", text).IsOk());
  EXPECT_EQ(text, u"");
  Common::Error e = pool.GetProperty(u"Size", text);
  EXPECT_EQ(e.GetCode(), 0x1403F3u);
  EXPECT_EQ(e.GetText(), u"Mismatch of parameter type 'Size'.");
  // Reading the value worked and only its type is wrong, so there is no HRESULT to attach; the
  // missing property below has one.
  EXPECT_EQ(e.Head()->cause, nullptr);
  e = pool.GetProperty(u"Missing", text);
  EXPECT_EQ(e.GetText(), u"Failed to obtain property 'Missing'.");
  EXPECT_EQ(CauseCode(e), 0x80041002u);
}

TEST_F(WmiClientTest, CallsApplyParametersInOrderAndHandOutTheResult) {
  OnFreshThread([&] {
    Windows::WMIClass pools(Connect(), u"MSFT_Pool");
    // Given as Usage, then FriendlyName; the log below must show FriendlyName first, as the method
    // declares them.
    Windows::WmiParameters params{{u"Usage", WmiVariant::I4(3)}, {u"FriendlyName", WmiVariant::Bstr(u"n")}};
    WmiObject result;
    ASSERT_TRUE(pools.Call(u"Rename", Windows::WmiInstance(pool_), params, nullptr, &result).IsOk());
    ASSERT_TRUE(result);
    WmiVariant v;
    // Extra lies beside ReturnValue, so finding it shows that the caller receives the whole output
    // object.
    EXPECT_EQ(result->Get(u"Extra", v), W::kSOk);
    auto calls = W::Repository::LogOf(W::Call::ExecMethod);
    ASSERT_EQ(calls.size(), 1u);
    ASSERT_EQ(calls[0].params.size(), 2u);
    EXPECT_EQ(calls[0].params[0], (std::pair<std::u16string, std::string>{u"FriendlyName", "VT_BSTR"}));
    EXPECT_EQ(calls[0].params[1], (std::pair<std::u16string, std::string>{u"Usage", "VT_I4"}));

    // A method without input parameters runs with no input object; the class
    // definition was fetched once.
    ASSERT_TRUE(pools.Call(u"Reset", Windows::WmiInstance(pool_), {}, nullptr, nullptr).IsOk());
    EXPECT_TRUE(W::Repository::LogOf(W::Call::ExecMethod).back().params.empty());
    EXPECT_EQ(W::Repository::LogOf(W::Call::GetObject).size(), 1u);
  });
}

TEST_F(WmiClientTest, CallFailuresNameTheMethodClassAndParameter) {
  OnFreshThread([&] {
    Windows::WMIClass pools(Connect(), u"MSFT_Pool");
    Windows::WmiInstance pool(pool_);
    std::u16string rel;
    ASSERT_TRUE(pool.GetProperty(u"__RELPATH", rel).IsOk());
    WmiObject result;

    Common::Error e = pools.Call(u"Rename", pool, {{u"Bogus", WmiVariant::I4(1)}}, nullptr, &result);
    EXPECT_EQ(e.GetCode(), 0x1403F1u);
    EXPECT_EQ(e.GetText(), u"Failed to apply parameter 'Bogus' to method 'MSFT_Pool->Rename'.");

    e = pools.Call(u"Missing", pool, {}, nullptr, &result);
    EXPECT_EQ(e.GetCode(), 0x1403EFu);
    EXPECT_EQ(e.GetText(), u"Failed to obtain descriptions of class method 'MSFT_Pool->Missing'.");

    // A failing status from Rename's handler is reported as 0x1403F2, while the ExecMethod failure
    // forced on Reset below gives 0x1403F3. The text of the second names the instance by its
    // relative path, which is why rel was read beforehand.
    status_ = W::kEFail;
    e = pools.Call(u"Rename", pool, {}, nullptr, &result);
    EXPECT_EQ(e.GetCode(), 0x1403F2u);
    EXPECT_EQ(e.GetText(), u"Failed to return query value for method 'MSFT_Pool->Rename'.");
    EXPECT_FALSE(result);

    W::Repository::FailNext(W::Call::ExecMethod, W::kEFail);
    e = pools.Call(u"Reset", pool, {}, nullptr, nullptr);
    EXPECT_EQ(e.GetCode(), 0x1403F3u);
    EXPECT_EQ(e.GetText(), u"Failed to execute method 'Reset' of class '" + rel + u"'.");

    // A failed fetch of the class definition is tried again by the next call.
    Windows::WMIClass fresh(Connect(), u"MSFT_Pool");
    W::Repository::FailNext(W::Call::GetObject, W::kEFail);
    EXPECT_EQ(fresh.Call(u"Reset", pool, {}, nullptr, nullptr).GetCode(), 0x1403EFu);
    EXPECT_TRUE(fresh.Call(u"Reset", pool, {}, nullptr, nullptr).IsOk());

    // An instance without a relative path.
    WmiObject bare = W::Namespace::Output({});
    e = pools.Call(u"Reset", Windows::WmiInstance(bare), {}, nullptr, nullptr);
    EXPECT_EQ(e.GetCode(), 0x1403F3u);
    EXPECT_EQ(e.GetText(), u"Failed to obtain property '__RELPATH'.");
    // The cause need not be an HRESULT: here it is the client's own property error, so it carries
    // that error's id.
    EXPECT_EQ(CauseCode(e), 0x1403F3u);
  });
}

TEST_F(WmiClientTest, FailedLookupsAreTracedWithTheirHResultAsId) {
  OnFreshThread([&] {
    Windows::WMIClass pools(Connect(), u"MSFT_Pool");
    // Recording starts after connecting, so the trace covers the two lookups only.
    testkit::TraceRecorder trace;
    W::Repository::FailNext(W::Call::GetObject, W::kWbemEInvalidClass);
    WmiObject in;
    // GetMethod hands back the bare HRESULT and traces an error with that same value as its id,
    // 0x80041010 here. A failed class fetch names the class; the second lookup gets the class but
    // not the method, so its text names both.
    EXPECT_EQ(pools.GetMethod(u"Rename", in), W::kWbemEInvalidClass);
    EXPECT_EQ(pools.GetMethod(u"Nothing", in), W::kWbemENotFound);
    // The logger is shared and the recorder is a local, so it is detached before it goes out of
    // scope.
    Common::Trace::SetLogger(nullptr);
    ASSERT_EQ(trace.errors.size(), 2u);
    EXPECT_EQ(trace.errors[0].level, 1);
    EXPECT_EQ(trace.errors[0].error.GetCode(), 0x80041010u);
    EXPECT_EQ(trace.errors[0].error.GetText(), u"Failed to obtain descriptions of class 'MSFT_Pool'.");
    EXPECT_EQ(trace.errors[1].error.GetCode(), 0x80041002u);
    EXPECT_EQ(trace.errors[1].error.GetText(), u"Failed to obtain descriptions of class method 'MSFT_Pool->Nothing'.");
  });
}

TEST(WmiFillPatternTest, FillsInOrderAndStopsAtTheLimit) {
  // Each %ls takes the next argument and %% gives one percent sign; a %ls with no argument left
  // gives nothing, as the next line shows.
  EXPECT_EQ(Windows::FillPattern(u"a '%ls->%ls' 100%%", {u"X", u"Y"}), u"a 'X->Y' 100%");
  EXPECT_EQ(Windows::FillPattern(u"%ls %ls", {u"only"}), u"only ");
  std::u16string big(2000, u'z');
  // The limit applies to the finished text: 1 + 2000 + 1 makes 2002 characters, cut to 1024 by
  // default and left whole when the limit is 0.
  EXPECT_EQ(Windows::FillPattern(u"<%ls>", {big}).size(), 1024u);
  EXPECT_EQ(Windows::FillPattern(u"<%ls>", {big}, 0).size(), 2002u);
}

}  // namespace
