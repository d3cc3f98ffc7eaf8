// The X error guard: own displays' errors are swallowed, other displays' errors reach the
// handler that was there before, nesting installs and synchronises once, host choices stand.
// GoogleTest comes before the X headers, whose None macro would clash with its own None.
#include <gtest/gtest.h>

#include <X11/Xproto.h>

#include "editor/x11_guard.h"

#include <thread>
#include <vector>

#include "tests/editor/x_display.h"

namespace {

struct Call {
  Display* d;
  unsigned char code;
  unsigned char request;
  XID resource;
};
std::vector<Call> calls;
int hostReturn = 0;

int hostHandler(Display* d, XErrorEvent* e) {
  calls.push_back({d, e->error_code, e->request_code, e->resourceid});
  return hostReturn;
}
int otherHandler(Display*, XErrorEvent*) { return 0; }

// The handler installed right now, read by swapping and swapping back.
XErrorHandler installed() {
  XErrorHandler h = XSetErrorHandler(otherHandler);
  XSetErrorHandler(h);
  return h;
}

// Xlib's own default handler (the one a null argument installs).
XErrorHandler xlibDefault() {
  XErrorHandler saved = XSetErrorHandler(nullptr);
  XErrorHandler def = XSetErrorHandler(saved);
  return def;
}

struct GuardTest : ::testing::Test {
  void SetUp() override {
    calls.clear();
    hostReturn = 0;
    XSetErrorHandler(hostHandler);
  }
  void TearDown() override { XSetErrorHandler(nullptr); }
};

TEST_F(GuardTest, InstallsOnceAcrossNestingAndRestoresAtTheOutermostEnd) {
  {
    qmx::Guard a;
    EXPECT_EQ(installed(), qmx::onError);
    EXPECT_EQ(qmx::previousHandler(), hostHandler);
    {
      qmx::Guard b;
      {
        qmx::Guard c;
        EXPECT_EQ(qmx::guardDepth(), 3);
      }
      EXPECT_EQ(installed(), qmx::onError);
      EXPECT_EQ(qmx::previousHandler(), hostHandler);
    }
    EXPECT_EQ(qmx::guardDepth(), 1);
    EXPECT_EQ(installed(), qmx::onError);
  }
  EXPECT_EQ(qmx::guardDepth(), 0);
  EXPECT_EQ(qmx::previousHandler(), nullptr);
  EXPECT_EQ(installed(), hostHandler);
}

TEST_F(GuardTest, HostHandlerInstalledDuringTheGuardStaysInForce) {
  {
    qmx::Guard g;
    XSetErrorHandler(otherHandler);
  }
  EXPECT_EQ(installed(), otherHandler);
}

TEST_F(GuardTest, GuardOverAnInstalledOnErrorRecordsNoPredecessor) {
  XSetErrorHandler(qmx::onError);
  {
    qmx::Guard g;
    EXPECT_EQ(qmx::previousHandler(), nullptr);
  }
  EXPECT_EQ(installed(), xlibDefault());
}

TEST_F(GuardTest, UnregisteredDisplayErrorIsForwardedOnceWithItsReturnValue) {
  qmx::Guard g;
  XErrorEvent e{};
  e.error_code = BadWindow;
  e.request_code = 4;
  e.resourceid = 0x1234;
  Display* fake = reinterpret_cast<Display*>(&e);
  hostReturn = 7;
  EXPECT_EQ(qmx::onError(fake, &e), 7);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].d, fake);
  EXPECT_EQ(calls[0].code, BadWindow);
  EXPECT_EQ(calls[0].request, 4);
  EXPECT_EQ(calls[0].resource, 0x1234u);
}

TEST_F(GuardTest, RegisteredDisplayErrorIsSwallowed) {
  XErrorEvent e{};
  Display* fake = reinterpret_cast<Display*>(&e);
  {
    qmx::Guard g;
    ASSERT_EQ(qmx::previousHandler(), hostHandler);
    // Registered only while the guard is open: its end synchronises every registered display,
    // and this one is not a real connection.
    qmx::registerDisplay(fake);
    EXPECT_EQ(qmx::onError(fake, &e), 0);
    qmx::unregisterDisplay(fake);
  }
  EXPECT_TRUE(calls.empty());
  EXPECT_FALSE(qmx::isRegistered(fake));
}

TEST_F(GuardTest, EachThreadKeepsItsOwnDepthAndPredecessor) {
  qmx::Guard g;
  XErrorHandler seenPrev = hostHandler;
  int seenDepth = -1;
  std::thread t([&] {
    qmx::Guard other;
    seenPrev = qmx::previousHandler();
    seenDepth = qmx::guardDepth();
  });
  t.join();
  // The other thread found onError installed, so it recorded no predecessor; this thread's
  // own record is untouched by it.
  EXPECT_EQ(seenPrev, nullptr);
  EXPECT_EQ(seenDepth, 1);
  EXPECT_EQ(qmx::guardDepth(), 1);
  EXPECT_EQ(qmx::previousHandler(), hostHandler);
}

// Real protocol errors: a window id that does not exist, destroyed on each connection.
struct GuardXTest : GuardTest {
  Display* own = nullptr;
  Display* host = nullptr;
  void SetUp() override {
    GuardTest::SetUp();
    if (!xtest::ensureDisplay()) GTEST_SKIP() << "no X display here";
    own = XOpenDisplay(nullptr);
    host = XOpenDisplay(nullptr);
    ASSERT_NE(own, nullptr);
    ASSERT_NE(host, nullptr);
    qmx::registerDisplay(own);
  }
  void TearDown() override {
    if (own != nullptr) {
      qmx::unregisterDisplay(own);
      XCloseDisplay(own);
    }
    if (host != nullptr) XCloseDisplay(host);
    GuardTest::TearDown();
  }
  static constexpr Window BOGUS = 0x3fffffe;
};

// The end of a guard makes no round trip; an error on an own display reaches onError whenever
// Xlib reads it inside a guard, later or at once, and is swallowed there.
TEST_F(GuardXTest, OwnDisplayErrorsAreSwallowedWhereverAGuardReadsThem) {
  {
    qmx::Guard outer;
    {
      qmx::Guard inner;
      XDestroyWindow(own, BOGUS);
    }
  }
  // Neither end synchronised: the request is still unanswered.
  EXPECT_LT(LastKnownRequestProcessed(own), NextRequest(own) - 1);
  {
    qmx::Guard later;
    XSync(own, False);
  }
  EXPECT_EQ(LastKnownRequestProcessed(own), NextRequest(own) - 1);
  {
    qmx::Guard g;
    XDestroyWindow(own, BOGUS);
    XSync(own, False);
  }
  EXPECT_TRUE(calls.empty());
  EXPECT_EQ(installed(), hostHandler);
}

TEST_F(GuardXTest, OtherDisplayErrorsReachTheHostHandler) {
  {
    qmx::Guard g;
    XDestroyWindow(host, BOGUS);
    XSync(host, False);
  }
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].d, host);
  EXPECT_EQ(calls[0].code, BadWindow);
  EXPECT_EQ(calls[0].request, X_DestroyWindow);
  EXPECT_EQ(calls[0].resource, BOGUS);
}

TEST_F(GuardXTest, WithoutRegisteredDisplaysTheEndOnlyRestores) {
  qmx::unregisterDisplay(own);
  XNoOp(own);
  const unsigned long before = LastKnownRequestProcessed(own);
  { qmx::Guard g; }
  EXPECT_EQ(LastKnownRequestProcessed(own), before);
  EXPECT_EQ(installed(), hostHandler);
  qmx::registerDisplay(own);
}

}  // namespace
