// The lines a component logs, collected through the sink it is given; the sink may be called
// from any thread.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace tarnix::testing {

class LogLines {
 public:
  std::function<void(std::string_view)> sink() {
    return [this](std::string_view s) {
      std::lock_guard lk(mu_);
      lines_.emplace_back(s);
    };
  }
  std::vector<std::string> all() const {
    std::lock_guard lk(mu_);
    return lines_;
  }
  size_t count() const {
    std::lock_guard lk(mu_);
    return lines_.size();
  }
  // The lines that begin with prefix.
  std::vector<std::string> starting(std::string_view prefix) const {
    std::lock_guard lk(mu_);
    std::vector<std::string> out;
    for (const auto& l : lines_)
      if (l.starts_with(prefix)) out.push_back(l);
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace tarnix::testing
