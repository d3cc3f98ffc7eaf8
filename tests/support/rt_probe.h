#pragma once
// Counts the C library calls a thread makes inside a stretch of code: heap calls, mutex locks,
// waits and sleeps, wakes of other threads and raw syscalls. The test binary that links
// rt_probe.cpp interposes those calls for itself and for every module it loads; they count only
// on the calling thread, only while armed, so that other threads and the test's own work between
// calls go uncounted.
#include <chrono>
#include <string>
#include <vector>

namespace rtc {

enum Kind { ALLOC, FREE, LOCK, WAIT, WAKE, SYS, KINDS };
extern const char* const KIND_NAME[KINDS];

// False where a sanitizer owns these calls and nothing is interposed.
bool available();

// What was counted over the calls of one path.
struct Tally {
  long n[KINDS] = {};
  // The longest call in wall time, and in the thread's own CPU time (which a loaded machine's
  // preemptions leave out).
  double worstMs = 0;
  double worstCpuMs = 0;
  long calls = 0;
  // Everything but wakes: a wake tells a sleeping thread there is work and never waits.
  long hard() const;
};

// Arms the probe for the calling thread; label names the path in the call sites kept.
void arm(const char* label);
// Disarms it and adds what was counted since arm, and the call's durations, to t.
void disarm(Tally& t, double ms, double cpuMs);
// The calling thread's CPU time in milliseconds.
double threadCpuMs();

template <class F>
void counted(Tally& t, const char* label, F&& f) {
  const double c0 = threadCpuMs();
  const auto t0 = std::chrono::steady_clock::now();
  arm(label);
  f();
  const auto t1 = std::chrono::steady_clock::now();
  const double c1 = threadCpuMs();
  disarm(t, std::chrono::duration<double, std::milli>(t1 - t0).count(), c1 - c0);
}

// One path of a scripted session and what its calls counted. A pending path is one whose
// cleanliness another part of the model has still to bring: it is expected to count something,
// so that it cannot pass silently once it is clean.
struct Path {
  const char* name;
  bool pending;
  Tally t;
  Path(const char* n, bool p) : name(n), pending(p) {}
};

// The table of a session's paths on stdout.
void print(const std::string& title, const std::vector<Path>& paths);
// The test's verdict on each path that ran: nothing counted but wakes, or, while pending,
// something.
void judge(const std::vector<Path>& paths);

// The first calls counted on each path (two per path, wakes left out), with the frames that
// made them.
std::string sites();

}  // namespace rtc
