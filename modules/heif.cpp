// libcls_pred_heif.so: HEIC/HEIF and AVIF through libheif for the library (cls_pred/decode/heif_reader.h).
#include <climits>
#include <memory>

#include <libheif/heif.h>

#include "cls_pred/common/loadable_module.h"
#include "cls_pred/decode/heif_reader.h"

namespace {

// Decodes the primary image of a HEIF container in one pass: bytes become a context, the context
// gives a handle, the handle gives interleaved RGB pixels, and these are copied into a BGR matrix.
// Each libheif object goes into an owner as soon as it is obtained, so every early return releases
// it. Refused sizes and failed steps all end as an empty matrix.
template <class T, void (*release)(T*)>
struct releaser {
  void operator()(T* p) const { release(p); }
};
template <class T, void (*release)(T*)>
using owned = std::unique_ptr<T, releaser<T, release>>;

void free_context(heif_context* c) { heif_context_free(c); }
void free_handle(const heif_image_handle* h) { heif_image_handle_release(h); }
void free_image(const heif_image* i) { heif_image_release(i); }
void free_options(heif_decoding_options* o) { heif_decoding_options_free(o); }

// Both sides are bounded before they are multiplied, so a negative one never reaches the unsigned
// casts and the product stays at or below 2^40. A 4000 x 3000 image passes only if max_pixels is
// at least 12000000.
bool within(int w, int h, std::uint64_t max_pixels) {
  constexpr int max_side = 1 << 20;  // OpenCV's limit on a side
  return w >= 1 && h >= 1 && w <= max_side && h <= max_side && std::uint64_t(w) * std::uint64_t(h) <= max_pixels;
}

class codec final : public cls_pred::heif_codec {
 public:
  cv::Mat decode(const unsigned char* data, std::size_t size, std::uint64_t max_pixels) const override {
    if (size > std::size_t(INT_MAX)) return {};
    owned<heif_context, free_context> context(heif_context_alloc());
    if (!context) return {};
    // The context reads straight from the caller's buffer, so data must stay valid until the
    // context is freed, which happens before this call returns.
    if (heif_context_read_from_memory_without_copy(context.get(), data, size, nullptr).code != heif_error_Ok) return {};
    heif_image_handle* raw_handle = nullptr;
    if (heif_context_get_primary_image_handle(context.get(), &raw_handle).code != heif_error_Ok) return {};
    owned<const heif_image_handle, free_handle> handle(raw_handle);
    // The size after the transforms, which is also what gets allocated.
    if (!within(heif_image_handle_get_width(handle.get()), heif_image_handle_get_height(handle.get()), max_pixels))
      return {};

    owned<heif_decoding_options, free_options> options(heif_decoding_options_alloc());
    if (!options) return {};
    options->ignore_transformations = 0;
    options->convert_hdr_to_8bit = 1;
    heif_image* raw_image = nullptr;
    if (heif_decode_image(handle.get(), &raw_image, heif_colorspace_RGB, heif_chroma_interleaved_RGB, options.get())
            .code != heif_error_Ok)
      return {};
    owned<const heif_image, free_image> image(raw_image);
    int stride = 0;
    const uint8_t* rgb = heif_image_get_plane_readonly(image.get(), heif_channel_interleaved, &stride);
    const int w = heif_image_get_width(image.get(), heif_channel_interleaved);
    const int h = heif_image_get_height(image.get(), heif_channel_interleaved);
    // Measured again on the decoded plane, because these numbers, not the handle's, size the
    // matrix and bound the loops.
    if (!rgb || !within(w, h, max_pixels)) return {};
    try {
      cv::Mat bgr(h, w, CV_8UC3);
      for (int y = 0; y < h; ++y) {
        // Rows may be padded, so each starts at a multiple of the stride: with w = 5 and a stride
        // of 16, row 2 begins at byte 32, not 30.
        const uint8_t* in = rgb + std::size_t(y) * std::size_t(stride);
        uint8_t* out = bgr.ptr<uint8_t>(y);
        for (int x = 0; x < w; ++x, in += 3, out += 3) out[0] = in[2], out[1] = in[1], out[2] = in[0];
      }
      return bgr;
    } catch (...) {  // bad_alloc
      return {};
    }
  }
};

}  // namespace

extern "C" __attribute__((visibility("default"))) const char* cls_pred_module_version() { return CLS_PRED_VERSION; }

extern "C" __attribute__((visibility("default"))) const cls_pred::heif_codec* cls_pred_heif_codec() {
  static const codec c;
  return &c;
}
