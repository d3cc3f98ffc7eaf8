// Saving and loading the settings through the state extension: exact round trips, states of
// earlier versions, malformed text, odd and failing streams, and a host in a comma locale.
#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <unistd.h>

#include "tests/support/clap_host.h"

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

TEST_F(StateTest, RandomSettingsRoundTripBitForBit) {
  std::mt19937_64 rng(20240611);
  const double lo[31] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, -36,
                         0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  const double hi[31] = {1, 1, 10, 10, 10, 10, 10, 10, 10, 1, 1, 1, 1, 1, 2, 24,
                         1, 5000, 2, 10, 4, 4, 4, 1, 1, 1, 10, 1, 10, 10, 1};
  for (int round = 0; round < 40; ++round) {
    double want[31];
    for (int i = 0; i < 31; ++i) {
      std::uniform_real_distribution<double> u(lo[i], hi[i]);
      want[i] = u(rng);
      set(i, want[i]);
    }
    const std::string first = saved();
    // A fresh instance given the saved bytes saves the same bytes and holds the same bits.
    chost::Instance other;
    ASSERT_TRUE(chost::create(mod, other));
    ASSERT_TRUE(chost::loadState(other, first));
    std::string second;
    ASSERT_TRUE(chost::saveState(other, second));
    EXPECT_EQ(first, second);
    for (int i = 0; i < 31; ++i) {
      const double got = chost::paramValue(other, i);
      EXPECT_EQ(std::memcmp(&got, &want[i], sizeof got), 0) << i << " " << want[i];
    }
  }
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

TEST_F(StateTest, LinesOfEarlierAndOddStates) {
  struct Case {
    const char* text;
    int id;          // parameter checked, or 999 for the peak
    double expected;
  };
  const Case CASES[] = {
      {"13=0", 13, 0},
      {"13=0", 19, 5},
      {"13=0", 30, 1},
      {"13=0", 2, 5.5},
      {"15=100", 15, 24},
      {"15=-100\n", 15, -36},
      {"15=-inf", 15, 0},
      {"15=nan\n", 15, 0},
      {"999=5e9", 999, 1000},
      {"999=-1", 999, 0},
      {"999=inf", 999, 0},
      {"999=0.25", 999, 0.25},
      {"x=5", 0, 1},
      {"=5", 0, 1},
      {"5", 5, 8},
      {"5\n", 5, 8},
      {"2=3.5\n2=4.5", 2, 4.5},
      {" 2= 7.25 junk\n", 2, 7.25},
      {"+2=+6", 2, 6},
      {"2=0x1p2", 2, 4},
      {"2=5,5", 2, 5},
      {"2=1e-999", 2, 0},
      {"2=1e999", 2, 5.5},
      {"31=1\n-1=1\n1000=1", 1, 0},
      {"2=7\r\n3=9\r\n", 3, 9},
      {"20=2\n", 20, 2},
      {"20=2\n", 21, 0},
      {"30=0", 30, 0},
      {"17=0.5", 17, 1},
      // Like strtod, a value without digits reads as 0.
      {"\n\n\n=\n==\n2==3", 2, 0},
      {"3=", 3, 0},
  };
  for (const Case& c : CASES) {
    ASSERT_TRUE(chost::loadState(inst, c.text)) << c.text;
    const double got = c.id == 999 ? peakIn(saved()) : value(c.id);
    EXPECT_EQ(got, c.expected) << "'" << c.text << "' id " << c.id;
  }
}

TEST_F(StateTest, EmptyStateIsTheEarlierVersionsDefaults) {
  set(2, 1);
  ASSERT_TRUE(chost::loadState(inst, "999=0.5"));
  ASSERT_TRUE(chost::loadState(inst, ""));
  for (int i = 0; i < 31; ++i) EXPECT_EQ(value(i), missing(i)) << i;
  EXPECT_EQ(peakIn(saved()), 0.0);
  ASSERT_TRUE(chost::loadState(inst, "no state here\nat all"));
  for (int i = 0; i < 31; ++i) EXPECT_EQ(value(i), missing(i)) << i;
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
  EXPECT_EQ(value(2), 1);
}

TEST_F(StateTest, ShortReadsReadTheSameState) {
  set(2, 3.25);
  set(19, 9);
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
  set(2, 5.5);
  set(17, 123.456);
  const std::string plain = saved();
  char v2t[64];
  ASSERT_TRUE(inst.params->value_to_text(inst.plugin, 15, -6, v2t, sizeof v2t));
  CommaLocale loc;
  if (loc.name.empty() || std::setlocale(LC_ALL, loc.name.c_str()) == nullptr)
    GTEST_SKIP() << "no comma-decimal locale could be built here";
  char probe[16];
  std::snprintf(probe, sizeof probe, "%.1f", 5.5);
  const bool comma = std::strcmp(probe, "5,5") == 0;
  const std::string inLocale = saved();
  const bool loaded = chost::loadState(inst, plain);
  const double back = value(17);
  char v2tHere[64];
  inst.params->value_to_text(inst.plugin, 15, -6, v2tHere, sizeof v2tHere);
  double t2v = 0;
  const bool parsed = inst.params->text_to_value(inst.plugin, 2, "7.5", &t2v);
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
