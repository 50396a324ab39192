/*
 * Times a hand-written pipeline that reads, prepares and forwards images on several threads.
 * Without decoders, each forward thread claims a batch of file indices from a shared atomic
 * counter, prepares it and forwards it. With decoders, those threads do the claiming and preparing
 * and pass blobs through a bounded queue to the forward threads. The last decoder to finish closes
 * the queue, which is what lets the forward threads end and be joined.
 */
#include "hand_built.h"

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <fstream>
#include <iterator>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <opencv2/core/utility.hpp>
#include <opencv2/dnn.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "cls_pred/common/clock.h"

namespace bench {
namespace {

std::vector<char> bytes_of(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

/// Images k .. k + count - 1 read, resized and stacked into one N x 3 x S x S blob.
cv::Mat prepared(const bench_case& c, const std::vector<std::string>& files, std::size_t k, std::size_t count) {
  const cv::Scalar mean(c.mean[0], c.mean[1], c.mean[2]);
  const cv::Size size(c.data_size, c.data_size);
  std::vector<cv::Mat> pieces;
  pieces.reserve(count);
  for (std::size_t i = k; i < k + count; ++i) {
    const cv::Mat im = cv::imread(files[i]);
    // Unreadable images are dropped, so the blob may hold fewer than count images. When none is
    // left the result is an empty Mat, which the callers test for before using it.
    if (im.empty()) continue;
    cv::Mat piece;
    cv::resize(im, piece, size);
    pieces.push_back(piece);
  }
  if (pieces.empty()) return {};
  return cv::dnn::blobFromImages(pieces, 1.0, cv::Size(), mean, false, false, CV_32F);
}

/// Bounded queue of prepared blobs from the decoders to the forward threads.
class blob_queue {
 public:
  explicit blob_queue(std::size_t capacity) : capacity_(capacity) {}
  void push(cv::Mat m) {
    std::unique_lock<std::mutex> lock(mutex_);
    // Blocks the decoder while the queue is full, which bounds the memory held in prepared blobs.
    room_.wait(lock, [&] { return q_.size() < capacity_; });
    q_.push_back(std::move(m));
    ready_.notify_one();
  }
  void close() {
    std::lock_guard<std::mutex> lock(mutex_);
    closed_ = true;
    // Wakes all waiting threads, since several forward threads may be blocked in pop and no
    // further push will come.
    ready_.notify_all();
  }
  bool pop(cv::Mat& m) {
    std::unique_lock<std::mutex> lock(mutex_);
    ready_.wait(lock, [&] { return closed_ || !q_.empty(); });
    // Empty after the wait means closed as well. Blobs still queued at closing are handed out
    // first, so none is lost.
    if (q_.empty()) return false;
    m = std::move(q_.front());
    q_.pop_front();
    room_.notify_one();
    return true;
  }

 private:
  std::size_t capacity_;
  std::mutex mutex_;
  std::condition_variable ready_, room_;
  std::deque<cv::Mat> q_;
  bool closed_ = false;
};

}  // namespace

std::string pipeline::name() const {
  std::string n = fmt::format("{} threads, batch {}, {}", threads, batch, from_buffers ? "loaded from memory" : "loaded from files");
  if (decoders) n += fmt::format(", {} decoder threads", decoders);
  return n;
}

double hand_built(const bench_case& c, const std::vector<std::string>& files, const pipeline& o) {
  // OpenCV's thread count is global to the process, so the old value is kept and put back after
  // the run.
  const int before = cv::getNumThreads();
  cv::setNumThreads(1);
  const double start = cls_pred::clock_seconds();
  std::vector<char> proto, model;
  if (o.from_buffers) {
    proto = bytes_of(c.prototxt);
    model = bytes_of(c.caffemodel);
  }
  const std::size_t n = files.size(), batch = static_cast<std::size_t>(o.batch);
  std::atomic<std::size_t> next{0};
  std::atomic<int> sink{0};
  // Room for four blobs per forward thread: 8 threads allow 32 waiting batches.
  blob_queue queue(static_cast<std::size_t>(4 * o.threads));
  std::atomic<int> decoding{o.decoders};

  // Each thread loads a network of its own and runs one pass on zeros in the full batch shape, so
  // that set-up done on a first pass is over before real images arrive.
  const auto load = [&] {
    cv::dnn::Net net = o.from_buffers ? cv::dnn::readNetFromCaffe(proto.data(), proto.size(), model.data(), model.size())
                                      : cv::dnn::readNetFromCaffe(c.prototxt, c.caffemodel);
    net.setPreferableBackend(cv::dnn::DNN_BACKEND_OPENCV);
    net.setPreferableTarget(cv::dnn::DNN_TARGET_CPU);
    net.setInput(cv::Mat(std::vector<int>{o.batch, 3, c.data_size, c.data_size}, CV_32F, cv::Scalar(0)), "data");
    net.forward("prob");
    return net;
  };
  const auto forward = [&](cv::dnn::Net& net, const cv::Mat& blob) {
    net.setInput(blob, "data");
    const cv::Mat out = net.forward("prob");
    // Reading the output and counting into sink gives the result a use; sink is not part of the
    // figure returned.
    if (out.ptr<float>(0)[0] < 0) sink.fetch_add(1);  // keeps the result alive
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < o.threads; ++t)
    threads.emplace_back([&] {
      cv::dnn::Net net = load();
      if (o.decoders) {
        for (cv::Mat blob; queue.pop(blob);) forward(net, blob);
        return;
      }
      for (;;) {
        const std::size_t k = next.fetch_add(batch);
        if (k >= n) break;
        // The last batch may be short. With 10 files and batch 4 the claims start at 0, 4 and 8
        // with 4, 4 and 2 images, and the next claim, 12, ends the thread.
        const cv::Mat blob = prepared(c, files, k, std::min(batch, n - k));
        if (!blob.empty()) forward(net, blob);
      }
    });
  for (int t = 0; t < o.decoders; ++t)
    threads.emplace_back([&] {
      for (;;) {
        const std::size_t k = next.fetch_add(batch);
        if (k >= n) break;
        cv::Mat blob = prepared(c, files, k, std::min(batch, n - k));
        if (!blob.empty()) queue.push(std::move(blob));
      }
      // fetch_sub returns the value before the subtraction, so 1 marks the last decoder. Each
      // decoder has made all its pushes by then, so nothing is pushed after the close.
      if (decoding.fetch_sub(1) == 1) queue.close();
    });
  for (auto& t : threads) t.join();
  const double seconds = cls_pred::clock_seconds() - start;
  cv::setNumThreads(before);
  if (sink.load() < 0) std::fputs("", stderr);
  return static_cast<double>(n) / seconds;
}

}  // namespace bench
