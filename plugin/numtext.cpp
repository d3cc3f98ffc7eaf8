// Locale-free number formatting and parsing for state lines and parameter texts: printing goes
// through std::to_chars, reading through the C library's parsers bound to the "C" locale.
#include "plugin/numtext.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <locale.h>
#include <string>

namespace qmin {

namespace {

// One "C" locale object for the whole process; the host's global locale is never consulted.
locale_t cLocale() {
  static const locale_t loc = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  return loc;
}

bool isCSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

}  // namespace

std::size_t fmtG17(char* out, std::size_t cap, double v) {
  std::to_chars_result r = std::to_chars(out, out + cap, v, std::chars_format::general, 17);
  return r.ec == std::errc() ? static_cast<std::size_t>(r.ptr - out) : 0;
}

std::size_t fmtFixed(char* out, std::size_t cap, double v, int prec, bool plus) {
  if (cap == 0) return 0;
  std::size_t pos = 0;
  // printf's "+" flag gives a sign to every number that has none, nan and inf included.
  if (plus && !std::signbit(v)) out[pos++] = '+';
  std::to_chars_result r = std::to_chars(out + pos, out + cap, v, std::chars_format::fixed, prec);
  return r.ec == std::errc() ? static_cast<std::size_t>(r.ptr - out) : 0;
}

double parseDouble(const char* s, const char* end, const char** stop) {
  *stop = s;
  if (s == nullptr || end <= s) return 0.0;
  const std::string text(s, end);
  char* e = nullptr;
  double v = 0.0;
  if (locale_t loc = cLocale()) {
    v = strtod_l(text.c_str(), &e, loc);
  } else {
    // Without a locale object from_chars does the work; it takes no leading space or '+'.
    const char* p = text.c_str();
    const char* q = p + text.size();
    while (p < q && isCSpace(*p)) ++p;
    const char* num = (p < q && *p == '+') ? p + 1 : p;
    std::from_chars_result r = std::from_chars(num, q, v, std::chars_format::general);
    if (r.ptr == num) return 0.0;
    e = const_cast<char*>(r.ptr);
  }
  *stop = s + (e - text.c_str());
  return v;
}

}  // namespace qmin
