// The default number of workers against memory: each worker loads its own copy of the network,
// so a big network gets fewer workers than there are cores, with a log line saying so.
#include <gtest/gtest.h>

#include "caffe_writer/network.h"
#include "cls_pred/batch/parallel_run.h"
#include "cls_pred/batch/worker_memory.h"
#include "cls_pred/cls_pred.h"
#include "cls_pred/network/engine.h"
#include "fixtures/capture.h"
#include "fixtures/files.h"

using namespace cls_pred;

namespace {

constexpr std::uint64_t MB = 1 << 20;

TEST(worker_memory, workers_fit_in_half_the_available_memory_after_the_read_ahead) {
  const std::uint64_t ahead = held_ahead_bytes;
  struct row {
    int wanted;
    std::uint64_t per_worker, available;
    int fit;
  };
  for (const row& r : {
           row{15, 20 * MB, 16000 * MB, 15},                      // plenty: as many as wanted
           row{15, 500 * MB, 2 * (ahead + 2000 * MB), 4},         // 2000 MB hold 4 of 500
           row{15, 500 * MB, 2 * (ahead + 2000 * MB) - 1, 3},     // one byte short of the fourth
           row{15, 4000 * MB, 1000 * MB, 1},                      // not even one fits: still one
           row{8, 0, 100 * MB, 8},                                // nothing measured: no cap
           row{1, 4000 * MB, 100 * MB, 1},
       })
    EXPECT_EQ(workers_that_fit(r.wanted, r.per_worker, r.available), r.fit)
        << r.wanted << " x " << r.per_worker << " in " << r.available;
  const auto available = available_memory();
  ASSERT_TRUE(available);
  EXPECT_GT(*available, 0u);
}

// A generated network of about 200 MB of weights, measured when it loads; 4096 workers of it
// would want far more than this machine has.
TEST(worker_memory, a_big_network_caps_the_workers_and_says_so) {
  fixtures::temp_dir d("worker_memory");
  const int inputs = 3 * 64 * 64, outputs = 4096;
  caffe_writer::network({1, 3, 64, 64})
      .add_inner_product("ip", outputs, std::vector<float>(static_cast<std::size_t>(inputs) * outputs, 1e-4f))
      .add_softmax()
      .write((d.path / "big.prototxt").string(), (d.path / "big.caffemodel").string());
  fixtures::host_guard g;
  ::cls_pred::cls_pred p(fixtures::config({}, {}),
                       std::vector<std::string>{"--def", (d.path / "big.prototxt").string(), "--net",
                                                (d.path / "big.caffemodel").string(), "--data_size", "64",
                                                "--force_cpu", "1"});
  // OpenCV's engines: a copy of the weights per worker.
  if (default_engine() == "native") p.set_arg(engine_field, std::string("caffe"));
  const int fit = jobs_that_fit_memory(p, 4096);
  ASSERT_TRUE(p._caffe_net) << "the network is loaded to be measured";
  const std::uint64_t cost = p._caffe_net->loaded_bytes();
  const std::uint64_t weights = std::uint64_t{inputs} * outputs * sizeof(float);
  EXPECT_GE(cost, weights) << "at least its weights";
  const std::uint64_t half = *available_memory() / 2;
  EXPECT_GE(fit, 1);
  EXPECT_LT(fit, 4096);
  EXPECT_LE(fit * cost, half + 64 * MB) << fit << " workers of " << cost / MB << " MB";
  EXPECT_GT((fit + 2) * cost + held_ahead_bytes, half) << "capped no lower than memory asks";
  const auto info = g.host->texts(log_level::info);
  ASSERT_EQ(info.size(), 1u);
  EXPECT_EQ(info[0].rfind(fmt::format("jobs: {} workers in place of 4096: ", fit), 0), 0u) << info[0];

  // A number of workers that fits is left alone, without a line.
  EXPECT_EQ(jobs_that_fit_memory(p, 2), 2);
  EXPECT_EQ(g.host->texts(log_level::info).size(), 1u);
}

// Engine native's workers share the weights: a worker costs its activations, and a network
// whose activations are big (64 MB here) is capped by them, saying so.
TEST(worker_memory, native_workers_cost_their_activations_alone) {
  fixtures::temp_dir d("worker_memory");
  const int size = 512, outputs = 64;
  caffe_writer::network({1, 3, size, size})
      .add_convolution("conv", outputs, 1, 1, 0, std::vector<float>(3 * outputs, 0.01f))
      .add_softmax()
      .write((d.path / "wide.prototxt").string(), (d.path / "wide.caffemodel").string());
  fixtures::host_guard g;
  ::cls_pred::cls_pred p(fixtures::config({}, {}),
                       std::vector<std::string>{"--def", (d.path / "wide.prototxt").string(), "--net",
                                                (d.path / "wide.caffemodel").string(), "--data_size",
                                                std::to_string(size), "--force_cpu", "1"});
  p.set_arg(engine_field, std::string("native"));
  const int fit = jobs_that_fit_memory(p, 4096);
  ASSERT_TRUE(p._caffe_net);
  const std::uint64_t cost = p._caffe_net->loaded_bytes();
  const std::uint64_t activation = std::uint64_t{outputs} * size * size * sizeof(float);
  EXPECT_GE(cost, activation);
  EXPECT_LT(cost, 4 * activation) << "activations only, no copy of anything else per worker";
  EXPECT_LT(fit, 4096);
  EXPECT_GT((fit + 2) * cost + held_ahead_bytes, *available_memory() / 2);
  const auto info = g.host->texts(log_level::info);
  ASSERT_EQ(info.size(), 1u);
  EXPECT_NE(info[0].find("each holds its own activations (the weights are shared)"), std::string::npos) << info[0];
}

}  // namespace
