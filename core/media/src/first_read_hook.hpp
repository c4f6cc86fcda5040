#pragma once

// The moment between planning a file's answer and reading the body's first
// piece, where a change to the file makes the answer be planned again. Test
// programs install a hook here to change the file at that moment; the
// program itself never sets one. The hook runs on the blocking pool thread
// that serves the request.

#include <atomic>

namespace vorel::media::detail {

using FirstReadHook = void (*)();
extern std::atomic<FirstReadHook> g_first_read_hook;

}  // namespace vorel::media::detail
