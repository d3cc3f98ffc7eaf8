// Saving and loading the settings through the state extension: exact round trips, states of
// earlier versions, malformed and cut text, odd and failing streams, a host in a comma locale.
#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <utility>
#include <vector>
#include <unistd.h>

#include "plugin/params.h"
#include "plugin/plugin.h"
#include "plugin/state.h"
#include "tools/clap_host.h"

namespace {

struct StateTest : ::testing::Test {
  chost::Module mod;
  chost::Instance inst;
  void SetUp() override {
    ASSERT_TRUE(chost::load(mod, chost::builtModule())) << mod.error;
    ASSERT_TRUE(chost::create(mod, inst));
    ASSERT_NE(inst.state, nullptr);
  }
  void TearDown() override {
    chost::destroy(inst);
    chost::unload(mod);
  }
  void set(Param id, double v) { set(paramId(id), v); }
  void set(clap_id id, double v) {
    chost::InEvents ev;
    ev.param(id, v);
    inst.params->flush(inst.plugin, &ev.list, nullptr);
  }
  std::string saved() {
    std::string s;
    EXPECT_TRUE(chost::saveState(inst, s));
    return s;
  }
  double value(Param id) { return value(paramId(id)); }
  double value(clap_id id) { return chost::paramValue(inst, id); }
};

const double DEFAULTS[31] = {0, 0, 5.5, 5.5, 5.5, 8, 1.5, 8, 8, 1, 1, 1, 1, 1, 0, 0,
                             1, 100, 1, 1.5, 3, 3, 3, 0, 1, 0, 8, 0, 0, 5, 0};
// What an id missing from a state reads as: the earlier versions' behaviour.
double missing(int id) {
  if (id == 19) return 5;
  if (id >= 20 && id <= 26) return 0;
  if (id == 30) return 1;
  return DEFAULTS[id];
}

// The value of id 999 in a saved text, or NaN without such a line.
double peakIn(const std::string& s) {
  const std::size_t at = s.find("\n999=");
  return at == std::string::npos ? NAN : std::strtod(s.c_str() + at + 5, nullptr);
}

TEST_F(StateTest, DefaultStateText) {
  const std::string s = saved();
  EXPECT_EQ(s.substr(0, 20), "0=0\n1=0\n2=5.5\n3=5.5\n");
  std::string expected;
  for (int i = 0; i < 31; ++i) {
    char line[64];
    std::snprintf(line, sizeof line, "%d=%.17g\n", i, DEFAULTS[i]);
    expected += line;
  }
  expected += "999=0\n";
  EXPECT_EQ(s, expected);
}

const double LO[31] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, -36,
                       0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
const double HI[31] = {1, 1, 10, 10, 10, 10, 10, 10, 10, 1, 1, 1, 1, 1, 2, 24,
                       1, 5000, 2, 10, 4, 4, 4, 1, 1, 1, 10, 1, 10, 10, 1};

// Any value of a row: mostly anywhere in it, stepped rows between their steps too, sometimes an
// end or a whole step, where rounding and clamping would first show.
double anyValue(std::mt19937_64& rng, int id) {
  std::uniform_real_distribution<double> u(LO[id], HI[id]);
  switch (rng() % 8) {
    case 0: return LO[id];
    case 1: return HI[id];
    case 2: return std::floor(u(rng));
    default: return u(rng);
  }
}

TEST_F(StateTest, RandomSettingsRoundTripBitForBit) {
  std::mt19937_64 rng(20240611);
  for (int round = 0; round < 200; ++round) {
    double want[31];
    for (int i = 0; i < 31; ++i) {
      want[i] = anyValue(rng, i);
      set(i, want[i]);
    }
    const std::string first = saved();
    // A fresh instance given the saved bytes saves the same bytes and holds the same bits.
    chost::Instance other;
    ASSERT_TRUE(chost::create(mod, other));
    ASSERT_TRUE(chost::loadState(other, first));
    std::string second;
    ASSERT_TRUE(chost::saveState(other, second));
    ASSERT_EQ(first, second) << "round " << round;
    for (int i = 0; i < 31; ++i) {
      const double got = chost::paramValue(other, i);
      EXPECT_EQ(std::memcmp(&got, &want[i], sizeof got), 0) << i << " " << want[i];
    }
  }
}

TEST_F(StateTest, HostWrittenTextsSaveWhatTheyLoadAndReloadToTheSameBytes) {
  // Texts as a host or an earlier version may keep them: short decimals, some ids left out,
  // units after the numbers, values outside their rows.
  std::mt19937_64 rng(77031);
  for (int round = 0; round < 200; ++round) {
    std::string text;
    double want[31];
    for (int i = 0; i < 31; ++i) want[i] = missing(i);
    for (int i = 0; i < 31; ++i) {
      if (rng() % 5 == 0) continue;
      double v = anyValue(rng, i);
      if (rng() % 10 == 0) v = v * 3 - HI[i];  // may leave the row
      char num[64];
      std::snprintf(num, sizeof num, "%.6g", v);
      const double read = std::strtod(num, nullptr);
      want[i] = read < LO[i] ? LO[i] : (read > HI[i] ? HI[i] : read);
      text += std::to_string(i) + "=" + num + (rng() % 4 == 0 ? " dB" : "") + "\n";
    }
    text += "999=0.25\n";
    ASSERT_TRUE(chost::loadState(inst, text)) << text;
    for (int i = 0; i < 31; ++i) EXPECT_EQ(value(i), want[i]) << "round " << round << " id " << i;
    const std::string first = saved();
    ASSERT_TRUE(chost::loadState(inst, first));
    ASSERT_EQ(saved(), first) << "round " << round;
  }
}

// One state line: the value it loads as, the line the state then saves for that id, and the
// text the host is shown for it.
struct LineCase {
  const char* line;
  int id;
  double loaded;
  const char* savedLine;
  const char* shown;
};

TEST_F(StateTest, EachLineLoadsSavesAndShowsItsValue) {
  const LineCase CASES[] = {
      // A number followed by anything is that number.
      {"15=-6 dB", 15, -6, "15=-6", "-6.0 dB"},
      {"15=-6dB", 15, -6, "15=-6", "-6.0 dB"},
      {"2=9abc", 2, 9, "2=9", "9.0"},
      {"2=5,5", 2, 5, "2=5", "5.0"},
      {" 2= 7.25 junk", 2, 7.25, "2=7.25", "7.2"},
      {"2=3=4", 2, 3, "2=3", "3.0"},
      {"2=5e", 2, 5, "2=5", "5.0"},
      {"2=.5", 2, 0.5, "2=0.5", "0.5"},
      {"2=+3", 2, 3, "2=3", "3.0"},
      {"2=0x1p3", 2, 8, "2=8", "8.0"},
      {"17=1e3 mV", 17, 1000, "17=1000", "1000 mV (-0.8 dBu)"},
      {"2=7.25\r", 2, 7.25, "2=7.25", "7.2"},
      // Stepped values are clamped into their rows and kept between their steps.
      {"1=0.7", 1, 0.7, "1=0.69999999999999996", "Preamp 2"},
      {"1=0.3", 1, 0.3, "1=0.29999999999999999", "Preamp 1 (high gain)"},
      {"10=0.388556", 10, 0.388556, "10=0.38855600000000001", "Off"},
      {"9=0.7", 9, 0.7, "9=0.69999999999999996", "On"},
      {"18=1.6", 18, 1.6, "18=1.6000000000000001", "4x"},
      {"14=0.3", 14, 0.3, "14=0.29999999999999999", "Log 15 %"},
      {"20=2.5", 20, 2.5, "20=2.5", "5751"},
      {"20=9", 20, 4, "20=4", "12AY7"},
      {"22=-3", 22, 0, "22=0", "12AX7 / ECC83 (stock)"},
      {"30=0.7", 30, 0.7, "30=0.69999999999999996", "0 dBFS (fixed, before this version)"},
      // Continuous values at and beyond their ends.
      {"15=100", 15, 24, "15=24", "+24.0 dB"},
      {"17=0.5", 17, 1, "17=1", "1 mV (-60.8 dBu)"},
  };
  for (const LineCase& c : CASES) {
    ASSERT_TRUE(chost::loadState(inst, std::string(c.line) + "\n")) << c.line;
    EXPECT_EQ(value(c.id), c.loaded) << c.line;
    const std::string s = saved();
    const std::string line = std::string("\n") + c.savedLine + "\n";
    EXPECT_NE(("\n" + s).find(line), std::string::npos) << c.line << " saved\n" << s;
    EXPECT_EQ(chost::paramText(inst, c.id, value(c.id)), c.shown) << c.line;
    // What was saved loads back to the same bytes.
    ASSERT_TRUE(chost::loadState(inst, s)) << c.line;
    EXPECT_EQ(saved(), s) << c.line;
  }
}

// The values a state leaves between steps reach the amp by each setting's own threshold.
TEST(StateLoadTest, ValuesBetweenStepsPlayByTheirThresholds) {
  Plugin p;
  chost::InStream in(
      "1=0.7\n9=0.3\n10=0.5\n11=0.51\n13=0.7\n14=1.4\n16=0.6\n18=1.6\n20=2.5\n21=0.49\n"
      "22=3.7\n23=0.7\n27=0.9\n");
  ASSERT_TRUE(STATE_EXT.load(&p.clapPlugin, &in.stream));
  const vkt::Target t = p.target();
  EXPECT_EQ(t.setting.channel1, 0.0);  // Preamp 2
  EXPECT_EQ(t.setting.midBoost, 0.0);
  EXPECT_EQ(t.setting.topBoost, 0.0);  // exactly one half is off
  EXPECT_EQ(t.setting.bassBoost, 1.0);
  EXPECT_TRUE(t.tapAmp);
  EXPECT_EQ(t.taper, 1);
  EXPECT_TRUE(t.distortion);
  EXPECT_EQ(t.oversampling, 4);
  EXPECT_EQ(t.setting.tubeChoice[0], 3);
  EXPECT_EQ(t.setting.tubeChoice[1], 0);
  EXPECT_EQ(t.setting.tubeChoice[2], 4);
  EXPECT_TRUE(t.speaker);
  EXPECT_TRUE(t.eco);
}

TEST_F(StateTest, LearnedPeakTravelsWithTheState) {
  for (double peak : {0.5, 0.123456789012345678, 1000.0, 3e-7}) {
    std::string text = saved();
    const std::size_t at = text.find("999=");
    char line[64];
    std::snprintf(line, sizeof line, "999=%.17g\n", peak);
    text = text.substr(0, at) + line;
    ASSERT_TRUE(chost::loadState(inst, text));
    EXPECT_EQ(peakIn(saved()), peak);
  }
}

// One load of a text: whether it is taken, and, when it is, the settings it gives. Ids not
// listed take the value earlier versions give a missing id; the peak is 0 unless listed.
struct Form {
  const char* what;
  std::string text;
  bool taken;
  std::vector<std::pair<int, double>> set;  // id (999 for the learned peak) and value
};

// A state as this plug-in writes it: every id in order, "%d=%.17g\n", then the peak.
std::string written(const double v[31], double peak) {
  std::string s;
  char line[64];
  for (int i = 0; i < 31; ++i) {
    std::snprintf(line, sizeof line, "%d=%.17g\n", i, v[i]);
    s += line;
  }
  std::snprintf(line, sizeof line, "999=%.17g\n", peak);
  return s + line;
}

TEST_F(StateTest, EveryFormLoadsAsBeforeAndBrokenTextIsRefusedWhole) {
  // Distinct from the defaults and from what any form below gives, so that a load that
  // changes anything shows.
  const double BEFORE[31] = {1, 1, 0.25, 9.75, 1.25, 2.5, 7.5, 0.5, 3.5, 0, 0, 0, 0, 0, 2, -7.5,
                             0, 2222, 2, 8.5, 1, 2, 4, 1, 1, 1, 3.5, 1, 6.5, 0.5, 0};
  const std::string before = written(BEFORE, 0.375);
  // Every id set to something other than its default.
  const double ODD[31] = {1, 1, 1.0 / 3, 9, 2, 3, 4, 5, 6, 0, 0, 0, 0, 0, 2, -35.5,
                          0, 4999.5, 0, 10, 1, 2, 4, 1, 0, 1, 0.1, 1, 10, 0, 0};
  std::vector<std::pair<int, double>> odd;
  for (int i = 0; i < 31; ++i) odd.push_back({i, ODD[i]});
  odd.push_back({999, 1e-300});
  // A state of an earlier version: the ids it knew, in the same line form.
  std::string older;
  for (int i = 0; i <= 18; ++i) older += std::to_string(i) + "=" + (i == 2 ? "7" : "0") + "\n";
  std::vector<std::pair<int, double>> olderSet;
  for (int i = 0; i <= 18; ++i) olderSet.push_back({i, i == 2 ? 7.0 : (i == 17 ? 1.0 : 0.0)});
  std::string crlf = written(ODD, 1e-300);
  for (std::size_t at = 0; (at = crlf.find('\n', at)) != std::string::npos; at += 2)
    crlf.insert(at, "\r");
  const std::string full = written(ODD, 1e-300);
  const char PNG[] = "\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\0\x10";
  const std::string png(PNG, sizeof PNG - 1);
  std::string binary;
  for (int i = 0; i < 600; ++i) binary += static_cast<char>((i * 167 + 13) & 0xff);
  binary += '\n';

  const Form FORMS[] = {
      // What this plug-in writes, and what earlier versions wrote.
      {"written state", full, true, odd},
      {"written default state", written(DEFAULTS, 0), true, {{2, 5.5}, {19, 1.5}, {20, 3},
       {21, 3}, {22, 3}, {24, 1}, {26, 8}, {30, 0}}},
      {"earlier version without ids 19 to 30 and the peak", older, true, olderSet},
      {"signal tap alone", "13=0\n", true, {{13, 0}}},
      {"peak alone", "999=0.25\n", true, {{999, 0.25}}},
      {"carriage returns", crlf, true, odd},
      {"blanks around id and value", " 2 =\t7.25 \n", true, {{2, 7.25}}},
      {"later line wins", "2=3.5\n2=4.5\n", true, {{2, 4.5}}},
      // Values brought into their rows.
      {"above the range", "15=100\n", true, {{15, 24}}},
      {"below the range", "15=-100\n17=0.5\n", true, {{15, -36}, {17, 1}}},
      {"peak capped", "999=5e9\n", true, {{999, 1000}}},
      {"negative peak", "999=-1\n", true, {}},
      {"valve between steps", "20=2.7\n21=1.5\n22=-3\n", true, {{20, 2.7}, {21, 1.5}, {22, 0}}},
      {"switches at and about one half", "9=0.5\n10=0.51\n16=0.49\n", true,
       {{9, 0.5}, {10, 0.51}, {16, 0.49}}},
      {"channel and reference at one half", "1=0.5\n30=0.5\n", true, {{1, 0.5}, {30, 0.5}}},
      {"oversampling and taper between steps", "18=1.5\n14=0.4\n", true,
       {{18, 1.5}, {14, 0.4}}},
      // Lines that are no setting are skipped; the state still names one.
      {"infinite value skipped", "15=-inf\n2=1\n", true, {{2, 1}}},
      {"undefined value skipped", "15=nan\n999=inf\n2=1\n", true, {{2, 1}}},
      {"unknown ids skipped", "31=1\n-1=1\n1000=1\n12345=1\n2=1\n", true, {{2, 1}}},
      {"id that is no number", "x=1\n2=2\n", true, {{2, 2}}},
      {"id without digits", "=5\n2=2\n", true, {{2, 2}}},
      {"id followed by letters", "5x=3\n2=2\n", true, {{2, 2}}},
      {"signed id", "+3=1\n2=2\n", true, {{2, 2}}},
      {"value that is no number", "2=abc\n3=2\n", true, {{3, 2}}},
      {"value followed by letters", "2=9abc\n3=2\n", true, {{2, 9}, {3, 2}}},
      {"value with a comma", "2=5,5\n3=2\n", true, {{2, 5}, {3, 2}}},
      {"value with a unit", "15=-6 dB\n", true, {{15, -6}}},
      {"empty value", "2=\n3=2\n", true, {{3, 2}}},
      {"unit without a number", "2= dB\n3=2\n", true, {{3, 2}}},
      {"two equals signs", "2==3\n3=2\n", true, {{3, 2}}},
      {"words after the value", " 2= 7.25 junk\n3=2\n", true, {{2, 7.25}, {3, 2}}},
      {"number out of range of a double", "2=1e999\n3=2\n", true, {{3, 2}}},
      {"line without equals sign", "5\n2=2\n", true, {{2, 2}}},
      // No setting named at all, or a stream cut short: refused, nothing changes.
      {"empty", "", false, {}},
      {"empty lines", "\n\n\n", false, {}},
      {"hello world", "hello world\n", false, {}},
      {"unknown id alone", "12345=1\n", false, {}},
      {"JSON", "{\"2\": 5.5, \"15\": -6}\n", false, {}},
      {"PNG header", png + "\n", false, {}},
      {"binary junk", binary, false, {}},
      {"only broken lines", "x=1\n5x=3\n2=abc\n2=,5\n2= dB\n=5\n15=nan\n15=-inf dB\n", false,
       {}},
      {"cut inside the last value", "2=5\n17=1", false, {}},
      {"cut inside a value of a full state", full.substr(0, full.find("\n17=") + 6), false, {}},
      {"cut before the last line feed", full.substr(0, full.size() - 1), false, {}},
      {"single line without line feed", "13=0", false, {}},
      {"carriage return without line feed", "13=0\r", false, {}},
  };
  for (const Form& f : FORMS) {
    ASSERT_TRUE(chost::loadState(inst, before)) << f.what;
    const bool got = chost::loadState(inst, f.text);
    EXPECT_EQ(got, f.taken) << f.what;
    if (!f.taken) {
      EXPECT_EQ(saved(), before) << f.what;
      continue;
    }
    double want[31];
    double peak = 0;
    for (int i = 0; i < 31; ++i) want[i] = missing(i);
    for (const auto& kv : f.set) (kv.first == 999 ? peak : want[kv.first]) = kv.second;
    for (int i = 0; i < 31; ++i) EXPECT_EQ(value(i), want[i]) << f.what << ": id " << i;
    EXPECT_EQ(peakIn(saved()), peak) << f.what;
  }
}

// Every refused load leaves all parameters and the peak as they were.
struct Refusal {
  const char* what;
  std::string bytes;
  std::size_t chunk;
  long failAt;
};

TEST_F(StateTest, RefusedStatesChangeNothing) {
  const std::string good = "2=9\n15=-6\n30=0\n999=0.5\n";
  std::string big(70000, ' ');
  std::memcpy(&big[0], "2=1\n", 4);
  std::string edge(65537, '\n');
  const Refusal CASES[] = {
      {"oversized", big, SIZE_MAX, -1},
      {"one byte over", edge, SIZE_MAX, -1},
      {"oversized in small reads", big, 100, -1},
      {"error at once", good, SIZE_MAX, 0},
      {"error after data", good, 5, 2},
      {"error where the end would be", good, SIZE_MAX, 1},
  };
  for (const Refusal& c : CASES) {
    ASSERT_TRUE(chost::loadState(inst, good));
    const std::string before = saved();
    chost::InStream in(c.bytes);
    in.chunk = c.chunk;
    in.failAt = c.failAt;
    EXPECT_FALSE(inst.state->load(inst.plugin, &in.stream)) << c.what;
    EXPECT_EQ(saved(), before) << c.what;
  }
  // Exactly the size limit is still a state.
  std::string full(65536, '\n');
  std::memcpy(&full[0], "2=1\n", 4);
  EXPECT_TRUE(chost::loadState(inst, full));
  EXPECT_EQ(value(Param::Pre1Volume), 1);
}

TEST_F(StateTest, ShortReadsReadTheSameState) {
  set(Param::Pre1Volume, 3.25);
  set(Param::Presence, 9);
  const std::string s = saved();
  for (std::size_t chunk : {std::size_t(1), std::size_t(7), std::size_t(255), std::size_t(256)}) {
    chost::Instance other;
    ASSERT_TRUE(chost::create(mod, other));
    chost::InStream in(s);
    in.chunk = chunk;
    ASSERT_TRUE(other.state->load(other.plugin, &in.stream));
    std::string again;
    ASSERT_TRUE(chost::saveState(other, again));
    EXPECT_EQ(again, s) << chunk;
  }
}

TEST_F(StateTest, WritesAreRetriedAndFailuresReported) {
  const std::string full = saved();
  struct Case {
    std::size_t chunk;
    long failAt;
    bool ok;
  };
  const Case CASES[] = {{1, -1, true}, {5, -1, true}, {1000, -1, true}, {SIZE_MAX, 0, false},
                        {5, 3, false}, {SIZE_MAX, 1, true}};
  for (const Case& c : CASES) {
    chost::OutStream o;
    o.chunk = c.chunk;
    o.failAt = c.failAt;
    EXPECT_EQ(inst.state->save(inst.plugin, &o.stream), c.ok) << c.chunk << " " << c.failAt;
    // Bytes already written stay written.
    const std::string expected = c.ok ? full : full.substr(0, o.bytes.size());
    EXPECT_EQ(o.bytes, expected);
  }
}

// A locale whose decimal separator is a comma, compiled from a few lines of source into a
// temporary directory that goes away with this object; name is empty when it cannot be built.
struct CommaLocale {
  std::string dir;
  std::string name;
  CommaLocale() {
    char tmpl[] = "/tmp/vkt-locale-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) return;
    dir = tmpl;
    {
      std::FILE* f = std::fopen((dir + "/comma.src").c_str(), "w");
      if (f == nullptr) return;
      std::fputs(
          "LC_CTYPE\ncopy \"POSIX\"\nEND LC_CTYPE\n"
          "LC_NUMERIC\ndecimal_point \",\"\nthousands_sep \".\"\ngrouping 3;3\nEND LC_NUMERIC\n",
          f);
      std::fclose(f);
    }
    // -c writes the locale although the categories left out draw warnings.
    const std::string cmd =
        "localedef -c -i " + dir + "/comma.src " + dir + "/xx_XX >/dev/null 2>&1";
    (void)std::system(cmd.c_str());
    if (access((dir + "/xx_XX/LC_NUMERIC").c_str(), R_OK) != 0) return;
    setenv("LOCPATH", dir.c_str(), 1);
    name = "xx_XX";
  }
  ~CommaLocale() {
    unsetenv("LOCPATH");
    if (!dir.empty()) (void)std::system(("rm -rf " + dir).c_str());
  }
};

TEST_F(StateTest, CommaLocaleHostWritesAndReadsTheSameText) {
  set(Param::Pre1Volume, 5.5);
  set(Param::InstrumentLevel, 123.456);
  const std::string plain = saved();
  char v2t[64];
  ASSERT_TRUE(
      inst.params->value_to_text(inst.plugin, paramId(Param::OutputLevel), -6, v2t, sizeof v2t));
  CommaLocale loc;
  if (loc.name.empty() || std::setlocale(LC_ALL, loc.name.c_str()) == nullptr)
    GTEST_SKIP() << "no comma-decimal locale could be built here";
  char probe[16];
  std::snprintf(probe, sizeof probe, "%.1f", 5.5);
  const bool comma = std::strcmp(probe, "5,5") == 0;
  const std::string inLocale = saved();
  const bool loaded = chost::loadState(inst, plain);
  const double back = value(Param::InstrumentLevel);
  char v2tHere[64];
  inst.params->value_to_text(inst.plugin, paramId(Param::OutputLevel), -6, v2tHere,
                             sizeof v2tHere);
  double t2v = 0;
  const bool parsed =
      inst.params->text_to_value(inst.plugin, paramId(Param::Pre1Volume), "7.5", &t2v);
  std::setlocale(LC_ALL, "C");
  ASSERT_TRUE(comma);
  EXPECT_EQ(inLocale, plain);
  EXPECT_NE(inLocale.find("2=5.5\n"), std::string::npos);
  EXPECT_TRUE(loaded);
  EXPECT_EQ(back, 123.456);
  EXPECT_STREQ(v2tHere, v2t);
  EXPECT_TRUE(parsed);
  EXPECT_EQ(t2v, 7.5);
}

}  // namespace
