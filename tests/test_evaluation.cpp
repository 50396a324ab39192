// Evaluation of results against labels, threshold tuning and PR curves on small hand-checked
// tables; reading results.csv and labels files back, with the errors that name the fault.
#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cls_pred/batch/results_rows.h"
#include "cls_pred/common/csv.h"
#include "cls_pred/evaluation/eval_report.h"
#include "cls_pred/evaluation/metrics.h"
#include "cls_pred/evaluation/results_table.h"
#include "cls_pred/evaluation/tuning.h"
#include "fixtures/error_of.h"
#include "fixtures/files.h"

using namespace cls_pred;
using testing::HasSubstr;

namespace {

verdict_row ok(const std::string& name, std::vector<scored_class> top, bool kept = true) {
  verdict_row r{name, "ok", std::nullopt, std::move(top)};
  if (kept && !r.top.empty()) r.verdict = r.top.front();
  return r;
}

/// Eight labelled images of which one failed and one has no verdict, an unlabelled result, a
/// label without a result, a label the model never gives (fox) and a verdict never a label (owl).
results_table sample() {
  results_table t;
  t.k = 2;
  t.rows = {ok("a.jpg", {{"cat", 0.9}, {"dog", 0.1}}),   ok("b.jpg", {{"dog", 0.6}, {"cat", 0.3}}),
            ok("c.jpg", {{"dog", 0.8}, {"bird", 0.1}}),  ok("d.jpg", {{"owl", 0.7}, {"dog", 0.2}}),
            ok("e.jpg", {{"bird", 0.5}, {"cat", 0.4}}),  ok("f.jpg", {{"cat", 0.4}, {"fox", 0.3}}),
            {"g.jpg", "failed: unreadable image", std::nullopt, {}},
            ok("h.jpg", {{"bird", 0.3}, {"cat", 0.2}}, false), ok("x.jpg", {{"cat", 0.99}, {"dog", 0.01}})};
  return t;
}
const labels_list sample_labels = {{"a.jpg", "cat"}, {"b.jpg", "cat"}, {"c.jpg", "dog"},  {"d.jpg", "dog"},
                                   {"e.jpg", "bird"}, {"f.jpg", "fox"}, {"g.jpg", "cat"}, {"h.jpg", "bird"},
                                   {"y.jpg", "dog"}};

TEST(evaluation, figures_of_a_hand_checked_table) {
  // Per class as scikit-learn gives them (labels=cat,dog,bird,owl,fox; zero_division=0).
  const evaluation e = evaluate(sample(), sample_labels, {"cat", "dog", "bird", "owl"});
  EXPECT_EQ(e.k, 2u);
  EXPECT_EQ(e.rows, 9u);
  EXPECT_EQ(e.failed, 1u);
  EXPECT_EQ(e.labelled, 8u);
  EXPECT_EQ(e.evaluated, 7u);
  EXPECT_EQ(e.with_verdict, 6u);
  EXPECT_DOUBLE_EQ(e.coverage, 6.0 / 7);
  EXPECT_DOUBLE_EQ(e.top1_accuracy, 3.0 / 7);
  EXPECT_DOUBLE_EQ(e.top1_accuracy_with_verdict, 3.0 / 6);
  EXPECT_DOUBLE_EQ(e.topk_accuracy, 6.0 / 7);  // h's None is wrong even with its label in the top 2
  EXPECT_DOUBLE_EQ(e.topk_accuracy_with_verdict, 1.0);
  struct c {
    std::string name;
    double p, r, f1;
    std::size_t support;
  };
  const std::vector<c> expected = {{"cat", 0.5, 0.5, 0.5, 2}, {"dog", 0.5, 0.5, 0.5, 2}, {"bird", 1, 0.5, 2.0 / 3, 2},
                                   {"owl", 0, 0, 0, 0},        {"fox", 0, 0, 0, 1}};
  ASSERT_EQ(e.classes.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(e.classes[i].name, expected[i].name);
    EXPECT_DOUBLE_EQ(e.classes[i].precision, expected[i].p) << expected[i].name;
    EXPECT_DOUBLE_EQ(e.classes[i].recall, expected[i].r) << expected[i].name;
    EXPECT_DOUBLE_EQ(e.classes[i].f1, expected[i].f1) << expected[i].name;
    EXPECT_EQ(e.classes[i].support, expected[i].support) << expected[i].name;
  }
  EXPECT_DOUBLE_EQ(e.macro_avg.precision, 0.4);
  EXPECT_DOUBLE_EQ(e.macro_avg.recall, 0.3);
  EXPECT_DOUBLE_EQ(e.macro_avg.f1, 1.0 / 3);
  EXPECT_DOUBLE_EQ(e.weighted_avg.precision, 4.0 / 7);
  EXPECT_DOUBLE_EQ(e.weighted_avg.recall, 3.0 / 7);
  EXPECT_DOUBLE_EQ(e.weighted_avg.f1, 10.0 / 21);
  EXPECT_EQ(e.macro_avg.support, 7u);
  // Rows true, columns cat dog bird owl fox None.
  EXPECT_EQ(e.confusion, (std::vector<std::vector<std::size_t>>{{1, 1, 0, 0, 0, 0},
                                                               {0, 1, 0, 1, 0, 0},
                                                               {0, 0, 1, 0, 0, 1},
                                                               {0, 0, 0, 0, 0, 0},
                                                               {1, 0, 0, 0, 0, 0}}));
  EXPECT_EQ(e.labels_not_in_results, (std::vector<std::string>{"y.jpg"}));
  EXPECT_EQ(e.results_not_in_labels, (std::vector<std::string>{"x.jpg"}));

  EXPECT_EQ(confusion_csv(e), "true,cat,dog,bird,owl,fox,None\ncat,1,1,0,0,0,0\ndog,0,1,0,1,0,0\n"
                              "bird,0,0,1,0,0,1\nowl,0,0,0,0,0,0\nfox,1,0,0,0,0,0\n");
  const auto j = nlohmann::json::parse(eval_json(e, "r/results.csv", "l \"q\".csv"));
  EXPECT_EQ(j["labels"], "l \"q\".csv");
  EXPECT_TRUE(j["thresholds"].is_null());
  EXPECT_EQ(nlohmann::json::parse(eval_json(e, "r", "l", "t.json"))["thresholds"], "t.json");
  EXPECT_EQ(j["evaluated"], 7);
  EXPECT_EQ(j["top1_accuracy"].get<double>(), 3.0 / 7);  // read back exactly
  EXPECT_EQ(j["classes"][2]["class"], "bird");
  EXPECT_EQ(j["classes"][2]["f1"].get<double>(), 2.0 / 3);
  EXPECT_EQ(j["confusion"]["predicted"].back(), "None");
  EXPECT_EQ(j["confusion"]["matrix"][2][5], 1);
  EXPECT_EQ(j["weighted_avg"]["recall"].get<double>(), 3.0 / 7);
  EXPECT_EQ(j["results_not_in_labels"], nlohmann::json::array({"x.jpg"}));
}

TEST(evaluation, edge_cases) {
  // Nothing labelled: all figures 0, no classes, nothing divided by zero.
  const evaluation none = evaluate(sample(), {});
  EXPECT_EQ(none.evaluated, 0u);
  EXPECT_EQ(none.coverage + none.top1_accuracy + none.macro_avg.f1, 0.0);
  EXPECT_TRUE(none.classes.empty());
  EXPECT_EQ(none.results_not_in_labels.size(), 9u);
  EXPECT_FALSE(eval_text(none).empty());
  // Without a model order the classes come sorted; a given order puts its classes first.
  EXPECT_EQ(ordered_classes({"owl", "cat", "fox", "cat"}, {}), (std::vector<std::string>{"cat", "fox", "owl"}));
  EXPECT_EQ(ordered_classes({"owl", "cat", "fox"}, {"fox", "dog", "cat"}), (std::vector<std::string>{"fox", "cat", "owl"}));
  // A class name with spaces and commas found in a detail.csv header, in the header's order.
  EXPECT_EQ(class_order_from_detail_header("name result tench, Tinca tinca barn goldfish barn spider, A cock hen",
                                           {"hen", "tench, Tinca tinca", "barn spider, A", "barn", "cock", "missing"}),
            (std::vector<std::string>{"tench, Tinca tinca", "barn", "barn spider, A", "cock", "hen"}));
  // Counts without labels.
  const verdict_counts v = count_verdicts(sample(), {"dog", "cat"});
  EXPECT_EQ(v.per_class, (std::vector<std::pair<std::string, std::size_t>>{{"dog", 2}, {"cat", 3}, {"bird", 1}, {"owl", 1}}));
  EXPECT_EQ(v.none, 1u);
  EXPECT_EQ(v.failed, (std::vector<std::pair<std::string, std::string>>{{"g.jpg", "failed: unreadable image"}}));
}

TEST(evaluation, thresholds_filter_as_the_run_does) {
  // Kept at confidence >= threshold; a class without a threshold is dropped; an earlier "None"
  // comes back from top1 when its threshold allows it.
  const auto t = apply_thresholds(sample(), {{"cat", 0.9}, {"dog", 0.7}, {"bird", 0.3}});
  std::vector<std::string> kept;
  for (const auto& r : t.rows) kept.push_back(r.verdict ? r.verdict->first : "-");
  EXPECT_EQ(kept, (std::vector<std::string>{"cat", "-", "dog", "-", "bird", "-", "-", "bird", "cat"}));
  // A row without the piece's classes keeps its verdict column as the unfiltered verdict.
  verdict_row bare{"z.jpg", "ok", scored_class{"cat", 0.5}, {}};
  EXPECT_EQ(unfiltered_verdict(bare), (scored_class{"cat", 0.5}));
  bare.verdict = scored_class{"cat", std::nan("")};
  results_table nan_table{1, {bare}};
  EXPECT_FALSE(apply_thresholds(nan_table, {{"cat", 0.0}}).rows[0].verdict);
}

/// cat: five verdicts (0.9 right, 0.8 wrong, 0.8 right, 0.6 wrong, 0.3 right) and four images;
/// dog: three (0.7 wrong, 0.5 wrong, 0.5 right) and two images; bird: two images, never the verdict.
std::pair<results_table, labels_list> tuning_sample() {
  results_table t{1, {}};
  labels_list labels;
  const auto add = [&](const std::string& name, const std::string& verdict, double conf, const std::string& truth) {
    t.rows.push_back(ok(name, {{verdict, conf}}));
    labels.emplace_back(name, truth);
  };
  add("1", "cat", 0.9, "cat");
  add("2", "cat", 0.8, "dog");
  add("3", "cat", 0.8, "cat");
  add("4", "cat", 0.6, "bird");
  add("5", "cat", 0.3, "cat");
  add("6", "dog", 0.7, "bird");
  add("7", "dog", 0.5, "cat");
  add("8", "dog", 0.5, "dog");
  return {t, labels};
}

TEST(tuning, curves_and_thresholds_for_a_target) {
  const auto [table, labels] = tuning_sample();
  const auto curves = pr_curves(table, labels, {"cat", "dog", "bird"});
  ASSERT_EQ(curves.size(), 3u);
  const auto points = [](const class_curve& c) {
    std::vector<std::vector<double>> p;
    for (const auto& x : c.points) p.push_back({x.threshold, x.precision, x.recall});
    return p;
  };
  EXPECT_EQ(curves[0].support, 4u);
  EXPECT_EQ(points(curves[0]),
            (std::vector<std::vector<double>>{{0.3, 3.0 / 5, 3.0 / 4}, {0.6, 2.0 / 4, 2.0 / 4}, {0.8, 2.0 / 3, 2.0 / 4},
                                              {0.9, 1.0, 1.0 / 4}}));
  EXPECT_EQ(points(curves[1]), (std::vector<std::vector<double>>{{0.5, 1.0 / 3, 1.0 / 2}, {0.7, 0.0, 0.0}}));
  EXPECT_TRUE(curves[2].points.empty());
  EXPECT_EQ(pr_curves_csv({curves[1]}), "class,threshold,precision,recall\ndog,0.5,0.3333333333333333,0.5\ndog,0.7,0,0\n");

  struct c {
    tune_target target;
    double value;
    std::optional<double> cat, dog;
    bool cat_reached, dog_reached;
  };
  for (const auto& [target, value, cat, dog, cat_reached, dog_reached] : std::vector<c>{
           {tune_target::precision, 0.6, 0.3, 0.5, true, false},  // precision exactly 0.6 counts
           {tune_target::precision, 0.65, 0.8, 0.5, true, false},  // not 0.6: precision is not monotone
           {tune_target::precision, 1.0, 0.9, 0.5, true, false},   // dog's best is 1/3 at 0.5
           {tune_target::precision, 0.3, 0.3, 0.5, true, true},
           {tune_target::recall, 0.5, 0.8, 0.5, true, true},       // the highest threshold keeping it
           {tune_target::recall, 0.8, 0.3, 0.5, false, false}}) {  // cat's best is 3/4 with every verdict
    const auto t = tune_thresholds(curves, target, value);
    EXPECT_EQ(t[0].threshold, cat) << value;
    EXPECT_EQ(t[1].threshold, dog) << value;
    EXPECT_EQ(t[0].reached, cat_reached) << value;
    EXPECT_EQ(t[1].reached, dog_reached) << value;
    EXPECT_FALSE(t[2].threshold);
    EXPECT_FALSE(t[2].reached);
    EXPECT_EQ(t[2].support, 2u);
    // The printed figures are those an evaluation with all the thresholds at once gives.
    const auto thresholds = tuned_thresholds(t, {{"bird", 0.25}, {"cat", 0.0}});
    EXPECT_EQ(thresholds.at("bird"), 0.25);
    const evaluation e = evaluate(apply_thresholds(table, thresholds), labels, {"cat", "dog", "bird"});
    for (std::size_t i = 0; i < 2; ++i) {
      EXPECT_EQ(e.classes[i].precision, t[i].precision) << e.classes[i].name << " " << value;
      EXPECT_EQ(e.classes[i].recall, t[i].recall) << e.classes[i].name << " " << value;
      EXPECT_EQ(e.classes[i].support, t[i].support);
    }
    EXPECT_THAT(tuning_text(t, target, value), HasSubstr("bird"));
  }
  EXPECT_THAT(tuning_text(tune_thresholds(curves, tune_target::precision, 1.0), tune_target::precision, 1.0),
              HasSubstr("NOT REACHED"));
}

TEST(results_table, reads_what_the_run_writes_and_names_faults) {
  pred_record r;
  r.result_dets = det_dict{{"cat, big", 0.75f}};
  r.verdict_piece_dets = det_dict{{"cat, big", 0.75f}, {"dog", 0.25f}};
  r.pieces = r.votes = 1;
  std::string text = csv_line(results_header(2)) + csv_line(results_row("a b.jpg", "Found", r, 2)) +
                     csv_line(failed_results_row("bad.jpg", unreadable_status, 2));
  r.result_dets = det_dict{};
  text += csv_line(results_row("n.jpg", "None", r, 2));
  const results_table t = parse_results(parse_csv(text, "results.csv"), "results.csv");
  EXPECT_EQ(t.k, 2u);
  ASSERT_EQ(t.rows.size(), 3u);
  EXPECT_EQ(t.rows[0].verdict, (scored_class{"cat, big", 0.75}));
  EXPECT_EQ(t.rows[0].top, (std::vector<scored_class>{{"cat, big", 0.75}, {"dog", 0.25}}));
  EXPECT_FALSE(t.rows[1].ok());
  EXPECT_FALSE(t.rows[2].verdict);
  EXPECT_EQ(unfiltered_verdict(t.rows[2]), (scored_class{"cat, big", 0.75}));

  const std::string header = csv_line(results_header(1));
  struct c {
    std::string text, message;
  };
  for (const auto& k : std::vector<c>{
           {"", "empty"},
           {"name,status\n", "the header is not that of a results table"},
           {header + "a.jpg,ok\n", "row 2: 2 fields where the header has 10"},
           {header + "a.jpg,ok,Found,cat,high,cat,0.5,1,1,0.1\n", "row 2: column confidence holds 'high'"},
           {header + "a.jpg,ok,Found,cat,0.5,cat,0.5,1,1,0.1\na.jpg,ok,None,,,cat,0.5,1,1,0.1\n",
            "row 3: 'a.jpg' has a second row"},
           {header + "a.jpg,maybe,,,,,,,,\n", "status 'maybe'"},
           // Found in the order a check row by row finds them: the repeat before the later fault,
           // a fault of the CSV itself anywhere before both.
           {header + "a.jpg,ok,,,,,,1,1,0.1\nb.jpg,ok,,,,,,1,1,0.1\na.jpg,ok,,,,,,1,1,0.1\nc.jpg,ok,Found,cat,x,cat,0.5,1,1,0.1\n",
            "row 4: 'a.jpg' has a second row"},
           {header + "a.jpg,ok,,,,,,1,1,0.1\na.jpg,ok\n", "row 3: 2 fields where the header has 10"},
           {header + "a.jpg,ok,,,,,,1,1,0.1\na.jpg,ok,,,,,,1,1,0.1\n\"b.jpg,ok\n", "line 4: a quoted field is not closed"}}) {
    EXPECT_THAT(fixtures::error_of([&] { parse_results(parse_csv(k.text, "r.csv"), "r.csv"); }), HasSubstr(k.message))
        << k.text;
    // The same faults, and the same message, from the file read a row at a time.
    const fixtures::temp_dir d("results");
    const auto path = d.write("results.csv", k.text).string();
    EXPECT_THAT(fixtures::error_of([&] { read_results(path); }), HasSubstr(k.message)) << k.text;
  }
  // A file read a row at a time knows its names at the end.
  const fixtures::temp_dir d("results");
  results_reader reader(d.write("results.csv", text).string());
  std::size_t n = 0;
  for (verdict_row row; reader.next(row);) ++n;
  EXPECT_EQ(n, 3u);
  EXPECT_EQ(reader.rows(), 3u);
  EXPECT_TRUE(reader.has_name("a b.jpg"));
  EXPECT_FALSE(reader.has_name("a.jpg"));
}

TEST(evaluation, files_read_a_row_at_a_time_give_the_whole_table_figures) {
  // sample() as a results.csv (names needing quotes among them) and its labels as a file.
  results_table t = sample();
  t.rows[2].name = "c, \"the\" third.jpg";
  labels_list labels = sample_labels;
  labels[2].first = t.rows[2].name;
  std::string results = csv_line(results_header(2)), labels_text = "file,label\n";
  for (const auto& r : t.rows) {
    std::vector<std::string> f = {r.name, r.status, r.verdict ? "Found" : "None", r.verdict ? r.verdict->first : "",
                                  r.verdict ? fmt::format("{}", r.verdict->second) : ""};
    for (std::size_t i = 0; i < 2; ++i) {
      f.push_back(i < r.top.size() ? r.top[i].first : "");
      f.push_back(i < r.top.size() ? fmt::format("{}", r.top[i].second) : "");
    }
    f.insert(f.end(), {"1", "1", "0.001000"});
    results += csv_line(f);
  }
  for (const auto& [file, label] : labels) labels_text += csv_line({file, label});
  const fixtures::temp_dir d("streamed");
  const std::string rp = d.write("results.csv", results).string(), lp = d.write("labels.csv", labels_text).string();
  const std::vector<std::string> order = {"dog", "cat"};
  const auto given = [&](const std::vector<std::string>&) { return order; };

  EXPECT_EQ(eval_json(evaluate_files(rp, lp, nullptr, given), rp, lp), eval_json(evaluate(t, labels, order), rp, lp));
  const threshold_map th = {{"cat", 0.5}, {"dog", 0.7}, {"bird", 0.3}};
  const evaluation filtered = evaluate_files(rp, lp, &th, given);
  EXPECT_EQ(eval_json(filtered, rp, lp), eval_json(evaluate(apply_thresholds(t, th), labels, order), rp, lp));
  EXPECT_EQ(confusion_csv(filtered), confusion_csv(evaluate(apply_thresholds(t, th), labels, order)));
  EXPECT_EQ(filtered.labels_not_in_results, (std::vector<std::string>{"y.jpg"}));
  std::size_t rows = 0;
  const verdict_counts counted = count_verdicts_file(rp, nullptr, given, rows);
  EXPECT_EQ(counts_text(counted, rows), counts_text(count_verdicts(t, order), 9));
  EXPECT_EQ(pr_curves_csv(pr_curves_files(rp, lp, {"cat", "dog", "bird", "fox"})),
            pr_curves_csv(pr_curves(t, labels, {"cat", "dog", "bird", "fox"})));
  // The names the class order is chosen from: every label, verdict and top class.
  std::vector<std::string> seen;
  evaluate_files(rp, lp, nullptr, [&](const std::vector<std::string>& names) {
    seen = names;
    return order;
  });
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<std::string>{"bird", "cat", "dog", "fox", "owl"}));
}

TEST(results_table, labels_files) {
  const fixtures::temp_dir d("labels");
  const auto good = d.write("labels.csv", "file,label\na.jpg,\"tench, Tinca tinca\"\r\n\"b c.jpg\",dog");
  EXPECT_EQ(read_labels_csv(good.string()), (labels_list{{"a.jpg", "tench, Tinca tinca"}, {"b c.jpg", "dog"}}));
  EXPECT_EQ(read_labels_csv(d.write("swapped.csv", "label,extra,file\ncat,x,a.jpg\n").string()),
            (labels_list{{"a.jpg", "cat"}}));
  struct c {
    std::string text, message;
  };
  for (const auto& [text, message] : std::vector<c>{{"", "is empty"},
                                                    {"name,class\na,b\n", "must name the columns 'file' and 'label'"},
                                                    {"file,label\na.jpg\n", "row 2: 1 fields"},
                                                    {"file,label\na.jpg,cat\na.jpg,dog\n", "row 3: 'a.jpg' is labelled a second time"},
                                                    {"file,label\na.jpg,cat\nb.jpg,cat\na.jpg,dog\nc.jpg\n", "row 4: 'a.jpg' is labelled a second time"},
                                                    {"file,label\na.jpg,cat\nb.jpg\n\"c\n", "line 4: a quoted field is not closed"}}) {
    const auto p = d.write("bad.csv", text);
    EXPECT_THAT(fixtures::error_of([&] { read_labels_csv(p.string()); }), HasSubstr(message)) << text;
    EXPECT_THAT(fixtures::error_of([&] { label_index::read(p.string()); }), HasSubstr(message)) << text;
  }
  // Found by name, classes numbered in the order of the file.
  const auto index = label_index::read(good.string());
  EXPECT_EQ(index.find("b c.jpg"), 1u);
  EXPECT_EQ(index.classes().name(0), "tench, Tinca tinca");
  EXPECT_FALSE(index.find("b.jpg"));
  std::vector<std::string> files;
  index.each_file([&](const std::string& f) { files.push_back(f); });
  EXPECT_EQ(files, (std::vector<std::string>{"a.jpg", "b c.jpg"}));
}

}  // namespace
