#pragma once
// A parameter store for editor objects tested without a plug-in: getParam and setParam read
// and write 31 values clamped to the parameter table, and every write is logged.
#include <utility>
#include <vector>

#include "editor/gui.h"
#include "plugin/params.h"

namespace xtest {

struct FakeParams {
  double p[31];
  std::vector<std::pair<int, double>> writes;
  FakeParams() {
    for (int i = 0; i < 31; ++i) p[i] = PD[i].def;
  }
  void attach(vktgui::Gui& g) {
    g.getParam = [this](int id) { return p[id]; };
    g.setParam = [this](int id, double v) {
      if (v > PD[id].max) v = PD[id].max;
      if (v < PD[id].min) v = PD[id].min;
      writes.push_back({id, v});
      p[id] = v;
    };
  }
};

}  // namespace xtest
