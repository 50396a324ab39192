#pragma once
/// The report page of a result folder: report.html, its data files report_data.js and
/// report_data/, and thumbs/.
/// The page is self-contained: no network, no fonts or scripts from elsewhere; it opens from file://.
#include <cstddef>
#include <optional>
#include <string>

namespace cls_pred {

inline constexpr const char* report_page_name = "report.html";
inline constexpr const char* report_data_name = "report_data.js";
/// The folder of the rows' data files, one per folder of thumbnails: report_data/0000.js, ...
inline constexpr const char* report_folder_data_dir = "report_data";
/// Failed rows the page lists with their reason (results.csv has them all).
inline constexpr std::size_t report_failed_listed = 2000;

struct report_options {
  std::string result_dir;             ///< the folder holding results.csv
  std::optional<std::string> labels;  ///< CSV "file,label": adds eval's figures and the confusion matrix
  std::optional<std::string> img_dir; ///< where the images are, for thumbnails; else run.json's img_dir
  bool labels_from_folders = false;   ///< each row's first folder is its class, in place of `labels`
};

struct report_written {
  std::string page;                 ///< path of report.html
  std::size_t rows = 0, failed = 0; ///< files listed in results.csv, and how many of them failed
  std::size_t thumbs = 0;           ///< images with a thumbnail
  std::size_t video_opens = 0;      ///< times a video was opened for its frames' thumbnails
  bool evaluated = false;           ///< eval's figures are on the page
  bool pr_curves = false;           ///< pr_curves.csv was found and drawn
};

/// The page template, as embedded at build time.
const std::string& report_page_html();

/// Writes thumbs/, report_data.js and report.html into the result folder (each file replaced
/// whole). Errors name the file at fault.
report_written write_report(const report_options& options);

}  // namespace cls_pred
