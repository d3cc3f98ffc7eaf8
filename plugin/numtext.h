#pragma once
// Numbers as text with the C locale's rules whatever locale the host process runs in, so a
// saved state and a displayed value read back the same on every machine.
#include <cstddef>

namespace qmin {

// Like "%.17g": the shortest text that gives back the same double. Returns the length written
// (no terminator); cap must hold at least 32 characters.
std::size_t fmtG17(char* out, std::size_t cap, double v);

// Like "%.<prec>f", or "%+.<prec>f" when plus is set. Returns the length written (no
// terminator), 0 when cap is too small for the text.
std::size_t fmtFixed(char* out, std::size_t cap, double v, int prec, bool plus);

// Like strtod in the C locale on [s, end): leading white space, sign, decimal or hexadecimal
// digits, inf and nan. *stop is where parsing ended; it equals s when nothing parsed.
double parseDouble(const char* s, const char* end, const char** stop);

}  // namespace qmin
