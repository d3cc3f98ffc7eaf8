// The parameter extension seen by a host (table, value texts both ways, events) and the
// delivery of editor edits to the host.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "plugin/params.h"
#include "plugin/plugin.h"
#include "tools/clap_host.h"

namespace {

// Each test gets the built module loaded and one instance created, and fails at once if the
// instance offers no parameter extension; TearDown destroys the instance before unloading the
// module that holds its code.
struct ParamsTest : ::testing::Test {
  chost::Module mod;
  chost::Instance inst;
  void SetUp() override {
    ASSERT_TRUE(chost::load(mod, chost::builtModule())) << mod.error;
    ASSERT_TRUE(chost::create(mod, inst));
    ASSERT_NE(inst.params, nullptr);
  }
  void TearDown() override {
    chost::destroy(inst);
    chost::unload(mod);
  }
  // Wraps one value event in a list and hands it to flush with no output list, the path a host
  // takes outside processing; tests then read the stored value back with chost::paramValue.
  void send(clap_id id, double v) {
    chost::InEvents ev;
    ev.param(id, v);
    inst.params->flush(inst.plugin, &ev.list, nullptr);
  }
};

// named marks enumerated parameters, whose values are the integers 0 to max; the others are
// continuous between min and max.
struct Row {
  const char* name;
  double min, max, def;
  bool named;
};

// Written out from the parameter list a user sees; not taken from the plug-in's table.
const Row ROWS[31] = {
    {"Input jack", 0, 1, 0, true},
    {"Channel", 0, 1, 0, true},
    {"Preamp 1 Volume", 0, 10, 5.5, false},
    {"Preamp 2 Volume", 0, 10, 5.5, false},
    {"Preamp 1 Level (Preamp 1 only)", 0, 10, 5.5, false},
    {"Treble", 0, 10, 8, false},
    {"Middle", 0, 10, 1.5, false},
    {"Bass", 0, 10, 8, false},
    {"Master Volume", 0, 10, 8, false},
    {"Mid Boost (S105)", 0, 1, 1, true},
    {"Top Boost (S104)", 0, 1, 1, true},
    {"Bass Boost (pull switch)", 0, 1, 1, true},
    {"Bass mod", 0, 1, 1, true},
    {"Signal tap (amp: FX loop + power amp, Presence)", 0, 1, 1, true},
    {"Volume/Treble/Bass pot taper", 0, 2, 0, true},
    {"Output level (dB)", -36, 24, 0, false},
    {"Tube distortion", 0, 1, 1, true},
    {"Instrument level (mV peak)", 1, 5000, 100, false},
    {"Oversampling (distortion)", 0, 2, 1, true},
    {"Presence", 0, 10, 1.5, false},
    {"Tube V101", 0, 4, 3, true},
    {"Tube V102", 0, 4, 3, true},
    {"Tube V103", 0, 4, 3, true},
    {"Speaker (15\" CB158, Portaflex-size vented box)", 0, 1, 0, true},
    {"Soft (mod: C3 at V101B removed)", 0, 1, 1, true},
    {"Late (mod: 2.2 MOhm before Preamp 2 Volume)", 0, 1, 0, true},
    {"Power tube mismatch (%)", 0, 10, 8, false},
    {"Eco (2x: power amp at base rate, about 1/3 less CPU)", 0, 1, 0, true},
    {"Reverb (needs signal tap: amp)", 0, 10, 0, false},
    {"Reverb tank nonlinearity (0 = linear)", 0, 10, 5, false},
    {"Input reference", 0, 1, 0, true},
};

// The record is filled with 0x5a bytes before the call, so any byte the plug-in leaves untouched
// stays nonzero and the check after the terminator catches it; the value read through
// chost::paramValue must equal the listed default for each row.
TEST_F(ParamsTest, InfoOfEveryParameter) {
  ASSERT_EQ(inst.params->count(inst.plugin), 31u);
  for (uint32_t i = 0; i < 31; ++i) {
    clap_param_info info;
    std::memset(&info, 0x5a, sizeof info);
    ASSERT_TRUE(inst.params->get_info(inst.plugin, i, &info)) << i;
    EXPECT_EQ(info.id, i);
    EXPECT_STREQ(info.name, ROWS[i].name) << i;
    EXPECT_STREQ(info.module, "Tarvel VKT 50") << i;
    EXPECT_EQ(info.min_value, ROWS[i].min) << i;
    EXPECT_EQ(info.max_value, ROWS[i].max) << i;
    EXPECT_EQ(info.default_value, ROWS[i].def) << i;
    EXPECT_EQ(info.cookie, nullptr);
    // Stepped, automatable and enum for named values; automatable alone otherwise.
    EXPECT_EQ(info.flags, ROWS[i].named ? 0x10021u : 0x20u) << i;
    EXPECT_EQ(chost::paramValue(inst, i), ROWS[i].def) << i;
    // The record is zero-filled: the name field holds nothing after its terminator.
    const std::size_t n = std::strlen(info.name);
    for (std::size_t k = n; k < sizeof info.name; ++k) ASSERT_EQ(info.name[k], 0) << i;
  }
  clap_param_info info{};
  // Index 31 is one past the last parameter, and each accessor must refuse it rather than read
  // past the table.
  EXPECT_FALSE(inst.params->get_info(inst.plugin, 31, &info));
  double v = 0;
  EXPECT_FALSE(inst.params->get_value(inst.plugin, 31, &v));
  char buf[64];
  EXPECT_FALSE(inst.params->value_to_text(inst.plugin, 31, 0, buf, sizeof buf));
  EXPECT_FALSE(inst.params->text_to_value(inst.plugin, 31, "1", &v));
}

// Hosts and stored states know each parameter by its number: no id name may move.
TEST(ParamIds, IdNamesKeepTheirNumbers) {
  struct Named {
    Param id;
    uint32_t number;
  };
  const Named NAMED[] = {
      {Param::InputJack, 0},         {Param::Channel, 1},          {Param::Pre1Volume, 2},
      {Param::Pre2Volume, 3},        {Param::Pre1Level, 4},        {Param::Treble, 5},
      {Param::Middle, 6},            {Param::Bass, 7},             {Param::Master, 8},
      {Param::MidBoost, 9},          {Param::TopBoost, 10},        {Param::BassBoost, 11},
      {Param::BassMod, 12},          {Param::SignalTap, 13},       {Param::Taper, 14},
      {Param::OutputLevel, 15},      {Param::Distortion, 16},      {Param::InstrumentLevel, 17},
      {Param::Oversampling, 18},     {Param::Presence, 19},        {Param::TubeV101, 20},
      {Param::TubeV102, 21},         {Param::TubeV103, 22},        {Param::Speaker, 23},
      {Param::Soft, 24},             {Param::Late, 25},            {Param::Mismatch, 26},
      {Param::Eco, 27},              {Param::Reverb, 28},          {Param::TankNonlinearity, 29},
      {Param::InputReference, 30},
  };
  // Both counts must be 31, so adding a parameter fails here until it is listed with its number.
  ASSERT_EQ(sizeof NAMED / sizeof NAMED[0], 31u);
  ASSERT_EQ(NPARAMS, 31);
  // The failure message names the parameter through ROWS, which is indexed by the same number.
  for (const Named& n : NAMED) EXPECT_EQ(paramId(n.id), n.number) << ROWS[n.number].name;
}

TEST_F(ParamsTest, ValueToText) {
  struct Case {
    clap_id id;
    double value;
    const char* text;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const Case CASES[] = {
      {0, 0, "HIGH (~1 mV)"},
      {0, 1, "LOW (~30 mV)"},
      {1, 0.49, "Preamp 1 (high gain)"},
      {1, 0.5, "Preamp 2"},
      {9, 1, "On"},
      {9, 0, "Off"},
      {12, 1, "Bass mod C2 C3 C14"},
      {13, 0, "Preamp"},
      {14, 1, "Log 10 %"},
      {14, 2, "Linear"},
      {18, 1.6, "4x"},
      {18, 0.4, "1x"},
      {20, -3, "12AX7 / ECC83 (stock)"},
      {20, 9, "12AY7"},
      {21, 1, "12AT7 / ECC81"},
      {22, 2, "12AU7 / ECC82"},
      {20, 3, "5751"},
      {30, 0, "Peak of your playing (auto)"},
      {30, 1, "0 dBFS (fixed, before this version)"},
      // Values no rounding can index: clamped first.
      {20, nan, "12AX7 / ECC83 (stock)"},
      {20, 1e300, "12AY7"},
      {20, -1e300, "12AX7 / ECC83 (stock)"},
      {18, inf, "4x"},
      {15, 0, "+0.0 dB"},
      {15, -36, "-36.0 dB"},
      {15, 5.25, "+5.2 dB"},
      {15, 24, "+24.0 dB"},
      // 20 log10(v / 1000 / sqrt 2 / 0.7745966692) dBu.
      {17, 100, "100 mV (-20.8 dBu)"},
      {17, 1, "1 mV (-60.8 dBu)"},
      {17, 0, "0 mV (-180.8 dBu)"},
      {17, 5000, "5000 mV (+13.2 dBu)"},
      {2, 5.5, "5.5"},
      {6, 1.55, "1.6"},
      {26, 0, "0.0"},
      {28, 10, "10.0"},
  };
  for (const Case& c : CASES) {
    char buf[256];
    // Filled with 'x' so that a text written without its terminator fails the string comparison.
    std::memset(buf, 'x', sizeof buf);
    ASSERT_TRUE(inst.params->value_to_text(inst.plugin, c.id, c.value, buf, sizeof buf));
    EXPECT_STREQ(buf, c.text) << c.id << " " << c.value;
  }
  // A short buffer takes size - 1 characters and the terminator.
  char small[5];
  std::memset(small, 'x', sizeof small);
  ASSERT_TRUE(inst.params->value_to_text(inst.plugin, 20, 0, small, sizeof small));
  // Five bytes hold four characters of "12AX7 / ECC83 (stock)" and the terminator.
  EXPECT_STREQ(small, "12AX");
  // A huge continuous value still fits into the host's buffer.
  char buf[64];
  ASSERT_TRUE(inst.params->value_to_text(inst.plugin, 2, 1e300, buf, sizeof buf));
  // The text is not clamped to 10: the full decimal form of 1e300 starts with "10" and is cut to
  // 63 characters plus the terminator.
  EXPECT_EQ(std::strlen(buf), sizeof buf - 1);
  EXPECT_EQ(std::string(buf, 2), "10");
}

// Name prefixes match without regard to case ("12ax7", "amp"); "Lin" names only Linear, while
// "Log" starts two taper names and is refused. A plain number is taken as it stands, so "4" gives
// 4 for oversampling and "11" gives 11 above the Preamp 1 Volume maximum.
TEST_F(ParamsTest, TextToValue) {
  struct Case {
    clap_id id;
    const char* text;
    bool ok;
    double value;
  };
  const Case CASES[] = {
      {9, "On", true, 1},
      {9, "Off", true, 0},
      {13, "Amp", true, 1},
      {13, "Preamp", true, 0},
      {1, "Preamp 2", true, 1},
      {1, "Preamp 1 (high gain)", true, 0},
      // A text that starts with a whole value name picks it.
      {20, "5751 (stock would be 12AX7)", true, 3},
      // A text that starts a single value name names that value.
      {20, "12AT7", true, 1},
      {20, "12AU7", true, 2},
      {20, "12AY7", true, 4},
      {20, "12ax7", true, 0},
      {18, "4", true, 4},
      {13, "amp", true, 1},
      {14, "Lin", true, 2},
      // A start shared by several names is not guessed.
      {20, "12A", false, 0},
      {14, "Log", false, 0},
      // Numbers give the index itself, unclamped.
      {20, "2", true, 2},
      {18, " 1 ", true, 1},
      {9, "maybe", false, 0},
      {9, "", false, 0},
      {2, "7.5", true, 7.5},
      {2, "  7.5", true, 7.5},
      {2, "11", true, 11},
      {15, "-6.0 dB", true, -6},
      {15, "+3.5 dB", true, 3.5},
      {17, "100 mV (-20.8 dBu)", true, 100},
      {2, "loud", false, 0},
      {2, "", false, 0},
      {2, "inf", false, 0},
      {2, "nan", false, 0},
  };
  for (const Case& c : CASES) {
    // Starts at a value no case expects, so a call that reports success without writing is
    // noticed; the value is checked only when the call succeeds.
    double v = -12345;
    EXPECT_EQ(inst.params->text_to_value(inst.plugin, c.id, c.text, &v), c.ok)
        << c.id << " '" << c.text << "'";
    if (c.ok) {
      EXPECT_EQ(v, c.value) << c.id << " '" << c.text << "'";
    }
  }
}

TEST_F(ParamsTest, EveryValueTextReadsBackAsItsValue) {
  for (uint32_t id = 0; id < 31; ++id) {
    const Row& r = ROWS[id];
    // Named parameters try every integer index; continuous ones try 21 evenly spaced values, for
    // example -36, -33, ... 24 for the output level.
    const int steps = r.named ? static_cast<int>(r.max) : 20;
    for (int k = 0; k <= steps; ++k) {
      const double v = r.named ? k : r.min + (r.max - r.min) * k / steps;
      const std::string text = chost::paramText(inst, id, v);
      double back = -1;
      ASSERT_TRUE(inst.params->text_to_value(inst.plugin, id, text.c_str(), &back)) << text;
      // Continuous texts carry one decimal (none for the instrument level).
      const double tol = r.named ? 0 : (id == 17 ? 0.5 : 0.05);
      EXPECT_NEAR(back, v, tol) << id << " '" << text << "'";
    }
  }
}

TEST_F(ParamsTest, HostEventsAreClamped) {
  struct Case {
    clap_id id;
    double sent;
    double stored;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // The cases run in order on one instance, so each NaN case expects the value the earlier case
  // left: param 2 was last sent -1 (stored 0), 15 was last -36, 17 was last 1e9 (stored 5000) and
  // 26 was last -inf (stored 0). 2.6 on a stepped parameter is stored unrounded.
  const Case CASES[] = {
      {2, 12, 10},      {2, 7.25, 7.25}, {2, -1, 0},      {15, -50, -36},   {15, 30, 24},
      {15, -36, -36},   {17, 0, 1},      {17, 1e9, 5000}, {26, inf, 10},    {26, -inf, 0},
      {20, 2.6, 2.6},   {18, -0.0, 0},
      // A NaN is no value: each parameter keeps the one stored before it.
      {2, nan, 0},      {15, nan, -36},  {17, nan, 5000}, {26, nan, 0},
  };
  for (const Case& c : CASES) {
    send(c.id, c.sent);
    EXPECT_EQ(chost::paramValue(inst, c.id), c.stored) << c.id << " " << c.sent;
  }
}

TEST_F(ParamsTest, EventsOutsideTheParameterSetChangeNothing) {
  chost::InEvents ev;
  // Id 31, the largest id, a non-zero event space, a modulation, a gesture and a truncated value
  // event all reach flush, and none may move a parameter from its default.
  ev.param(31, 1);
  ev.param(0xffffffffu, 1);
  ev.param(2, 9, 1);  // another event space
  clap_event_param_mod mod{};
  mod.header.size = sizeof mod;
  mod.header.type = CLAP_EVENT_PARAM_MOD;
  mod.param_id = 2;
  mod.amount = 3;
  ev.add(&mod.header);
  clap_event_param_gesture g{};
  g.header.size = sizeof g;
  g.header.type = CLAP_EVENT_PARAM_GESTURE_BEGIN;
  g.param_id = 2;
  ev.add(&g.header);
  // A value event whose header claims a size too small to hold the value.
  clap_event_param_value cut{};
  cut.header.size = 20;
  cut.header.type = CLAP_EVENT_PARAM_VALUE;
  cut.param_id = 3;
  cut.value = 1;
  ev.add(&cut.header);
  inst.params->flush(inst.plugin, &ev.list, nullptr);
  // A null input list must be accepted as an empty one.
  inst.params->flush(inst.plugin, nullptr, nullptr);
  for (uint32_t i = 0; i < 31; ++i) EXPECT_EQ(chost::paramValue(inst, i), ROWS[i].def) << i;
}

TEST_F(ParamsTest, LaterEventOfABlockWins) {
  chost::InEvents ev;
  ev.param(5, 1);
  ev.param(6, 2);
  // Two events for parameter 5 in one list: the one later in the list decides the stored value.
  ev.param(5, 3);
  inst.params->flush(inst.plugin, &ev.list, nullptr);
  EXPECT_EQ(chost::paramValue(inst, 5), 3);
  EXPECT_EQ(chost::paramValue(inst, 6), 2);
}

// Editor edits queued in the record go out as host events, the queue drained in order.
struct EmitTest : ::testing::Test {
  // A plug-in record built without any host, so emit_gui is driven directly; out's try_push copies
  // each pushed event's bytes, as many as its header size, or refuses them while refuse is set.
  Plugin p;
  std::vector<std::vector<uint8_t>> pushed;
  bool refuse = false;
  clap_output_events out{};

  static bool push(const clap_output_events* l, const clap_event_header* h) {
    // ctx carries the fixture, set in SetUp, since try_push is a plain function.
    auto* self = static_cast<EmitTest*>(l->ctx);
    if (self->refuse) return false;
    const auto* b = reinterpret_cast<const uint8_t*>(h);
    self->pushed.emplace_back(b, b + h->size);
    return true;
  }
  void SetUp() override {
    out.ctx = this;
    out.try_push = push;
  }
  // kind 0 queues a value edit, 1 a gesture begin and 2 a gesture end, as the emitted event types
  // below show.
  void queue(int param, double value, int kind) {
    p.guiEvents.push({static_cast<Plugin::GuiEv::Kind>(kind), static_cast<uint32_t>(param), value});
  }
  // Drains the queue to look at it, so it also leaves the queue empty.
  bool empty() {
    bool none = true;
    p.guiEvents.drain([&](const Plugin::GuiEv&) { none = false; });
    return none;
  }
};

TEST_F(EmitTest, ValueAndGestureEventsInQueueOrder) {
  queue(4, 0, 1);
  queue(4, 7.5, 0);
  queue(4, 0, 2);
  // 70 edits wrap around the 31 ids, so one emit call must carry more events than there are
  // parameters, 73 in all.
  for (int i = 0; i < 70; ++i) queue(i % 31, i, 0);
  emit_gui(&p, &out);
  EXPECT_TRUE(empty());
  ASSERT_EQ(pushed.size(), 73u);

  clap_event_param_gesture g;
  // 20 bytes is a gesture event's size and 56 a value event's, as the memcpy sizes below rely on.
  ASSERT_EQ(pushed[0].size(), 20u);
  std::memcpy(&g, pushed[0].data(), 20);
  EXPECT_EQ(g.header.type, CLAP_EVENT_PARAM_GESTURE_BEGIN);
  EXPECT_EQ(g.header.time, 0u);
  EXPECT_EQ(g.header.space_id, 0u);
  EXPECT_EQ(g.header.flags, 0u);
  EXPECT_EQ(g.param_id, 4u);

  clap_event_param_value v;
  ASSERT_EQ(pushed[1].size(), 56u);
  std::memcpy(&v, pushed[1].data(), 56);
  EXPECT_EQ(v.header.type, CLAP_EVENT_PARAM_VALUE);
  EXPECT_EQ(v.header.time, 0u);
  EXPECT_EQ(v.header.space_id, 0u);
  EXPECT_EQ(v.param_id, 4u);
  EXPECT_EQ(v.cookie, nullptr);
  EXPECT_EQ(v.note_id, -1);
  EXPECT_EQ(v.port_index, -1);
  EXPECT_EQ(v.channel, -1);
  EXPECT_EQ(v.key, -1);
  EXPECT_EQ(v.value, 7.5);

  std::memcpy(&g, pushed[2].data(), 20);
  EXPECT_EQ(g.header.type, CLAP_EVENT_PARAM_GESTURE_END);
  for (int i = 0; i < 70; ++i) {
    std::memcpy(&v, pushed[3 + i].data(), 56);
    EXPECT_EQ(v.param_id, static_cast<clap_id>(i % 31));
    EXPECT_EQ(v.value, i);
  }
}

TEST_F(EmitTest, RefusedAndUnlistenedEventsAreDropped) {
  queue(1, 1, 0);
  queue(2, 0, 1);
  refuse = true;
  emit_gui(&p, &out);
  // Refused events are drained and gone, not kept for a later call.
  EXPECT_TRUE(empty());
  EXPECT_TRUE(pushed.empty());
  refuse = false;
  queue(3, 1, 0);
  // With no output list, the queued edit is still drained, so the next emit has nothing to push.
  emit_gui(&p, nullptr);
  EXPECT_TRUE(empty());
  emit_gui(&p, &out);
  EXPECT_TRUE(pushed.empty());
}

}  // namespace
