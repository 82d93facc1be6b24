#include "codec/jpeg_banded.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "codec/jpeg_reconstruct.h"
#include "sys/mutex.h"

namespace qel::codec {
namespace {

using work::Pool;
using work::TaskGroup;

// One component of the frame as the bands read it.
struct Component {
  int h = 1, v = 1;                 // sampling factors
  std::size_t width_in_blocks = 0;  // blocks holding real samples
  std::int64_t block_rows = 0;      // likewise, rows of blocks
  std::size_t sample_width = 0;     // samples of real picture along a row
  std::int64_t sample_height = 0;
  std::uint16_t quant[64] = {};  // natural order
  std::vector<JBLOCKROW> rows;   // of the library's coefficient array, once read
};

// The coefficients of a single-scan file, held for a few rows of iMCUs at a
// time instead of the whole picture: row r lives in slot r % slots until the
// bands that read it are done. Stands in for the library's coefficient array
// of one component (see BandedDecode's memory hooks).
struct CoefficientRing {
  CoefficientRing(std::size_t blocks_per_row, int v_samp, std::int64_t slot_count)
      : blocks(blocks_per_row),
        v(v_samp),
        slots(slot_count),
        data(static_cast<JBLOCK*>(std::calloc(
            blocks_per_row * static_cast<std::size_t>(v_samp * slot_count), sizeof(JBLOCK)))),
        rows(static_cast<std::size_t>(v_samp * slot_count)) {
    if (data == nullptr) throw std::bad_alloc();
    for (std::size_t i = 0; i < rows.size(); ++i) rows[i] = data.get() + i * blocks;
  }
  JBLOCKROW Row(std::int64_t block_row) const {
    const std::int64_t slot = (block_row / v) % slots;
    return rows[static_cast<std::size_t>(slot * v + block_row % v)];
  }

  std::size_t blocks;
  int v;
  std::int64_t slots;
  struct Free {
    void operator()(JBLOCK* p) const { std::free(p); }
  };
  std::unique_ptr<JBLOCK[], Free> data;  // zero from the start, as the library's arrays
  std::vector<JBLOCKROW> rows;
  std::int64_t next_write = 0;  // the first iMCU row not yet handed to the library
};

// One banded decode of a prepared file, on the thread that runs it; its bands
// run on the pool and refer to it, so it waits for them before it is gone.
// Borrows the decompressor and the sink for its lifetime.
class BandedDecode {
 public:
  BandedDecode(Decompressor& d, Pool& pool, const RowSink& sink, int threads)
      : d_(d), cinfo_(d.cinfo()), group_(pool), sink_(sink) {
    width_ = cinfo_->image_width;
    height_ = cinfo_->image_height;
    max_v_ = cinfo_->max_v_samp_factor;
    total_rows_ = cinfo_->total_iMCU_rows;
    components_.resize(static_cast<std::size_t>(cinfo_->num_components));
    for (std::size_t i = 0; i < components_.size(); ++i) {
      const jpeg_component_info& info = cinfo_->comp_info[i];
      Component& c = components_[i];
      c.h = info.h_samp_factor;
      c.v = info.v_samp_factor;
      c.width_in_blocks = info.width_in_blocks;
      c.block_rows = info.height_in_blocks;
      c.sample_width = info.downsampled_width;
      c.sample_height = info.downsampled_height;
      c.rows.resize(static_cast<std::size_t>(total_rows_) * c.v);
    }
    // Bands of whole block rows, about four per thread so they even out.
    const std::int64_t per_band = (total_rows_ + 4 * threads - 1) / (4 * std::max(threads, 1));
    rows_per_band_ = std::max<std::int64_t>(per_band, (32 + 8 * max_v_ - 1) / (8 * max_v_));

    // A single interleaved scan delivers rows of blocks in order, final:
    // bands are queued as their rows come in, and the rows live in rings.
    streaming_ = !cinfo_->progressive_mode && cinfo_->comps_in_scan == cinfo_->num_components;
    if (streaming_) {
      readers_.reset(new std::atomic<int>[static_cast<std::size_t>(total_rows_)]());
      // Each row's count is its bands plus one for clearing its slot.
      for (std::int64_t r = 0; r < total_rows_; ++r) readers_[r] = 1;
      for (std::int64_t begin = 0; begin < total_rows_; begin += rows_per_band_) {
        const std::int64_t end = std::min(begin + rows_per_band_, total_rows_);
        for (std::int64_t r = begin; r < end; ++r) ++readers_[r];
        if (max_v_ == 2 && begin > 0) ++readers_[begin - 1];
        if (max_v_ == 2 && end < total_rows_) ++readers_[end];
      }
      // Room for the bands the pool works on and those queued behind them,
      // and the rows of context around a band.
      const std::int64_t slots = std::min(total_rows_, rows_per_band_ * (threads / 2 + 2) + 3);
      for (std::size_t i = 0; i < components_.size(); ++i) {
        const jpeg_component_info& info = cinfo_->comp_info[i];
        const std::size_t blocks = (info.width_in_blocks + info.h_samp_factor - 1) /
                                   info.h_samp_factor * info.h_samp_factor;
        rings_.push_back(std::make_unique<CoefficientRing>(blocks, info.v_samp_factor, slots));
      }
    }
  }

  // Bands still queued or running use the rings and counts: they finish first.
  ~BandedDecode() { WaitQuietly(); }
  BandedDecode(const BandedDecode&) = delete;
  BandedDecode& operator=(const BandedDecode&) = delete;

  // Entropy-decodes the file, queueing bands as their blocks are in, and
  // waits for all of them. `fallback` is set when the file turns out to need
  // the library's own decode after all (a progressive file not refined to
  // the end, which the library would smooth).
  Status Run(bool* fallback) {
    progress_.pub.progress_monitor = &BandedDecode::OnProgress;
    progress_.self = this;
    cinfo_->progress = &progress_.pub;
    jpeg_memory_mgr* mem = cinfo_->mem;
    if (streaming_) {
      request_ = mem->request_virt_barray;
      access_ = mem->access_virt_barray;
      cinfo_->client_data = this;
      mem->request_virt_barray = &BandedDecode::RequestArray;
      mem->access_virt_barray = &BandedDecode::AccessArray;
    }
    jvirt_barray_ptr* arrays = ReadCoefficients(cinfo_, d_.err());
    cinfo_->progress = nullptr;
    if (arrays == nullptr || failure_) {
      WaitQuietly();
      if (failure_) std::rethrow_exception(failure_);
      return d_.error();
    }
    if (streaming_) {
      Dispatch(total_rows_);  // queued as the last rows came in, normally
      group_.Wait();
      return Status::Ok();
    }
    arrays_ = arrays;
    if (cinfo_->progressive_mode && !FullyRefined()) {
      WaitQuietly();
      *fallback = true;
      return Status::Ok();
    }
    if (!Fetch()) {
      WaitQuietly();
      return d_.error();
    }
    Dispatch(total_rows_);
    group_.Wait();
    return Status::Ok();
  }

 private:
  struct Progress {
    jpeg_progress_mgr pub;
    BandedDecode* self;
  };

  static void OnProgress(j_common_ptr cinfo) {
    auto* progress = reinterpret_cast<Progress*>(cinfo->progress);
    progress->self->Progressed();
  }

  // On the decoding thread, inside the library: must neither throw nor jump.
  void Progressed() {
    if (!streaming_ || failure_) return;
    const std::int64_t done = cinfo_->input_iMCU_row;
    if (done == 0) return;
    if (!latched_) {
      LatchQuantTables();
      latched_ = true;
    }
    try {
      Dispatch(done);
    } catch (...) {
      failure_ = std::current_exception();
    }
  }

  // The scan's quantisation tables, latched by the library when it began.
  // A component no scan covered has no table; the library then dequantises
  // by zero (a flat grey), and so does this.
  void LatchQuantTables() {
    for (std::size_t i = 0; i < components_.size(); ++i) {
      const JQUANT_TBL* table = cinfo_->comp_info[i].quant_table;
      for (int k = 0; k < 64; ++k) components_[i].quant[k] = table ? table->quantval[k] : 0;
    }
  }

  // ---- the memory hooks: the library's coefficient arrays become rings ----

  static jvirt_barray_ptr RequestArray(j_common_ptr cinfo, int pool_id, boolean pre_zero,
                                       JDIMENSION blocks_per_row, JDIMENSION rows,
                                       JDIMENSION max_access) {
    auto* self = static_cast<BandedDecode*>(cinfo->client_data);
    if (self->requested_ < self->rings_.size()) {
      return reinterpret_cast<jvirt_barray_ptr>(self->rings_[self->requested_++].get());
    }
    return self->request_(cinfo, pool_id, pre_zero, blocks_per_row, rows, max_access);
  }

  static JBLOCKARRAY AccessArray(j_common_ptr cinfo, jvirt_barray_ptr array, JDIMENSION first,
                                 JDIMENSION rows, boolean writable) {
    auto* self = static_cast<BandedDecode*>(cinfo->client_data);
    for (const auto& ring : self->rings_) {
      if (reinterpret_cast<jvirt_barray_ptr>(ring.get()) != array) continue;
      JBLOCKARRAY out = self->RingRows(*ring, first, writable != FALSE);
      if (out == nullptr) {  // a band could not be queued: stop the decode
        cinfo->err->msg_code = JERR_OUT_OF_MEMORY;
        cinfo->err->msg_parm.i[0] = 0;
        (*cinfo->err->error_exit)(cinfo);
      }
      return out;
    }
    return self->access_(cinfo, array, first, rows, writable);
  }

  // The rows of the iMCU row starting at block row `first`. The library
  // writes each iMCU row once, in order: before the first write its slot is
  // waited for (running this decode's queued bands meanwhile) until the last
  // band reading the row before has cleared it, as the library's arrays
  // start out zero. Null when waiting cannot end.
  JBLOCKARRAY RingRows(CoefficientRing& ring, JDIMENSION first, bool writable) {
    const std::int64_t imcu = first / ring.v;
    const std::int64_t slot = imcu % ring.slots;
    if (writable && imcu >= ring.next_write) {
      try {
        if (imcu >= ring.slots && !WaitUntilRead(imcu - ring.slots)) return nullptr;
      } catch (...) {
        return nullptr;
      }
      ring.next_write = imcu + 1;
    }
    return &ring.rows[static_cast<std::size_t>(slot * ring.v)];
  }

  bool WaitUntilRead(std::int64_t row) EXCLUDES(read_mutex_) {
    sys::MutexLock lock(read_mutex_);
    while (readers_[row] > 0) {
      if (failure_) return false;
      lock.Unlock();
      const bool ran = group_.RunOne();
      lock.Lock();
      if (!ran && readers_[row] > 0) read_.Wait(read_mutex_);
    }
    return true;
  }

  bool FullyRefined() const {
    for (int c = 0; c < cinfo_->num_components; ++c)
      for (int k = 0; k < 64; ++k)
        if (cinfo_->coef_bits[c][k] != 0) return false;
    return true;
  }

  // Row pointers of every block row of the library's arrays, once read, and
  // the quantisation tables.
  bool Fetch() {
    LatchQuantTables();
    for (std::int64_t imcu = 0; imcu < total_rows_; ++imcu) {
      for (std::size_t i = 0; i < components_.size(); ++i) {
        Component& c = components_[i];
        JBLOCKARRAY rows = nullptr;
        const auto first = static_cast<JDIMENSION>(imcu * c.v);
        if (!AccessBlockRows(cinfo_, d_.err(), arrays_[i], first, static_cast<JDIMENSION>(c.v),
                             &rows)) {
          return false;
        }
        for (int r = 0; r < c.v; ++r) c.rows[first + r] = rows[r];
      }
    }
    return true;
  }

  JBLOCKROW BlockRow(std::size_t component, std::int64_t block_row) const {
    if (!rings_.empty()) return rings_[component]->Row(block_row);
    return components_[component].rows[static_cast<std::size_t>(block_row)];
  }

  // Queues every band whose blocks, and the row of blocks after it (the
  // context of 2 x 2 upsampling), are in.
  void Dispatch(std::int64_t done) {
    while (next_band_ < total_rows_) {
      const std::int64_t end = std::min(next_band_ + rows_per_band_, total_rows_);
      if (std::min(end + 1, total_rows_) > done) return;
      group_.Run([this, begin = next_band_, end] {
        try {
          Reconstruct(begin, end);
        } catch (...) {
          Finished(begin, end);
          throw;
        }
        Finished(begin, end);
      });
      next_band_ = end;
    }
  }

  void WaitQuietly() {
    try {
      group_.Wait();
    } catch (...) {
    }
  }

  // Inverse DCT of the block rows [first, last] of a component into `plane`
  // (stride: 8 samples a block), from plane row 0.
  void Idct(std::size_t component, std::int64_t first, std::int64_t last, std::uint8_t* plane,
            std::size_t stride) const {
    const Component& c = components_[component];
    for (std::int64_t b = first; b <= last; ++b) {
      IdctBlockRow(BlockRow(component, b)[0], c.width_in_blocks, c.quant,
                   plane + (b - first) * 8 * stride, stride);
    }
  }

  // The band [begin, end) no longer needs its rows of blocks (nor, with 2 x 2
  // chroma, the rows on either side); slots nobody needs are free again.
  void Finished(std::int64_t begin, std::int64_t end) EXCLUDES(read_mutex_) {
    if (readers_ == nullptr) return;
    const std::int64_t from = max_v_ == 2 ? std::max<std::int64_t>(begin - 1, 0) : begin;
    const std::int64_t to = max_v_ == 2 ? std::min(end + 1, total_rows_) : end;
    bool freed = false;
    for (std::int64_t r = from; r < to; ++r) {
      if (--readers_[r] != 1) continue;
      // The last reader clears the row's slot, here rather than on the
      // decoding thread, then frees it.
      for (const auto& ring : rings_) {
        for (int b = 0; b < ring->v; ++b) {
          std::memset(ring->Row(r * ring->v + b), 0, ring->blocks * sizeof(JBLOCK));
        }
      }
      readers_[r] = 0;
      freed = true;
    }
    if (freed) {
      sys::MutexLock lock(read_mutex_);
      read_.NotifyAll();
    }
  }

  // Pixel rows of the iMCU rows [begin, end) to the sink.
  void Reconstruct(std::int64_t begin, std::int64_t end) {
    const std::int64_t y0 = begin * 8 * max_v_;
    const std::int64_t y1 = std::min(end * 8 * max_v_, height_);
    const std::int64_t rows = y1 - y0;
    const std::size_t out_stride = static_cast<std::size_t>(width_) * 4;
    auto out = std::make_unique_for_overwrite<std::uint8_t[]>(out_stride * rows);

    const Component& luma = components_[0];
    const std::size_t luma_stride = luma.width_in_blocks * 8;
    const std::int64_t luma_first = y0 / 8, luma_last = (y1 - 1) / 8;
    auto luma_plane = std::make_unique_for_overwrite<std::uint8_t[]>(luma_stride * 8 *
                                                                     (luma_last - luma_first + 1));
    Idct(0, luma_first, luma_last, luma_plane.get(), luma_stride);
    const auto luma_row = [&](std::int64_t y) {
      return luma_plane.get() + static_cast<std::size_t>(y - luma_first * 8) * luma_stride;
    };

    if (components_.size() == 1) {
      for (std::int64_t y = y0; y < y1; ++y) {
        GreyToRgba(luma_row(y), static_cast<std::size_t>(width_),
                   out.get() + (y - y0) * out_stride);
      }
      sink_(y0, rows, out.get(), out_stride);
      return;
    }

    // Chroma sample rows needed: those under the band, and with 2 x 2
    // upsampling the nearest row above and below, within the picture.
    const Component& chroma = components_[1];
    const std::int64_t chroma_height = chroma.sample_height;
    std::int64_t lo = y0, hi = y1 - 1;
    if (max_v_ == 2) {
      lo = std::max<std::int64_t>(0, y0 / 2 - 1);
      hi = std::min<std::int64_t>(chroma_height - 1, (y1 - 1) / 2 + 1);
    }
    const std::size_t chroma_stride = chroma.width_in_blocks * 8;
    const std::int64_t chroma_first = lo / 8, chroma_last = hi / 8;
    const std::size_t plane_bytes = chroma_stride * 8 * (chroma_last - chroma_first + 1);
    auto cb_plane = std::make_unique_for_overwrite<std::uint8_t[]>(plane_bytes);
    auto cr_plane = std::make_unique_for_overwrite<std::uint8_t[]>(plane_bytes);
    Idct(1, chroma_first, chroma_last, cb_plane.get(), chroma_stride);
    Idct(2, chroma_first, chroma_last, cr_plane.get(), chroma_stride);
    const auto chroma_row = [&](const std::unique_ptr<std::uint8_t[]>& plane, std::int64_t k) {
      return plane.get() + static_cast<std::size_t>(k - chroma_first * 8) * chroma_stride;
    };

    const std::size_t wide = 2 * chroma.sample_width;
    auto cb_wide = std::make_unique_for_overwrite<std::uint8_t[]>(wide);
    auto cr_wide = std::make_unique_for_overwrite<std::uint8_t[]>(wide);
    const int h = luma.h;
    for (std::int64_t y = y0; y < y1; ++y) {
      const std::uint8_t* cb;
      const std::uint8_t* cr;
      if (h == 1) {
        cb = chroma_row(cb_plane, y);
        cr = chroma_row(cr_plane, y);
      } else if (max_v_ == 1) {
        UpsampleH2(chroma_row(cb_plane, y), chroma.sample_width, cb_wide.get());
        UpsampleH2(chroma_row(cr_plane, y), chroma.sample_width, cr_wide.get());
        cb = cb_wide.get();
        cr = cr_wide.get();
      } else {
        const std::int64_t k = y / 2;
        const std::int64_t far =
            y % 2 == 0 ? std::max<std::int64_t>(k - 1, 0) : std::min(k + 1, chroma_height - 1);
        UpsampleH2V2(chroma_row(cb_plane, k), chroma_row(cb_plane, far), chroma.sample_width,
                     cb_wide.get());
        UpsampleH2V2(chroma_row(cr_plane, k), chroma_row(cr_plane, far), chroma.sample_width,
                     cr_wide.get());
        cb = cb_wide.get();
        cr = cr_wide.get();
      }
      YccToRgba(luma_row(y), cb, cr, static_cast<std::size_t>(width_),
                out.get() + (y - y0) * out_stride);
    }
    sink_(y0, rows, out.get(), out_stride);
  }

  Decompressor& d_;
  j_decompress_ptr cinfo_;
  TaskGroup group_;
  const RowSink& sink_;
  std::int64_t width_ = 0, height_ = 0, max_v_ = 1, total_rows_ = 0;
  std::int64_t rows_per_band_ = 1;
  std::vector<Component> components_;
  Progress progress_{};
  jvirt_barray_ptr* arrays_ = nullptr;
  bool streaming_ = false;
  std::int64_t next_band_ = 0;
  std::exception_ptr failure_;
  bool latched_ = false;
  // Streaming: the rings, the library's own hooks they stand in for, and
  // for each iMCU row the bands yet to finish with it.
  std::vector<std::unique_ptr<CoefficientRing>> rings_;
  std::size_t requested_ = 0;
  decltype(jpeg_memory_mgr::request_virt_barray) request_ = nullptr;
  decltype(jpeg_memory_mgr::access_virt_barray) access_ = nullptr;
  std::unique_ptr<std::atomic<int>[]> readers_;
  // Guards no member (the counts are atomic): a band that frees a row
  // notifies under it, so a wait that has just seen the row in use cannot
  // miss that notify.
  sys::Mutex read_mutex_;
  sys::CondVar read_;
};

}  // namespace

bool IsKnownJpegLibrary(int jpeg_lib_version, long turbo_version_number) {
  return jpeg_lib_version == 62 && turbo_version_number >= 2001000 &&
         turbo_version_number < 2002000;
}

std::string CompiledJpegLibrary() {
#ifdef LIBJPEG_TURBO_VERSION_NUMBER
  const long turbo = LIBJPEG_TURBO_VERSION_NUMBER;
  std::string text = "libjpeg-turbo " + std::to_string(turbo / 1000000) + "." +
                     std::to_string(turbo / 1000 % 1000) + "." + std::to_string(turbo % 1000);
#else
  std::string text = "a libjpeg other than libjpeg-turbo";
#endif
  return text + ", libjpeg interface " + std::to_string(JPEG_LIB_VERSION);
}

bool IsBandedLayout(j_decompress_ptr cinfo) {
  const jpeg_component_info* c = cinfo->comp_info;
  if (cinfo->data_precision != 8) return false;
  if (cinfo->num_components == 1) {
    return cinfo->jpeg_color_space == JCS_GRAYSCALE && c[0].h_samp_factor == 1 &&
           c[0].v_samp_factor == 1;
  }
  if (cinfo->num_components != 3 || cinfo->jpeg_color_space != JCS_YCbCr) return false;
  for (int i = 1; i < 3; ++i) {
    if (c[i].h_samp_factor != 1 || c[i].v_samp_factor != 1) return false;
  }
  const int h = c[0].h_samp_factor, v = c[0].v_samp_factor;
  if (!((h == 1 && v == 1) || (h == 2 && v == 1) || (h == 2 && v == 2))) return false;
  return h == 1 || c[1].downsampled_width > 2;
}

Status DecodeBanded(Decompressor& d, Pool& pool, const RowSink& sink, bool* fallback) {
  BandedDecode banded(d, pool, sink, pool.size());
  return banded.Run(fallback);
}

}  // namespace qel::codec
