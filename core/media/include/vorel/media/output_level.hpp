#pragma once

// The output level of a generated take, measured off the async threads.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <vector>

#include "vorel/json/value.hpp"

namespace vorel::runtime {
class Runtime;
}

namespace vorel::media {

// Runs measure_level on the runtime's blocking pool and answers the
// output-level object; never fails: a failure is logged as the warning
// "output level not measured" with its code and gives an empty object.
boost::asio::awaitable<json::Value> measure_output_level(runtime::Runtime& rt,
                                                         std::vector<std::uint8_t> bytes);

}  // namespace vorel::media
