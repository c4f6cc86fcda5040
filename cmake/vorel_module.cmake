# vorel_module(<name> [DEPS <libs...>] [TEST_DEPS <libs...>])
#
# One library per folder under core/: public headers in include/vorel/<name>/,
# sources in src/, unit tests in tests/*_test.cpp (one GoogleTest program per
# module, every test registered with CTest under the label "unit").
function(vorel_module name)
  cmake_parse_arguments(M "" "" "DEPS;TEST_DEPS;TEST_LABELS" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp)
  add_library(vorel_${name} STATIC ${srcs})
  add_library(vorel::${name} ALIAS vorel_${name})
  target_include_directories(vorel_${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include
                                           PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
  target_link_libraries(vorel_${name} PUBLIC ${M_DEPS})

  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*.cpp)
  if(tests)
    add_executable(vorel_${name}_tests ${tests})
    target_include_directories(vorel_${name}_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src
                                                     ${CMAKE_CURRENT_SOURCE_DIR}/tests
                                                     ${PROJECT_SOURCE_DIR}/testing/support)
    target_link_libraries(vorel_${name}_tests PRIVATE vorel_${name} ${M_TEST_DEPS}
                          GTest::gmock GTest::gtest_main)
    target_compile_definitions(vorel_${name}_tests PRIVATE
      VOREL_SOURCE_DIR="${PROJECT_SOURCE_DIR}" VOREL_BINARY_DIR="${PROJECT_BINARY_DIR}")
    vorel_test_optimisation(vorel_${name}_tests)
    set(labels unit)
    if(M_TEST_LABELS)
      set(labels ${M_TEST_LABELS})
    endif()
    gtest_discover_tests(vorel_${name}_tests
      DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
      PROPERTIES LABELS "${labels}"
      WORKING_DIRECTORY ${PROJECT_BINARY_DIR})
  endif()
  vorel_module_pch(${name} ${M_DEPS})
endfunction()

# Test programs are compiled with -Og in the optimised build: the code under
# test is the modules' own -O2 objects, while -O2 on the tests' coroutine- and
# template-heavy bodies cost a third more compile time for nothing measured.
# They carry no debug info of their own (-g0): line tables made their objects
# three times larger, which the linker then read for every test program.
function(vorel_test_optimisation target)
  target_compile_options(${target} PRIVATE $<$<CONFIG:RelWithDebInfo>:-Og -g0>)
endfunction()
