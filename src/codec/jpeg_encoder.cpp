#include "codec/jpeg_encoder.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <utility>

#if defined(__SSE2__) && !defined(QEL_JPEG_SCALAR)
#include <emmintrin.h>
#define QEL_JPEG_SSE2 1
#endif

namespace qel::codec {
namespace {

// Natural (row-major) index of each coefficient in zig-zag order.
constexpr std::array<std::uint8_t, 64> kZigzag = {
    0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,  12, 19, 26, 33, 40, 48,
    41, 34, 27, 20, 13, 6,  7,  14, 21, 28, 35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23,
    30, 37, 44, 51, 58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};

// Example quantisation tables of ITU-T T.81 Annex K.1, natural order.
constexpr std::array<std::uint8_t, 64> kLumaBase = {
    16, 11, 10, 16, 24,  40,  51,  61,  12, 12, 14, 19, 26,  58,  60,  55,
    14, 13, 16, 24, 40,  57,  69,  56,  14, 17, 22, 29, 51,  87,  80,  62,
    18, 22, 37, 56, 68,  109, 103, 77,  24, 35, 55, 64, 81,  104, 113, 92,
    49, 64, 78, 87, 103, 121, 120, 101, 72, 92, 95, 98, 112, 100, 103, 99};
constexpr std::array<std::uint8_t, 64> kChromaBase = {
    17, 18, 24, 47, 99, 99, 99, 99, 18, 21, 26, 66, 99, 99, 99, 99, 24, 26, 56, 99, 99, 99,
    99, 99, 47, 66, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99,
    99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99};

// Quality 75 halves every entry, rounding half up.
constexpr std::array<std::uint8_t, 64> ScaleForQuality75(const std::array<std::uint8_t, 64>& base) {
  std::array<std::uint8_t, 64> out{};
  for (int i = 0; i < 64; ++i)
    out[i] = static_cast<std::uint8_t>(std::clamp((base[i] * 50 + 50) / 100, 1, 255));
  return out;
}
constexpr std::array<std::uint8_t, 64> kLumaQuant = ScaleForQuality75(kLumaBase);
constexpr std::array<std::uint8_t, 64> kChromaQuant = ScaleForQuality75(kChromaBase);

// Typical Huffman tables of Annex K.3: code counts per length 1..16, then the symbols.
constexpr std::uint8_t kDcLumaBits[16] = {0, 1, 5, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0};
constexpr std::uint8_t kDcChromaBits[16] = {0, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0};
constexpr std::uint8_t kDcValues[12] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};

constexpr std::uint8_t kAcLumaBits[16] = {0, 2, 1, 3, 3, 2, 4, 3, 5, 5, 4, 4, 0, 0, 1, 0x7d};
constexpr std::uint8_t kAcLumaValues[162] = {
    0x01, 0x02, 0x03, 0x00, 0x04, 0x11, 0x05, 0x12, 0x21, 0x31, 0x41, 0x06, 0x13, 0x51, 0x61,
    0x07, 0x22, 0x71, 0x14, 0x32, 0x81, 0x91, 0xa1, 0x08, 0x23, 0x42, 0xb1, 0xc1, 0x15, 0x52,
    0xd1, 0xf0, 0x24, 0x33, 0x62, 0x72, 0x82, 0x09, 0x0a, 0x16, 0x17, 0x18, 0x19, 0x1a, 0x25,
    0x26, 0x27, 0x28, 0x29, 0x2a, 0x34, 0x35, 0x36, 0x37, 0x38, 0x39, 0x3a, 0x43, 0x44, 0x45,
    0x46, 0x47, 0x48, 0x49, 0x4a, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58, 0x59, 0x5a, 0x63, 0x64,
    0x65, 0x66, 0x67, 0x68, 0x69, 0x6a, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7a, 0x83,
    0x84, 0x85, 0x86, 0x87, 0x88, 0x89, 0x8a, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97, 0x98, 0x99,
    0x9a, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7, 0xa8, 0xa9, 0xaa, 0xb2, 0xb3, 0xb4, 0xb5, 0xb6,
    0xb7, 0xb8, 0xb9, 0xba, 0xc2, 0xc3, 0xc4, 0xc5, 0xc6, 0xc7, 0xc8, 0xc9, 0xca, 0xd2, 0xd3,
    0xd4, 0xd5, 0xd6, 0xd7, 0xd8, 0xd9, 0xda, 0xe1, 0xe2, 0xe3, 0xe4, 0xe5, 0xe6, 0xe7, 0xe8,
    0xe9, 0xea, 0xf1, 0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7, 0xf8, 0xf9, 0xfa};

constexpr std::uint8_t kAcChromaBits[16] = {0, 2, 1, 2, 4, 4, 3, 4, 7, 5, 4, 4, 0, 1, 2, 0x77};
constexpr std::uint8_t kAcChromaValues[162] = {
    0x00, 0x01, 0x02, 0x03, 0x11, 0x04, 0x05, 0x21, 0x31, 0x06, 0x12, 0x41, 0x51, 0x07, 0x61,
    0x71, 0x13, 0x22, 0x32, 0x81, 0x08, 0x14, 0x42, 0x91, 0xa1, 0xb1, 0xc1, 0x09, 0x23, 0x33,
    0x52, 0xf0, 0x15, 0x62, 0x72, 0xd1, 0x0a, 0x16, 0x24, 0x34, 0xe1, 0x25, 0xf1, 0x17, 0x18,
    0x19, 0x1a, 0x26, 0x27, 0x28, 0x29, 0x2a, 0x35, 0x36, 0x37, 0x38, 0x39, 0x3a, 0x43, 0x44,
    0x45, 0x46, 0x47, 0x48, 0x49, 0x4a, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58, 0x59, 0x5a, 0x63,
    0x64, 0x65, 0x66, 0x67, 0x68, 0x69, 0x6a, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7a,
    0x82, 0x83, 0x84, 0x85, 0x86, 0x87, 0x88, 0x89, 0x8a, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97,
    0x98, 0x99, 0x9a, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7, 0xa8, 0xa9, 0xaa, 0xb2, 0xb3, 0xb4,
    0xb5, 0xb6, 0xb7, 0xb8, 0xb9, 0xba, 0xc2, 0xc3, 0xc4, 0xc5, 0xc6, 0xc7, 0xc8, 0xc9, 0xca,
    0xd2, 0xd3, 0xd4, 0xd5, 0xd6, 0xd7, 0xd8, 0xd9, 0xda, 0xe2, 0xe3, 0xe4, 0xe5, 0xe6, 0xe7,
    0xe8, 0xe9, 0xea, 0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7, 0xf8, 0xf9, 0xfa};

// Code and length of every symbol of one Huffman table (canonical codes, T.81 Annex C).
struct HuffCodes {
  std::uint16_t code[256] = {};
  std::uint8_t length[256] = {};
};

constexpr HuffCodes MakeCodes(const std::uint8_t (&bits)[16], const std::uint8_t* values) {
  HuffCodes t;
  unsigned code = 0;
  int k = 0;
  for (int len = 1; len <= 16; ++len) {
    for (int i = 0; i < bits[len - 1]; ++i, ++k) {
      t.code[values[k]] = static_cast<std::uint16_t>(code++);
      t.length[values[k]] = static_cast<std::uint8_t>(len);
    }
    code <<= 1;
  }
  return t;
}

constexpr HuffCodes kDcLumaCodes = MakeCodes(kDcLumaBits, kDcValues);
constexpr HuffCodes kAcLumaCodes = MakeCodes(kAcLumaBits, kAcLumaValues);
constexpr HuffCodes kDcChromaCodes = MakeCodes(kDcChromaBits, kDcValues);
constexpr HuffCodes kAcChromaCodes = MakeCodes(kAcChromaBits, kAcChromaValues);

// The transforms below leave each block transposed: position v * 8 + u holds the
// coefficient of vertical frequency u and horizontal frequency v. This table maps
// zig-zag order straight onto that layout.
constexpr std::array<std::uint8_t, 64> MakeTransposedZigzag() {
  std::array<std::uint8_t, 64> t{};
  for (int k = 0; k < 64; ++k)
    t[k] = static_cast<std::uint8_t>((kZigzag[k] % 8) * 8 + kZigzag[k] / 8);
  return t;
}
constexpr std::array<std::uint8_t, 64> kTransposedZigzag = MakeTransposedZigzag();

// Moves the bits of a mask over the transposed layout to zig-zag order, one byte
// of the mask at a time: kZigzagBits[i][b] holds the bits of byte i with value b.
struct ZigzagBits {
  std::uint64_t bits[8][256] = {};
};
constexpr ZigzagBits MakeZigzagBits() {
  std::array<int, 64> zigzag_of{};  // transposed position -> zig-zag index
  for (int k = 0; k < 64; ++k) zigzag_of[kTransposedZigzag[k]] = k;
  ZigzagBits t;
  for (int i = 0; i < 8; ++i) {
    for (int b = 0; b < 256; ++b) {
      for (int j = 0; j < 8; ++j) {
        if (b & (1 << j)) t.bits[i][b] |= std::uint64_t{1} << zigzag_of[8 * i + j];
      }
    }
  }
  return t;
}
constexpr ZigzagBits kZigzagBits = MakeZigzagBits();

inline std::uint64_t ToZigzagOrder(std::uint64_t mask) {
  std::uint64_t out = 0;
  for (int i = 0; i < 8; ++i) out |= kZigzagBits.bits[i][(mask >> (8 * i)) & 0xFF];
  return out;
}

// Fixed-point colour conversion (T.871): 15 fractional bits. The luma weights sum
// to exactly 1 << 15 and each chroma row to 0, so no result leaves 0..255.
constexpr int kYR = 9798, kYG = 19235, kYB = 3735;
constexpr int kCbR = -5529, kCbG = -10855, kCbB = 16384;
constexpr int kCrR = 16384, kCrG = -13720, kCrB = -2664;
// Chroma is formed from the sum of a 2 x 2 group, so it carries two more bits.
// One less than a half keeps the top of the range at 255.
constexpr int kChromaShift = 17;
constexpr int kChromaOffset = (128 << kChromaShift) + (1 << (kChromaShift - 1)) - 1;

// Two 16-bit multipliers in one 32-bit lane, `low` first, for _mm_madd_epi16.
constexpr int MaddPair(int low, int high) {
  return static_cast<int>((static_cast<unsigned>(high) << 16) |
                          (static_cast<unsigned>(low) & 0xFFFF));
}

inline std::uint8_t LumaOf(const std::uint8_t* p) {
  return static_cast<std::uint8_t>((kYR * p[0] + kYG * p[1] + kYB * p[2] + (1 << 14)) >> 15);
}

// Writes bits most significant first into a buffer the caller keeps large enough,
// stuffing a zero byte after every 0xFF.
class BitWriter {
 public:
  explicit BitWriter(std::uint8_t* out) : out_(out) {}

  std::uint8_t* cursor() const { return out_; }
  void Rebase(std::uint8_t* out) { out_ = out; }

  // `count` is 1..32 and `bits` holds no bits above it.
  void Put(std::uint32_t bits, int count) {
    free_ -= count;
    if (free_ >= 0) {
      buffer_ = (buffer_ << count) | bits;
      return;
    }
    // Top up the full buffer with the leading bits; the rest stay in the low bits
    // of `bits`, and whatever sits above them is shifted out before the next flush.
    const int spill = -free_;
    buffer_ = (buffer_ << (count - spill)) | (bits >> spill);
    Flush64();
    buffer_ = bits;
    free_ += 64;
  }

  // Pads the last byte with 1 bits and writes out everything held.
  void Finish() {
    const int held = 64 - free_;
    const int pad = (8 - held % 8) % 8;
    if (pad != 0) Put((1u << pad) - 1, pad);
    for (int shift = 64 - free_ - 8; shift >= 0; shift -= 8)
      PutByte(static_cast<std::uint8_t>(buffer_ >> shift));
    buffer_ = 0;
    free_ = 64;
  }

 private:
  void PutByte(std::uint8_t b) {
    *out_++ = b;
    if (b == 0xFF) *out_++ = 0;
  }

  void Flush64() {
    constexpr std::uint64_t kOnes = 0x0101010101010101ull, kHighs = 0x8080808080808080ull;
    // Nonzero exactly when some byte is 0xFF (a zero byte of ~buffer_).
    if (((~buffer_ - kOnes) & buffer_ & kHighs) == 0) {
      const std::uint64_t big_endian = __builtin_bswap64(buffer_);
      std::memcpy(out_, &big_endian, 8);
      out_ += 8;
    } else {
      for (int shift = 56; shift >= 0; shift -= 8)
        PutByte(static_cast<std::uint8_t>(buffer_ >> shift));
    }
  }

  std::uint8_t* out_;
  std::uint64_t buffer_ = 0;
  int free_ = 64;
};

// One 1-D pass of the Arai-Agui-Nakajima DCT; outputs are scaled by the factors
// folded into the divisors. T is float or a vector of floats.
template <typename T>
inline void Dct8(T& d0, T& d1, T& d2, T& d3, T& d4, T& d5, T& d6, T& d7) {
  T tmp0 = d0 + d7, tmp7 = d0 - d7;
  T tmp1 = d1 + d6, tmp6 = d1 - d6;
  T tmp2 = d2 + d5, tmp5 = d2 - d5;
  T tmp3 = d3 + d4, tmp4 = d3 - d4;

  T tmp10 = tmp0 + tmp3, tmp13 = tmp0 - tmp3;
  T tmp11 = tmp1 + tmp2, tmp12 = tmp1 - tmp2;
  d0 = tmp10 + tmp11;
  d4 = tmp10 - tmp11;
  T z1 = (tmp12 + tmp13) * 0.707106781f;
  d2 = tmp13 + z1;
  d6 = tmp13 - z1;

  tmp10 = tmp4 + tmp5;
  tmp11 = tmp5 + tmp6;
  tmp12 = tmp6 + tmp7;
  T z5 = (tmp10 - tmp12) * 0.382683433f;
  T z2 = tmp10 * 0.541196100f + z5;
  T z4 = tmp12 * 1.306562965f + z5;
  T z3 = tmp11 * 0.707106781f;
  T z11 = tmp7 + z3, z13 = tmp7 - z3;
  d5 = z13 + z2;
  d3 = z13 - z2;
  d1 = z11 + z4;
  d7 = z11 - z4;
}

// Reciprocals of quantiser times DCT scale, in the transposed block layout.
struct alignas(16) Divisors {
  float value[64];
};

Divisors MakeDivisors(const std::array<std::uint8_t, 64>& quant) {
  static constexpr double kAanScale[8] = {1.0, 1.387039845, 1.306562965, 1.175875602,
                                          1.0, 0.785694958, 0.541196100, 0.275899379};
  Divisors d;
  for (int u = 0; u < 8; ++u) {
    for (int v = 0; v < 8; ++v) {
      d.value[v * 8 + u] =
          static_cast<float>(1.0 / (quant[u * 8 + v] * kAanScale[u] * kAanScale[v] * 8.0));
    }
  }
  return d;
}

// Forward DCT and quantisation of the 8 x 8 samples at `src` into `coef`, in the
// transposed layout. Returns the zig-zag indices of the nonzero coefficients as bits.
inline std::uint64_t TransformBlock(const std::uint8_t* src, std::size_t stride,
                                    const Divisors& div, std::int16_t* coef) {
#ifdef QEL_JPEG_SSE2
  __m128 lo[8], hi[8];
  const __m128i zero = _mm_setzero_si128();
  for (int r = 0; r < 8; ++r) {
    const __m128i px = _mm_unpacklo_epi8(
        _mm_loadl_epi64(reinterpret_cast<const __m128i*>(src + r * stride)), zero);
    lo[r] = _mm_cvtepi32_ps(_mm_unpacklo_epi16(px, zero));
    hi[r] = _mm_cvtepi32_ps(_mm_unpackhi_epi16(px, zero));
  }
  Dct8(lo[0], lo[1], lo[2], lo[3], lo[4], lo[5], lo[6], lo[7]);
  Dct8(hi[0], hi[1], hi[2], hi[3], hi[4], hi[5], hi[6], hi[7]);
  // Transpose the four 4 x 4 quarters; the off-diagonal ones swap places.
  _MM_TRANSPOSE4_PS(lo[0], lo[1], lo[2], lo[3]);
  _MM_TRANSPOSE4_PS(hi[4], hi[5], hi[6], hi[7]);
  _MM_TRANSPOSE4_PS(hi[0], hi[1], hi[2], hi[3]);
  _MM_TRANSPOSE4_PS(lo[4], lo[5], lo[6], lo[7]);
  for (int i = 0; i < 4; ++i) std::swap(hi[i], lo[i + 4]);
  Dct8(lo[0], lo[1], lo[2], lo[3], lo[4], lo[5], lo[6], lo[7]);
  Dct8(hi[0], hi[1], hi[2], hi[3], hi[4], hi[5], hi[6], hi[7]);
  // The samples were not level-shifted: remove 64 * 128 from the DC term.
  lo[0] = _mm_sub_ps(lo[0], _mm_set_ss(8192.0f));
  std::uint64_t zeros = 0;
  for (int r = 0; r < 8; r += 2) {
    __m128i q[2];
    for (int i = 0; i < 2; ++i) {
      const __m128i a =
          _mm_cvtps_epi32(_mm_mul_ps(lo[r + i], _mm_load_ps(div.value + (r + i) * 8)));
      const __m128i b =
          _mm_cvtps_epi32(_mm_mul_ps(hi[r + i], _mm_load_ps(div.value + (r + i) * 8 + 4)));
      q[i] = _mm_packs_epi32(a, b);
      _mm_store_si128(reinterpret_cast<__m128i*>(coef + (r + i) * 8), q[i]);
    }
    const __m128i is_zero =
        _mm_packs_epi16(_mm_cmpeq_epi16(q[0], zero), _mm_cmpeq_epi16(q[1], zero));
    zeros |= static_cast<std::uint64_t>(static_cast<std::uint32_t>(_mm_movemask_epi8(is_zero)))
             << (8 * r);
  }
  return ToZigzagOrder(~zeros);
#else
  float f[64];
  for (int r = 0; r < 8; ++r) {
    for (int c = 0; c < 8; ++c) f[r * 8 + c] = src[r * stride + c];
  }
  for (int c = 0; c < 8; ++c)
    Dct8(f[c], f[8 + c], f[16 + c], f[24 + c], f[32 + c], f[40 + c], f[48 + c], f[56 + c]);
  for (int r = 0; r < 8; ++r) {
    float* p = f + r * 8;
    Dct8(p[0], p[1], p[2], p[3], p[4], p[5], p[6], p[7]);
  }
  f[0] -= 8192.0f;
  for (int u = 0; u < 8; ++u) {
    for (int v = 0; v < 8; ++v) {
      const float x = f[u * 8 + v] * div.value[v * 8 + u];
      coef[v * 8 + u] = static_cast<std::int16_t>(x < 0 ? x - 0.5f : x + 0.5f);
    }
  }
  std::uint64_t nonzero = 0;
  for (int k = 0; k < 64; ++k)
    nonzero |= static_cast<std::uint64_t>(coef[kTransposedZigzag[k]] != 0) << k;
  return nonzero;
#endif
}

// Magnitude category of `v` and its appended bits (one's complement when negative).
inline int Category(int v, std::uint32_t* bits) {
  const int sign = v >> 31;
  const unsigned magnitude = static_cast<unsigned>((v ^ sign) - sign);
  const int size = magnitude == 0 ? 0 : 32 - __builtin_clz(magnitude);
  *bits = static_cast<std::uint32_t>(v + sign) & ((1u << size) - 1);
  return size;
}

// Codes one block from TransformBlock's coefficients and nonzero mask.
inline void EncodeBlock(const std::int16_t* coef, std::uint64_t nonzero, int* last_dc,
                        const HuffCodes& dc, const HuffCodes& ac, BitWriter& out) {
  std::uint32_t bits;
  int size = Category(coef[0] - *last_dc, &bits);
  *last_dc = coef[0];
  out.Put((static_cast<std::uint32_t>(dc.code[size]) << size) | bits, dc.length[size] + size);

  std::uint64_t mask = nonzero & ~std::uint64_t{1};
  int last = 0;
  while (mask != 0) {
    const int k = __builtin_ctzll(mask);
    mask &= mask - 1;
    int run = k - last - 1;
    last = k;
    for (; run >= 16; run -= 16) out.Put(ac.code[0xF0], ac.length[0xF0]);
    size = Category(coef[kTransposedZigzag[k]], &bits);
    const int symbol = (run << 4) | size;
    out.Put((static_cast<std::uint32_t>(ac.code[symbol]) << size) | bits, ac.length[symbol] + size);
  }
  if (last != 63) out.Put(ac.code[0x00], ac.length[0x00]);
}

// One MCU row of samples: 16 luma rows and 8 rows of each subsampled chroma plane,
// padded to whole MCUs by repeating the last column and row of the picture.
struct McuRowPlanes {
  std::size_t luma_stride;  // = 2 * chroma_stride
  std::size_t chroma_stride;
  std::uint8_t* y;
  std::uint8_t* cb;
  std::uint8_t* cr;
};

// Converts the picture rows `top` .. `top + 15` (clamped to the last row).
void ConvertMcuRow(const std::uint8_t* rgba, std::size_t stride, std::size_t width,
                   std::size_t height, std::size_t top, const McuRowPlanes& planes) {
  for (std::size_t j = 0; j < 8; ++j) {
    const std::uint8_t* row0 = rgba + std::min(top + 2 * j, height - 1) * stride;
    const std::uint8_t* row1 = rgba + std::min(top + 2 * j + 1, height - 1) * stride;
    std::uint8_t* y0 = planes.y + 2 * j * planes.luma_stride;
    std::uint8_t* y1 = y0 + planes.luma_stride;
    std::uint8_t* cb = planes.cb + j * planes.chroma_stride;
    std::uint8_t* cr = planes.cr + j * planes.chroma_stride;
    std::size_t x = 0;  // first picture column not yet converted; always even
#ifdef QEL_JPEG_SSE2
    const __m128i low_bytes = _mm_set1_epi16(0x00FF);
    const __m128i y_rb = _mm_set1_epi32(MaddPair(kYR, kYB)),
                  y_ga = _mm_set1_epi32(MaddPair(kYG, 0));
    const __m128i cb_rb = _mm_set1_epi32(MaddPair(kCbR, kCbB)),
                  cb_ga = _mm_set1_epi32(MaddPair(kCbG, 0));
    const __m128i cr_rb = _mm_set1_epi32(MaddPair(kCrR, kCrB)),
                  cr_ga = _mm_set1_epi32(MaddPair(kCrG, 0));
    const __m128i y_round = _mm_set1_epi32(1 << 14), c_offset = _mm_set1_epi32(kChromaOffset);
    for (; x + 16 <= width; x += 16) {
      __m128i luma0[4], luma1[4], blue[4], red[4];
      for (int q = 0; q < 4; ++q) {
        const __m128i p0 =
            _mm_loadu_si128(reinterpret_cast<const __m128i*>(row0 + 4 * (x + 4 * q)));
        const __m128i p1 =
            _mm_loadu_si128(reinterpret_cast<const __m128i*>(row1 + 4 * (x + 4 * q)));
        // 16-bit lanes: (r, b) and (g, a) of each pixel.
        const __m128i rb0 = _mm_and_si128(p0, low_bytes), ga0 = _mm_srli_epi16(p0, 8);
        const __m128i rb1 = _mm_and_si128(p1, low_bytes), ga1 = _mm_srli_epi16(p1, 8);
        luma0[q] = _mm_srli_epi32(
            _mm_add_epi32(_mm_add_epi32(_mm_madd_epi16(rb0, y_rb), _mm_madd_epi16(ga0, y_ga)),
                          y_round),
            15);
        luma1[q] = _mm_srli_epi32(
            _mm_add_epi32(_mm_add_epi32(_mm_madd_epi16(rb1, y_rb), _mm_madd_epi16(ga1, y_ga)),
                          y_round),
            15);
        // Sum each 2 x 2 group into the even pixel's lane.
        __m128i rb = _mm_add_epi16(rb0, rb1), ga = _mm_add_epi16(ga0, ga1);
        rb = _mm_add_epi16(rb, _mm_srli_epi64(rb, 32));
        ga = _mm_add_epi16(ga, _mm_srli_epi64(ga, 32));
        const __m128i b = _mm_srai_epi32(
            _mm_add_epi32(_mm_add_epi32(_mm_madd_epi16(rb, cb_rb), _mm_madd_epi16(ga, cb_ga)),
                          c_offset),
            kChromaShift);
        const __m128i r = _mm_srai_epi32(
            _mm_add_epi32(_mm_add_epi32(_mm_madd_epi16(rb, cr_rb), _mm_madd_epi16(ga, cr_ga)),
                          c_offset),
            kChromaShift);
        blue[q] = _mm_shuffle_epi32(b, _MM_SHUFFLE(3, 1, 2, 0));
        red[q] = _mm_shuffle_epi32(r, _MM_SHUFFLE(3, 1, 2, 0));
      }
      _mm_storeu_si128(reinterpret_cast<__m128i*>(y0 + x),
                       _mm_packus_epi16(_mm_packs_epi32(luma0[0], luma0[1]),
                                        _mm_packs_epi32(luma0[2], luma0[3])));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(y1 + x),
                       _mm_packus_epi16(_mm_packs_epi32(luma1[0], luma1[1]),
                                        _mm_packs_epi32(luma1[2], luma1[3])));
      const __m128i b16 = _mm_packs_epi32(_mm_unpacklo_epi64(blue[0], blue[1]),
                                          _mm_unpacklo_epi64(blue[2], blue[3]));
      const __m128i r16 =
          _mm_packs_epi32(_mm_unpacklo_epi64(red[0], red[1]), _mm_unpacklo_epi64(red[2], red[3]));
      _mm_storel_epi64(reinterpret_cast<__m128i*>(cb + x / 2), _mm_packus_epi16(b16, b16));
      _mm_storel_epi64(reinterpret_cast<__m128i*>(cr + x / 2), _mm_packus_epi16(r16, r16));
    }
#endif
    // The rest of the row and the padding, with columns clamped to the last one.
    for (std::size_t cx = x / 2; cx < planes.chroma_stride; ++cx) {
      const std::size_t xa = std::min(2 * cx, width - 1), xb = std::min(2 * cx + 1, width - 1);
      const std::uint8_t* a0 = row0 + 4 * xa;
      const std::uint8_t* b0 = row0 + 4 * xb;
      const std::uint8_t* a1 = row1 + 4 * xa;
      const std::uint8_t* b1 = row1 + 4 * xb;
      y0[2 * cx] = LumaOf(a0);
      y0[2 * cx + 1] = LumaOf(b0);
      y1[2 * cx] = LumaOf(a1);
      y1[2 * cx + 1] = LumaOf(b1);
      const int r = a0[0] + b0[0] + a1[0] + b1[0];
      const int g = a0[1] + b0[1] + a1[1] + b1[1];
      const int b = a0[2] + b0[2] + a1[2] + b1[2];
      cb[cx] = static_cast<std::uint8_t>((kCbR * r + kCbG * g + kCbB * b + kChromaOffset) >>
                                         kChromaShift);
      cr[cx] = static_cast<std::uint8_t>((kCrR * r + kCrG * g + kCrB * b + kChromaOffset) >>
                                         kChromaShift);
    }
  }
}

void Put16(std::string& out, unsigned v) {
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v & 0xFF));
}

void PutHuffTable(std::string& out, int table_class, int id, const std::uint8_t (&bits)[16],
                  const std::uint8_t* values) {
  out.push_back(static_cast<char>((table_class << 4) | id));
  int count = 0;
  for (std::uint8_t b : bits) {
    out.push_back(static_cast<char>(b));
    count += b;
  }
  out.append(reinterpret_cast<const char*>(values), count);
}

// SOI, DQT, SOF0, DHT and SOS.
std::string Headers(unsigned width, unsigned height) {
  std::string out;
  out.reserve(640);
  out.append("\xFF\xD8", 2);

  out.append("\xFF\xDB", 2);
  Put16(out, 2 + 2 * 65);
  for (int id = 0; id < 2; ++id) {
    const auto& quant = id == 0 ? kLumaQuant : kChromaQuant;
    out.push_back(static_cast<char>(id));  // 8-bit precision
    for (int k = 0; k < 64; ++k) out.push_back(static_cast<char>(quant[kZigzag[k]]));
  }

  out.append("\xFF\xC0", 2);
  Put16(out, 8 + 3 * 3);
  out.push_back(8);
  Put16(out, height);
  Put16(out, width);
  out.append("\x03\x01\x22\x00\x02\x11\x01\x03\x11\x01", 10);

  out.append("\xFF\xC4", 2);
  Put16(out, 2 + 4 * 17 + 2 * 12 + 2 * 162);
  PutHuffTable(out, 0, 0, kDcLumaBits, kDcValues);
  PutHuffTable(out, 1, 0, kAcLumaBits, kAcLumaValues);
  PutHuffTable(out, 0, 1, kDcChromaBits, kDcValues);
  PutHuffTable(out, 1, 1, kAcChromaBits, kAcChromaValues);

  out.append("\xFF\xDA", 2);
  Put16(out, 6 + 2 * 3);
  out.append("\x03\x01\x00\x02\x11\x03\x11\x00\x3F\x00", 10);
  return out;
}

// Upper bound of the coded size of one MCU: six blocks of a 20-bit DC code and 63
// AC codes of 26 bits, every byte possibly stuffed, plus a flush of slack.
constexpr std::size_t kMaxMcuBytes = 6 * 2 * ((20 + 63 * 26 + 7) / 8) + 16;

}  // namespace

Result<std::string> EncodeJpeg(const std::uint8_t* rgba, std::int64_t width, std::int64_t height,
                               std::size_t stride) {
  if (width >= 65536 || height >= 65536) return Error{"jpeg: image is too large to encode"};
  if (width <= 0 || height <= 0) {
    std::string out = Headers(0, 0);
    out.append("\xFF\xD9", 2);
    return out;
  }
  const std::size_t w = static_cast<std::size_t>(width), h = static_cast<std::size_t>(height);
  const std::size_t mcu_cols = (w + 15) / 16, mcu_rows = (h + 15) / 16;

  // One buffer: 16 luma rows, then 8 rows of each chroma plane.
  auto samples =
      std::make_unique_for_overwrite<std::uint8_t[]>(mcu_cols * 16 * 16 + 2 * mcu_cols * 8 * 8);
  McuRowPlanes row;
  row.luma_stride = mcu_cols * 16;
  row.chroma_stride = mcu_cols * 8;
  row.y = samples.get();
  row.cb = row.y + row.luma_stride * 16;
  row.cr = row.cb + row.chroma_stride * 8;

  const Divisors luma_div = MakeDivisors(kLumaQuant);
  const Divisors chroma_div = MakeDivisors(kChromaQuant);

  std::string out = Headers(static_cast<unsigned>(w), static_cast<unsigned>(h));
  std::size_t used = out.size();
  // A typical photograph needs 1 to 3 bits per pixel; grow when a row may not fit.
  out.resize(used + w * h / 3 + mcu_cols * kMaxMcuBytes);
  BitWriter bits(reinterpret_cast<std::uint8_t*>(out.data()) + used);

  alignas(16) std::int16_t mcu[6][64];
  int dc_y = 0, dc_cb = 0, dc_cr = 0;
  for (std::size_t my = 0; my < mcu_rows; ++my) {
    used = static_cast<std::size_t>(bits.cursor() - reinterpret_cast<std::uint8_t*>(out.data()));
    if (out.size() - used < mcu_cols * kMaxMcuBytes + 16) {
      out.resize(std::max(out.size() * 2, used + mcu_cols * kMaxMcuBytes + 16));
      bits.Rebase(reinterpret_cast<std::uint8_t*>(out.data()) + used);
    }
    ConvertMcuRow(rgba, stride, w, h, my * 16, row);
    for (std::size_t mx = 0; mx < mcu_cols; ++mx) {
      const std::uint8_t* y = row.y + mx * 16;
      std::uint64_t nonzero[6];
      nonzero[0] = TransformBlock(y, row.luma_stride, luma_div, mcu[0]);
      nonzero[1] = TransformBlock(y + 8, row.luma_stride, luma_div, mcu[1]);
      nonzero[2] = TransformBlock(y + 8 * row.luma_stride, row.luma_stride, luma_div, mcu[2]);
      nonzero[3] = TransformBlock(y + 8 * row.luma_stride + 8, row.luma_stride, luma_div, mcu[3]);
      nonzero[4] = TransformBlock(row.cb + mx * 8, row.chroma_stride, chroma_div, mcu[4]);
      nonzero[5] = TransformBlock(row.cr + mx * 8, row.chroma_stride, chroma_div, mcu[5]);
      for (int b = 0; b < 4; ++b)
        EncodeBlock(mcu[b], nonzero[b], &dc_y, kDcLumaCodes, kAcLumaCodes, bits);
      EncodeBlock(mcu[4], nonzero[4], &dc_cb, kDcChromaCodes, kAcChromaCodes, bits);
      EncodeBlock(mcu[5], nonzero[5], &dc_cr, kDcChromaCodes, kAcChromaCodes, bits);
    }
  }
  bits.Finish();
  used = static_cast<std::size_t>(bits.cursor() - reinterpret_cast<std::uint8_t*>(out.data()));
  out.resize(used);
  out.append("\xFF\xD9", 2);
  // The result may be held for a while (an upload queue); give back a large excess.
  if (out.capacity() / 2 > out.size()) out.shrink_to_fit();
  return out;
}

}  // namespace qel::codec
