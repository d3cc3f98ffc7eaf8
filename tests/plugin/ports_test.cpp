// Audio ports, port configuration requests and the latency report, through a loaded module.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "plugin/params.h"
#include "tools/clap_host.h"

namespace {

// Each test loads the module, creates an instance and requires the ports, configurable-ports and
// latency tables; teardown destroys the instance before unloading the module.
struct PortsTest : ::testing::Test {
  chost::Module mod;
  chost::Instance inst;
  void SetUp() override {
    ASSERT_TRUE(chost::load(mod, chost::builtModule())) << mod.error;
    ASSERT_TRUE(chost::create(mod, inst));
    ASSERT_NE(inst.ports, nullptr);
    ASSERT_NE(inst.configPorts, nullptr);
    ASSERT_NE(inst.latency, nullptr);
  }
  void TearDown() override {
    chost::destroy(inst);
    chost::unload(mod);
  }
  // "name channels type" of a port, or "none".
  std::string port(bool input) {
    clap_audio_port_info info;
    // Filler bytes in every field make any field the plug-in leaves unwritten show up in the
    // checks.
    std::memset(&info, 0x77, sizeof info);
    // Only port 0 is asked for; a refusal gives "none".
    if (!inst.ports->get(inst.plugin, 0, input, &info)) return "none";
    EXPECT_EQ(info.id, 0u);
    // Every port reported must be the main one, with id 0 and no in-place pair.
    EXPECT_EQ(info.flags, static_cast<uint32_t>(CLAP_AUDIO_PORT_IS_MAIN));
    EXPECT_EQ(info.in_place_pair, CLAP_INVALID_ID);
    // A null port type prints as "null" instead of being passed to std::string.
    return std::string(info.name) + " " + std::to_string(info.channel_count) + " " +
           (info.port_type ? info.port_type : "null");
  }
};

// One port each way; index 1 is refused in both directions.
TEST_F(PortsTest, OneMainPortEachWay) {
  EXPECT_EQ(inst.ports->count(inst.plugin, true), 1u);
  EXPECT_EQ(inst.ports->count(inst.plugin, false), 1u);
  EXPECT_EQ(port(true), "Input 2 stereo");
  EXPECT_EQ(port(false), "Output 2 stereo");
  clap_audio_port_info info{};
  EXPECT_FALSE(inst.ports->get(inst.plugin, 1, true, &info));
  EXPECT_FALSE(inst.ports->get(inst.plugin, 1, false, &info));
}

// Per the table, one channel is accepted as mono or with no type and two as stereo, and a
// mismatched type, port index 1, zero or three channels are refused. One refused request refuses
// the whole list, a later request for the same direction overrides an earlier one, and an empty
// list is accepted unchanged.
TEST_F(PortsTest, ConfigurationRequests) {
  using Req = clap_audio_port_configuration_request;
  struct Case {
    const char* what;
    Req reqs[2];
    uint32_t n;
    bool ok;
    const char* in;
    const char* out;
  };
  const Case CASES[] = {
      {"mono input", {{true, 0, 1, "mono", nullptr}, {}}, 1, true, "Input 1 mono",
       "Output 2 stereo"},
      {"mono output, type left out", {{false, 0, 1, nullptr, nullptr}, {}}, 1, true,
       "Input 2 stereo", "Output 1 mono"},
      {"both mono", {{true, 0, 1, "mono", nullptr}, {false, 0, 1, "mono", nullptr}}, 2, true,
       "Input 1 mono", "Output 1 mono"},
      {"later request for a direction wins",
       {{true, 0, 1, "mono", nullptr}, {true, 0, 2, "stereo", nullptr}}, 2, true,
       "Input 2 stereo", "Output 2 stereo"},
      {"two channels called mono", {{true, 0, 2, "mono", nullptr}, {}}, 1, false, nullptr,
       nullptr},
      {"one channel called stereo", {{false, 0, 1, "stereo", nullptr}, {}}, 1, false, nullptr,
       nullptr},
      {"port index 1", {{true, 1, 1, "mono", nullptr}, {}}, 1, false, nullptr, nullptr},
      {"three channels", {{true, 0, 3, nullptr, nullptr}, {}}, 1, false, nullptr, nullptr},
      {"no channels", {{true, 0, 0, nullptr, nullptr}, {}}, 1, false, nullptr, nullptr},
      {"surround type", {{true, 0, 2, "surround", nullptr}, {}}, 1, false, nullptr, nullptr},
      {"second of two refused", {{true, 0, 1, "mono", nullptr}, {false, 0, 3, nullptr, nullptr}},
       2, false, nullptr, nullptr},
      {"empty list", {{}, {}}, 0, true, "Input 2 stereo", "Output 2 stereo"},
  };
  for (const Case& c : CASES) {
    // Start every case from stereo both ways.
    const Req reset[2] = {{true, 0, 2, "stereo", nullptr}, {false, 0, 2, "stereo", nullptr}};
    // Every case starts from stereo both ways, whatever the previous case applied.
    ASSERT_TRUE(inst.configPorts->apply_configuration(inst.plugin, reset, 2));
    // Asking must change nothing: the input port reads stereo right after the question.
    EXPECT_EQ(inst.configPorts->can_apply_configuration(inst.plugin, c.reqs, c.n), c.ok)
        << c.what;
    EXPECT_EQ(port(true), "Input 2 stereo") << c.what << ": asking changed something";
    // A refused apply leaves both ports stereo, even where an earlier request in the same list was
    // valid.
    EXPECT_EQ(inst.configPorts->apply_configuration(inst.plugin, c.reqs, c.n), c.ok) << c.what;
    EXPECT_EQ(port(true), c.ok ? c.in : "Input 2 stereo") << c.what;
    EXPECT_EQ(port(false), c.ok ? c.out : "Output 2 stereo") << c.what;
  }
}

// Both configuration ids must resolve to one non-null table.
TEST_F(PortsTest, BothConfigurationIdsGiveTheSameTable) {
  const void* a = inst.plugin->get_extension(inst.plugin, "clap.configurable-audio-ports/1");
  const void* b = inst.plugin->get_extension(inst.plugin, "clap.configurable-audio-ports.draft1");
  EXPECT_NE(a, nullptr);
  EXPECT_EQ(a, b);
}

// Twelve combinations of distortion, oversampling and eco are each flushed and checked before
// activation; the same latency is then checked once more while active.
TEST_F(PortsTest, LatencyIs31InEveryConfiguration) {
  for (double dist : {0.0, 1.0}) {
    for (double os : {0.0, 1.0, 2.0}) {
      for (double eco : {0.0, 1.0}) {
        chost::InEvents ev;
        ev.param(paramId(Param::Distortion), dist);
        ev.param(paramId(Param::Oversampling), os);
        ev.param(paramId(Param::Eco), eco);
        inst.params->flush(inst.plugin, &ev.list, nullptr);
        EXPECT_EQ(inst.latency->get(inst.plugin), 31u);
      }
    }
  }
  chost::InEvents ev;
  ev.param(paramId(Param::Oversampling), 0);
  ev.param(paramId(Param::Mismatch), 0);
  inst.params->flush(inst.plugin, &ev.list, nullptr);
  // The flush just before leaves oversampling and mismatch at 0 for this activation at 48000 with
  // blocks of 1 to 256 frames.
  ASSERT_TRUE(inst.plugin->activate(inst.plugin, 48000, 1, 256));
  EXPECT_EQ(inst.latency->get(inst.plugin), 31u);
  inst.plugin->deactivate(inst.plugin);
  // The host's log counts latency-changed notifications; none may have been sent during the whole
  // test.
  EXPECT_EQ(inst.log.latencyChanged, 0);
}

}  // namespace
