// Engine native's threads per image: a sequential pass spreads over every core the process may
// use, a parallel run's workers share them, and a pass on more threads gives what one thread
// gives within rounding.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include <opencv2/core.hpp>

#include "cls_pred/native/model.h"
#include "cls_pred/native/threads.h"
#include "cls_pred/network/net.h"
#include "fixtures/shared_models.h"

using namespace cls_pred;

namespace {

// cores and sharing are the arguments of threads_for in that order, and want is its result. The
// name becomes part of the test's name, so it must be unique and hold only letters, digits and
// underscores.
struct share_case {
  const char* name;
  int cores, sharing, want;
};

class threads_for_case : public ::testing::TestWithParam<share_case> {};

// The share is a whole-number division, rounded down and never below one. 15 cores among 4 workers
// give 3, and among 40 they give 1 rather than 0. A sharing count of 0 is treated as 1.
TEST_P(threads_for_case, divides_the_cores_among_the_workers) {
  const share_case& c = GetParam();
  EXPECT_EQ(native::threads_for(c.cores, c.sharing), c.want);
}

INSTANTIATE_TEST_SUITE_P(native_threads, threads_for_case,
                         ::testing::Values(share_case{"alone_takes_every_core", 15, 1, 15},
                                           share_case{"no_parallel_run_counts_as_one", 15, 0, 15},
                                           share_case{"four_workers_take_three_each", 15, 4, 3},
                                           share_case{"as_many_workers_as_cores", 15, 15, 1},
                                           share_case{"more_workers_than_cores", 15, 40, 1},
                                           share_case{"one_core", 1, 1, 1}, share_case{"two_cores_two_workers", 2, 2, 1}),
                         [](const ::testing::TestParamInfo<share_case>& info) { return std::string(info.param.name); });

TEST(native_threads, parallel_runs_add_up_and_a_pinned_thread_takes_one) {
  const int cores = native::usable_cores();
  ASSERT_GE(cores, 1);
  // This holds only while no cores_shared and no pin is alive, so the test must start with
  // neither.
  EXPECT_EQ(native::threads_per_pass(), cores);
  {
    const native::cores_shared run(2);
    EXPECT_EQ(native::threads_per_pass(), native::threads_for(cores, 2));
    {
      // Counts of live runs add up, 2 + 3 = 5, and leaving the scope takes the 3 away again.
      const native::cores_shared other_run(3);  // two runs at once, e.g. from two host threads
      EXPECT_EQ(native::threads_per_pass(), native::threads_for(cores, 5));
    }
    EXPECT_EQ(native::threads_per_pass(), native::threads_for(cores, 2));
    // The pin is declared after the run and so is destroyed before it. Both are gone by the last
    // check, which expects every core again.
    const native::one_thread_here pin;
    EXPECT_EQ(native::threads_per_pass(), 1);
    int elsewhere = 0;
    // The thread is joined within the same statement, so elsewhere is written before it is read.
    std::thread([&] { elsewhere = native::threads_per_pass(); }).join();
    EXPECT_EQ(elsewhere, native::threads_for(cores, 2)) << "the pin holds on its own thread only";
  }
  EXPECT_EQ(native::threads_per_pass(), cores);
}

// SqueezeNet's 26 convolutions: oneDNN divides them differently on every core, which moves the
// rounding but not the result.
TEST(native_threads, a_sequential_pass_spreads_over_every_core_and_agrees_with_one_thread) {
  std::string reason;
  if (!fixtures::have_shared(&reason)) GTEST_SKIP() << reason;
  const std::string dir = CLS_PRED_SHARED_DIR "/models/squeezenet_v1_0/";
  const int cores = native::usable_cores();
  net n(dir + "deploy.prototxt", dir + "squeezenet_v1_0.caffemodel", 227, {}, "native");
  EXPECT_EQ(n.native_network()->planned_threads(), std::vector<int>{1}) << "the load plans for one thread";
  const int dims[] = {1, 3, 227, 227};
  cv::Mat blob(4, dims, CV_32F);
  float* x = blob.ptr<float>();
  // i % 227 is the column, i / (227 * 227) the plane and i / 227 the row counted on through the
  // planes. Each plane therefore gets its own horizontal frequency, and the input is the same on
  // every run.
  for (int i = 0; i < 3 * 227 * 227; ++i) x[i] = 120.0f * std::sin(0.013f * static_cast<float>(i % 227) * (1 + i / (227 * 227))) +
                                               40.0f * std::cos(0.007f * static_cast<float>(i / 227));
  // This pass runs with no pin and no parallel run alive, so it may take every core.
  const cv::Mat wide = n.forward(blob).clone();
  cv::Mat one;
  {
    const native::one_thread_here pin;
    one = n.forward(blob).clone();
  }
  // On a single core the wide pass uses the plan made at load, so no second entry appears.
  const std::vector<int> planned = cores > 1 ? std::vector<int>{1, cores} : std::vector<int>{1};
  EXPECT_EQ(n.native_network()->planned_threads(), planned);
  ASSERT_EQ(wide.total(), one.total());
  double worst = 0;
  for (std::size_t i = 0; i < one.total(); ++i)
    worst = std::max(worst, static_cast<double>(std::abs(wide.ptr<float>()[i] - one.ptr<float>()[i])));
  EXPECT_LT(worst, 1e-6) << "probabilities on " << cores << " threads against one";
  cv::Point a, b;
  // minMaxLoc gives a position only for two-dimensional data, so the output is flattened to one
  // row. The position is then the index of the top class.
  cv::minMaxLoc(wide.reshape(1, 1), nullptr, nullptr, nullptr, &a);
  cv::minMaxLoc(one.reshape(1, 1), nullptr, nullptr, nullptr, &b);
  EXPECT_EQ(a, b);

  // A parallel run's workers, as many as the cores, plan for one thread only.
  const net fresh(dir + "deploy.prototxt", dir + "squeezenet_v1_0.caffemodel", 227, {}, "native");
  {
    // As many workers as cores leaves each one thread. The copy is then planned like the pinned
    // pass, so the results can be compared with no tolerance.
    const native::cores_shared workers(cores);
    const auto copy = fresh.load_again();
    const cv::Mat got = copy->forward(blob);
    EXPECT_EQ(cv::norm(got, one, cv::NORM_INF), 0) << "one thread, as above";
  }
  EXPECT_EQ(fresh.native_network()->planned_threads(), std::vector<int>{1});
}

// CIFAR-10 quick's pass takes a tenth of a millisecond: a team of threads would cost more than it.
TEST(native_threads, a_network_too_small_to_gain_stays_on_one_thread) {
  std::string reason;
  if (!fixtures::have_shared(&reason)) GTEST_SKIP() << reason;
  const std::string dir = CLS_PRED_SHARED_DIR "/models/cifar10_quick/";
  net n(dir + "deploy.prototxt", dir + "cifar10_quick_iter_5000.caffemodel", 32, {}, "native");
  const int dims[] = {1, 3, 32, 32};
  cv::Mat blob(4, dims, CV_32F, cv::Scalar(17.0f));
  // This pass has all the cores to itself, so staying at one thread is the engine's choice and not
  // a limit set by the test.
  n.forward(blob);
  EXPECT_EQ(n.native_network()->planned_threads(), std::vector<int>{1});
}

}  // namespace
