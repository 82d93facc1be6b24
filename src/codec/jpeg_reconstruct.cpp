/*
 * Turns dequantised coefficient blocks into samples, widens chroma rows and converts samples to
 * RGBA, all in integer arithmetic. The public functions do not call one another: the caller
 * carries the buffers from inverse DCT to upsampling to colour conversion. The DCT and the YCbCr
 * conversion each have a portable form and an AVX2 form, picked by a check of the processor on the
 * first call. Both forms have to give the same bytes, so a change to the arithmetic of one belongs
 * in the other too. The only shared state is the clamp table and the cached processor checks,
 * which are not written again once set.
 */
#include "codec/jpeg_reconstruct.h"

#include <algorithm>
#include <array>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace qel::codec {
namespace {

// Fixed-point constants of the accurate integer IDCT: FIX(x) with 13 bits.
constexpr int kConstBits = 13;
// Extra fraction bits kept between the passes. Pass 1 shifts by 13 - 2 = 11; pass 2 by 13 + 2 + 3
// = 18, the 3 being the division by 8 of a two-dimensional DCT. A lone DC of 80 becomes 320 after
// pass 1 and 10 after pass 2, so its samples are 138.
constexpr int kPass1Bits = 2;
// Unsigned, so that a product with a negative input wraps instead of being a signed overflow,
// which is undefined.
constexpr std::uint32_t kFix0_298631336 = 2446;
constexpr std::uint32_t kFix0_390180644 = 3196;
constexpr std::uint32_t kFix0_541196100 = 4433;
constexpr std::uint32_t kFix0_765366865 = 6270;
constexpr std::uint32_t kFix0_899976223 = 7373;
constexpr std::uint32_t kFix1_175875602 = 9633;
constexpr std::uint32_t kFix1_501321110 = 12299;
constexpr std::uint32_t kFix1_847759065 = 15137;
constexpr std::uint32_t kFix1_961570560 = 16069;
constexpr std::uint32_t kFix2_053119869 = 16819;
constexpr std::uint32_t kFix2_562915447 = 20995;
constexpr std::uint32_t kFix3_072711026 = 25172;

// The IDCT's output stage: the descaled value, centred on 128 and masked to
// 10 bits, indexes this table, which clamps to 0..255 for every value a
// conforming file can give and wraps around beyond, as the library's does.
struct IdctLimit {
  std::array<std::uint8_t, 1024> table;
  IdctLimit() {
    for (int x = 0; x < 1024; ++x) {
      // Index 1023 stands for -1 and gives 127, index 300 gives 255, and index 700 stands for -324
      // and gives 0.
      const int v = x < 512 ? x : x - 1024;  // the signed value it stands for
      table[static_cast<std::size_t>(x)] = static_cast<std::uint8_t>(v < -128  ? 0
                                                                     : v > 127 ? 255
                                                                               : v + 128);
    }
  }
};
// Filled during static initialisation and only read afterwards, so threads share it without a
// lock. The AVX2 form computes the same mapping instead of reading it.
const IdctLimit kIdctLimit;

// One 1-D pass over 8 lanes at once: lane l of row k is in[8k + l], the
// frequencies along k. Products and sums are taken modulo 2^32 (the values
// of a conforming file never get near that), the descaling shift is
// arithmetic. `kShift` is the pass's descale.
template <int kShift>
[[gnu::always_inline]] inline void IdctLanes(const std::int32_t* in, std::int32_t* out) {
  for (int l = 0; l < 8; ++l) {
    const auto at = [&](int k) { return static_cast<std::uint32_t>(in[8 * k + l]); };
    // Even part.
    std::uint32_t z2 = at(2), z3 = at(6);
    // The shared product z1 makes the rotation of terms 2 and 6 cost three multiplications instead
    // of four.
    std::uint32_t z1 = (z2 + z3) * kFix0_541196100;
    const std::uint32_t tmp2e = z1 - z3 * kFix1_847759065;
    const std::uint32_t tmp3e = z1 + z2 * kFix0_765366865;
    z2 = at(0);
    z3 = at(4);
    // Terms 0 and 4 have a factor of 1, so a shift brings them to the same 13-bit scale as the
    // products.
    const std::uint32_t tmp0e = (z2 + z3) << kConstBits;
    const std::uint32_t tmp1e = (z2 - z3) << kConstBits;
    const std::uint32_t tmp10 = tmp0e + tmp3e, tmp13 = tmp0e - tmp3e;
    const std::uint32_t tmp11 = tmp1e + tmp2e, tmp12 = tmp1e - tmp2e;
    // Odd part.
    std::uint32_t tmp0 = at(7), tmp1 = at(5), tmp2 = at(3), tmp3 = at(1);
    // The four sums need the raw inputs, so they come before tmp0 to tmp3 are scaled in place
    // below.
    z1 = tmp0 + tmp3;
    z2 = tmp1 + tmp2;
    z3 = tmp0 + tmp2;
    std::uint32_t z4 = tmp1 + tmp3;
    const std::uint32_t z5 = (z3 + z4) * kFix1_175875602;
    tmp0 *= kFix0_298631336;
    tmp1 *= kFix2_053119869;
    tmp2 *= kFix3_072711026;
    tmp3 *= kFix1_501321110;
    // The factors of z1 to z4 are negative in the algorithm; subtracting from 0u keeps the
    // constants positive and the arithmetic unsigned.
    z1 = 0u - z1 * kFix0_899976223;
    z2 = 0u - z2 * kFix2_562915447;
    z3 = 0u - z3 * kFix1_961570560 + z5;
    z4 = 0u - z4 * kFix0_390180644 + z5;
    tmp0 += z1 + z3;
    tmp1 += z2 + z4;
    tmp2 += z2 + z3;
    tmp3 += z1 + z4;
    // Half of the divisor, so the arithmetic shift rounds to nearest, with halves going up: at a
    // shift of 11, 1024 becomes 1 and -1024 becomes 0.
    constexpr std::uint32_t kRound = std::uint32_t{1} << (kShift - 1);
    const auto descale = [](std::uint32_t v) {
      return static_cast<std::int32_t>(v + kRound) >> kShift;
    };
    // Outputs k and 7 - k share an even part and differ only in the sign of the odd part, hence
    // the pairs.
    out[8 * 0 + l] = descale(tmp10 + tmp3);
    out[8 * 7 + l] = descale(tmp10 - tmp3);
    out[8 * 1 + l] = descale(tmp11 + tmp2);
    out[8 * 6 + l] = descale(tmp11 - tmp2);
    out[8 * 2 + l] = descale(tmp12 + tmp1);
    out[8 * 5 + l] = descale(tmp12 - tmp1);
    out[8 * 3 + l] = descale(tmp13 + tmp0);
    out[8 * 4 + l] = descale(tmp13 - tmp0);
  }
}

// Columns first (lanes are columns), then rows (lanes are rows, after a
// transpose), as the library does; it skips work for all-zero AC terms, which
// gives the same values as the full computation.
template <bool kWide>
[[gnu::always_inline]] inline void IdctBlock(const std::int16_t* coef, const std::uint16_t* quant,
                                             std::uint8_t* out, std::size_t stride) {
  alignas(32) std::int32_t in[64], ws[64], wt[64], px[64];
  for (int i = 0; i < 64; ++i) {
    // The coefficient is sign-extended before it turns unsigned, so the wrapped product still
    // reads as the right negative number: -3 times 16 comes back as -48.
    in[i] = static_cast<std::int32_t>(static_cast<std::uint32_t>(coef[i]) * quant[i]);
  }
  IdctLanes<kConstBits - kPass1Bits>(in, ws);
  for (int r = 0; r < 8; ++r)
    for (int k = 0; k < 8; ++k) wt[8 * k + r] = ws[8 * r + k];
  // This pass also leaves its result transposed: sample k of row r is at px[8k + r], which the
  // store loop below reads directly instead of transposing again.
  IdctLanes<kConstBits + kPass1Bits + 3>(wt, px);
  for (int r = 0; r < 8; ++r) {
    std::uint8_t* o = out + static_cast<std::size_t>(r) * stride;
    // Masking makes a negative value a valid index as well: -1 becomes 1023.
    for (int k = 0; k < 8; ++k) o[k] = kIdctLimit.table[px[8 * k + r] & 1023];
  }
}

#if defined(__x86_64__)
// The same passes with one register per row of a block: pass 1 works on the
// eight columns at once, a transpose turns rows into lanes for pass 2. The
// arithmetic is the portable form's, lane by lane (32-bit, wrapping).
struct Rows8 {
  // Before pass 1, r[k] holds coefficient row k, so a lane is a column. After the first transpose
  // a lane is a row, and after the second r[k] is a row of samples.
  __m256i r[8];
};

// Each helper carries the target attribute so that its intrinsics compile in a build whose
// baseline lacks AVX2. Being force-inlined, they can only be called from functions that have the
// same target.
#define QEL_AVX2 __attribute__((target("avx2"), always_inline)) inline
QEL_AVX2 __m256i mul(__m256i a, std::uint32_t k) {
  // Keeps the low 32 bits of each product, which are the same for signed and unsigned factors, so
  // this equals the portable multiplication modulo 2^32.
  return _mm256_mullo_epi32(a, _mm256_set1_epi32(static_cast<int>(k)));
}
QEL_AVX2 __m256i add(__m256i a, __m256i b) {
  return _mm256_add_epi32(a, b);
}
QEL_AVX2 __m256i sub(__m256i a, __m256i b) {
  return _mm256_sub_epi32(a, b);
}
template <int kShift>
QEL_AVX2 __m256i Descale(__m256i x) {
  return _mm256_srai_epi32(_mm256_add_epi32(x, _mm256_set1_epi32(1 << (kShift - 1))), kShift);
}

// Works in place: all eight registers are read into locals before the first result is stored, so
// keep the stores at the end. The steps and names follow IdctLanes one for one, which makes the
// two easy to compare.
template <int kShift>
QEL_AVX2 void IdctPassAvx2(Rows8& v) {
  __m256i z2 = v.r[2], z3 = v.r[6];
  __m256i z1 = mul(add(z2, z3), kFix0_541196100);
  const __m256i tmp2e = sub(z1, mul(z3, kFix1_847759065));
  const __m256i tmp3e = add(z1, mul(z2, kFix0_765366865));
  z2 = v.r[0];
  z3 = v.r[4];
  const __m256i tmp0e = _mm256_slli_epi32(add(z2, z3), kConstBits);
  const __m256i tmp1e = _mm256_slli_epi32(sub(z2, z3), kConstBits);
  const __m256i tmp10 = add(tmp0e, tmp3e), tmp13 = sub(tmp0e, tmp3e);
  const __m256i tmp11 = add(tmp1e, tmp2e), tmp12 = sub(tmp1e, tmp2e);
  __m256i tmp0 = v.r[7], tmp1 = v.r[5], tmp2 = v.r[3], tmp3 = v.r[1];
  z1 = add(tmp0, tmp3);
  z2 = add(tmp1, tmp2);
  z3 = add(tmp0, tmp2);
  __m256i z4 = add(tmp1, tmp3);
  const __m256i z5 = mul(add(z3, z4), kFix1_175875602);
  tmp0 = mul(tmp0, kFix0_298631336);
  tmp1 = mul(tmp1, kFix2_053119869);
  tmp2 = mul(tmp2, kFix3_072711026);
  tmp3 = mul(tmp3, kFix1_501321110);
  const __m256i zero = _mm256_setzero_si256();
  z1 = sub(zero, mul(z1, kFix0_899976223));
  z2 = sub(zero, mul(z2, kFix2_562915447));
  z3 = add(sub(zero, mul(z3, kFix1_961570560)), z5);
  z4 = add(sub(zero, mul(z4, kFix0_390180644)), z5);
  tmp0 = add(tmp0, add(z1, z3));
  tmp1 = add(tmp1, add(z2, z4));
  tmp2 = add(tmp2, add(z2, z3));
  tmp3 = add(tmp3, add(z1, z4));
  v.r[0] = Descale<kShift>(add(tmp10, tmp3));
  v.r[7] = Descale<kShift>(sub(tmp10, tmp3));
  v.r[1] = Descale<kShift>(add(tmp11, tmp2));
  v.r[6] = Descale<kShift>(sub(tmp11, tmp2));
  v.r[2] = Descale<kShift>(add(tmp12, tmp1));
  v.r[5] = Descale<kShift>(sub(tmp12, tmp1));
  v.r[3] = Descale<kShift>(add(tmp13, tmp0));
  v.r[4] = Descale<kShift>(sub(tmp13, tmp0));
}

// The unpack instructions work inside each 128-bit half, so a full transpose takes three stages.
// With rows a to h, t[0] starts a0 b0 a1 b1, u[0] starts a0 b0 c0 d0, and the last stage joins
// halves of u[0] and u[4] into a0 to h0.
QEL_AVX2 void Transpose8(Rows8& v) {
  __m256i t[8], u[8];
  for (int i = 0; i < 8; i += 2) {
    t[i] = _mm256_unpacklo_epi32(v.r[i], v.r[i + 1]);
    t[i + 1] = _mm256_unpackhi_epi32(v.r[i], v.r[i + 1]);
  }
  for (int i = 0; i < 8; i += 4) {
    u[i] = _mm256_unpacklo_epi64(t[i], t[i + 2]);
    u[i + 1] = _mm256_unpackhi_epi64(t[i], t[i + 2]);
    u[i + 2] = _mm256_unpacklo_epi64(t[i + 1], t[i + 3]);
    u[i + 3] = _mm256_unpackhi_epi64(t[i + 1], t[i + 3]);
  }
  // 0x20 pairs the two low halves, giving columns 0 to 3; 0x31 pairs the high halves, giving
  // columns 4 to 7.
  for (int i = 0; i < 4; ++i) {
    v.r[i] = _mm256_permute2x128_si256(u[i], u[i + 4], 0x20);
    v.r[i + 4] = _mm256_permute2x128_si256(u[i], u[i + 4], 0x31);
  }
}

// May run only on a processor with AVX2; IdctBlockRow checks before calling. Loads and stores are
// unaligned, so the buffers need no particular alignment.
__attribute__((target("avx2"))) void IdctBlockRowAvx2(const std::int16_t* coefficients,
                                                      std::size_t blocks,
                                                      const std::uint16_t* quant, std::uint8_t* out,
                                                      std::size_t stride) {
  __m256i q[8];
  for (int k = 0; k < 8; ++k) {
    // Widened once for the whole row of blocks. Quantisers are unsigned and get zero-extended,
    // while the coefficients below are signed and get sign-extended.
    q[k] = _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(quant + 8 * k)));
  }
  const __m256i mask = _mm256_set1_epi32(1023);
  const __m256i centre = _mm256_set1_epi32(128);
  const __m256i top = _mm256_set1_epi32(255);
  const __m256i wrap = _mm256_set1_epi32(896);
  const __m256i half = _mm256_set1_epi32(511);
  for (std::size_t b = 0; b < blocks; ++b) {
    const std::int16_t* coef = coefficients + 64 * b;
    Rows8 v;
    for (int k = 0; k < 8; ++k) {
      const __m256i c =
          _mm256_cvtepi16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(coef + 8 * k)));
      v.r[k] = _mm256_mullo_epi32(c, q[k]);
    }
    IdctPassAvx2<kConstBits - kPass1Bits>(v);
    Transpose8(v);
    IdctPassAvx2<kConstBits + kPass1Bits + 3>(v);
    Transpose8(v);  // back to rows of samples
    std::uint8_t* o = out + 8 * b;
    for (int r = 0; r < 8; ++r) {
      // The output table, computed: of the value masked to 10 bits, 0..127
      // is 128 more, up to 511 is 255, up to 895 is 0, the rest 896 less.
      const __m256i t = _mm256_and_si256(v.r[r], mask);
      // Right for masked values up to 511: 10 gives 138 and 300 gives 255. The next line covers
      // the upper half, where 1023 gives 127 and 700 gives 0; the comparison with 511 then picks
      // one of the two per lane.
      const __m256i low = _mm256_min_epi32(_mm256_add_epi32(t, centre), top);
      const __m256i high = _mm256_max_epi32(_mm256_sub_epi32(t, wrap), _mm256_setzero_si256());
      const __m256i px = _mm256_blendv_epi8(low, high, _mm256_cmpgt_epi32(t, half));
      // The values already lie in 0..255, so these packs only narrow. Splitting into 128-bit
      // halves first keeps the samples in order, since a 256-bit pack would interleave its halves.
      const __m128i words =
          _mm_packs_epi32(_mm256_castsi256_si128(px), _mm256_extracti128_si256(px, 1));
      // Writes exactly 8 bytes, so the neighbouring block's columns stay untouched.
      _mm_storel_epi64(reinterpret_cast<__m128i*>(o + static_cast<std::size_t>(r) * stride),
                       _mm_packus_epi16(words, words));
    }
  }
}
#undef QEL_AVX2

bool HasAvx2() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2");
}
#endif

// The JFIF equations in 16-bit fixed point, as the library's tables hold
// them: R = Y + round(1.402 (Cr - 128)), B = Y + round(1.772 (Cb - 128)),
// G = Y + floor((-0.34414 (Cb - 128) - 0.71414 (Cr - 128)) + 1/2), each
// factor rounded to 16 fraction bits. Computed rather than looked up, so the
// loop vectorises; the values are those of the tables.
constexpr int kScaleBits = 16;
constexpr std::int32_t kHalf = std::int32_t{1} << (kScaleBits - 1);
// Adding 0.5 and truncating rounds to nearest only for x >= 0, which is why the green factors are
// stored positive and subtracted later. 1.402 becomes 91881.
constexpr std::int32_t Fix(double x) {
  return static_cast<std::int32_t>(x * (1L << kScaleBits) + 0.5);
}
constexpr std::int32_t kCrR = Fix(1.40200), kCbB = Fix(1.77200);
constexpr std::int32_t kCrG = Fix(0.71414), kCbG = Fix(0.34414);

// With Y = 100, Cb = 128 and Cr = 228, red is 100 + 140 = 240, green is 100 - 71 = 29 and blue
// stays 100. The products stay below 2^24 in size, so 32 bits are ample.
template <bool kWide>
[[gnu::always_inline]] inline void YccRow(const std::uint8_t* y, const std::uint8_t* cb,
                                          const std::uint8_t* cr, std::size_t width,
                                          std::uint8_t* rgba) {
  for (std::size_t x = 0; x < width; ++x) {
    const std::int32_t l = y[x];
    const std::int32_t b = cb[x] - 128;
    const std::int32_t r = cr[x] - 128;
    const std::int32_t red = l + ((kCrR * r + kHalf) >> kScaleBits);
    // Both products are summed before the single rounding shift; rounding them separately could
    // change the result by one.
    const std::int32_t green = l + ((-kCbG * b + kHalf - kCrG * r) >> kScaleBits);
    const std::int32_t blue = l + ((kCbB * b + kHalf) >> kScaleBits);
    rgba[4 * x] = static_cast<std::uint8_t>(std::clamp(red, 0, 255));
    rgba[4 * x + 1] = static_cast<std::uint8_t>(std::clamp(green, 0, 255));
    rgba[4 * x + 2] = static_cast<std::uint8_t>(std::clamp(blue, 0, 255));
    rgba[4 * x + 3] = 255;
  }
}

#if defined(__x86_64__)
// Converts 16 pixels a turn and leaves the last 0 to 15 to YccRow: a width of 37 gives two turns
// and 5 scalar pixels. Loads never reach past `width`, so the rows need no padding.
__attribute__((target("avx2"))) void YccRowAvx2(const std::uint8_t* y, const std::uint8_t* cb,
                                                const std::uint8_t* cr, std::size_t width,
                                                std::uint8_t* rgba) {
  const __m256i centre = _mm256_set1_epi32(128);
  const __m256i half = _mm256_set1_epi32(kHalf);
  const __m256i cr_r = _mm256_set1_epi32(kCrR), cb_b = _mm256_set1_epi32(kCbB);
  const __m256i cr_g = _mm256_set1_epi32(kCrG), cb_g = _mm256_set1_epi32(kCbG);
  const __m128i opaque = _mm_set1_epi8(static_cast<char>(0xff));
  std::size_t x = 0;
  for (; x + 16 <= width; x += 16) {
    __m128i channel[3];
    // Eight pixels fill a register once widened to 32 bits, which the products need, so 16 pixels
    // take two halves.
    for (int half_row = 0; half_row < 2; ++half_row) {
      const std::size_t at = x + 8 * half_row;
      const __m256i l =
          _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(y + at)));
      const __m256i b = _mm256_sub_epi32(
          _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(cb + at))), centre);
      const __m256i r = _mm256_sub_epi32(
          _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(cr + at))), centre);
      const __m256i red = _mm256_add_epi32(
          l, _mm256_srai_epi32(_mm256_add_epi32(_mm256_mullo_epi32(cr_r, r), half), kScaleBits));
      const __m256i green = _mm256_add_epi32(
          l, _mm256_srai_epi32(_mm256_sub_epi32(_mm256_sub_epi32(half, _mm256_mullo_epi32(cb_g, b)),
                                                _mm256_mullo_epi32(cr_g, r)),
                               kScaleBits));
      const __m256i blue = _mm256_add_epi32(
          l, _mm256_srai_epi32(_mm256_add_epi32(_mm256_mullo_epi32(cb_b, b), half), kScaleBits));
      const __m256i values[3] = {red, green, blue};
      for (int c = 0; c < 3; ++c) {
        // Saturating packs clamp to 0..255 as the library's table does.
        const __m128i words = _mm_packs_epi32(_mm256_castsi256_si128(values[c]),
                                              _mm256_extracti128_si256(values[c], 1));
        const __m128i bytes = _mm_packus_epi16(words, words);
        // The first half waits in the low 8 bytes until the second is placed above it.
        channel[c] = half_row == 0 ? bytes : _mm_unpacklo_epi64(channel[c], bytes);
      }
    }
    // Interleaving bytes gives R G and B A pairs; interleaving those pairs as 16-bit units gives
    // whole RGBA pixels, four per store, in order.
    const __m128i rg_lo = _mm_unpacklo_epi8(channel[0], channel[1]);
    const __m128i rg_hi = _mm_unpackhi_epi8(channel[0], channel[1]);
    const __m128i ba_lo = _mm_unpacklo_epi8(channel[2], opaque);
    const __m128i ba_hi = _mm_unpackhi_epi8(channel[2], opaque);
    auto* out = reinterpret_cast<__m128i*>(rgba + 4 * x);
    _mm_storeu_si128(out, _mm_unpacklo_epi16(rg_lo, ba_lo));
    _mm_storeu_si128(out + 1, _mm_unpackhi_epi16(rg_lo, ba_lo));
    _mm_storeu_si128(out + 2, _mm_unpacklo_epi16(rg_hi, ba_hi));
    _mm_storeu_si128(out + 3, _mm_unpackhi_epi16(rg_hi, ba_hi));
  }
  YccRow<true>(y + x, cb + x, cr + x, width - x, rgba + 4 * x);
}
#endif

}  // namespace

void IdctBlockRow(const std::int16_t* coefficients, std::size_t blocks, const std::uint16_t* quant,
                  std::uint8_t* out, std::size_t stride) {
#if defined(__x86_64__)
  // Checked once, on the first call; C++ makes the initialisation of a local static thread-safe.
  static const bool wide = HasAvx2();
  if (wide) return IdctBlockRowAvx2(coefficients, blocks, quant, out, stride);
#endif
  for (std::size_t b = 0; b < blocks; ++b)
    IdctBlock<false>(coefficients + 64 * b, quant, out + 8 * b, stride);
}

// The two end samples have no outer neighbour and are copied. Rounding adds 1 for left outputs and
// 2 for right ones, so that halves do not all round the same way. The input 10, 20, 30 becomes 10,
// 13, 17, 23, 27, 30.
void UpsampleH2(const std::uint8_t* in, std::size_t width, std::uint8_t* out) {
  int value = in[0];
  *out++ = static_cast<std::uint8_t>(value);
  *out++ = static_cast<std::uint8_t>((value * 3 + in[1] + 2) >> 2);
  for (std::size_t x = 1; x + 1 < width; ++x) {
    value = in[x] * 3;
    *out++ = static_cast<std::uint8_t>((value + in[x - 1] + 1) >> 2);
    *out++ = static_cast<std::uint8_t>((value + in[x + 1] + 2) >> 2);
  }
  value = in[width - 1];
  *out++ = static_cast<std::uint8_t>((value * 3 + in[width - 2] + 1) >> 2);
  *out = static_cast<std::uint8_t>(value);
}

void UpsampleH2V2(const std::uint8_t* near, const std::uint8_t* far, std::size_t width,
                  std::uint8_t* out) {
  // Column sums weigh the near row 3 to 1, a scale of 4; weighing columns 3 to 1 again gives 16,
  // hence the shift by 4. At the ends, a factor of 4 replaces the missing neighbour.
  int this_sum = near[0] * 3 + far[0];
  int next_sum = near[1] * 3 + far[1];
  *out++ = static_cast<std::uint8_t>((this_sum * 4 + 8) >> 4);
  *out++ = static_cast<std::uint8_t>((this_sum * 3 + next_sum + 7) >> 4);
  int last_sum = this_sum;
  this_sum = next_sum;
  // Emits the two outputs of column x - 1, whose right neighbour is only now known. The sums slide
  // along, so each column is summed once; the last column is written after the loop.
  for (std::size_t x = 2; x < width; ++x) {
    next_sum = near[x] * 3 + far[x];
    *out++ = static_cast<std::uint8_t>((this_sum * 3 + last_sum + 8) >> 4);
    *out++ = static_cast<std::uint8_t>((this_sum * 3 + next_sum + 7) >> 4);
    last_sum = this_sum;
    this_sum = next_sum;
  }
  *out++ = static_cast<std::uint8_t>((this_sum * 3 + last_sum + 8) >> 4);
  *out = static_cast<std::uint8_t>((this_sum * 4 + 7) >> 4);
}

void YccToRgba(const std::uint8_t* y, const std::uint8_t* cb, const std::uint8_t* cr,
               std::size_t width, std::uint8_t* rgba) {
#if defined(__x86_64__)
  static const bool wide = HasAvx2();
  if (wide) return YccRowAvx2(y, cb, cr, width, rgba);
#endif
  YccRow<false>(y, cb, cr, width, rgba);
}

// Gives what YccToRgba gives for Cb = Cr = 128, where the chroma terms vanish.
void GreyToRgba(const std::uint8_t* y, std::size_t width, std::uint8_t* rgba) {
  for (std::size_t x = 0; x < width; ++x, rgba += 4) {
    rgba[0] = rgba[1] = rgba[2] = y[x];
    rgba[3] = 255;
  }
}

}  // namespace qel::codec
