// The VST3 face with its audio thread at real-time priority on the same single CPU as the main
// thread, as hosts run it: process calls go on while the main thread sets values, saves and
// loads the state, and while it is held inside the face by the host's own stream.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/vst3_host.h"
#include "tests/support/watchdog.h"

namespace {

using namespace Steinberg;

// A stream that, on its first use inside a call, holds the main thread there until the audio
// thread has processed `blocks` more blocks (or all it will).
struct HoldingStream : vhost::Stream {
  std::atomic<long>* processed;
  long blocks, last;
  bool held = false;
  HoldingStream(std::atomic<long>* p, long b, long end, std::string bytes = {})
      : vhost::Stream(std::move(bytes)), processed(p), blocks(b), last(end) {}
  void hold() {
    if (held) return;
    held = true;
    const long until = std::min(processed->load() + blocks, last);
    while (processed->load() < until) std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  tresult PLUGIN_API read(void* b, int32 n, int32* got) override {
    hold();
    return vhost::Stream::read(b, n, got);
  }
  tresult PLUGIN_API write(void* b, int32 n, int32* put) override {
    hold();
    return vhost::Stream::write(b, n, put);
  }
};

// The built bundle loaded, one instance active and processing at 48 kHz in blocks of 64.
void start(vhost::Module& mod, vhost::Instance& inst) {
  ASSERT_TRUE(vhost::load(mod, vhost::builtBundle())) << mod.error;
  ASSERT_TRUE(vhost::create(mod, inst));
  // No oversampling and no mismatch: a short activation.
  inst.controller->setParamNormalized(18, 0);
  inst.controller->setParamNormalized(26, 0);
  ASSERT_TRUE(vhost::setup(inst, 48000, 64));
  ASSERT_EQ(inst.component->setActive(true), kResultOk);
  ASSERT_EQ(inst.processor->setProcessing(true), kResultOk);
}

TEST(FaceThreadsTest, ProcessGoesOnAtRealTimePriorityWhileTheMainThreadWorksOnTheSameCpu) {
  // Started before the pinning, the watchdog keeps every CPU it had.
  Watchdog dog(300, "the audio or the main thread stopped making progress");
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
  int cpu = 0;
  while (cpu < CPU_SETSIZE && !CPU_ISSET(cpu, &allowed)) ++cpu;
  ASSERT_LT(cpu, CPU_SETSIZE);
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(cpu, &one);
  if (sched_setaffinity(0, sizeof one, &one) != 0)
    GTEST_SKIP() << "cannot pin to one CPU: " << std::strerror(errno);

  vhost::Module mod;
  vhost::Instance inst;
  ASSERT_NO_FATAL_FAILURE(start(mod, inst));
  Vst::IEditController* ec = inst.controller;

  constexpr long BLOCKS = 3000;
  std::atomic<long> processed{0};
  std::atomic<int> fifo{-1};  // -1 not yet known, else the errno of the attempt (0 taken)
  std::atomic<bool> bad{false};
  std::thread audio([&] {
    sched_param sp{};
    sp.sched_priority = std::min(10, sched_get_priority_max(SCHED_FIFO));
    fifo = pthread_setschedparam(pthread_self(), SCHED_FIFO, &sp);
    if (fifo.load() != 0) return;
    std::vector<float> a(64), b(64);
    float* pi[] = {a.data(), a.data()};
    float* po[] = {b.data(), b.data()};
    for (long k = 0; k < BLOCKS; ++k) {
      for (int i = 0; i < 64; ++i) a[std::size_t(i)] = float(0.3 * std::sin(0.05 * double(k * 64 + i)));
      if (vhost::process(inst, pi, 2, po, 2, 64) != kResultOk) bad = true;
      for (float s : b)
        if (!std::isfinite(s)) bad = true;
      processed.fetch_add(1);
      // The host's wait for its device: the only time a thread it outranks gets the CPU.
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
  });
  while (fifo.load() < 0) std::this_thread::yield();
  if (fifo.load() != 0) {
    audio.join();
    GTEST_SKIP() << "SCHED_FIFO not permitted: " << std::strerror(fifo.load());
  }

  long rounds = 0;
  std::string last;
  while (processed.load() < BLOCKS) {
    for (int k = 0; k < 8; ++k)
      ec->setParamNormalized(15, ec->plainParamToNormalized(15, -double((rounds * 8 + k) % 40)));
    (void)ec->getParamNormalized(15);
    // Saving takes the values just set along, and holds the main thread inside the face for a
    // few blocks; loading the bytes back does the same.
    HoldingStream out(&processed, 3, BLOCKS);
    if (inst.component->getState(&out) != kResultOk) bad = true;
    if (processed.load() >= BLOCKS) break;
    HoldingStream in(&processed, 3, BLOCKS, out.bytes);
    if (inst.component->setState(&in) != kResultOk) bad = true;
    last = out.bytes;
    ++rounds;
  }
  audio.join();
  EXPECT_FALSE(bad.load());
  EXPECT_GT(rounds, 0);
  EXPECT_NE(last.find("\n15="), std::string::npos);
  // The newest value the main thread set is the one the CLAP side keeps.
  ec->setParamNormalized(15, ec->plainParamToNormalized(15, -7.5));
  vhost::Stream s;
  ASSERT_EQ(inst.component->getState(&s), kResultOk);
  EXPECT_NE(s.bytes.find("\n15=-7.5\n"), std::string::npos);
  vhost::destroy(inst);
  vhost::unload(mod);
}

// Saves while the audio thread plays: no block comes out silent, and every state holds the value
// the host set just before asking for it, although only the audio side's blocks carry host
// values into the CLAP side while the host processes.
TEST(FaceThreadsTest, StateSavesNeverSilenceABlockAndHoldTheValuesSetBeforeThem) {
  Watchdog dog(300, "the audio or the main thread stopped making progress");
  vhost::Module mod;
  vhost::Instance inst;
  ASSERT_NO_FATAL_FAILURE(start(mod, inst));
  Vst::IEditController* ec = inst.controller;

  constexpr long BLOCKS = 4000;
  std::atomic<long> processed{0};
  std::atomic<long> silent{0};
  std::atomic<bool> bad{false};
  std::thread audio([&] {
    std::vector<float> a(64), b(64);
    float* pi[] = {a.data(), a.data()};
    float* po[] = {b.data(), b.data()};
    for (long k = 0; k < BLOCKS; ++k) {
      for (int i = 0; i < 64; ++i)
        a[std::size_t(i)] = float(0.3 * std::sin(0.05 * double(k * 64 + i)) + 0.05);
      if (vhost::process(inst, pi, 2, po, 2, 64) != kResultOk) bad = true;
      // Past the latency every block of this input has sound in it.
      if (k >= 4 && std::all_of(b.begin(), b.end(), [](float x) { return x == 0.0f; }))
        silent.fetch_add(1);
      processed.fetch_add(1);
    }
  });
  long saves = 0, missing = 0;
  while (processed.load() < BLOCKS) {
    const double norm = ec->plainParamToNormalized(15, -0.5 - double(saves % 40));
    ec->setParamNormalized(15, norm);
    vhost::Stream out;
    if (inst.component->getState(&out) != kResultOk) bad = true;
    const std::size_t at = out.bytes.find("\n15=");
    if (at == std::string::npos ||
        std::strtod(out.bytes.c_str() + at + 4, nullptr) != ec->normalizedParamToPlain(15, norm))
      ++missing;
    ++saves;
  }
  audio.join();
  EXPECT_FALSE(bad.load());
  EXPECT_GT(saves, 0);
  EXPECT_EQ(missing, 0) << "of " << saves << " saves";
  EXPECT_EQ(silent.load(), 0) << "of " << BLOCKS << " blocks, " << saves << " saves";
  vhost::destroy(inst);
  vhost::unload(mod);
}

}  // namespace
