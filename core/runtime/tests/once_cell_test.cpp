#include "vorel/runtime/once_cell.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <future>
#include <string>
#include <vector>

#include "vorel/runtime/block_on.hpp"

namespace vorel::runtime {
namespace {

TEST(OnceCell, GetWaitsForTheFirstSetAndLaterSetsAreRefused) {
  Runtime rt({.worker_threads = 2, .blocking_threads = 1});
  OnceCell<std::string> port;
  EXPECT_FALSE(port.has_value());
  EXPECT_FALSE(port.try_get().has_value());

  std::vector<std::future<std::string>> readers;
  for (int i = 0; i < 5; ++i)
    readers.push_back(asio::co_spawn(rt.executor(), port.get(), asio::use_future));

  EXPECT_TRUE(port.set("8123"));
  EXPECT_FALSE(port.set("9999"));
  for (auto& r : readers) EXPECT_EQ(r.get(), "8123");
  EXPECT_EQ(port.try_get(), "8123");

  // A reader arriving after the set gets the value at once.
  auto late = block_on(rt, port.get());
  ASSERT_TRUE(late.has_value());
  EXPECT_EQ(*late, "8123");
}

}  // namespace
}  // namespace vorel::runtime
