#include "cls_pred/decode/jpeg_reader.h"

#include <csetjmp>
#include <cstdio>
#include <utility>
#include <vector>

#include <jpeglib.h>

#include "cls_pred/common/jpeg_error.h"

#include "cls_pred/decode/exif_orientation.h"
#include "cls_pred/decode/image_limits.h"

namespace cls_pred {

namespace {

void quiet(j_common_ptr, int) {}  // warnings (such as a file cut short) are imread's too, without its stderr line

/// The first APP1 marker, as imread takes its EXIF block from it.
int orientation_of(j_decompress_ptr cinfo) {
  for (jpeg_saved_marker_ptr m = cinfo->marker_list; m; m = m->next)
    if (m->marker == JPEG_APP0 + 1) return exif_orientation(m->data, m->data_length);
  return 1;
}

/// What may be set between setjmp and a longjmp out of libjpeg: plain values and the caller's
/// objects only, so that nothing with a destructor is skipped.
struct decode_state {
  jpeg_decompress_struct cinfo;
  jpeg_error_jump err;
  int orientation = 1;
  int denominator = 1;
  bool created = false;
};

/// The steps of libjpeg up to the header; false on a fault.
bool read_header(decode_state& s, const unsigned char* data, std::size_t size) {
  if (setjmp(s.err.jump)) return false;
  jpeg_create_decompress(&s.cinfo);
  s.created = true;
  jpeg_mem_src(&s.cinfo, data, static_cast<unsigned long>(size));
  jpeg_save_markers(&s.cinfo, JPEG_APP0 + 1, 0xffff);
  jpeg_read_header(&s.cinfo, TRUE);
  s.orientation = orientation_of(&s.cinfo);
  return true;
}

/// The output size at `denominator` and the colour conversion; false on a fault.
bool start(decode_state& s, int denominator) {
  if (setjmp(s.err.jump)) return false;
  s.cinfo.scale_num = 1;
  s.cinfo.scale_denom = static_cast<unsigned>(denominator);
  // imread's choices: BGR straight from libjpeg, or CMYK converted after (YCCK comes as CMYK).
  const bool cmyk = s.cinfo.num_components == 4;
  s.cinfo.out_color_space = cmyk ? JCS_CMYK : JCS_EXT_BGR;
  s.cinfo.out_color_components = cmyk ? 4 : 3;
  s.cinfo.dct_method = JDCT_ISLOW;
  s.cinfo.do_fancy_upsampling = TRUE;
  jpeg_calc_output_dimensions(&s.cinfo);
  return true;
}

bool decompress(decode_state& s, cv::Mat& out, std::vector<unsigned char>& cmyk_rows) {
  if (setjmp(s.err.jump)) return false;
  jpeg_start_decompress(&s.cinfo);
  const bool cmyk = s.cinfo.out_color_components == 4;
  const int width = static_cast<int>(s.cinfo.output_width);
  JSAMPROW rows[8];
  while (s.cinfo.output_scanline < s.cinfo.output_height) {
    const int y = static_cast<int>(s.cinfo.output_scanline);
    const int n = std::min<int>(8, out.rows - y);
    for (int i = 0; i < n; ++i)
      rows[i] = cmyk ? cmyk_rows.data() + std::size_t(i) * width * 4 : out.ptr<unsigned char>(y + i);
    const int got = static_cast<int>(jpeg_read_scanlines(&s.cinfo, rows, static_cast<JDIMENSION>(n)));
    if (got < 1) return false;
    if (cmyk)
      for (int i = 0; i < got; ++i) cmyk_row_to_bgr(rows[i], out.ptr<unsigned char>(y + i), width);
  }
  jpeg_finish_decompress(&s.cinfo);
  return true;
}

struct destroy_on_exit {
  decode_state& s;
  ~destroy_on_exit() {
    if (s.created) jpeg_destroy_decompress(&s.cinfo);
  }
};

}  // namespace

bool is_jpeg(const unsigned char* data, std::size_t size) {
  return size >= 3 && data[0] == 0xff && data[1] == 0xd8 && data[2] == 0xff;
}

void cmyk_row_to_bgr(const unsigned char* cmyk, unsigned char* bgr, int width) {
  for (int x = 0; x < width; ++x, cmyk += 4, bgr += 3) {
    const int c = cmyk[0], m = cmyk[1], y = cmyk[2], k = cmyk[3];
    bgr[2] = static_cast<unsigned char>(k - ((255 - c) * k >> 8));
    bgr[1] = static_cast<unsigned char>(k - ((255 - m) * k >> 8));
    bgr[0] = static_cast<unsigned char>(k - ((255 - y) * k >> 8));
  }
}

jpeg_picture decode_jpeg(const unsigned char* data, std::size_t size, const std::function<int(cv::Size)>& denominator_for,
                         cv::Mat reuse) {
  jpeg_picture result;
  if (!is_jpeg(data, size)) return result;
  decode_state s;
  s.cinfo.err = jpeg_std_error(&s.err.pub);
  s.err.pub.error_exit = jpeg_jump_out;
  s.err.pub.emit_message = quiet;
  destroy_on_exit guard{s};
  if (!read_header(s, data, size)) return result;
  const auto& c = s.cinfo;
  if (!c.ac_huff_tbl_ptrs[0] && !c.ac_huff_tbl_ptrs[1] && !c.dc_huff_tbl_ptrs[0] && !c.dc_huff_tbl_ptrs[1]) {
    result.for_opencv = true;
    return result;
  }

  cv::Size upright(static_cast<int>(s.cinfo.image_width), static_cast<int>(s.cinfo.image_height));
  if (orientation_swaps_sides(s.orientation)) std::swap(upright.width, upright.height);
  int d = denominator_for ? denominator_for(upright) : 1;
  if (d != 2 && d != 4 && d != 8) d = 1;
  if (!start(s, d)) return result;
  const cv::Size stored(static_cast<int>(s.cinfo.output_width), static_cast<int>(s.cinfo.output_height));
  if (!within_image_limits(stored)) return result;

  cv::Mat image;
  // Only a buffer that nothing else holds: decoding into a shared one would change another image.
  if (!reuse.empty() && reuse.isContinuous() && reuse.type() == CV_8UC3 && reuse.u && reuse.u->refcount == 1 &&
      reuse.total() == static_cast<std::size_t>(stored.area()))
    image = reuse.reshape(3, stored.height);
  reuse.release();
  std::vector<unsigned char> cmyk_rows;
  try {
    image.create(stored, CV_8UC3);  // nothing to do for a reused buffer
    if (s.cinfo.num_components == 4) cmyk_rows.resize(std::size_t(stored.width) * 4 * 8);
  } catch (...) {  // bad_alloc for a header that asks for too much memory
    return result;
  }
  if (!decompress(s, image, cmyk_rows)) return result;
  apply_orientation(s.orientation, image);
  result.image = image;
  result.denominator = d;
  return result;
}

}  // namespace cls_pred
