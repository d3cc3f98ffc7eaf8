#pragma once
// One worker thread that serves the latest request of the thread asking (the host's main
// thread) and leaves the result for it to take: the editor's curve and panel workers.
//
// Rules:
// - One thread asks: post(), put(), take(), inspect(), busy() and idle() are called from it
//   only. post(), put(), take(), inspect() and busy() hold the lock just to swap a slot and
//   never wait for the work; idle() and the destructor are the only calls that wait for it.
// - A request posted while another waits replaces it, so only the latest waiting one runs; at
//   most one runs at a time. Each request carries a tag (a key, a scale) the asking thread
//   can compare through inspect() without touching the request itself.
// - The thread starts with the first post; when it cannot be started, post() returns false
//   and nothing is queued (the asker serves the request itself and may put() its result).
// - A request runs outside the lock; one that throws leaves no result. The result of the last
//   request served waits in one slot until taken; a newer one replaces it.
// - Whatever a request or a result owns is released outside the lock, and a result that is
//   never taken is released by the destructor, which lets a running request finish first.
// - When the library goes while the worker still exists (a host that unloads it holding an
//   editor), the thread is stopped the same way and joined; a later post() returns false.
#include <condition_variable>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "circuit/lasting.h"

namespace vktgui {

template <class Tag, class Result>
class LatestWorker {
 public:
  using Job = std::function<void(Result&)>;

  LatestWorker() {
    joiner_.end = [](void* w) { static_cast<LatestWorker*>(w)->stop(); };
    joiner_.owner = this;
    lasting::link(joiner_);
  }
  LatestWorker(const LatestWorker&) = delete;
  LatestWorker& operator=(const LatestWorker&) = delete;

  ~LatestWorker() {
    lasting::unlink(joiner_);
    stop();
  }

  // The job is moved from only when it was queued.
  bool post(Tag tag, Job&& job) {
    Job old;
    {
      std::lock_guard<std::mutex> lk(m_);
      if (stop_) return false;
      if (!thread_.joinable()) {
        try {
          thread_ = std::thread([this] { serve(); });
        } catch (const std::system_error&) {
          return false;
        }
      }
      old = std::move(waiting_);
      waiting_ = std::move(job);
      waitingTag_ = std::move(tag);
      hasWaiting_ = true;
    }
    wake_.notify_one();
    return true;
  }

  // A result the asker computed itself, as if the thread had served it.
  void put(Tag tag, Result r) {
    Result old;
    std::lock_guard<std::mutex> lk(m_);
    old = std::move(done_);
    done_ = std::move(r);
    doneTag_ = std::move(tag);
    hasDone_ = true;
  }

  // The latest result and its tag; false when none is new.
  bool take(Tag& tag, Result& out) {
    Result old;
    std::lock_guard<std::mutex> lk(m_);
    if (!hasDone_) return false;
    hasDone_ = false;
    tag = std::move(doneTag_);
    old = std::move(out);
    out = std::move(done_);
    done_ = Result();
    return true;
  }

  // Calls f(waiting, running, done) under the lock with the tags of the request waiting, the
  // one running and the result not taken yet, each null when there is none; f returning true
  // drops the waiting request.
  template <class F>
  void inspect(F f) {
    Job old;
    std::lock_guard<std::mutex> lk(m_);
    if (f(hasWaiting_ ? &waitingTag_ : nullptr, running_ ? &runningTag_ : nullptr,
          hasDone_ ? &doneTag_ : nullptr) &&
        hasWaiting_) {
      old = std::move(waiting_);
      hasWaiting_ = false;
      quiet_.notify_all();
    }
  }

  // A request waits or runs.
  bool busy() {
    std::lock_guard<std::mutex> lk(m_);
    return running_ || hasWaiting_;
  }

  // Returns once no request waits or runs.
  void idle() {
    std::unique_lock<std::mutex> lk(m_);
    quiet_.wait(lk, [this] { return !hasWaiting_ && !running_; });
  }

 private:
  // Lets a running request finish, then ends the thread.
  void stop() {
    {
      std::lock_guard<std::mutex> lk(m_);
      stop_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

  void serve() {
    std::unique_lock<std::mutex> lk(m_);
    for (;;) {
      wake_.wait(lk, [this] { return stop_ || hasWaiting_; });
      if (stop_) return;
      Job job = std::move(waiting_);
      waiting_ = nullptr;
      hasWaiting_ = false;
      runningTag_ = waitingTag_;
      running_ = true;
      lk.unlock();
      Result r;
      bool ok = true;
      try {
        job(r);
      } catch (...) {
        ok = false;
      }
      job = nullptr;
      Result old;
      lk.lock();
      running_ = false;
      if (ok) {
        old = std::move(done_);
        done_ = std::move(r);
        doneTag_ = runningTag_;
        hasDone_ = true;
      }
      if (!hasWaiting_) quiet_.notify_all();
      // What old and r still hold goes outside the lock.
      lk.unlock();
      old = Result();
      r = Result();
      lk.lock();
    }
  }

  std::mutex m_;
  std::condition_variable wake_;
  std::condition_variable quiet_;
  std::thread thread_;
  lasting::Joiner joiner_;
  bool stop_ = false;
  bool running_ = false;
  bool hasWaiting_ = false;
  bool hasDone_ = false;
  Tag waitingTag_{}, runningTag_{}, doneTag_{};
  Job waiting_;
  Result done_{};
};

}  // namespace vktgui
