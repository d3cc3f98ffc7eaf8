// Command-line host: renders a WAV file (or a synthesised guitar-like demo) through the built
// plug-in, with parameters set by name or id, and writes the processed WAV.
#include <sndfile.h>
#include <sys/stat.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "tools/clap_host.h"

namespace {

// Printed to stderr whenever parseArgs rejects the command line, after which main exits with
// status 2.
const char* USAGE =
    "usage: vkt-render [options] IN.wav OUT.wav\n"
    "       vkt-render [options] --demo OUT.wav\n"
    "options:\n"
    "  --plugin PATH        the .clap to load (default: the one built with this tool,\n"
    "                       else ~/.clap/tarvel_vkt.clap)\n"
    "  --set NAME=VALUE     a parameter by id or (start of) name, value as number or text,\n"
    "                       e.g. --set Treble=6 --set 'Channel=Preamp 2' --set 15=-6\n"
    "  --state FILE         load a saved state before the --set values\n"
    "  --save-state FILE    write the state used for the render\n"
    "  --block N            block size in frames (default 256)\n"
    "  --tail SECONDS       silence rendered after the input (default 0.5)\n"
    "  --rate HZ            sample rate of the demo input (default 48000)\n"
    "  --seconds S          length of the demo input (default 6)\n"
    "  --demo-input FILE    also write the synthesised demo input\n"
    "  --no-align           keep the plug-in's latency at the start of the output\n"
    "  --baseline           render on the plain x86-64 kernels whatever the CPU, through the\n"
    "                       plain-kernel module built with this tool (not with --plugin)\n"
    "  --list               list the parameters and exit\n";

// align true means the plug-in's latency is cut from the start of the output.
struct Options {
  std::string plugin;
  std::vector<std::pair<std::string, std::string>> sets;
  std::string state, saveState, in, out, demoInput;
  bool demo = false, align = true, list = false, baseline = false;
  uint32_t block = 256;
  double tail = 0.5, rate = 48000, seconds = 6;
};

// True for anything stat can reach, directories included.
bool fileExists(const std::string& p) {
  struct stat st;
  return stat(p.c_str(), &st) == 0;
}

// The build-time path if that file exists, otherwise a path under HOME, or under the current
// directory when HOME is unset.
std::string defaultPlugin() {
#ifdef VKT_BUILT_PLUGIN
  if (fileExists(VKT_BUILT_PLUGIN)) return VKT_BUILT_PLUGIN;
#endif
  const char* home = std::getenv("HOME");
  return std::string(home != nullptr ? home : ".") + "/.clap/tarvel_vkt.clap";
}

// Unknown options starting with '-' fail, and anything else is positional. --tail, --rate and
// --seconds go through strtod, which gives 0 for text that is no number. They are range-checked
// together at the end.
bool parseArgs(int argc, char** argv, Options& o) {
  std::vector<std::string> free;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto next = [&](std::string& v) {
      if (i + 1 >= argc) return false;
      v = argv[++i];
      return true;
    };
    std::string v;
    if (a == "--plugin") {
      if (!next(o.plugin)) return false;
    } else if (a == "--set") {
      if (!next(v) || v.find('=') == std::string::npos) return false;
      o.sets.emplace_back(v.substr(0, v.find('=')), v.substr(v.find('=') + 1));
    } else if (a == "--state") {
      if (!next(o.state)) return false;
    } else if (a == "--save-state") {
      if (!next(o.saveState)) return false;
    } else if (a == "--block") {
      if (!next(v)) return false;
      // strtol stops at the first non-digit, so "256x" gives 256 while "abc" gives 0 and fails.
      const long b = std::strtol(v.c_str(), nullptr, 10);
      if (b < 1 || b > 65536) return false;
      o.block = static_cast<uint32_t>(b);
    } else if (a == "--tail") {
      if (!next(v)) return false;
      o.tail = std::strtod(v.c_str(), nullptr);
    } else if (a == "--rate") {
      if (!next(v)) return false;
      o.rate = std::strtod(v.c_str(), nullptr);
    } else if (a == "--seconds") {
      if (!next(v)) return false;
      o.seconds = std::strtod(v.c_str(), nullptr);
    } else if (a == "--demo-input") {
      if (!next(o.demoInput)) return false;
    } else if (a == "--demo") {
      o.demo = true;
    } else if (a == "--no-align") {
      o.align = false;
    } else if (a == "--baseline") {
      o.baseline = true;
    } else if (a == "--list") {
      o.list = true;
    } else if (a == "-h" || a == "--help") {
      return false;
    } else if (!a.empty() && a[0] == '-') {
      return false;
    } else {
      free.push_back(a);
    }
  }
  // --baseline swaps in the plain-kernel module. Combined with --plugin, or in a build without
  // that module, the line is refused.
  if (o.baseline) {
    // The shipped module has no switch for its kernels; its plain-kernel twin is the switch.
#ifdef VKT_PLAIN_PLUGIN
    if (!o.plugin.empty()) return false;
    o.plugin = VKT_PLAIN_PLUGIN;
#else
    return false;
#endif
  }
  if (o.plugin.empty()) o.plugin = defaultPlugin();
  // --list needs no files, so positional arguments are not checked.
  if (o.list) return true;
  // --demo takes just the output path; a file render takes input and output.
  if (o.demo && free.size() == 1) {
    o.out = free[0];
  } else if (!o.demo && free.size() == 2) {
    o.in = free[0];
    o.out = free[1];
  } else {
    return false;
  }
  return o.tail >= 0 && o.tail < 600 && o.rate >= 8000 && o.rate <= 768000 && o.seconds > 0 &&
         o.seconds < 600;
}

// A strummed chord and a short riff of plucked strings: Karplus-Strong string loops with a
// pick position comb and a body-like low-pass, about -6 dBFS at the loudest.
std::vector<float> demoSignal(double fs, double seconds) {
  const std::size_t n = static_cast<std::size_t>(seconds * fs);
  std::vector<double> mix(n, 0.0);
  struct Note {
    double at, freq, amp;
  };
  // E minor chord strummed low to high, then a riff in the low register.
  const Note NOTES[] = {
      {0.00, 82.41, 1.0},  {0.02, 123.47, 0.9}, {0.04, 164.81, 0.8}, {0.06, 196.00, 0.7},
      {0.08, 246.94, 0.6}, {0.10, 329.63, 0.5}, {2.00, 82.41, 1.0},  {2.40, 98.00, 0.9},
      {2.80, 110.00, 0.9}, {3.20, 123.47, 0.8}, {3.60, 110.00, 0.9}, {4.00, 82.41, 1.0},
      {4.05, 123.47, 0.8}, {4.10, 164.81, 0.7}, {5.00, 196.00, 0.7}, {5.30, 246.94, 0.6},
  };
  uint32_t seed = 12345;
  auto noise = [&] {
    seed = seed * 1664525u + 1013904223u;
    return static_cast<double>(seed >> 8) / 8388608.0 - 1.0;
  };
  for (const Note& nt : NOTES) {
    const std::size_t start = static_cast<std::size_t>(nt.at * fs);
    if (start >= n) continue;
    // At 48 kHz the lowest note, 82.41 Hz, has a loop of 582 samples.
    const std::size_t period = static_cast<std::size_t>(std::lround(fs / nt.freq));
    std::vector<double> loop(period);
    // The pick excites the string at a fifth of its length: subtract a delayed copy.
    std::vector<double> burst(period);
    for (double& v : burst) v = noise();
    // The delayed copy lags by a fifth of the loop, 116 samples for a period of 582; the factor
    // 0.5 halves the result.
    const std::size_t pick = period / 5;
    for (std::size_t i = 0; i < period; ++i)
      loop[i] = nt.amp * (burst[i] - (i >= pick ? burst[i - pick] : 0.0)) * 0.5;
    std::size_t idx = 0;
    double prev = 0;
    // The loop loses a little energy per pass; lower strings ring longer.
    const double decay = 0.996 + 0.003 * std::min(1.0, 100.0 / nt.freq);
    // Each note rings 2.5 s, or until the end of the signal.
    const std::size_t len = std::min(n - start, static_cast<std::size_t>(2.5 * fs));
    for (std::size_t i = 0; i < len; ++i) {
      const double cur = loop[idx];
      const double nxt = loop[(idx + 1) % period];
      loop[idx] = decay * 0.5 * (cur + nxt);
      idx = (idx + 1) % period;
      // Gentle release at the end of the note's length.
      const double env = i + 2000 > len ? static_cast<double>(len - i) / 2000 : 1.0;
      // One-pole low-pass with coefficient 0.35 on the loop's output.
      prev += 0.35 * (cur - prev);
      mix[start + i] += prev * env;
    }
  }
  // Normalised to a peak of 0.5; an all-zero mix stays zero.
  double peak = 0;
  for (double v : mix) peak = std::max(peak, std::fabs(v));
  std::vector<float> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<float>(peak > 0 ? 0.5 * mix[i] / peak : 0);
  return out;
}

// The frame count is the interleaved length divided by channels; true only if all frames were
// written and the close succeeded.
bool writeWav(const std::string& path, const std::vector<float>& interleaved, int channels,
              int rate) {
  SF_INFO info{};
  info.samplerate = rate;
  info.channels = channels;
  info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
  SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
  if (f == nullptr) return false;
  // The peak chunk carries the time of writing: without it two renders are the same bytes.
  sf_command(f, SFC_SET_ADD_PEAK_CHUNK, nullptr, SF_FALSE);
  const sf_count_t frames = static_cast<sf_count_t>(interleaved.size() / channels);
  const bool ok = sf_writef_float(f, interleaved.data(), frames) == frames;
  return sf_close(f) == 0 && ok;
}

// Reads the whole file as raw bytes; false only if it cannot be opened.
bool readFile(const std::string& path, std::string& bytes) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return false;
  std::ostringstream s;
  s << f.rdbuf();
  bytes = s.str();
  return true;
}

int fail(const std::string& msg) {
  std::fprintf(stderr, "vkt-render: %s\n", msg.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (!parseArgs(argc, argv, o)) {
    std::fputs(USAGE, stderr);
    return 2;
  }
  chost::Module mod;
  if (!chost::load(mod, o.plugin)) return fail(o.plugin + ": " + mod.error);
  chost::Instance inst;
  if (!chost::create(mod, inst) || inst.params == nullptr)
    return fail("the plug-in could not be created");

  if (o.list) {
    // Prints each parameter's id, name and current value in the plug-in's own text.
    const uint32_t n = inst.params->count(inst.plugin);
    for (uint32_t i = 0; i < n; ++i) {
      clap_param_info info{};
      if (!inst.params->get_info(inst.plugin, i, &info)) continue;
      std::printf("%3u  %-55s %s\n", info.id, info.name,
                  chost::paramText(inst, info.id, chost::paramValue(inst, info.id)).c_str());
    }
    return 0;
  }

  // The state is loaded first, so the --set values override it.
  if (!o.state.empty()) {
    std::string bytes;
    if (!readFile(o.state, bytes)) return fail("cannot read " + o.state);
    if (inst.state == nullptr || !chost::loadState(inst, bytes))
      return fail("the plug-in refused the state in " + o.state);
  }
  // All --set values are queued and delivered in one flush before activation. An unknown key or
  // rejected text stops the program before any audio is processed.
  chost::InEvents ev;
  for (const auto& [key, text] : o.sets) {
    const long id = chost::findParam(inst, key);
    if (id < 0) return fail("no single parameter is called '" + key + "' (see --list)");
    double v = 0;
    if (!inst.params->text_to_value(inst.plugin, static_cast<clap_id>(id), text.c_str(), &v))
      return fail("'" + text + "' is no value of '" + key + "'");
    ev.param(static_cast<clap_id>(id), v);
  }
  inst.params->flush(inst.plugin, &ev.list, nullptr);

  // Input: planar channels and their rate.
  std::vector<std::vector<float>> in;
  int rate = 0;
  if (o.demo) {
    rate = static_cast<int>(o.rate);
    in.push_back(demoSignal(o.rate, o.seconds));
    if (!o.demoInput.empty() && !writeWav(o.demoInput, in[0], 1, rate))
      return fail("cannot write " + o.demoInput);
  } else {
    SF_INFO info{};
    SNDFILE* f = sf_open(o.in.c_str(), SFM_READ, &info);
    if (f == nullptr) return fail(o.in + ": " + sf_strerror(nullptr));
    // Files with more than two channels are refused before any sample is read.
    if (info.channels < 1 || info.channels > 2) {
      sf_close(f);
      return fail(o.in + ": only mono and stereo files are rendered");
    }
    std::vector<float> inter(static_cast<std::size_t>(info.frames) * info.channels);
    const sf_count_t got = sf_readf_float(f, inter.data(), info.frames);
    sf_close(f);
    rate = info.samplerate;
    // Sized by the frames actually read.
    in.assign(info.channels, std::vector<float>(static_cast<std::size_t>(got)));
    for (sf_count_t i = 0; i < got; ++i)
      for (int c = 0; c < info.channels; ++c) in[c][i] = inter[i * info.channels + c];
  }
  const uint32_t channels = static_cast<uint32_t>(in.size());
  // Input and output port 0 take the file's channel count; a mono file is rendered mono.
  if (inst.configPorts != nullptr) {
    const char* type = channels == 1 ? CLAP_PORT_MONO : CLAP_PORT_STEREO;
    const clap_audio_port_configuration_request req[2] = {{true, 0, channels, type, nullptr},
                                                          {false, 0, channels, type, nullptr}};
    inst.configPorts->apply_configuration(inst.plugin, req, 2);
  }
  // A file render is a bounce: the same bytes on every run, however fast the machine.
  if (inst.render != nullptr) inst.render->set(inst.plugin, CLAP_RENDER_OFFLINE);
  if (!inst.plugin->activate(inst.plugin, rate, 1, o.block))
    return fail("the plug-in cannot run at " + std::to_string(rate) + " Hz");
  inst.plugin->start_processing(inst.plugin);
  // An offline render skips no audio, however long the machine stalls between two blocks.
  inst.steadyTime = 0;

  // Without a latency extension nothing is trimmed. Adding skip to total keeps the trimmed output
  // as long as input plus tail. For example, a 6 s demo at 48 kHz with 0.5 s tail and 64 frames of
  // latency gives 288000 + 24000 + 64 = 312064.
  const uint32_t latency = inst.latency != nullptr ? inst.latency->get(inst.plugin) : 0;
  const std::size_t skip = o.align ? latency : 0;
  const std::size_t frames = in[0].size();
  const std::size_t total = frames + static_cast<std::size_t>(o.tail * rate) + skip;
  std::vector<std::vector<float>> out(channels, std::vector<float>(total));
  std::vector<std::vector<float>> blockIn(channels, std::vector<float>(o.block));
  for (std::size_t s = 0; s < total; s += o.block) {
    // The last block is shorter when total is not a multiple of the block size.
    const uint32_t len = static_cast<uint32_t>(std::min<std::size_t>(o.block, total - s));
    std::vector<float*> ip(channels), op(channels);
    for (uint32_t c = 0; c < channels; ++c) {
      // Past the input's end the plug-in is fed zeros, which render the tail.
      for (uint32_t i = 0; i < len; ++i) blockIn[c][i] = s + i < frames ? in[c][s + i] : 0.0f;
      ip[c] = blockIn[c].data();
      // The plug-in writes straight into out at offset s, so no copy is needed afterwards.
      op[c] = out[c].data() + s;
    }
    chost::process(inst, ip.data(), channels, op.data(), channels, len);
  }
  inst.plugin->stop_processing(inst.plugin);

  // The state is saved after processing and before deactivate, so it is the state the render ended
  // with.
  if (!o.saveState.empty()) {
    std::string bytes;
    if (inst.state == nullptr || !chost::saveState(inst, bytes))
      return fail("the plug-in did not save its state");
    std::ofstream f(o.saveState, std::ios::binary);
    f << bytes;
    if (!f) return fail("cannot write " + o.saveState);
  }
  inst.plugin->deactivate(inst.plugin);

  // Interleaves from skip on, dropping the latency frames when aligning.
  std::vector<float> inter((total - skip) * channels);
  for (std::size_t i = skip; i < total; ++i)
    for (uint32_t c = 0; c < channels; ++c) inter[(i - skip) * channels + c] = out[c][i];
  if (!writeWav(o.out, inter, static_cast<int>(channels), rate)) return fail("cannot write " + o.out);
  // Only the output path goes to stdout, and only on success.
  std::printf("%s\n", o.out.c_str());
  return 0;
}
