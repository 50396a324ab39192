#include "cls_pred/batch/parallel_run.h"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include <fmt/format.h>
#include <opencv2/core/utility.hpp>

#include "cls_pred/batch/read_ahead.h"
#include "cls_pred/batch/read_image.h"
#include "cls_pred/cls_pred.h"
#include "cls_pred/common/clock.h"
#include "cls_pred/common/log_capture.h"
#include "cls_pred/native/threads.h"
#include "cls_pred/prediction/image_package.h"
#include "cls_pred/prediction/pred_img_batch.h"

namespace cls_pred {

int jobs_from_args(const args& a) {
  if (!a.has(jobs_field)) return 1;
  return static_cast<int>(
      a.get_int_within(jobs_field, 1, max_jobs, fmt::format("a number of workers from 1 to {}", max_jobs)));
}

int usable_cores() noexcept {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
  return static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
}

namespace {

/// What a worker's prediction reads of the predictor, taken on the calling thread when the
/// file is handed out, so that a hook's set_arg before it is seen as in the sequential run.
/// One snapshot serves every file until the predictor's values change: a copy per file (a
/// thousand class names and thresholds) would cost more than a small network's forward pass.
struct prediction_inputs {
  args options;
  std::vector<std::string> classes;
  threshold_map thresholds;

  bool same_as(const cls_pred& p) const {
    return options.fields() == p._args.fields() && classes == p._model_class && thresholds == p._model_confidence;
  }
};

/// One file on its way through a worker.
struct job {
  std::size_t index = 0;  // in input order
  std::string img_file;
  std::shared_ptr<const prediction_inputs> inputs;
  file_outcome outcome;
  std::size_t image_bytes = 0;               // of the decoded image, counted while it waits
  bool counted = false;                      // in the read-ahead already
  std::optional<image_steps> steps;          // prepared, waiting for a pass with other files
  std::vector<detail::captured_line> lines;  // the worker's log lines, written later in order
  std::exception_ptr failure;
  bool done = false;
};

/// The library's own predictor on private copies: its network loaded anew from the same files,
/// the same transformer, the options and classes of the file at hand.
class worker_predictor : public cls_pred {
 public:
  worker_predictor(const net& model, const transformer& input, value index)
      : cls_pred(std::make_shared<static_model_config>(std::vector<std::string>{}, threshold_map{}, std::move(index))) {
    _caffe_net = model.load_again();
    _transformer = std::make_shared<transformer>(input);
  }

  /// The options and classes of the files at hand.
  void use(const std::shared_ptr<const prediction_inputs>& in) {
    if (in == inputs_) return;
    _args = in->options;
    _model_class = in->classes;
    _model_confidence = in->thresholds;
    inputs_ = in;
  }

 private:
  std::shared_ptr<const prediction_inputs> inputs_;  // the snapshot the attributes hold now
};

/// Sends this thread's log lines into `lines` while it lives.
class captured_log {
 public:
  explicit captured_log(std::vector<detail::captured_line>& lines) : before_(detail::capture_thread_log(&lines)) {}
  ~captured_log() { detail::capture_thread_log(before_); }
  captured_log(const captured_log&) = delete;
  captured_log& operator=(const captured_log&) = delete;

 private:
  std::vector<detail::captured_line>* before_;
};

/// Sets OpenCV's inner threads, and engine native's threads per image, for the run so that
/// workers x inner threads fit the cores, and restores the previous settings when the run ends.
class inner_threads {
 public:
  explicit inner_threads(int workers) : before_(cv::getNumThreads()), native_(workers) {
    cv::setNumThreads(std::max(1, usable_cores() / workers));
  }
  ~inner_threads() { cv::setNumThreads(before_); }
  int now() const { return cv::getNumThreads(); }

 private:
  int before_;
  native::cores_shared native_;
};

// Workers pass files through the network together only when its forward pass is shorter than
// this, and not at all by default: on CIFAR-10 quick with 15 workers (where a pass takes well
// under 2 ms), passes of sixteen files ran 2 to 9 % slower than one file per pass, and each
// worker's network kept the buffers of the bigger pass (about 3 MB each). On bigger networks
// such passes cost 35 to 40 % per image at one thread.
std::atomic<double> short_pass_seconds{0};
std::atomic<std::size_t> passed_together{0};
constexpr int passes_to_decide = 8;
constexpr std::size_t max_batch = 16;

class worker_pool {
 public:
  /// `model` and `input` are the predictor's network and transformer, copied by each worker
  /// before its first prediction.
  worker_pool(int workers, std::shared_ptr<const net> model, std::shared_ptr<const transformer> input, value index,
              std::function<file_outcome(std::size_t, const std::string&)> reader)
      : reader_(std::move(reader)),
        model_(std::move(model)),
        input_(std::move(input)),
        index_(std::move(index)),
        short_pass_(short_pass_seconds.load()),
        read_ahead_(held_ahead_bytes, static_cast<std::size_t>(workers)) {
    threads_.reserve(workers);
    try {
      for (int w = 0; w < workers; ++w) threads_.emplace_back([this] { work(); });
    } catch (const std::system_error& e) {
      stop();
      throw error(fmt::format("cannot start {} worker threads (option jobs): {}", workers, e.what()));
    }
  }

  ~worker_pool() { stop(); }

  worker_pool(const worker_pool&) = delete;
  worker_pool& operator=(const worker_pool&) = delete;

  void submit(std::shared_ptr<job> j) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      queue_.push_back(std::move(j));
    }
    wake_.notify_one();
  }

  void wait(const job& j) {
    std::unique_lock<std::mutex> lock(mutex_);
    awaited_ = &j;
    done_.wait(lock, [&] { return j.done; });
    awaited_ = nullptr;
  }

  /// The calling thread is done with `j`: its image no longer counts against the read-ahead.
  void release(const job& j) {
    bool wake;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      wake = read_ahead_.finish(j.index, j.image_bytes) && !queue_.empty() &&
             read_ahead_.may_read(queue_.front()->index);
    }
    if (wake) wake_.notify_all();
  }

 private:
  /// Queued files are dropped; files in progress finish and are discarded.
  void stop() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
      queue_.clear();
      prepared_.clear();
    }
    wake_.notify_all();
    for (auto& t : threads_) t.join();
    threads_.clear();
  }

  void work() {
    use_own_image_package(true);  // checked when the run began: no host code on this thread
    std::unique_ptr<worker_predictor> predictor;
    // The shortest of the first passes tells the network's pace (a busy machine only lengthens them).
    int passes = 0;
    double shortest = 1e9;
    std::vector<std::shared_ptr<job>> taken;
    for (;;) {
      taken.clear();
      bool pass = false;  // a forward pass of prepared files, else one file to read
      {
        std::unique_lock<std::mutex> lock(mutex_);
        wake_.wait(lock, [&] { return stopping_ || readable() || !prepared_.empty(); });
        if (stopping_) return;
        // Prepared files wait for a full pass while there are files to read; then they go as they are.
        if (!prepared_.empty() && (prepared_.size() >= max_batch || !readable())) {
          pass = true;
          do {
            taken.push_back(std::move(prepared_.front()));
            prepared_.pop_front();
          } while (taken.size() < max_batch && !prepared_.empty() &&
                   prepared_.front()->inputs == taken.front()->inputs);
        } else {
          taken.push_back(std::move(queue_.front()));
          queue_.pop_front();
        }
      }
      if (!load(predictor, taken)) {
        finished(taken);
        continue;
      }
      job& first = *taken.front();
      predictor->use(first.inputs);
      if (pass) {
        finish(*predictor, taken);
      } else if (passes < passes_to_decide || shortest >= short_pass_) {
        try {
          const captured_log log(first.lines);
          read(first);
          if (first.outcome.failure.empty()) first.outcome.record = predictor->pred_img(first.outcome.im_inp);
          if (first.outcome.record.result_dets && passes < passes_to_decide) {
            ++passes;
            shortest = std::min(shortest, first.outcome.record.tm_pred.tm_detect);
          }
        } catch (...) {
          first.failure = std::current_exception();
        }
      } else {
        // On a network whose pass is short, files are read and prepared one by one and go
        // through the network sixteen at a time, whichever worker read them.
        try {
          const captured_log log(first.lines);
          read(first);
          if (!first.outcome.failure.empty()) {
            finished(taken);  // nothing to predict: the input itself failed
            continue;
          }
          first.steps = prepare_image(*predictor, first.outcome.im_inp);
          first.steps->pause();
          if (first.steps->done) first.outcome.record = std::move(*first.steps->done);
        } catch (...) {
          first.failure = std::current_exception();
        }
        if (!first.failure && !first.steps->done) {
          std::lock_guard<std::mutex> lock(mutex_);
          read_ahead_.add(first.image_bytes);
          first.counted = true;
          prepared_.push_back(std::move(taken.front()));
          continue;
        }
      }
      finished(taken);
    }
  }

  bool readable() const { return !queue_.empty() && read_ahead_.may_read(queue_.front()->index); }

  /// The worker's own network, loaded before its first file; a failure is every taken file's.
  bool load(std::unique_ptr<worker_predictor>& predictor, const std::vector<std::shared_ptr<job>>& taken) {
    if (predictor) return true;
    try {
      std::vector<detail::captured_line> discarded;  // the network's load logs nothing of the run's
      const captured_log quiet(discarded);
      predictor = std::make_unique<worker_predictor>(*model_, *input_, index_);
      return true;
    } catch (...) {
      for (const auto& j : taken) j->failure = std::current_exception();
      return false;
    }
  }

  /// The pass of prepared files, each file's log lines into its own job.
  static void finish(worker_predictor& predictor, const std::vector<std::shared_ptr<job>>& taken) {
    std::vector<image_steps*> steps;
    for (const auto& j : taken) steps.push_back(&*j->steps);
    std::optional<captured_log> log;
    const auto outcomes = finish_images(predictor, steps, [&](std::size_t k) {
      log.reset();
      log.emplace(taken[k]->lines);
    });
    log.reset();
    if (taken.size() > 1) passed_together += taken.size();
    for (std::size_t k = 0; k < taken.size(); ++k) {
      job& j = *taken[k];
      j.outcome.record = outcomes[k].record;
      j.failure = outcomes[k].failure;
      j.steps.reset();
    }
  }

  void finished(const std::vector<std::shared_ptr<job>>& taken) {
    bool awaited = false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      for (const auto& j : taken) {
        j->done = true;
        if (!j->counted) read_ahead_.add(j->image_bytes);
        awaited |= awaited_ == j.get();
      }
    }
    // Only the file the calling thread waits for wakes it: a wake per finished file would
    // cost it a context switch each.
    if (awaited) done_.notify_one();
  }

  void read(job& j) {
    j.outcome = reader_(j.index, j.img_file);
    j.image_bytes = j.outcome.im_inp.total() * j.outcome.im_inp.elemSize();
  }

  std::function<file_outcome(std::size_t, const std::string&)> reader_;
  std::shared_ptr<const net> model_;
  std::shared_ptr<const transformer> input_;
  value index_;
  const double short_pass_;  // seconds: a shorter pass makes this run pass files together
  std::mutex mutex_;
  read_ahead read_ahead_;
  std::condition_variable wake_, done_;
  std::deque<std::shared_ptr<job>> queue_;
  std::deque<std::shared_ptr<job>> prepared_;  // read and prepared, waiting for a pass
  bool stopping_ = false;
  const job* awaited_ = nullptr;  // the job the calling thread sleeps on
  std::vector<std::thread> threads_;
};

}  // namespace

double detail::together_below_seconds() noexcept { return short_pass_seconds.load(); }
void detail::set_together_below_seconds(double seconds) noexcept { short_pass_seconds = seconds; }
std::size_t detail::files_passed_together() noexcept { return passed_together.load(); }

bool workers_may_predict(const cls_pred& p, int jobs) {
  const bool own = p._own_prediction() && own_image_package() && p._caffe_net && p._transformer;
  if (!own)
    log_debug("parallel run of {} jobs: pred_img or an operation it calls is overridden (an override in Python runs "
              "under the GIL), or the image package is replaced; the files go one at a time on the calling thread, "
              "as in a sequential run",
              jobs);
  return own;
}

void run_files_parallel(cls_pred& p, const file_steps& steps, int jobs) {
  const std::size_t num = steps.num;
  // No more workers than files: each one loads a network.
  const int workers =
      static_cast<int>(std::min<std::size_t>(static_cast<std::size_t>(jobs), std::max<std::size_t>(num, 1)));
  inner_threads threads(workers);
  log_debug("parallel run: {} workers read and predict, {} OpenCV threads each", workers, threads.now());

  worker_pool pool(workers, p._caffe_net, p._transformer, p._model_index, steps.read);
  // Files are handed out far ahead so that no worker waits on the calling thread's turn; how
  // many decoded images wait for their turn is bounded in bytes by the pool (read_ahead.h).
  const std::size_t window = hand_out_window * static_cast<std::size_t>(workers);
  std::deque<std::shared_ptr<job>> in_flight;
  std::size_t handed_out = 0;
  std::exception_ptr hand_out_failure;  // of file `handed_out`, raised when its turn comes
  std::shared_ptr<const prediction_inputs> inputs;

  for (std::size_t i = 0; i < num; ++i) {
    steps.start(i);
    while (!hand_out_failure && handed_out < num && handed_out < i + window) {
      auto j = std::make_shared<job>();
      j->index = handed_out;
      try {
        j->img_file = steps.img_file(handed_out);
        p.before_pred_file(j->img_file);
        // What the prediction reads, as the sequential run would find it for this file.
        if (!inputs || !inputs->same_as(p))
          inputs = std::make_shared<const prediction_inputs>(
              prediction_inputs{p._args, p._model_class, p._model_confidence});
        j->inputs = inputs;
      } catch (...) {
        hand_out_failure = std::current_exception();
        break;
      }
      pool.submit(j);
      in_flight.push_back(std::move(j));
      ++handed_out;
    }
    if (in_flight.empty()) std::rethrow_exception(hand_out_failure);

    const std::shared_ptr<job> j = std::move(in_flight.front());
    in_flight.pop_front();
    pool.wait(*j);
    for (const auto& line : j->lines) detail::emit(line.level, line.text);
    if (j->failure) std::rethrow_exception(j->failure);
    steps.finish(i, j->outcome);
    pool.release(*j);
  }
}

}  // namespace cls_pred
