# Precompiled headers: the standard, Asio and GoogleTest headers that nearly
# every source of the modules includes are parsed once per build instead of
# once per unity batch.
#
# Two headers are built, each on a target of its own that compiles nothing
# else, and the modules reuse them (REUSE_FROM): one with the flags of the
# module libraries, one with those of the test programs (see
# vorel_test_optimisation), since g++ accepts a precompiled header only from
# a compilation with the same options. Both carry the Asio definitions that
# vorel_runtime makes public, so only targets that link it can use them; g++
# is told to warn (-Winvalid-pch) when it has to fall back to the headers.
#
# Most modules are compiled with -pthread (from GLib's pkg-config flags),
# which defines _REENTRANT, and g++ refuses a header built under a different
# _REENTRANT; the headers and all their users are compiled with it.
#
# -DVOREL_PCH=OFF builds without them.
option(VOREL_PCH "Precompile the standard, Asio and GoogleTest headers" ON)

set(vorel_pch_std_headers
  <algorithm> <array> <atomic> <charconv> <chrono> <cmath> <condition_variable>
  <cstddef> <cstdint> <cstdio> <cstdlib> <cstring> <deque> <exception> <expected>
  <filesystem> <fstream> <functional> <future> <limits> <map> <memory> <mutex>
  <optional> <set> <span> <sstream> <string> <string_view> <system_error> <thread>
  <type_traits> <unordered_map> <utility> <variant> <vector>)
set(vorel_pch_asio_headers
  <boost/asio/any_io_executor.hpp> <boost/asio/awaitable.hpp> <boost/asio/co_spawn.hpp>
  <boost/asio/detached.hpp> <boost/asio/post.hpp> <boost/asio/redirect_error.hpp>
  <boost/asio/steady_timer.hpp> <boost/asio/strand.hpp> <boost/asio/this_coro.hpp>
  <boost/asio/use_awaitable.hpp> <boost/asio/use_future.hpp>)

# vorel_pch_hosts(<runtime target>): makes the two header-building targets.
# Called once, by the module that defines the Asio settings, right after its
# library and test program exist.
function(vorel_pch_hosts runtime_target)
  if(NOT VOREL_PCH)
    return()
  endif()
  set(empty ${CMAKE_BINARY_DIR}/vorel_pch_empty.cpp)
  if(NOT EXISTS ${empty})
    file(WRITE ${empty} "// The precompiled headers' own translation unit.\n")
  endif()

  add_library(vorel_pch_lib OBJECT ${empty})
  set_target_properties(vorel_pch_lib PROPERTIES UNITY_BUILD OFF)
  target_link_libraries(vorel_pch_lib PRIVATE ${runtime_target})
  target_compile_options(vorel_pch_lib PRIVATE -pthread)
  target_precompile_headers(vorel_pch_lib PRIVATE
    ${vorel_pch_std_headers} ${vorel_pch_asio_headers})

  add_library(vorel_pch_test OBJECT ${empty})
  set_target_properties(vorel_pch_test PROPERTIES UNITY_BUILD OFF)
  target_link_libraries(vorel_pch_test PRIVATE ${runtime_target} GTest::gmock GTest::gtest)
  target_compile_options(vorel_pch_test PRIVATE -pthread)
  vorel_test_optimisation(vorel_pch_test)
  target_precompile_headers(vorel_pch_test PRIVATE
    ${vorel_pch_std_headers} ${vorel_pch_asio_headers} <gtest/gtest.h> <gmock/gmock.h>)

  if(TARGET ${runtime_target}_tests)
    vorel_use_pch(${runtime_target}_tests TEST)
  endif()
endfunction()

# vorel_use_pch(<target> LIB|TEST): compiles the target's sources with the
# header of that kind. The target must link vorel_runtime and, for TEST, be
# compiled like the test programs.
function(vorel_use_pch target kind)
  if(NOT VOREL_PCH)
    return()
  endif()
  target_compile_options(${target} PRIVATE -pthread)
  if(kind STREQUAL "LIB")
    target_precompile_headers(${target} REUSE_FROM vorel_pch_lib)
  elseif(kind STREQUAL "TEST")
    target_precompile_headers(${target} REUSE_FROM vorel_pch_test)
  else()
    message(FATAL_ERROR "vorel_use_pch: kind is LIB or TEST, not ${kind}")
  endif()
endfunction()

# vorel_module_pch(<name> <deps...>): the headers for module <name>'s library
# and test program, where the module links vorel_runtime (itself or through a
# module that does). vorel_runtime's own library compiles Asio's sources and
# is left as it is.
function(vorel_module_pch name)
  set(links_runtime OFF)
  if(name STREQUAL "runtime")
    set(links_runtime ON)
  endif()
  foreach(dep ${ARGN})
    if(dep MATCHES "^vorel::(.+)$" AND TARGET vorel_${CMAKE_MATCH_1})
      get_target_property(dep_links vorel_${CMAKE_MATCH_1} VOREL_LINKS_RUNTIME)
      if(dep_links)
        set(links_runtime ON)
      endif()
    endif()
  endforeach()
  set_target_properties(vorel_${name} PROPERTIES VOREL_LINKS_RUNTIME ${links_runtime})
  # vorel_runtime's test program gets its header from vorel_pch_hosts.
  if(NOT links_runtime OR name STREQUAL "runtime")
    return()
  endif()
  vorel_use_pch(vorel_${name} LIB)
  if(TARGET vorel_${name}_tests)
    vorel_use_pch(vorel_${name}_tests TEST)
  endif()
endfunction()
