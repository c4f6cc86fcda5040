#include "vorel/storage/log.hpp"

#include <atomic>
#include <vector>

namespace vorel::storage {

namespace {

// The subscriber lives until the process ends: events may be raised from any
// thread at any time, also during exit.
std::atomic<LogSubscriber*> g_subscriber{nullptr};
// Owner of the installed subscriber, kept reachable for the life of the process.
std::atomic<std::shared_ptr<LogSubscriber>*> g_holder{nullptr};

}  // namespace

std::expected<void, LogInstallError> install_log_subscriber(
    std::shared_ptr<LogSubscriber> subscriber) {
  auto* holder = new std::shared_ptr<LogSubscriber>(std::move(subscriber));
  LogSubscriber* expected = nullptr;
  if (!g_subscriber.compare_exchange_strong(expected, holder->get(), std::memory_order_acq_rel)) {
    delete holder;
    return std::unexpected(LogInstallError{});
  }
  g_holder.store(holder, std::memory_order_release);
  return {};
}

void log_event(const LogEvent& event) {
  LogSubscriber* s = g_subscriber.load(std::memory_order_acquire);
  if (s == nullptr || !s->enabled(event.level, event.target)) return;
  s->on_event(event);
}

void log_message(EventLevel level, std::string_view target, std::string_view msg,
                 std::initializer_list<LogField> fields) {
  LogSubscriber* s = g_subscriber.load(std::memory_order_acquire);
  if (s == nullptr || !s->enabled(level, target)) return;
  s->on_event(
      LogEvent{level, target, msg, std::span<const LogField>(fields.begin(), fields.size())});
}

}  // namespace vorel::storage
