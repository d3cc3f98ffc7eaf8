// The latest-wins worker both editor workers are made of: requests made while it is busy
// collapse into the latest, tags show what waits, runs and is done, a failed request leaves no
// result, and teardown lets the running request finish and frees what nobody took.
#include "editor/latest_worker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

using Worker = vktgui::LatestWorker<int, std::shared_ptr<int>>;

// A request that holds the worker until the test opens the gate.
struct Gate {
  std::mutex m;
  std::condition_variable cv;
  bool entered = false, open = false;
  void pass() {
    std::unique_lock<std::mutex> lk(m);
    entered = true;
    cv.notify_all();
    cv.wait(lk, [this] { return open; });
  }
  bool waitEntered() {
    std::unique_lock<std::mutex> lk(m);
    return cv.wait_for(lk, std::chrono::seconds(20), [this] { return entered; });
  }
  void release() {
    std::lock_guard<std::mutex> lk(m);
    open = true;
    cv.notify_all();
  }
};

struct Tags {
  int waiting = -1, running = -1, done = -1;
};

Tags tagsOf(Worker& w) {
  Tags t;
  w.inspect([&](const int* wt, const int* rt, const int* dt) {
    if (wt != nullptr) t.waiting = *wt;
    if (rt != nullptr) t.running = *rt;
    if (dt != nullptr) t.done = *dt;
    return false;
  });
  return t;
}

TEST(LatestWorker, OnlyTheLatestWaitingRequestRunsAndItsTagComesBack) {
  Gate gate;
  std::mutex m;
  std::vector<int> ran;
  auto job = [&](int id, bool hold) {
    return [&, id, hold](std::shared_ptr<int>& out) {
      if (hold) gate.pass();
      std::lock_guard<std::mutex> lk(m);
      ran.push_back(id);
      out = std::make_shared<int>(10 * id);
    };
  };
  Worker w;
  ASSERT_TRUE(w.post(1, job(1, true)));
  ASSERT_TRUE(gate.waitEntered());
  ASSERT_TRUE(w.post(2, job(2, false)));
  ASSERT_TRUE(w.post(3, job(3, false)));
  Tags t = tagsOf(w);
  EXPECT_EQ(t.running, 1);
  EXPECT_EQ(t.waiting, 3);
  EXPECT_EQ(t.done, -1);
  EXPECT_TRUE(w.busy());
  int tag = 0;
  std::shared_ptr<int> out;
  EXPECT_FALSE(w.take(tag, out));
  gate.release();
  w.idle();
  EXPECT_FALSE(w.busy());
  EXPECT_EQ(tagsOf(w).done, 3);
  ASSERT_TRUE(w.take(tag, out));
  EXPECT_EQ(tag, 3);
  EXPECT_EQ(*out, 30);
  EXPECT_FALSE(w.take(tag, out));
  std::lock_guard<std::mutex> lk(m);
  EXPECT_EQ(ran, (std::vector<int>{1, 3}));
}

TEST(LatestWorker, InspectCanDropTheWaitingRequest) {
  Gate gate;
  std::atomic<int> ran{0};
  Worker w;
  ASSERT_TRUE(w.post(1, [&](std::shared_ptr<int>&) {
    gate.pass();
    ++ran;
  }));
  ASSERT_TRUE(gate.waitEntered());
  ASSERT_TRUE(w.post(2, [&](std::shared_ptr<int>&) { ran += 10; }));
  w.inspect([](const int* waiting, const int*, const int*) { return waiting != nullptr; });
  EXPECT_EQ(tagsOf(w).waiting, -1);
  gate.release();
  w.idle();
  EXPECT_EQ(ran.load(), 1);
}

TEST(LatestWorker, AFailedRequestLeavesNoResultAndAPutOneIsTaken) {
  Worker w;
  ASSERT_TRUE(w.post(1, [](std::shared_ptr<int>& out) {
    out = std::make_shared<int>(1);
    throw std::runtime_error("no");
  }));
  w.idle();
  int tag = 0;
  std::shared_ptr<int> out;
  EXPECT_FALSE(w.take(tag, out));
  w.put(7, std::make_shared<int>(70));
  ASSERT_TRUE(w.take(tag, out));
  EXPECT_EQ(tag, 7);
  EXPECT_EQ(*out, 70);
  // The worker still serves after a failure.
  ASSERT_TRUE(w.post(2, [](std::shared_ptr<int>& o) { o = std::make_shared<int>(2); }));
  w.idle();
  ASSERT_TRUE(w.take(tag, out));
  EXPECT_EQ(tag, 2);
}

// Torn down with a request running and with a result nobody took: the running request ends
// first, and every result and request is freed once (counted through the shared owners).
TEST(LatestWorker, TeardownFinishesTheRunningRequestAndFreesWhatIsLeft) {
  auto token = std::make_shared<int>(0);
  std::atomic<bool> finished{false};
  {
    Gate gate;
    Worker w;
    ASSERT_TRUE(w.post(1, [token](std::shared_ptr<int>& out) { out = token; }));
    w.idle();
    ASSERT_TRUE(w.post(2, [&, token](std::shared_ptr<int>& out) {
      gate.pass();
      out = token;
      finished = true;
    }));
    ASSERT_TRUE(gate.waitEntered());
    ASSERT_TRUE(w.post(3, [token](std::shared_ptr<int>&) {}));
    EXPECT_GT(token.use_count(), 1);
    // Opened from another thread once this one may already be in the destructor.
    std::thread opener([&] { gate.release(); });
    opener.join();
  }
  EXPECT_TRUE(finished.load());
  EXPECT_EQ(token.use_count(), 1);
}

}  // namespace
