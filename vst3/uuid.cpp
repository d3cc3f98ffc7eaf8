// The VST3 class id of the CLAP plug-in: a version-5 UUID (SHA-1 of the DNS namespace and the
// plug-in id) laid out as a UUID struct, which hosts keep in their sessions to find it again.
#include <cstring>

#include "vst3/face.h"

namespace v3f {

namespace {

struct Sha1 {
  uint32_t h[5] = {0x67452301u, 0xEFCDAB89u, 0x98BADCFEu, 0x10325476u, 0xC3D2E1F0u};
  unsigned char block[64] = {};
  uint64_t length = 0;
  int used = 0;

  static uint32_t rol(uint32_t v, int n) { return (v << n) | (v >> (32 - n)); }

  void compress() {
    uint32_t w[80];
    for (int i = 0; i < 16; ++i)
      w[i] = uint32_t(block[4 * i]) << 24 | uint32_t(block[4 * i + 1]) << 16 |
             uint32_t(block[4 * i + 2]) << 8 | uint32_t(block[4 * i + 3]);
    for (int i = 16; i < 80; ++i) w[i] = rol(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
    uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4];
    for (int i = 0; i < 80; ++i) {
      uint32_t f, k;
      if (i < 20) {
        f = (b & c) | (~b & d);
        k = 0x5A827999u;
      } else if (i < 40) {
        f = b ^ c ^ d;
        k = 0x6ED9EBA1u;
      } else if (i < 60) {
        f = (b & c) | (b & d) | (c & d);
        k = 0x8F1BBCDCu;
      } else {
        f = b ^ c ^ d;
        k = 0xCA62C1D6u;
      }
      const uint32_t t = rol(a, 5) + f + e + k + w[i];
      e = d;
      d = c;
      c = rol(b, 30);
      b = a;
      a = t;
    }
    h[0] += a;
    h[1] += b;
    h[2] += c;
    h[3] += d;
    h[4] += e;
  }

  void add(const void* data, std::size_t n) {
    const unsigned char* p = static_cast<const unsigned char*>(data);
    for (std::size_t i = 0; i < n; ++i) {
      block[used++] = p[i];
      if (used == 64) {
        compress();
        used = 0;
      }
    }
    length += n;
  }

  void finish(unsigned char out[20]) {
    const uint64_t bits = length * 8;
    const unsigned char one = 0x80, zero = 0;
    add(&one, 1);
    while (used != 56) add(&zero, 1);
    unsigned char len[8];
    for (int i = 0; i < 8; ++i) len[i] = static_cast<unsigned char>(bits >> (56 - 8 * i));
    add(len, 8);
    for (int i = 0; i < 20; ++i) out[i] = static_cast<unsigned char>(h[i / 4] >> (24 - 8 * (i % 4)));
  }
};

// The DNS namespace, 6ba7b810-9dad-11d1-80b4-00c04fd430c8.
const unsigned char DNS_NAMESPACE[16] = {0x6b, 0xa7, 0xb8, 0x10, 0x9d, 0xad, 0x11, 0xd1,
                                         0x80, 0xb4, 0x00, 0xc0, 0x4f, 0xd4, 0x30, 0xc8};

}  // namespace

void classId(const char* pluginId, TUID out) {
  Sha1 s;
  s.add(DNS_NAMESPACE, 16);
  s.add(pluginId, std::strlen(pluginId));
  unsigned char d[20];
  s.finish(d);
  d[6] = static_cast<unsigned char>((d[6] & 0x0F) | 0x50);
  d[8] = static_cast<unsigned char>((d[8] & 0x3F) | 0x80);
  // The id is kept as a UUID struct, whose first three fields are numbers in the machine's
  // byte order; sessions saved by other builds of the plug-in hold those bytes.
  const uint32_t f1 = uint32_t(d[0]) << 24 | uint32_t(d[1]) << 16 | uint32_t(d[2]) << 8 | d[3];
  const uint16_t f2 = uint16_t(d[4] << 8 | d[5]);
  const uint16_t f3 = uint16_t(d[6] << 8 | d[7]);
  std::memcpy(out, &f1, 4);
  std::memcpy(out + 4, &f2, 2);
  std::memcpy(out + 6, &f3, 2);
  std::memcpy(out + 8, d + 8, 8);
}

}  // namespace v3f
