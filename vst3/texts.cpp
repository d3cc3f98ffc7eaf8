// Strings between the CLAP side's UTF-8 and the VST3 side's UTF-16, and parameter values
// between plain units and the normalised 0..1 of VST3.
#include <cmath>

#include "vst3/face.h"

namespace v3f {

void toUtf16(const char* s, Vst::TChar* out, int size) {
  if (out == nullptr || size <= 0) return;
  int n = 0;
  const unsigned char* p = reinterpret_cast<const unsigned char*>(s == nullptr ? "" : s);
  while (*p != 0) {
    uint32_t c = *p++;
    int more = 0;
    if (c >= 0xF0 && c < 0xF8) {
      c &= 0x07;
      more = 3;
    } else if (c >= 0xF8) {
      c = 0xFFFD;
    } else if (c >= 0xE0) {
      c &= 0x0F;
      more = 2;
    } else if (c >= 0xC0) {
      c &= 0x1F;
      more = 1;
    } else if (c >= 0x80) {
      c = 0xFFFD;
    }
    for (; more > 0; --more) {
      if ((*p & 0xC0) != 0x80) {
        c = 0xFFFD;
        break;
      }
      c = (c << 6) | (*p++ & 0x3F);
    }
    if (c >= 0x10000 && c <= 0x10FFFF) {
      if (n + 2 > size - 1) break;
      c -= 0x10000;
      out[n++] = Vst::TChar(0xD800 + (c >> 10));
      out[n++] = Vst::TChar(0xDC00 + (c & 0x3FF));
    } else {
      if (n + 1 > size - 1) break;
      out[n++] = Vst::TChar(c > 0xFFFF ? 0xFFFD : c);
    }
  }
  out[n] = 0;
}

std::string toUtf8(const Vst::TChar* s) {
  std::string r;
  if (s == nullptr) return r;
  for (int i = 0; s[i] != 0 && i < 65536; ++i) {
    uint32_t c = uint16_t(s[i]);
    if (c >= 0xD800 && c < 0xDC00 && uint16_t(s[i + 1]) >= 0xDC00 && uint16_t(s[i + 1]) < 0xE000) {
      c = 0x10000 + ((c - 0xD800) << 10) + (uint16_t(s[i + 1]) - 0xDC00);
      ++i;
    }
    if (c < 0x80) {
      r += char(c);
    } else if (c < 0x800) {
      r += char(0xC0 | (c >> 6));
      r += char(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      r += char(0xE0 | (c >> 12));
      r += char(0x80 | ((c >> 6) & 0x3F));
      r += char(0x80 | (c & 0x3F));
    } else {
      r += char(0xF0 | (c >> 18));
      r += char(0x80 | ((c >> 12) & 0x3F));
      r += char(0x80 | ((c >> 6) & 0x3F));
      r += char(0x80 | (c & 0x3F));
    }
  }
  return r;
}

// A stepped parameter splits 0..1 into steps + 1 equal bins, the convention of VST3's own list
// parameters, so that k / steps always lands on step k.
double toPlain(const ParamRange& r, double norm) {
  const double x = norm >= 0 ? (norm <= 1 ? norm : 1) : 0;  // NaN reads 0
  if (r.steps > 0) {
    const double k = std::floor(x * (r.steps + 1));
    return r.min + (k < r.steps ? k : r.steps);
  }
  return r.min + x * (r.max - r.min);
}

double toNormalised(const ParamRange& r, double plain) {
  const double span = r.max - r.min;
  if (!(span > 0)) return 0;
  double v = r.steps > 0 ? std::round(plain - r.min) / r.steps : (plain - r.min) / span;
  return v >= 0 ? (v <= 1 ? v : 1) : 0;
}

}  // namespace v3f
