#include "vorel/runtime/detail/wait_queue.hpp"

#include <algorithm>

namespace vorel::runtime::detail {

ParkRegistry::ParkRegistry(asio::execution_context& context)
    : asio::execution_context::service(context) {}

void ParkRegistry::add(std::weak_ptr<void> entry, Dropper dropper) {
  std::lock_guard lock(mutex_);
  // Entries leave the registry lazily: woken ones are pruned once the list
  // has grown, keeping registration amortised O(1).
  if (parked_.size() >= prune_at_) {
    std::erase_if(parked_, [](const Parked& p) { return p.entry.expired(); });
    prune_at_ = std::max<std::size_t>(64, parked_.size() * 2);
  }
  parked_.push_back({std::move(entry), std::move(dropper)});
}

void ParkRegistry::shutdown() {
  std::vector<Parked> parked;
  {
    std::lock_guard lock(mutex_);
    parked.swap(parked_);
  }
  // Destroying a parked coroutine can run destructors that park or wake
  // others; no lock of ours is held meanwhile.
  for (auto& p : parked) p.drop();
}

}  // namespace vorel::runtime::detail
