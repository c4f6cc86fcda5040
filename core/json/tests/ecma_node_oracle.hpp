#pragma once

// Asks Node.js (the reference ECMAScript engine) many questions in one run:
// queue questions, call run() once, then read the answers in order. Node is
// part of every build machine; without it run() fails the test.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace vorel::json::testing {

inline std::string to_hex(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const char c : bytes) {
    out.push_back(kHex[static_cast<unsigned char>(c) >> 4]);
    out.push_back(kHex[static_cast<unsigned char>(c) & 0x0F]);
  }
  return out;
}

inline std::string from_hex(std::string_view hex) {
  auto nibble = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<char>(nibble(hex[i]) << 4 | nibble(hex[i + 1])));
  }
  return out;
}

inline std::string double_to_hex(double x) {
  std::uint64_t bits;
  std::memcpy(&bits, &x, sizeof bits);
  std::string be(8, '\0');
  for (int i = 0; i < 8; ++i) be[i] = static_cast<char>(bits >> (56 - 8 * i));
  return to_hex(be);
}

inline double double_from_hex(std::string_view hex) {
  const std::string be = from_hex(hex);
  std::uint64_t bits = 0;
  for (const char c : be) bits = bits << 8 | static_cast<unsigned char>(c);
  double x;
  std::memcpy(&x, &bits, sizeof x);
  return x;
}

class NodeOracle {
 public:
  // op is one of the oracle script's operations; payload is already hex.
  void ask(std::string_view op, std::string_view hex_payload) {
    input_.append(op);
    input_.push_back(' ');
    input_.append(hex_payload);
    input_.push_back('\n');
    ++count_;
  }
  void ask_text(std::string_view op, std::string_view text) { ask(op, to_hex(text)); }
  std::size_t size() const { return count_; }

  // Runs node over every queued question; the answers line up with ask().
  // Adds a fatal failure (and returns no answers) when node cannot answer.
  std::vector<std::string> run() {
    std::vector<std::string> answers;
    const char* node = "/usr/bin/node";
    if (!std::filesystem::exists(node)) {
      ADD_FAILURE() << "Node.js is required as the ECMAScript reference: " << node << " is missing";
      return answers;
    }
    std::string dir_template =
        (std::filesystem::temp_directory_path() / "vorel-ecma-XXXXXX").string();
    if (mkdtemp(dir_template.data()) == nullptr) {
      ADD_FAILURE() << "cannot make a temporary folder";
      return answers;
    }
    const std::filesystem::path dir = dir_template;
    const auto in_path = dir / "in.txt";
    const auto out_path = dir / "out.txt";
    std::ofstream(in_path, std::ios::binary) << input_;
    const std::string script = std::string(VOREL_SOURCE_DIR) + "/testing/json/ecma_oracle.js";
    const std::string command = std::string(node) + " '" + script + "' '" + in_path.string() +
                                "' '" + out_path.string() + "'";
    const int status = std::system(command.c_str());
    if (status != 0) {
      ADD_FAILURE() << "node failed (status " << status << "): " << command;
    } else {
      std::ifstream in(out_path, std::ios::binary);
      std::string line;
      while (std::getline(in, line)) answers.push_back(line);
      if (answers.size() != count_) {
        ADD_FAILURE() << "node gave " << answers.size() << " answers to " << count_ << " questions";
        answers.clear();
      }
    }
    std::filesystem::remove_all(dir);
    return answers;
  }

 private:
  std::string input_;
  std::size_t count_ = 0;
};

}  // namespace vorel::json::testing
