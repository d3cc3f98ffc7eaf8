#pragma once
// Settled power-amp states, computed once per set of values and rate and shared by every
// instance and thread, and the per-channel holder of the power amp the nonlinear core runs.
#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "amp/power_amp/core.h"
#include "amp/power_amp/settle_slot.h"
#include "amp/records.h"

namespace vkt {

struct PaDk {
  double rate = 48000;
  double baseRate = 48000;
  vpa::Core core;
  vpa::Vals vals;
  bool ready = false;
  int presenceTick = 0;
  // Port voltages at valve5Port, valve6Port and port 0, then V(R240), V(R252), V(R260),
  // taken whenever a settled (or stand-in) state is adopted.
  double refs[6] = {0, 0, 0, 0, 0, 0};
  // The adopted core is settled; false while it is an unsettled stand-in to be replaced.
  bool settledOk = false;
  // Cache generation seen by the last look-up; only a later insertion makes a new one useful.
  std::uint64_t seenGen = 0;
  // The state last adopted, with what was known of it then: what a reset comes back to.
  vpa::Core rest;
  bool restOk = false;
  std::uint64_t restGen = 0;
  // Where workers run, the look-ups of recheck go through this hand-off instead of the cache.
  SlotHold hand;

  static std::map<std::string, vpa::Core>& cache();
  static std::map<std::string, int>& busy();
  static std::mutex& mtx();
  // Raised by every insertion, so holders can tell without locking that a look-up may pay.
  static std::atomic<std::uint64_t>& generation();
  // The generation this thread sees: the cache's, or an open view's when that is older.
  static std::uint64_t visibleGeneration();
  // While one is open, look-ups on this thread see the cache as it stood at generation gen:
  // a core built or primed later computes the bits it would have computed then.
  struct CacheView {
    explicit CacheView(std::uint64_t gen);
    ~CacheView();
    CacheView(const CacheView&) = delete;
    CacheView& operator=(const CacheView&) = delete;
    std::uint64_t saved;
  };
  // While one is open (and on), a holder on this thread that finds no settled state for its
  // values settles them itself, and never adopts one later from the shared cache: its power
  // amp then depends on its values alone, not on what other threads have settled so far.
  struct SettleHere {
    explicit SettleHere(bool on);
    ~SettleHere();
    SettleHere(const SettleHere&) = delete;
    SettleHere& operator=(const SettleHere&) = delete;
    bool saved;
  };
  static bool settlingHere();
  // A settling run given a stop flag reads it every STOP_POLL samples. Every such read is
  // counted, process-wide, so that a caller can tell how far a run went and whether it
  // stopped within one polling step of the flag being raised, without a clock.
  static constexpr int STOP_POLL = 2048;
  static std::atomic<std::uint64_t>& stopPolls();
  // Called at every such poll, after it is counted and before the flag is read, when set: a
  // test holds a settling run there for as long as it needs. Never set outside tests.
  using PollHook = void (*)(const std::atomic<bool>* stop);
  static std::atomic<PollHook>& pollHook();

  // 96 bytes of vals with presence replaced by 0.5, then the rate as "%f" text.
  static std::string keyOf(double rate, vpa::Vals vals);
  static bool has(double rate, const vpa::Vals& vals);
  // The caller holds mtx(). At 64 entries, non-zero-mismatch entries go first, then all.
  static void put(const std::string& key, const vpa::Core& core);
  // A settled core for the values: a cached one, the zero-mismatch fall-back (unsimulated
  // calls only), or the result of a settling run when simulate is set; otherwise an unsettled
  // init. isSettled, when given, tells which: false for an unsettled init, a run that lost the
  // race for its key, a cancelled run, a run that did not stay finite or values that do not
  // compile. Only settled run results are cached.
  static vpa::Core settled(double rate, const vpa::Vals& vals, bool simulate,
                           const std::atomic<bool>* stop, bool* isSettled = nullptr);
  // Look-up only, never waiting for the mutex: copies the cached core for the values (or
  // the zero-mismatch fall-back) into out. False when nothing is cached or the mutex was
  // taken; wasBusy, when given, tells the second case.
  static bool peek(double rate, const vpa::Vals& vals, vpa::Core& out, bool* wasBusy = nullptr);
  // The same look-up for a thread that may wait for the mutex.
  static bool find(double rate, const vpa::Vals& vals, vpa::Core& out);

  void setTarget(const Parts& parts, double presence, double mismatch);
  void settle();
  // Back to the state last adopted, in place and without the cache; values moved since are
  // applied to it.
  void reset();
  // While the adopted core is unsettled: a look-up when the cache has changed, adopting the
  // settled state (with the values as applied) once it is there. True when it adopted. Where
  // workers run (and the thread does not settle on demand), a worker looks and a later call
  // adopts what it found: the caller then never touches the cache.
  bool recheck();
  // The control-rate step of the nonlinear core, once per base-rate sample: every 256th call
  // re-asks the cache if needed and moves presence (15 ms) and mismatch (0.3 s) toward vals.
  void tick();

 private:
  void keepRest();
  bool takeBack();
};

}  // namespace vkt
