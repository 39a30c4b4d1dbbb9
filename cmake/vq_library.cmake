# vq_library(NAME DIR [DEPS ...]): one library from every .cpp below DIR,
# except main.cpp. Adding a source file needs no CMake edit.
# Warnings fail the (Debug) test build that CI runs. The optimised build only
# reports them: g++ 12's -O2 flow analysis gives false positives
# (array-bounds, maybe-uninitialized) that must not stop a user's first run.
set(VQ_WARNINGS -Wall -Wextra -Wno-missing-field-initializers)
if(CMAKE_BUILD_TYPE STREQUAL "Debug")
  list(APPEND VQ_WARNINGS -Werror)
endif()

function(vq_library name dir)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS "${dir}/*.cpp")
  list(FILTER sources EXCLUDE REGEX "/main\\.cpp$")
  if(NOT sources)
    set(stub "${CMAKE_CURRENT_BINARY_DIR}/${name}_empty.cpp")
    file(WRITE "${stub}" "// ${name} has no sources yet.\n")
    set(sources "${stub}")
  endif()
  add_library(${name} STATIC ${sources})
  target_include_directories(${name} PUBLIC "${PROJECT_SOURCE_DIR}/src")
  target_compile_options(${name} PRIVATE ${VQ_WARNINGS})
  target_compile_definitions(${name} PUBLIC BOOST_ASIO_NO_DEPRECATED BOOST_ASIO_HAS_CO_AWAIT)
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  target_precompile_headers(${name} PRIVATE "$<$<COMPILE_LANGUAGE:CXX>:${PROJECT_SOURCE_DIR}/cmake/pch/common.h>")
endfunction()

# vq_test(NAME DIR DEPS ...): one GoogleTest program from every *_test.cpp below DIR.
function(vq_test name dir)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS "${dir}/*_test.cpp")
  if(NOT sources)
    return()
  endif()
  add_executable(${name} ${sources})
  target_include_directories(${name} PRIVATE "${PROJECT_SOURCE_DIR}/tests" "${PROJECT_SOURCE_DIR}/src")
  target_compile_options(${name} PRIVATE ${VQ_WARNINGS})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} vq_test_support GTest::gtest GTest::gmock GTest::gtest_main)
  target_precompile_headers(${name} PRIVATE "$<$<COMPILE_LANGUAGE:CXX>:${PROJECT_SOURCE_DIR}/cmake/pch/tests.h>")
  # The checkout's folder reaches only the tests that include test_paths.h, so
  # the other objects stay the same wherever the tree is cloned (and ccache can
  # reuse them across clones).
  target_include_directories(${name} PRIVATE "${PROJECT_BINARY_DIR}/generated/tests")
  vq_add_test_suites(${name})
endfunction()

# vq_add_test_suites(NAME): after NAME is linked, its suites become CTest tests
# (see cmake/gtest_suites.cmake); CTest reads them through an include file.
function(vq_add_test_suites name)
  set(suites_file "${CMAKE_CURRENT_BINARY_DIR}/${name}_suites.cmake")
  add_custom_command(TARGET ${name} POST_BUILD
    COMMAND "${CMAKE_COMMAND}" -D "TEST_EXECUTABLE=$<TARGET_FILE:${name}>" -D "TEST_PREFIX=${name}"
            -D "CTEST_FILE=${suites_file}" -D TEST_TIMEOUT=900 -D "WORKING_DIR=${CMAKE_CURRENT_BINARY_DIR}"
            -P "${PROJECT_SOURCE_DIR}/cmake/gtest_suites.cmake"
    BYPRODUCTS "${suites_file}"
    VERBATIM)
  set(include_file "${CMAKE_CURRENT_BINARY_DIR}/${name}_include.cmake")
  file(WRITE "${include_file}"
    "if(EXISTS [==[${suites_file}]==])\n"
    "  include([==[${suites_file}]==])\n"
    "else()\n"
    "  add_test([==[${name}_NOT_BUILT]==] [==[${name}_NOT_BUILT]==])\n"
    "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${include_file}")
endfunction()
