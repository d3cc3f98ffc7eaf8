#pragma once
// Ends the test process with a message when a test has not finished within a generous bound, so
// that a thread waiting for one it outranks on one CPU fails the run instead of hanging it.
#include <pthread.h>
#include <sched.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

struct Watchdog {
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  std::thread t;

  // Started before a test pins its threads, the watchdog keeps every CPU it had; it also asks
  // for a real-time priority above the test's own, so a spinning audio thread cannot hold it off.
  explicit Watchdog(int seconds, std::string what = "the test hung") {
    t = std::thread([this, seconds, what] {
      sched_param p{};
      p.sched_priority = 90;
      pthread_setschedparam(pthread_self(), SCHED_FIFO, &p);
      std::unique_lock<std::mutex> lock(m);
      if (!cv.wait_for(lock, std::chrono::seconds(seconds), [this] { return done; })) {
        std::fprintf(stderr, "watchdog: %s\n", what.c_str());
        std::_Exit(3);
      }
    });
  }
  ~Watchdog() {
    {
      std::lock_guard<std::mutex> lock(m);
      done = true;
    }
    cv.notify_all();
    t.join();
  }
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;
};
