// Measuring host: runs a plucked-string signal through a built .clap in fixed blocks and prints
// the thread CPU time of its process calls, in steady state or in the blocks after a switch.
#include <pthread.h>
#include <sched.h>
#include <sndfile.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tools/clap_host.h"

namespace {

// Printed to stderr whenever parseArgs rejects the command line, after which main exits with
// status 2.
const char* USAGE =
    "usage: vkt-probe --plugin PATH [options]\n"
    "  --rate HZ             sample rate (default 48000)\n"
    "  --block N             frames per process call (default 256)\n"
    "  --layout L            mono, same (stereo, both channels identical) or diff (stereo,\n"
    "                        two different signals); default mono\n"
    "  --set NAME=VALUE      a parameter by id or (start of) name, value as number or text\n"
    "  --in FILE             input WAV instead of the synthesised plucked strings\n"
    "  --seconds S           length of the synthesised input (default 30)\n"
    "  --write-input FILE    write the synthesised mono input at --rate and exit\n"
    "steady state (the default):\n"
    "  --runs N              fresh instances measured one after another (default 3)\n"
    "  --skip S              seconds processed before the measurement (default 0.5)\n"
    "  --measure S           seconds measured (default 3; the rest of the input at most)\n"
    "switches (any --switch selects this mode; one instance, switches in the given order):\n"
    "  --switch LABEL:NAME=A,B   a window with no switch, then NAME from A to B (cold: B is\n"
    "                        new to the process), back to A, to B again, back to A (warm)\n"
    "  --window S            seconds measured from each switch on (default 1)\n"
    "  --gap S               seconds processed after each window (default 0.5)\n"
    "  --trace FILE          also write every block's thread CPU time in ms, one a line\n"
    "  --pace                start each block one block period after the last, as a live\n"
    "                        host's audio callback does (a late block starts at once)\n"
    "  --rt PRIORITY         make the calls at this SCHED_FIFO priority, set after activation\n"
    "                        as a host's audio thread is (so the plug-in's own threads are not)\n"
    "Prints key=value lines: 'rtf ...' per steady measurement, 'profile ...' per window with\n"
    "each block's time in ms.\n"
    "Times are the calling thread's CPU time, so background jobs of the plug-in are not in them.\n";

// One --switch argument, filled by parseSwitch: the report label, the parameter key as findParam
// takes it, and the two value texts A and B.
struct Switch {
  std::string label, name, a, b;
};

// The parsed command line with the defaults the usage text names; sets and switches keep the order
// they were given in, which is the order they are applied.
struct Options {
  std::string plugin, in, writeInput, trace, layout = "mono";
  bool pace = false;
  int rt = 0;
  std::vector<std::pair<std::string, std::string>> sets;
  std::vector<Switch> switches;
  double rate = 48000, seconds = 30, skip = 0.5, measure = 3, window = 1, gap = 0.5;
  uint32_t block = 256;
  int runs = 3;
};

// Accepts the string only if strtod consumes all of it and the result lies in [lo, hi]. NaN fails
// both comparisons, and v is left untouched on failure. With the range 1..65536, "256" gives 256,
// while "256k" and "" fail.
bool number(const char* s, double lo, double hi, double& v) {
  char* end = nullptr;
  const double x = std::strtod(s, &end);
  if (end == s || *end != '\0' || !(x >= lo && x <= hi)) return false;
  v = x;
  return true;
}

// Each separator is searched from the previous one on, so A ends at its first comma and B takes
// the rest. For "drv:Drive=3,7" the label is "drv", the name "Drive", a "3" and b "7". An empty
// part fails.
bool parseSwitch(const std::string& s, Switch& w) {
  const std::size_t colon = s.find(':');
  const std::size_t eq = s.find('=', colon == std::string::npos ? 0 : colon);
  const std::size_t comma = s.find(',', eq == std::string::npos ? 0 : eq);
  if (colon == std::string::npos || eq == std::string::npos || comma == std::string::npos)
    return false;
  w.label = s.substr(0, colon);
  w.name = s.substr(colon + 1, eq - colon - 1);
  w.a = s.substr(eq + 1, comma - eq - 1);
  w.b = s.substr(comma + 1);
  return !w.label.empty() && !w.name.empty() && !w.a.empty() && !w.b.empty();
}

// Every option except --pace takes a value, so an option as the last argument, an unknown option
// or -h fails. --block, --runs and --rt are range-checked as doubles and then truncated, so
// "--runs 2.9" gives 2.
bool parseArgs(int argc, char** argv, Options& o) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--pace") {
      o.pace = true;
      continue;
    }
    if (a == "-h" || a == "--help" || i + 1 >= argc) return false;
    const char* v = argv[++i];
    double x = 0;
    if (a == "--plugin") {
      o.plugin = v;
    } else if (a == "--rate") {
      if (!number(v, 8000, 768000, o.rate)) return false;
    } else if (a == "--block") {
      if (!number(v, 1, 65536, x)) return false;
      o.block = static_cast<uint32_t>(x);
    } else if (a == "--layout") {
      o.layout = v;
      if (o.layout != "mono" && o.layout != "same" && o.layout != "diff") return false;
    } else if (a == "--set") {
      const std::string s = v;
      if (s.find('=') == std::string::npos) return false;
      o.sets.emplace_back(s.substr(0, s.find('=')), s.substr(s.find('=') + 1));
    } else if (a == "--in") {
      o.in = v;
    } else if (a == "--seconds") {
      if (!number(v, 0.1, 600, o.seconds)) return false;
    } else if (a == "--write-input") {
      o.writeInput = v;
    } else if (a == "--runs") {
      if (!number(v, 1, 100, x)) return false;
      o.runs = static_cast<int>(x);
    } else if (a == "--skip") {
      if (!number(v, 0, 600, o.skip)) return false;
    } else if (a == "--measure") {
      if (!number(v, 0.01, 600, o.measure)) return false;
    } else if (a == "--switch") {
      Switch w;
      if (!parseSwitch(v, w)) return false;
      o.switches.push_back(w);
    } else if (a == "--window") {
      if (!number(v, 0.01, 60, o.window)) return false;
    } else if (a == "--trace") {
      o.trace = v;
    } else if (a == "--rt") {
      if (!number(v, 1, 99, x)) return false;
      o.rt = static_cast<int>(x);
    } else if (a == "--gap") {
      if (!number(v, 0.01, 60, o.gap)) return false;
    } else {
      return false;
    }
  }
  // A line is complete with either --write-input or --plugin, since writing the input loads no
  // plug-in.
  return !o.writeInput.empty() || !o.plugin.empty();
}

// Plucked strings for as long as asked, with no pause long enough to put the plug-in to sleep:
// a four-chord strum and a bass line over it, repeated with a fresh pick noise each bar.
// Each string is a delay loop with a two-tap averaging filter (Karplus-Strong).
std::vector<float> plucked(double fs, double seconds, double transpose, uint32_t seed) {
  const std::size_t n = static_cast<std::size_t>(seconds * fs);
  std::vector<double> mix(n, 0.0);
  static const double CHORDS[4][4] = {{82.41, 123.47, 164.81, 196.00},
                                      {110.00, 164.81, 220.00, 261.63},
                                      {73.42, 110.00, 146.83, 185.00},
                                      {98.00, 146.83, 196.00, 246.94}};
  static const double BASS[4] = {41.20, 55.00, 36.71, 49.00};
  // A congruential step on seed. The top 24 bits divided by 2^23 give a value in [-1, 1), and a
  // given seed yields the same signal on every call.
  auto rnd = [&seed] {
    seed = seed * 1664525u + 1013904223u;
    return static_cast<double>(seed >> 8) / 8388608.0 - 1.0;
  };
  // Adds one string to mix. A loop of noise one period long is read round and round, and each
  // sample is replaced by 0.4985 times its sum with the next. That is their average times 0.997,
  // so the string decays. body is a one-pole low-pass with coefficient 0.3 on the loop's output.
  auto note = [&](double at, double freq, double amp, double length) {
    const std::size_t start = static_cast<std::size_t>(at * fs);
    if (start >= n) return;
    // For example, 48 kHz over 82.41 Hz gives lround(582.45) = 582. The floor of 2 keeps the
    // neighbour (k + 1) % period distinct from k.
    const std::size_t period = std::max<std::size_t>(2, std::lround(fs / freq));
    std::vector<double> loop(period);
    for (double& v : loop) v = amp * rnd();
    const std::size_t len = std::min(n - start, static_cast<std::size_t>(length * fs));
    // Fades linearly over the last 50 ms (2400 samples at 48 kHz), or over the whole note if it is
    // shorter.
    const std::size_t release = std::min<std::size_t>(len, static_cast<std::size_t>(0.05 * fs));
    double body = 0;
    for (std::size_t i = 0, k = 0; i < len; ++i, k = (k + 1) % period) {
      const double cur = loop[k];
      loop[k] = 0.4985 * (cur + loop[(k + 1) % period]);
      body += 0.3 * (cur - body);
      const double env = i + release > len ? static_cast<double>(len - i) / release : 1.0;
      mix[start + i] += body * env;
    }
  };
  // Each 2 s bar has a downstrum 15 ms apart, and an upstrum at 1 s from the top string, 12 ms
  // apart. It also has four bass notes every half second, with the third raised by 1.5. Notes
  // starting past n are dropped by note().
  const double bar = 2.0;
  for (int b = 0; b * bar < seconds; ++b) {
    const double t = b * bar;
    const double* chord = CHORDS[b % 4];
    for (int s = 0; s < 4; ++s) note(t + 0.015 * s, chord[s] * transpose, 1.0 - 0.1 * s, 1.9);
    for (int s = 0; s < 4; ++s) note(t + 1.0 + 0.012 * (3 - s), chord[s] * transpose, 0.5, 0.95);
    for (int q = 0; q < 4; ++q) note(t + 0.5 * q, BASS[b % 4] * transpose * (q == 2 ? 1.5 : 1.0), 0.8, 0.45);
  }
  // Normalised to a peak of 0.5; an all-zero mix stays zero instead of dividing by zero.
  double peak = 0;
  for (double v : mix) peak = std::max(peak, std::fabs(v));
  std::vector<float> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<float>(peak > 0 ? 0.5 * mix[i] / peak : 0);
  return out;
}

// Writes mono 32-bit float; true only if every frame was written and the close succeeded.
bool writeWav(const std::string& path, const std::vector<float>& x, int rate) {
  SF_INFO info{};
  info.samplerate = rate;
  info.channels = 1;
  info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
  SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
  if (f == nullptr) return false;
  // The peak chunk carries the time of writing: without it equal audio is equal bytes.
  sf_command(f, SFC_SET_ADD_PEAK_CHUNK, nullptr, SF_FALSE);
  const sf_count_t frames = static_cast<sf_count_t>(x.size());
  const bool ok = sf_writef_float(f, x.data(), frames) == frames;
  return sf_close(f) == 0 && ok;
}

// Planar channels of a WAV file; a mono file is spread over both channels of a stereo layout.
bool readWav(const std::string& path, std::vector<std::vector<float>>& ch, int& rate) {
  SF_INFO info{};
  SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
  if (f == nullptr) return false;
  // More than two channels, or no frames, is refused.
  if (info.channels < 1 || info.channels > 2 || info.frames <= 0) {
    sf_close(f);
    return false;
  }
  std::vector<float> inter(static_cast<std::size_t>(info.frames) * info.channels);
  const sf_count_t got = sf_readf_float(f, inter.data(), info.frames);
  sf_close(f);
  rate = info.samplerate;
  // Sized by the frames actually read, which can be fewer than info.frames.
  ch.assign(info.channels, std::vector<float>(static_cast<std::size_t>(got)));
  for (sf_count_t i = 0; i < got; ++i)
    for (int c = 0; c < info.channels; ++c) ch[c][i] = inter[i * info.channels + c];
  return got > 0;
}

// CPU time of the calling thread alone, so sleeps for pacing and the plug-in's other threads do
// not count.
double threadSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + 1e-9 * static_cast<double>(ts.tv_nsec);
}

// CPU time of every thread in the process; minus threadSeconds, it is what the other threads used.
double processSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + 1e-9 * static_cast<double>(ts.tv_nsec);
}

// The plug-in settles its power amp on worker threads after activation; they would share the
// processor with the measurement. Waits until the other threads of the process stop using CPU.
void waitForWorkers(double limitSeconds) {
  // Polls every 100 ms. Three polls in a row in which the other threads used under 2 ms count as
  // quiet, about 300 ms in all, and a busier poll resets the count. The wait gives up at
  // limitSeconds either way.
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(limitSeconds);
  double others = processSeconds() - threadSeconds();
  int quiet = 0;
  while (quiet < 3 && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const double now = processSeconds() - threadSeconds();
    quiet = now - others < 0.002 ? quiet + 1 : 0;
    others = now;
  }
}

// Reports msg to stderr and returns 1 for main to exit with.
int fail(const std::string& msg) {
  std::fprintf(stderr, "vkt-probe: %s\n", msg.c_str());
  return 1;
}

// One activated instance with its input and the position reached in it.
struct Run {
  chost::Instance inst;
  // Not owned: points at main's input vector, which must outlive the Run.
  const std::vector<std::vector<float>>* in = nullptr;
  uint32_t channels = 1, block = 256;
  std::size_t pos = 0;
  // One block per channel, sized in start, so step copies into them without allocating.
  std::vector<std::vector<float>> blockIn, blockOut;
  // Opened for appending, so consecutive runs add to one file; stop closes it.
  std::FILE* trace = nullptr;
  // Paced runs: when the next block is due.
  bool pace = false;
  std::chrono::steady_clock::duration period{};
  std::chrono::steady_clock::time_point due{};
};

// Resolves key with findParam and converts text through the plug-in's own text_to_value, so a
// number or a value's text both work where the plug-in accepts them. The value is then queued on
// ev. On failure err names the step that failed.
bool paramEvent(chost::Instance& inst, const std::string& key, const std::string& text,
                chost::InEvents& ev, std::string& err) {
  const long id = chost::findParam(inst, key);
  if (id < 0) {
    err = "no single parameter is called '" + key + "'";
    return false;
  }
  double v = 0;
  if (!inst.params->text_to_value(inst.plugin, static_cast<clap_id>(id), text.c_str(), &v)) {
    err = "'" + text + "' is no value of '" + key + "'";
    return false;
  }
  ev.param(static_cast<clap_id>(id), v);
  return true;
}

// The --set values are flushed and the port layout applied before activate. SCHED_FIFO is taken
// only after activate, and the worker wait comes last. Thus threads the plug-in starts while
// activating keep the ordinary policy, and their settling is not measured.
bool start(const chost::Module& mod, const Options& o, const std::vector<std::vector<float>>& in,
           uint32_t channels, Run& r, std::string& err) {
  if (!chost::create(mod, r.inst) || r.inst.params == nullptr) {
    err = "the plug-in could not be created";
    return false;
  }
  chost::InEvents ev;
  for (const auto& [key, text] : o.sets)
    if (!paramEvent(r.inst, key, text, ev, err)) return false;
  r.inst.params->flush(r.inst.plugin, &ev.list, nullptr);
  if (r.inst.configPorts != nullptr) {
    const char* type = channels == 1 ? CLAP_PORT_MONO : CLAP_PORT_STEREO;
    // The same channel count and port type on input port 0 and output port 0.
    const clap_audio_port_configuration_request req[2] = {{true, 0, channels, type, nullptr},
                                                          {false, 0, channels, type, nullptr}};
    r.inst.configPorts->apply_configuration(r.inst.plugin, req, 2);
  }
  if (!r.inst.plugin->activate(r.inst.plugin, o.rate, 1, o.block)) {
    err = "the plug-in cannot run at this rate";
    return false;
  }
  // Without the right to real-time priority the call fails, and the run stops instead of measuring
  // at ordinary priority.
  if (o.rt > 0) {
    sched_param sp{};
    sp.sched_priority = o.rt;
    if (pthread_setschedparam(pthread_self(), SCHED_FIFO, &sp) != 0) {
      err = "cannot take SCHED_FIFO priority " + std::to_string(o.rt);
      return false;
    }
  }
  r.inst.plugin->start_processing(r.inst.plugin);
  r.in = &in;
  r.channels = channels;
  r.block = o.block;
  r.pos = 0;
  r.blockIn.assign(channels, std::vector<float>(o.block));
  r.blockOut.assign(channels, std::vector<float>(o.block));
  r.pace = o.pace;
  // One block's duration: 256 frames at 48 kHz is 5.333 ms.
  r.period = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(static_cast<double>(o.block) / o.rate));
  // The first paced block is due at once.
  r.due = std::chrono::steady_clock::now();
  if (!o.trace.empty() && (r.trace = std::fopen(o.trace.c_str(), "a")) == nullptr) {
    err = "cannot write " + o.trace;
    return false;
  }
  waitForWorkers(10);
  return true;
}

// Drops back to SCHED_OTHER before deactivate. Deactivation, and the next run's create and
// activate, therefore run at ordinary priority.
void stop(Run& r) {
  r.inst.plugin->stop_processing(r.inst.plugin);
  const sched_param ordinary{};
  pthread_setschedparam(pthread_self(), SCHED_OTHER, &ordinary);
  r.inst.plugin->deactivate(r.inst.plugin);
  chost::destroy(r.inst);
  if (r.trace != nullptr) std::fclose(r.trace);
  r.trace = nullptr;
}

// One process call on the next block of the input (looping at its end); returns its thread
// CPU time in seconds.
double step(Run& r, chost::InEvents* ev) {
  // Positions wrap on the length of channel 0.
  const std::size_t n = (*r.in)[0].size();
  float* ip[2] = {nullptr, nullptr};
  float* op[2] = {nullptr, nullptr};
  for (uint32_t c = 0; c < r.channels; ++c) {
    // With a one-channel input and a stereo layout, both channels read in[0]. The 'same' layout
    // relies on this after main trims the input to one channel.
    const std::vector<float>& src = (*r.in)[std::min<std::size_t>(c, r.in->size() - 1)];
    for (uint32_t i = 0; i < r.block; ++i) r.blockIn[c][i] = src[(r.pos + i) % n];
    ip[c] = r.blockIn[c].data();
    op[c] = r.blockOut[c].data();
  }
  // A block that reaches the end takes its rest from the start through the % n above. For example,
  // 30 s at 48 kHz is 1,440,000 frames, exactly 5625 blocks of 256.
  r.pos = (r.pos + r.block) % n;
  // The next block is due one period after the later of now and the old due time. A late block
  // thus starts at once, and the ones after it do not hurry to catch up.
  if (r.pace) {
    const auto now = std::chrono::steady_clock::now();
    if (now < r.due) std::this_thread::sleep_until(r.due);
    r.due = std::max(now, r.due) + r.period;
  }
  // Only the process call is timed, not the copy or the sleep before it.
  const double t0 = threadSeconds();
  chost::process(r.inst, ip, r.channels, op, r.channels, r.block, ev);
  const double busy = threadSeconds() - t0;
  // The block that carries the event is marked " switch" in the trace.
  if (r.trace != nullptr) std::fprintf(r.trace, "%.4f%s\n", 1e3 * busy, ev != nullptr ? " switch" : "");
  return busy;
}

// Blocks covering seconds, rounded up and at least one: 0.5 s at 48 kHz in 256-frame blocks is
// ceil(93.75) = 94.
std::size_t blocksIn(const Run& r, double seconds, double rate) {
  return std::max<std::size_t>(1, static_cast<std::size_t>(std::ceil(seconds * rate / r.block)));
}

// Sorts a copy. An even count averages the middle two, so {0.1, 0.3, 0.2, 0.4} gives 0.25. v must
// not be empty, which --runs of at least 1 ensures.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t m = v.size() / 2;
  return v.size() % 2 == 1 ? v[m] : 0.5 * (v[m - 1] + v[m]);
}

int steady(const chost::Module& mod, const Options& o, const std::vector<std::vector<float>>& in,
           uint32_t channels) {
  // Audio left after the skipped part; --measure is clipped to it.
  const double available = static_cast<double>(in[0].size()) / o.rate - o.skip;
  const double seconds = std::min(o.measure, available);
  if (seconds <= 0) return fail("the input is shorter than --skip");
  std::vector<double> rtf;
  for (int k = 0; k < o.runs; ++k) {
    Run r;
    std::string err;
    if (!start(mod, o, in, channels, r, err)) return fail(err);
    // The o.skip > 0 test is needed because blocksIn rounds zero seconds up to one block.
    for (std::size_t b = 0, nb = blocksIn(r, o.skip, o.rate); o.skip > 0 && b < nb; ++b)
      step(r, nullptr);
    const std::size_t nb = blocksIn(r, seconds, o.rate);
    double busy = 0;
    for (std::size_t b = 0; b < nb; ++b) busy += step(r, nullptr);
    stop(r);
    // Thread CPU time over the audio duration measured. 3 s at 48 kHz is ceil(562.5) = 563 blocks,
    // 144128 frames or 3.0027 s, so 0.05 means 5% of one core.
    rtf.push_back(busy / (static_cast<double>(nb * o.block) / o.rate));
  }
  std::string runs;
  for (double v : rtf) runs += (runs.empty() ? "" : ",") + std::to_string(v);
  const double med = median(rtf);
  // per_channel is the median divided by the channel count; min and max show the spread across
  // fresh instances.
  std::printf("rtf total=%.4f per_channel=%.4f channels=%u min=%.4f max=%.4f runs=%s\n", med,
              med / channels, channels, *std::min_element(rtf.begin(), rtf.end()),
              *std::max_element(rtf.begin(), rtf.end()), runs.c_str());
  return 0;
}

// The thread CPU time of each block from the one that carries the switch to the end of the
// window; no value switches nothing.
bool window(Run& r, const Options& o, const std::string& key, const std::string* value,
            std::vector<double>& ms, std::string& err) {
  // The event is passed only with the window's first block. The gap blocks after the window are
  // processed but not recorded, so windows do not follow each other directly.
  chost::InEvents ev;
  if (value != nullptr && !paramEvent(r.inst, key, *value, ev, err)) return false;
  ms.clear();
  for (std::size_t b = 0, nb = blocksIn(r, o.window, o.rate); b < nb; ++b)
    ms.push_back(1e3 * step(r, b == 0 && value != nullptr ? &ev : nullptr));
  for (std::size_t b = 0, nb = blocksIn(r, o.gap, o.rate); b < nb; ++b) step(r, nullptr);
  return true;
}

// Each block's time is printed as well as the worst, so that several runs can be set side by
// side block for block and a spike of the machine told from the cost of the switch.
void report(const std::string& label, const char* phase, const std::vector<double>& ms) {
  // ms always holds at least one value, because blocksIn never returns zero, so max_element has
  // something to dereference.
  std::string list;
  char buf[32];
  for (double v : ms) {
    std::snprintf(buf, sizeof buf, "%s%.4f", list.empty() ? "" : ",", v);
    list += buf;
  }
  std::printf("profile label=%s phase=%s worst_ms=%.4f ms=%s\n", label.c_str(), phase,
              *std::max_element(ms.begin(), ms.end()), list.c_str());
}

// Per kind: the blocks before any switch, the first switch to B (cold: B is new to the
// process), back to A, to B again and back to A (warm: both seen before).
int switches(const chost::Module& mod, const Options& o,
             const std::vector<std::vector<float>>& in, uint32_t channels) {
  // One instance for all switches, so each switch starts from what the earlier ones left and the
  // given order affects the result.
  Run r;
  std::string err;
  if (!start(mod, o, in, channels, r, err)) return fail(err);
  for (std::size_t b = 0, nb = blocksIn(r, o.skip, o.rate); o.skip > 0 && b < nb; ++b)
    step(r, nullptr);
  // What a block may cost at real time: 256 frames at 48 kHz is 5.333 ms.
  std::printf("budget_ms=%.4f\n", 1e3 * static_cast<double>(o.block) / o.rate);
  std::vector<double> ms;
  for (const Switch& w : o.switches) {
    // Five windows per switch; the two "back" phases share a name and are told apart by their
    // order.
    const std::pair<const char*, const std::string*> PHASES[] = {
        {"none", nullptr}, {"cold", &w.b}, {"back", &w.a}, {"again", &w.b}, {"back", &w.a}};
    for (const auto& [phase, value] : PHASES) {
      if (!window(r, o, w.name, value, ms, err)) {
        stop(r);
        return fail(err);
      }
      report(w.label, phase, ms);
    }
    // Flushed after each switch, so its lines reach a pipe even if a later switch fails.
    std::fflush(stdout);
  }
  stop(r);
  return 0;
}

}  // namespace

// Exit status: 2 for a rejected command line, 1 for a failure, 0 otherwise.
int main(int argc, char** argv) {
  Options o;
  if (!parseArgs(argc, argv, o)) {
    std::fputs(USAGE, stderr);
    return 2;
  }
  std::vector<std::vector<float>> in;
  if (!o.in.empty()) {
    int rate = 0;
    if (!readWav(o.in, in, rate)) return fail("cannot read " + o.in);
    // No resampling: the file must already be at --rate, compared after truncating --rate to an
    // integer.
    if (rate != static_cast<int>(o.rate)) return fail(o.in + " is not at --rate");
  } else {
    in.push_back(plucked(o.rate, o.seconds, 1.0, 12345));
  }
  // Writes only in[0]: the synthesised input, or the first channel of the --in file.
  if (!o.writeInput.empty()) {
    if (!writeWav(o.writeInput, in[0], static_cast<int>(o.rate)))
      return fail("cannot write " + o.writeInput);
    return 0;
  }
  const uint32_t channels = o.layout == "mono" ? 1 : 2;
  // 'same' drops a second file channel, and step then feeds in[0] to both.
  if (o.layout == "same") in.resize(1);
  // A stereo file keeps its own two channels. Synthesised input gets a second player scaled by 1.5
  // with another seed. A mono file gets a copy delayed 331 samples at 0.8 gain.
  if (o.layout == "diff" && in.size() < 2) {
    // A second player a fifth higher, so both engines see their own notes.
    in.push_back(o.in.empty() ? plucked(o.rate, static_cast<double>(in[0].size()) / o.rate, 1.5, 777)
                              : std::vector<float>(in[0].size()));
    if (!o.in.empty())
      for (std::size_t i = 331; i < in[0].size(); ++i) in[1][i] = 0.8f * in[0][i - 331];
  }
  chost::Module mod;
  // The input is prepared before loading, so input errors are reported without touching the
  // plug-in.
  if (!chost::load(mod, o.plugin, true)) return fail(o.plugin + ": " + mod.error);
  const int rc = o.switches.empty() ? steady(mod, o, in, channels) : switches(mod, o, in, channels);
  return rc;
}
