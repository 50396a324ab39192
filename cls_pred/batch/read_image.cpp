/*
 * Sets up how a run reads its photos, reads one photo with its time, and passes large pixel
 * buffers from finished files to later ones. A photo_reading made once from the options goes into
 * each read_image_file call. The recycler's list is shared between threads, so its mutex guards
 * every access to it.
 */
#include "cls_pred/batch/read_image.h"

#include <utility>

#include "cls_pred/common/clock.h"
#include "cls_pred/decode/photo_reader.h"
#include "cls_pred/network/input_settings.h"
#include "cls_pred/prediction/image_package.h"

namespace cls_pred {

photo_reading photo_reading_of(const args& a) {
  photo_reading r;
  r.scale = read_decode_scale(a);
  sampling_geometry& g = r.geometry;
  g.resize_w = a.get_int32("resize_w");
  g.resize_h = a.get_int32("resize_h");
  g.resize_scale = a.get_real("resize_scale");
  g.splits_num = a.get_int32("splits_num");
  g.splits_kernel = a.get_int32("splits_kernel");
  g.splits_pad = a.get_int32("splits_pad");
  g.crop_type = a.get_text("crop_type").value_or("none");
  g.crop_w = a.get_int32("crop_w");
  g.crop_h = a.get_int32("crop_h");
  g.crop_r = a.get_int32("crop_r");
  g.data_size = a.get_int32("data_size");
  // Overrides the scale after read_decode_scale has run, so a wrong option value still fails when
  // the fallback applies.
  if (!own_image_package()) r.scale = decode_scale::full;
  return r;
}

cv::Mat read_image(const std::string& path) { return read_photo(path).image; }

void image_recycler::give(cv::Mat&& image) {
  // A count of 1 means no other Mat shares the pixels; a copy kept by a hook makes it 2, and a
  // later decode would overwrite that picture. A 4000x3000 photo has 36,000,000 bytes, above the
  // 8,388,608 needed.
  const bool keep = image.isContinuous() && image.type() == CV_8UC3 && image.u && image.u->refcount == 1 &&
                    image.total() * image.elemSize() >= smallest_bytes;
  if (!keep) return;
  std::lock_guard<std::mutex> lock(mutex_);
  if (kept_.size() < most_) kept_.push_back(std::move(image));
}

cv::Mat image_recycler::take() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (kept_.empty()) return {};
  cv::Mat image = std::move(kept_.back());
  kept_.pop_back();
  return image;
}

std::size_t image_recycler::kept() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return kept_.size();
}

file_outcome read_image_file(const std::string& img_file, const photo_reading& reading, cv::Mat reuse) {
  file_outcome f;
  {
    scoped_timer timer(f.tm_imread);
    jpeg_scaling scaling;
    // Otherwise scaling stays empty and the photo is read in full.
    if (reading.scale == decode_scale::automatic)
      scaling = [&g = reading.geometry](cv::Size size) { return auto_denominator(size, g); };
    photo p = read_photo(img_file, scaling, std::move(reuse));  // an unusable image is empty, not an error (read_image.h)
    f.im_inp = std::move(p.image);
    f.jpeg = p.jpeg;
    f.denominator = p.denominator;
  }
  return f;
}

bool suggests_auto_scale(cv::Size size, const photo_reading& reading) {
  return reading.scale == decode_scale::full && auto_denominator(size, reading.geometry) >= 2;
}

}  // namespace cls_pred
