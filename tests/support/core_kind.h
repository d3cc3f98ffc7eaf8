#pragma once
// How test failures show a core kind: as the model, factor, eco and jack it names.
#include <ostream>

#include "amp/engine.h"

namespace vkt {

inline void PrintTo(const CoreKind& k, std::ostream* os) {
  if (k.model == CoreKind::NONE) {
    *os << "none";
    return;
  }
  if (k.model == CoreKind::LIN)
    *os << "lin";
  else
    *os << "nl" << int(k.os) << (k.eco ? "e" : "");
  *os << (k.low ? "|low" : "|high");
}

}  // namespace vkt
