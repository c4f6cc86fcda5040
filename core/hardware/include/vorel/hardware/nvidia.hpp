#pragma once

// The NVIDIA card's total and used memory, for the training preflight and the
// adapter compatibility proof: the largest value over the cards, in MiB, or
// absent when the tool is missing or says nothing usable. Each query runs the
// tool with its own runner (4,096 bytes, 5 s).

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string_view>

namespace vorel::hardware {

class HostEnv;

boost::asio::awaitable<std::optional<double>> query_nvidia_total_memory(const HostEnv& env);
boost::asio::awaitable<std::optional<double>> query_nvidia_used_memory(const HostEnv& env);

// The readings of the two answers (first field of each line; whole lines).
std::optional<double> nvidia_total_memory_from(std::string_view output);
std::optional<double> nvidia_used_memory_from(std::string_view output);

}  // namespace vorel::hardware
