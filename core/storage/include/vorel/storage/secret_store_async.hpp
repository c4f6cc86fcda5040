#pragma once

// Running a secret store call from async code: the call goes to the
// runtime's blocking pool, since every credential store call blocks.

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <functional>
#include <memory>

#include "vorel/runtime/blocking.hpp"
#include "vorel/storage/secret_store.hpp"

namespace vorel::storage {

// When the worker does not finish the call (it throws), the result is
// Credential "the credential store call did not finish".
template <class T>
boost::asio::awaitable<std::expected<T, SecretStoreError>> run_secret_store_call(
    runtime::Runtime& rt, std::shared_ptr<SecretStore> store,
    std::function<std::expected<T, SecretStoreError>(SecretStore&)> call) {
  std::optional<std::expected<T, SecretStoreError>> result;
  try {
    result.emplace(co_await runtime::spawn_blocking(rt, [&] { return call(*store); }));
  } catch (...) {
  }
  if (!result)
    co_return std::unexpected(
        SecretStoreError::credential("the credential store call did not finish"));
  co_return std::move(*result);
}

}  // namespace vorel::storage
