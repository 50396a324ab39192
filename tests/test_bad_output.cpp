// Output that cannot be written: a result directory that cannot be made or written, a full disk
// (/dev/full in the way of a file, and a small tmpfs when running as root), and pred_dir inside
// img_dir. Each failure is an error naming the file; rows written before it stay complete.
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <tuple>

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>

#include "cls_pred/cls_pred.h"
#include "cls_pred/common/csv.h"
#include "fixtures/capture.h"
#include "fixtures/error_of.h"
#include "fixtures/files.h"
#include "fixtures/tool_process.h"

using namespace cls_pred;
using fixtures::error_of;
namespace fs = std::filesystem;
using fixtures::lines_of;
using fixtures::slurp;

namespace {

struct output_run {
  fixtures::scratch_dir dir{"bad_output"};
  fixtures::tiny_model model = fixtures::tiny_model::write(dir.path / "model");
  fs::path img_dir = dir.path / "imgs";
  fixtures::host_guard g;

  explicit output_run(int images = 3) {
    fs::create_directories(img_dir);
    cv::Mat noise(64, 64, CV_8UC3);
    for (int i = 0; i < images; ++i) {
      cv::randu(noise, 0, 256);
      cv::imwrite((img_dir / ("img" + std::to_string(i) + ".jpg")).string(), noise);
    }
  }
  std::shared_ptr<::cls_pred::cls_pred> predictor(const fs::path& pred_dir, bool save = true) const {
    return ::cls_pred::cls_pred::make(
        fixtures::config({"a", "b"}, {{"a", 0.0}, {"b", 0.0}}),
        std::vector<std::string>{"--def", model.prototxt, "--net", model.caffemodel, "--data_size", "8", "--force_cpu",
                                 "1", "--img_dir", img_dir.string(), "--pred_dir", pred_dir.string(), "--save_img",
                                 save ? "True" : "False", "--save_mark", save ? "True" : "False"});
  }
};

/// The name the run takes second: it lists the folder in its own order.
std::string second_listed(const fs::path& dir) {
  auto it = fs::directory_iterator(dir);
  return (++it)->path().filename().string();
}

/// Every line of a table ends with a newline and has the table's field count.
void expect_complete_rows(const fs::path& table, std::size_t fields) {
  const std::string text = slurp(table);
  if (text.empty()) return;
  EXPECT_EQ(text.back(), '\n') << table;
  for (const auto& line : lines_of(text)) {
    std::size_t n = 1;
    for (char c : line) n += c == ' ';
    EXPECT_EQ(n, fields) << table << ": " << line;
  }
}

TEST(bad_output, result_directory_that_cannot_be_made) {
  output_run r;
  // A file in the way of the result directory, or of one of its parents.
  const fs::path in_the_way = r.dir.write("file", "x");
  EXPECT_NE(error_of([&] { r.predictor(in_the_way)->pred_file(); }).find("cannot create directory '" + (in_the_way / "imgs").string() + "'"),
            std::string::npos);
  EXPECT_NE(error_of([&] { r.predictor(in_the_way / "deeper")->pred_file(); }).find((in_the_way / "deeper").string()),
            std::string::npos);
  // A file where the marked images' folder goes: the first save fails, naming it.
  const fs::path out = r.dir.path / "out";
  r.dir.write("out/imgs/images_pred", "x");
  EXPECT_NE(error_of([&] { r.predictor(out)->pred_file(); }).find((out / "imgs" / "images_pred").string()), std::string::npos);
}

TEST(bad_output, result_directory_the_tool_may_not_write) {
  output_run r;
  // As root, only another user meets the permission: the tool then runs as nobody.
  if (const std::string why = fixtures::another_user_unavailable(r.dir.path); !why.empty()) GTEST_SKIP() << why;
  const fs::path locked = r.dir.path / "locked";
  fs::create_directories(locked / "imgs");
  fs::permissions(locked / "imgs", fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                                       fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec);
  const auto ran = fixtures::run_tool({"--model_config", r.model.config, "--img_dir", r.img_dir.string(), "--pred_dir",
                                       locked.string()},
                                      r.dir.path, {}, true);
  EXPECT_EQ(ran.status, 1);
  EXPECT_NE(ran.err.find("cannot create report file '" + (locked / "imgs" / "summary.txt").string() + "'"),
            std::string::npos)
      << ran.err;
  EXPECT_NE(ran.err.find("Permission denied"), std::string::npos) << ran.err;
}

TEST(bad_output, full_device_in_the_way_of_a_report_or_an_image_is_an_error_naming_it) {
  if (::access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no writable /dev/full";
  const struct {
    std::string file;
    std::size_t detail_rows;  // rows of detail.csv that are complete when the run ends
  } cases[] = {
      {"tm.csv", 0},             // its header cannot be written: nothing starts
      {"summary.txt", 3},        // every row is there; the summary fails at the end
      {"images_pred/Found_<second>", 1},  // the second image's marked copy fails
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    output_run r;
    const fs::path save = r.dir.path / "out" / "imgs";
    const bool image = c.file.find("<second>") != std::string::npos;
    const std::string file = image ? "images_pred/Found_" + second_listed(r.img_dir) : c.file;
    fs::create_directories((save / file).parent_path());
    fs::create_symlink("/dev/full", save / file);
    const std::string message = error_of([&] { r.predictor(r.dir.path / "out")->pred_file(); });
    EXPECT_NE(message.find((save / file).string()), std::string::npos) << message;
    if (!image) {
      EXPECT_NE(message.find("No space left on device"), std::string::npos) << message;
    }
    if (c.file != "tm.csv") {
      EXPECT_EQ(lines_of(slurp(save / "detail.csv")).size(), c.detail_rows + 1);
      expect_complete_rows(save / "detail.csv", 4);
      expect_complete_rows(save / "tm.csv", 9);
    }
  }
}

/// A tmpfs of a few kilobytes, for as long as the object lives.
struct small_tmpfs {
  fs::path path;
  bool mounted = false;
  small_tmpfs(const fs::path& p, const std::string& size) : path(p) {
    fs::create_directories(path);
    mounted = ::mount("tmpfs", path.c_str(), "tmpfs", 0, ("size=" + size + ",mode=0777").c_str()) == 0;
  }
  ~small_tmpfs() {
    if (mounted) ::umount2(path.c_str(), MNT_DETACH);
  }
};

TEST(bad_output, a_disk_that_fills_up_mid_run_ends_it_with_an_error_and_complete_rows) {
  output_run r(150);
  // Marked images fill 40 KiB (in either image folder: results.csv shares the disk); without
  // them, the tables outgrow 3 pages of 4 KiB, mid-row (run.json takes a fourth).
  for (const auto& [size, save, full] : {std::tuple{"40k", true, "images_"}, std::tuple{"16k", false, ".csv"}}) {
    SCOPED_TRACE(size);
    small_tmpfs disk(r.dir.path / "disk", size);
    if (!disk.mounted) GTEST_SKIP() << "cannot mount a tmpfs here (needs root and mount rights)";
    const std::string message = error_of([&, save = save] { r.predictor(disk.path, save)->pred_file(); });
    EXPECT_NE(message.find(disk.path.string()), std::string::npos) << message;
    EXPECT_NE(message.find(full), std::string::npos) << message;
    const fs::path dir = disk.path / "imgs";
    EXPECT_GT(lines_of(slurp(dir / "detail.csv")).size(), 1u) << message;  // some images were done
    expect_complete_rows(dir / "detail.csv", 4);
    expect_complete_rows(dir / "tm.csv", 9);
    const std::string results = slurp(dir / "results.csv");
    if (!results.empty()) {
      EXPECT_EQ(results.back(), '\n');
    }
    for (const auto& row : ::cls_pred::parse_csv(results, "results.csv")) EXPECT_EQ(row.size(), 12u);
  }
}

TEST(bad_output, pred_dir_inside_img_dir_takes_none_of_its_output_as_input) {
  output_run r;
  // The result directory is img_dir itself: reports and image folders land among the images.
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    r.predictor(r.dir.path)->pred_file();
    const auto detail = lines_of(slurp(r.img_dir / "detail.csv"));
    std::vector<std::string> names;
    for (std::size_t i = 1; i < detail.size(); ++i) names.push_back(detail[i].substr(0, detail[i].find(' ')));
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"img0.jpg", "img1.jpg", "img2.jpg"}));
  }
  // pred_dir below img_dir: the result directory is a subfolder, which the listing does not enter.
  r.predictor(r.img_dir / "out")->pred_file();
  r.predictor(r.img_dir / "out")->pred_file();
  EXPECT_EQ(lines_of(slurp(r.img_dir / "out" / "imgs" / "detail.csv")).size(), 4u);
}

}  // namespace
