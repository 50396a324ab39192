// results.csv: its rows as pure functions, the settings, a real run with failures and odd
// names read back with the CSV reader, and the merge of shard folders.
#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fmt/format.h>
#include <opencv2/core.hpp>

#include "cls_pred/batch/merge.h"
#include "cls_pred/batch/report_files.h"
#include "cls_pred/batch/results_rows.h"
#include "cls_pred/batch/shard.h"
#include "cls_pred/cls_pred.h"
#include "cls_pred/common/csv.h"
#include "fixtures/capture.h"
#include "fixtures/error_of.h"
#include "fixtures/files.h"
#include "fixtures/shared_models.h"

using namespace cls_pred;
namespace fs = std::filesystem;
using fixtures::temp_dir;
using testing::HasSubstr;

namespace {

using fields = std::vector<std::string>;

// Builds a pred_record by hand, so that the row functions can be tested without a model. The
// default time has more digits than a cell shows: 0.0123456789 comes out as "0.012346", six
// decimals and rounded. The members not set here keep their defaults.
pred_record record(std::optional<det_dict> verdict, det_dict piece, std::size_t pieces, std::size_t votes,
                   double tm = 0.0123456789) {
  pred_record r;
  r.result_dets = std::move(verdict);
  r.verdict_piece_dets = std::move(piece);
  r.pieces = pieces;
  r.votes = votes;
  r.tm_pred.tm_pred_total = tm;
  return r;
}

TEST(results_rows, header_and_rows) {
  // K = 2 gives 12 columns: five up to confidence, two per top entry, then pieces, votes and
  // time_pred. A row has 8 + 2K cells, so the K = 3 case below has 14 and the K = 1 case 10.
  EXPECT_EQ(results_header(2), (fields{"name", "status", "result", "class", "confidence", "top1_class", "top1_prob",
                                       "top2_class", "top2_prob", "pieces", "votes", "time_pred"}));
  // 0.7f has no exact binary form. Widened to double it reads 0.699999988079071, which is the text
  // expected in the cells, while 0.25f is exact and stays "0.25".
  const det_dict piece{{"cat", 0.25f}, {"dog", 0.7f}, {"bird, small", 0.05f}};
  struct c {
    std::string what;
    fields row;
    fields expected;
  };
  // The calls run while the table is built, and the loop only compares. Failed rows are padded
  // with empty cells to the full width, so that a reader finds the same columns in a row of either
  // kind.
  for (const auto& [what, row, expected] : std::vector<c>{
           {"verdict kept; numbers in shortest round-trip text",
            results_row("a.jpg", "Found", record(det_dict{{"dog", 0.7f}}, piece, 3, 2), 2),
            {"a.jpg", "ok", "Found", "dog", "0.699999988079071", "dog", "0.699999988079071", "cat", "0.25", "3", "2",
             "0.012346"}},
           {"verdict filtered out: class and confidence empty, the piece still listed",
            results_row("b c.jpg", "None", record(det_dict{}, piece, 1, 1), 3),
            {"b c.jpg", "ok", "None", "", "", "dog", "0.699999988079071", "cat", "0.25", "bird, small",
             "0.05000000074505806", "1", "1", "0.012346"}},
           {"a host's pred_img without the piece: empty cells",
            results_row("d.jpg", "Found", record(det_dict{{"cat", 1.0f}}, {}, 0, 0, 2.0), 2),
            {"d.jpg", "ok", "Found", "cat", "1", "", "", "", "", "", "", "2.000000"}},
           {"unreadable image", failed_results_row("e.jpg", unreadable_status, 2),
            {"e.jpg", "failed: unreadable image", "", "", "", "", "", "", "", "", "", ""}},
           {"prediction error", failed_results_row("f.jpg", prediction_error_status, 1),
            {"f.jpg", "failed: prediction error", "", "", "", "", "", "", "", ""}}})
    EXPECT_EQ(row, expected) << what;

  // Ties keep the class order, NaN goes last; K cuts the list.
  const det_dict tied{{"a", 0.2f}, {"b", 0.5f}, {"c", std::nanf("")}, {"d", 0.5f}, {"e", 0.2f}};
  // b and d tie at 0.5 and a and e at 0.2, so the expected order b, d, a, e shows that ties are
  // not reshuffled; c holds NaN and comes last.
  const auto top = top_entries(tied, 5);
  fields order;
  for (const auto& e : top) order.push_back(e.first);
  EXPECT_EQ(order, (fields{"b", "d", "a", "e", "c"}));
  EXPECT_EQ(top_entries(tied, 2).size(), 2u);
  // As a stable sort of them all would order them, on many ties, both zeros and NaNs.
  det_dict many;
  cv::RNG rng(5);
  // Seven values over 1000 classes give long runs of ties. 0.0f and -0.0f compare equal, so they
  // must count as one tie and keep class order between them.
  const float values[] = {0.0f, -0.0f, 0.25f, 0.5f, std::nanf(""), 1e-8f, 0.25f};
  for (int i = 0; i < 1000; ++i) many.set(fmt::format("class {}", i), values[rng.uniform(0, 7)]);
  std::vector<det_dict::entry> all(many.begin(), many.end());
  // The reference order. The isnan tests are needed because NaN compares false with everything:
  // without them it would look equal to unequal numbers, which breaks the strict weak ordering
  // stable_sort requires.
  std::stable_sort(all.begin(), all.end(), [](const det_dict::entry& a, const det_dict::entry& b) {
    return !std::isnan(a.second) && (std::isnan(b.second) || a.second > b.second);
  });
  // The cuts cover one entry, a usual K, one short of the whole, the whole, and 1200, which is
  // beyond the 1000 entries and must be clamped instead of read past the end.
  for (std::size_t k : {1u, 5u, 999u, 1000u, 1200u}) {
    const auto got = top_entries(many, k);
    ASSERT_EQ(got.size(), std::min<std::size_t>(k, 1000)) << k;
    for (std::size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i].first, all[i].first) << "k " << k << ", place " << i;
  }

  // A name and classes that need quoting read back field for field.
  const fields odd = results_row("x, \"y\".jpg", "Found", record(det_dict{{"bird, small", 0.5f}}, piece, 1, 1), 3);
  // The name holds a comma and quotes and the class a comma. Comparing parsed fields rather than
  // raw text keeps the test independent of how the writer chooses to quote.
  EXPECT_EQ(parse_csv(csv_line(results_header(3)) + csv_line(odd), "results.csv"), (csv_rows{results_header(3), odd}));
}

TEST(results_rows, settings) {
  args a = default_args();
  EXPECT_TRUE(results_csv_on(a));
  // The default K is 5; results_k lowers it to the number of classes, so that a three-class model
  // gets no columns it cannot fill.
  EXPECT_EQ(results_k(a, 1000), 5u);
  EXPECT_EQ(results_k(a, 3), 3u);  // fewer classes than K
  // The switch is stored as the text "False", not as a bool, so results_csv_on has to interpret
  // the string.
  a.set(results_csv_field, std::string("False"));
  a.set(top_k_field, std::int64_t{1});
  EXPECT_FALSE(results_csv_on(a));
  EXPECT_EQ(results_k(a, 10), 1u);
  a.set(top_k_field, std::int64_t{0});
  // Setting K to zero is accepted above; the error comes from results_k when the value is used,
  // and it must name the option.
  EXPECT_THAT(fixtures::error_of([&] { results_k(a, 10); }), HasSubstr("top_k"));
}

// Copies a few shared CIFAR-10 images into a scratch folder and runs the real model over them. The
// tests call run() and then read the reports back from `save`.
struct real_run : ::testing::Test {
  void SetUp() override {
    std::string why;
    // GTEST_SKIP in SetUp also keeps the test body from running, so the tests may rely on `model`
    // being loaded.
    if (!fixtures::have_shared(&why)) GTEST_SKIP() << why;
    model = fixtures::load_shared_model("cifar10_quick_bgr");
    const fs::path src = fixtures::shared_images("cifar10");
    fs::create_directories(dir.path / "img");
    for (const char* name : {"cat_0000.jpg", "ship_0001.jpg", "frog_0002.jpg", "dog_0003.jpg"})
      fs::copy_file(src / name, dir.path / "img" / name);
    // The comma forces quoting in results.csv, and the space makes this name awkward in tm.csv and
    // detail.csv, whose columns are separated by spaces.
    fs::copy_file(src / "truck_0004.jpg", dir.path / "img" / "with space, comma.jpg");
    // The extension gets this file listed, but its content cannot be decoded, so it gives a failed
    // row in the middle of a working run.
    dir.write("img/broken.jpg", "not a JPEG");
  }
  /// Runs pred_file over the folder with the ship class held to a threshold it cannot reach.
  template <typename P = ::cls_pred::cls_pred>
  std::shared_ptr<P> run(const std::vector<std::pair<std::string, value>>& settings = {}) {
    fixtures::host_guard g;
    threshold_map t;
    // A threshold of 0.0 lets the other classes through whatever their confidence, so "None" can
    // be expected for ship verdicts alone.
    for (const auto& c : model.labels) t[c] = c == "ship" ? 0.999999 : 0.0;
    auto p = ::cls_pred::cls_pred::make<P>(
        fixtures::config(model.labels, t),
        std::vector<std::string>{"--def", model.prototxt, "--net", model.caffemodel, "--mean", model.mean_file,
                                 "--data_size", "32", "--force_cpu", "1", "--img_dir", (dir.path / "img").string(),
                                 "--pred_dir", (dir.path / "out").string()});
    // Settings go in after construction and before pred_file, so they override what the
    // command-line arguments set up.
    for (const auto& [k, v] : settings) p->set_arg(k, v);
    p->pred_file();
    return p;
  }
  fixtures::shared_model model;
  temp_dir dir{"results"};
  // Must stay below `dir`: members are initialised in declaration order and this path is built
  // from dir.path. The last part, "img", is the name of the image folder.
  fs::path save = dir.path / "out" / "img";
};

TEST_F(real_run, one_row_per_listed_file_in_input_order) {
  run({{top_k_field, std::int64_t{3}}});
  const csv_rows rows = read_csv((save / "results.csv").string());
  // The header, four plainly named images, the one with the comma, and broken.jpg.
  ASSERT_EQ(rows.size(), 7u);
  EXPECT_EQ(rows[0], results_header(3));
  // Same order as tm.csv, whose rows are the predicted files; broken.jpg in its listed place.
  const auto tm = fixtures::lines_of(fixtures::slurp(save / "tm.csv"));
  const auto detail = fixtures::lines_of(fixtures::slurp(save / "detail.csv"));
  // Index into tm.csv and detail.csv, starting past their headers. It moves on only for predicted
  // files, since broken.jpg has no row there; with five predicted files it ends at 6.
  std::size_t predicted = 1;
  for (std::size_t i = 1; i < rows.size(); ++i) {
    const auto& r = rows[i];
    ASSERT_EQ(r.size(), rows[0].size()) << r[0];
    if (r[0] == "broken.jpg") {
      EXPECT_EQ(r, failed_results_row("broken.jpg", unreadable_status, 3));
      continue;
    }
    // rfind with position 0 is a starts-with test. The trailing space makes the whole name match,
    // not just a prefix of a longer one.
    EXPECT_EQ(tm[predicted].rfind(r[0] + " ", 0), 0u) << tm[predicted];
    EXPECT_EQ(detail[predicted].rfind(r[0] + " " + r[2] + " ", 0), 0u) << detail[predicted];
    ++predicted;
    EXPECT_EQ(r[1], "ok");
    // top1 is the unfiltered verdict; class/confidence repeat it unless the threshold dropped it.
    const double p1 = std::stod(r[6]), p2 = std::stod(r[8]), p3 = std::stod(r[10]);
    // Three of the model's probabilities cannot sum to more than 1; the 1e-6 absorbs float
    // rounding.
    EXPECT_TRUE(p1 >= p2 && p2 >= p3 && p1 + p2 + p3 <= 1.0 + 1e-6) << r[0];
    if (r[5] == "ship") {
      EXPECT_EQ(r[2], "None");
      // The joined text is empty only if both class and confidence are.
      EXPECT_EQ(r[3] + r[4], "");
    } else {
      EXPECT_EQ(r[2], "Found");
      EXPECT_EQ(r[3], r[5]);
      EXPECT_EQ(r[4], r[6]);
    }
    // With K = 3 the top entries fill cells 5 to 10, so pieces is cell 11 and votes cell 12.
    EXPECT_EQ(r[11] + "/" + r[12], "1/1");
  }
  // Equality shows that tm.csv has no rows beyond those matched in the loop.
  EXPECT_EQ(predicted, tm.size());
  // The ship image's verdict misses its threshold of 0.999999.
  EXPECT_NE(std::find_if(rows.begin(), rows.end(), [](const fields& r) { return r[5] == "ship" && r[2] == "None"; }),
            rows.end());

  // Switched off: no results.csv, and none left from the run before.
  run({{results_csv_field, std::string("False")}});
  EXPECT_FALSE(fs::exists(save / "results.csv"));
  EXPECT_TRUE(fs::exists(save / "tm.csv"));
}

/// A host whose pred_img gives no result for the dog image, as for a missing weights file.
struct refuses_dogs : ::cls_pred::cls_pred {
  explicit refuses_dogs(std::shared_ptr<model_config> c) : cls_pred(std::move(c)) {}
  std::string current;
  // pred_img receives pixels without a file name, so the name is remembered here for the check
  // there. This relies on the hook running before the prediction of the same file.
  void before_pred_file(const std::string& f) override { current = fs::path(f).filename().string(); }
  pred_record pred_img(const cv::Mat& im) override {
    // An empty record leaves result_dets unset, which is how a missing prediction differs from a
    // verdict that the threshold filtered out.
    if (current == "dog_0003.jpg") return {};
    return cls_pred::pred_img(im);
  }
};

TEST_F(real_run, a_prediction_without_result_is_a_prediction_error) {
  run<refuses_dogs>();
  const csv_rows rows = read_csv((save / "results.csv").string());
  // The refused image keeps its row, so the count is the same as in a run without refusals.
  ASSERT_EQ(rows.size(), 7u);
  std::map<std::string, std::string> status;
  for (std::size_t i = 1; i < rows.size(); ++i) status[rows[i][0]] = rows[i][1];
  EXPECT_EQ(status["dog_0003.jpg"], "failed: prediction error");
  EXPECT_EQ(status["broken.jpg"], "failed: unreadable image");
  EXPECT_EQ(status["cat_0000.jpg"], "ok");
}

/// A finished shard folder with the given results.csv rows (and empty tm/detail tables).
void write_shard(const fs::path& result_dir, const shard& s, const csv_rows& rows,
                 const std::optional<fields>& header = results_header(1)) {
  // Callers pass the complete list of rows; the filter on shard_of_name below keeps those that
  // belong to this shard. A header of nullopt stands for a run with results.csv switched off.
  const fs::path d = result_dir / shard_folder_name(s);
  fs::create_directories(d);
  report_files reports(d.string(), {"cat"}, header);
  for (const auto& r : rows)
    if (shard_of_name(r[0], s.count) == s.index) reports.add_results_row(r);
  for (const auto& l : summary_lines(run_summary{})) reports.add_summary_line(l);
  reports.close();
}

TEST(results_merge, rows_of_every_shard_by_name_and_mixed_shards_refused) {
  temp_dir t;
  fixtures::host_guard g;
  csv_rows rows;
  // k % 7 is zero for 0, 7, 14, 21 and 28, which gives 5 failed rows among 25 good ones for the
  // merge to carry over.
  for (int k = 0; k < 30; ++k)
    rows.push_back(k % 7 ? results_row("img_" + std::to_string(k) + ".jpg", "Found",
                                       record(det_dict{{"cat", 0.5f}}, {{"cat", 0.5f}}, 1, 1), 1)
                         : failed_results_row("img_" + std::to_string(k) + ".jpg", unreadable_status, 1));
  // The quoted name spans two physical lines, so a merge that worked line by line instead of by
  // CSV record would tear this row apart.
  rows.push_back(results_row("two\nlines, \"quoted\".jpg", "None", record(det_dict{}, {{"cat", 0.1f}}, 1, 1), 1));
  for (std::int64_t i = 0; i < 3; ++i) write_shard(t.path, {i, 3}, rows);
  merge_shards(t.path.string());
  // Rows compare by their first cell, the name, and as text: img_10.jpg comes before img_2.jpg.
  // The header is inserted after sorting, or it would land among the names.
  std::sort(rows.begin(), rows.end());
  rows.insert(rows.begin(), results_header(1));
  EXPECT_EQ(read_csv((t.path / "results.csv").string()), rows);

  // A shard without results.csv beside shards with one is not one run's output.
  temp_dir u;
  write_shard(u.path, {0, 2}, rows, std::nullopt);
  // This shard has a header and no rows, so the refusal must come from the file being present in
  // one folder and absent in the other, not from differing rows.
  write_shard(u.path, {1, 2}, {});
  EXPECT_THAT(fixtures::error_of([&] { merge_shards(u.path.string()); }), HasSubstr("results.csv"));
}

}  // namespace
