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
  target_compile_definitions(${name} PRIVATE
    VQ_SOURCE_DIR="${PROJECT_SOURCE_DIR}" VQ_BINARY_DIR="${PROJECT_BINARY_DIR}")
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
endfunction()
