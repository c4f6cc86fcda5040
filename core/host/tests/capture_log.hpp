#pragma once

// One capturing log subscriber for the whole test program (the process-wide
// subscriber can be installed once).

#include <mutex>
#include <string>
#include <vector>

#include "vorel/host/log.hpp"

namespace vorel::host::testing {

struct Captured {
  Level level;
  std::string target;
  std::string message;
  std::vector<LogField> fields;
  std::string field(const std::string& name) const {
    for (const auto& f : fields)
      if (f.name == name) return f.value;
    return "<absent>";
  }
};

class CaptureSubscriber : public LogSubscriber {
 public:
  Level min_level = Level::Debug;
  bool enabled(Level level) const override { return level >= min_level; }
  void write(const LogEvent& e) override {
    std::lock_guard lk(mu_);
    events_.push_back({e.level, std::string(e.target), std::string(e.message), e.fields});
  }
  void flush() override {}
  std::vector<Captured> take() {
    std::lock_guard lk(mu_);
    auto out = std::move(events_);
    events_.clear();
    return out;
  }
  std::vector<Captured> with_message(const std::string& m) {
    std::lock_guard lk(mu_);
    std::vector<Captured> out;
    for (const auto& e : events_)
      if (e.message == m) out.push_back(e);
    return out;
  }

 private:
  std::mutex mu_;
  std::vector<Captured> events_;
};

inline CaptureSubscriber& captured_log() {
  static auto sub = [] {
    auto s = std::make_shared<CaptureSubscriber>();
    install_log_subscriber(s);
    return s;
  }();
  return *sub;
}

}  // namespace vorel::host::testing
