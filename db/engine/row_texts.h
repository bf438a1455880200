// The value texts of one result row, written value by value into one buffer that the next row
// reuses, so a streamed result costs no allocation per value.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tessaro::db {

class RowTexts {
 public:
  /// Starts a new row, dropping the texts of the last one.
  void clear() {
    text_.clear();
    ends_.clear();
  }
  void add(std::string_view value) {
    text_ += value;
    ends_.push_back(text_.size());
  }
  /// Adds the value that write(std::string&) appends to the buffer.
  template <class Write>
  void add_written(Write&& write) {
    std::forward<Write>(write)(text_);
    ends_.push_back(text_.size());
  }
  /// The row's values in the order added; valid until the next change.
  std::span<const std::string_view> values() {
    views_.resize(ends_.size());
    std::size_t begin = 0;
    for (std::size_t i = 0; i < ends_.size(); ++i) {
      views_[i] = std::string_view(text_).substr(begin, ends_[i] - begin);
      begin = ends_[i];
    }
    return views_;
  }

 private:
  std::string text_;
  std::vector<std::size_t> ends_;
  std::vector<std::string_view> views_;
};

}  // namespace tessaro::db
