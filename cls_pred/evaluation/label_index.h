#pragma once
/// Labels of a labels CSV found by file name, in memory of 16 bytes a file whatever the names'
/// length, and the class names they and the results use, numbered.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace cls_pred {

using labels_list = std::vector<std::pair<std::string, std::string>>;

/// Class names numbered from 0 in the order they are first met.
class class_names {
 public:
  std::uint32_t id(const std::string& name);
  std::optional<std::uint32_t> find(const std::string& name) const;
  const std::string& name(std::uint32_t id) const { return names_[id]; }
  std::size_t size() const noexcept { return names_.size(); }
  const std::vector<std::string>& all() const noexcept { return names_; }

 private:
  std::unordered_map<std::string, std::uint32_t> ids_;
  std::vector<std::string> names_;
};

/// A file's label is found by a 96-bit hash of its name (two names of one hash among a million
/// files: about one chance in 10^16); the labels' class names are classes() from 0.
class label_index {
 public:
  /// The labels CSV at `path`, with read_labels_csv's checks and errors.
  static label_index read(const std::string& path);
  /// `labels` as given; a file labelled twice keeps its first label.
  static label_index of(const labels_list& labels);
  /// The class number of `file`'s label; nullopt when it has none.
  std::optional<std::uint32_t> find(const std::string& file) const;
  const class_names& classes() const noexcept { return classes_; }
  std::size_t size() const noexcept { return entries_.size(); }
  /// Calls `visit` with every labelled file, in the labels' order (a file read again).
  void each_file(const std::function<void(const std::string&)>& visit) const { files_(visit); }

 private:
  struct entry {
    std::uint64_t a;
    std::uint32_t b, cls;
  };
  void add(const std::string& file, const std::string& label);
  void sort_keeping_first(bool repeats);
  std::vector<entry> entries_;
  class_names classes_;
  std::function<void(const std::function<void(const std::string&)>&)> files_;
};

}  // namespace cls_pred
