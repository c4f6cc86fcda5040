#pragma once
// ByteChunk: bytes of a body in a buffer the chunk owns, handed from a reader
// to a writer without a copy.
//
// The buffer's own release function frees or recycles it when the chunk is
// dropped, so a reader can keep reusing its buffers. A chunk is a plain
// move-only value: no locking; whichever thread drops it runs the release.

#include <cstddef>
#include <memory>
#include <utility>

namespace vorel::runtime {

class ByteChunk {
 public:
  using Buffer = std::unique_ptr<char[], void (*)(char*)>;
  ByteChunk() = default;
  ByteChunk(Buffer bytes, std::size_t size) : bytes_(std::move(bytes)), size_(size) {}
  const char* data() const { return bytes_.get(); }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

 private:
  Buffer bytes_{nullptr, nullptr};
  std::size_t size_ = 0;
};

}  // namespace vorel::runtime
