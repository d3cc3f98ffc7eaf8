// A VST3 host's offline process mode: a bounce across changes of oversampling, valve and
// channel gives the same bytes on a process's first run (cold caches) as on later ones.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/child.h"
#include "tests/support/vst3_host.h"

using namespace Steinberg;

namespace {

constexpr double RATE = 48000;
constexpr int BLOCK = 64;
constexpr int LENGTH = 48000;

uint64_t hashOf(const std::vector<float>& v, uint64_t h = 1469598103934665603ull) {
  const auto* b = reinterpret_cast<const unsigned char*>(v.data());
  for (std::size_t i = 0; i < v.size() * sizeof(float); ++i) h = (h ^ b[i]) * 1099511628211ull;
  return h;
}

// One bounce of a fresh instance of the loaded bundle, as fast as the blocks go.
std::string bounce(const vhost::Module& mod) {
  vhost::Instance inst;
  if (!vhost::create(mod, inst)) return "no instance";
  if (!vhost::setup(inst, RATE, BLOCK, Vst::kSample32, Vst::kOffline) ||
      inst.component->setActive(true) != kResultOk ||
      inst.processor->setProcessing(true) != kResultOk)
    return "not active";
  Vst::IEditController* ec = inst.controller;
  struct Change {
    int at;
    Vst::ParamID id;
    double plain;
  };
  // Oversampling to 4x, the first valve, the channel.
  const Change CHANGES[] = {{4800, 18, 2}, {19200, 20, 1}, {33600, 1, 1}};
  std::vector<float> l(LENGTH), r(LENGTH);
  for (int at = 0; at < LENGTH; at += BLOCK) {
    float in[2][BLOCK];
    for (int i = 0; i < BLOCK; ++i) {
      const int k = at + i;
      const double env = std::exp(-(k % 12000) / 4000.0);
      in[0][i] = static_cast<float>(0.3 * std::sin(2 * M_PI * 110 * k / RATE) * env);
      in[1][i] = static_cast<float>(0.3 * std::sin(2 * M_PI * 164.8 * k / RATE) * env);
    }
    vhost::Changes ch;
    for (const Change& c : CHANGES)
      if (c.at == at) ch.add(c.id, 0, ec->plainParamToNormalized(c.id, c.plain));
    float* ip[2] = {in[0], in[1]};
    float* op[2] = {l.data() + at, r.data() + at};
    vhost::process(inst, ip, 2, op, 2, BLOCK, &ch);
  }
  inst.processor->setProcessing(false);
  inst.component->setActive(false);
  vhost::destroy(inst);
  return std::to_string(hashOf(r, hashOf(l)));
}

std::string bounces(int n) {
  vhost::Module mod;
  if (!vhost::load(mod, vhost::builtBundle())) return "no bundle";
  std::string all;
  for (int k = 0; k < n; ++k) all += (k > 0 ? " " : "") + bounce(mod);
  vhost::unload(mod);
  return all;
}

}  // namespace

TEST(Vst3Offline, FirstBounceOfAProcessEqualsTheLaterOnes) {
  using testsupport::inChild;
  const testsupport::ChildResult first = inChild([](int fd) { testsupport::report(fd, bounces(1)); });
  const testsupport::ChildResult three = inChild([](int fd) { testsupport::report(fd, bounces(3)); });
  ASSERT_TRUE(first.exitedCleanly());
  ASSERT_TRUE(three.exitedCleanly());
  ASSERT_FALSE(first.text.empty());
  EXPECT_EQ(first.text.find(' '), std::string::npos) << first.text;
  EXPECT_EQ(three.text, first.text + " " + first.text + " " + first.text);
}
