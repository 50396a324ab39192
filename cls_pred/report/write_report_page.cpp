// The report page at the end of a run, from the predictor's own result folder and image folder.
#include "cls_pred/cls_pred.h"
#include "cls_pred/report/report_page.h"

namespace cls_pred {

void cls_pred::write_report_page() {
  if (!_save_dir) throw error("write_report_page: no result directory yet; pred_file sets it (_save_dir) first");
  report_options options;
  options.result_dir = *_save_dir;
  options.img_dir = _args.get_text("img_dir");
  const report_written w = write_report(options);
  log_info("Report page: {} ({} files, {} thumbnails)", w.page, w.rows, w.thumbs);
}

}  // namespace cls_pred
