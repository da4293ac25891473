# Finds every Debian-packaged library the project uses and exposes each as
# one imported target named vd::<name>, so subsystem folders only link.

find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(fmt REQUIRED)
find_package(spdlog REQUIRED)
find_package(nlohmann_json REQUIRED)

pkg_check_modules(VD_TOMLPP REQUIRED IMPORTED_TARGET tomlplusplus)
pkg_check_modules(VD_XXHASH REQUIRED IMPORTED_TARGET libxxhash)
pkg_check_modules(VD_SODIUM REQUIRED IMPORTED_TARGET libsodium)
pkg_check_modules(VD_ICU REQUIRED IMPORTED_TARGET icu-uc)
pkg_check_modules(VD_TBB REQUIRED IMPORTED_TARGET tbb)
pkg_check_modules(VD_TAGLIB REQUIRED IMPORTED_TARGET taglib)
pkg_check_modules(VD_PNG REQUIRED IMPORTED_TARGET libpng)
pkg_check_modules(VD_TIFF REQUIRED IMPORTED_TARGET libtiff-4)
pkg_check_modules(VD_WEBP REQUIRED IMPORTED_TARGET libwebp)
pkg_check_modules(VD_CURL REQUIRED IMPORTED_TARGET libcurl)
find_package(JPEG REQUIRED)

add_library(vd::toml ALIAS PkgConfig::VD_TOMLPP)
add_library(vd::xxhash ALIAS PkgConfig::VD_XXHASH)
add_library(vd::sodium ALIAS PkgConfig::VD_SODIUM)
add_library(vd::icu ALIAS PkgConfig::VD_ICU)
add_library(vd::tbb ALIAS PkgConfig::VD_TBB)
add_library(vd::taglib ALIAS PkgConfig::VD_TAGLIB)
add_library(vd::png ALIAS PkgConfig::VD_PNG)
add_library(vd::tiff ALIAS PkgConfig::VD_TIFF)
add_library(vd::webp ALIAS PkgConfig::VD_WEBP)
# The HTTP client is loaded on first use (policy/curl_library), not linked:
# subsystems get its headers and the dynamic loader's interface only.
add_library(vd_curl_headers INTERFACE)
target_include_directories(vd_curl_headers SYSTEM INTERFACE ${VD_CURL_INCLUDE_DIRS})
target_link_libraries(vd_curl_headers INTERFACE ${CMAKE_DL_LIBS})
add_library(vd::curl ALIAS vd_curl_headers)
add_library(vd::jpeg ALIAS JPEG::JPEG)

# stb is header-only; Debian installs it under /usr/include/stb.
add_library(vd_stb INTERFACE)
target_include_directories(vd_stb SYSTEM INTERFACE /usr/include/stb)
add_library(vd::stb ALIAS vd_stb)

# BLAKE3 is compiled from the C sources that librust-blake3-dev installs,
# with the x86-64 SIMD variants and the library's own runtime dispatch.
file(GLOB VD_BLAKE3_DIRS LIST_DIRECTORIES true /usr/share/cargo/registry/blake3-*/c)
list(SORT VD_BLAKE3_DIRS)
list(POP_BACK VD_BLAKE3_DIRS VD_BLAKE3_DIR)
if(NOT VD_BLAKE3_DIR OR NOT EXISTS ${VD_BLAKE3_DIR}/blake3.c)
  message(FATAL_ERROR "BLAKE3 C sources not found; run scripts/install-deps (package librust-blake3-dev)")
endif()
add_library(vd_blake3 STATIC
  ${VD_BLAKE3_DIR}/blake3.c
  ${VD_BLAKE3_DIR}/blake3_dispatch.c
  ${VD_BLAKE3_DIR}/blake3_portable.c
  ${VD_BLAKE3_DIR}/blake3_sse2_x86-64_unix.S
  ${VD_BLAKE3_DIR}/blake3_sse41_x86-64_unix.S
  ${VD_BLAKE3_DIR}/blake3_avx2_x86-64_unix.S
  ${VD_BLAKE3_DIR}/blake3_avx512_x86-64_unix.S)
target_include_directories(vd_blake3 SYSTEM PUBLIC ${VD_BLAKE3_DIR})
set_target_properties(vd_blake3 PROPERTIES POSITION_INDEPENDENT_CODE ON)
add_library(vd::blake3 ALIAS vd_blake3)

# Test and benchmark frameworks.
if(VD_BUILD_TESTS)
  find_package(GTest REQUIRED)
  include(GoogleTest)
endif()
if(VD_BUILD_BENCH)
  find_package(benchmark REQUIRED)
endif()

# Precompiled headers: the standard library and the heavy third-party
# headers are parsed once per build into vd_pch (and, with GoogleTest, into
# vd_test_pch), and every library and test executable reuses that parse.
# Every target that reuses one links vd_pch_deps, so the definitions the
# headers were parsed with are those each source compiles with.
option(VD_PCH "Precompile the standard and third-party headers" ON)
# Unity builds compile a library's sources a batch at a time; they pay on a
# clean build (CI) and cost on an edit-compile loop, so they are opt-in.
option(VD_UNITY "Compile each library's sources in batches (unity build)" OFF)

set(VD_PCH_HEADERS
  <algorithm> <array> <atomic> <chrono> <cstddef> <cstdint> <cstdio> <cstdlib> <cstring>
  <expected> <filesystem> <fstream> <functional> <map> <memory> <mutex> <optional> <set>
  <span> <sstream> <string> <string_view> <system_error> <thread> <unordered_map>
  <unordered_set> <utility> <variant> <vector>
  <fmt/format.h> <nlohmann/json.hpp> <spdlog/spdlog.h> <toml++/toml.h>)

add_library(vd_pch_deps INTERFACE)
target_link_libraries(vd_pch_deps INTERFACE fmt::fmt spdlog::spdlog nlohmann_json::nlohmann_json vd::toml)

if(VD_PCH)
  file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/vd_pch.cpp CONTENT "// The precompiled headers' own source.\n")
  add_library(vd_pch STATIC ${CMAKE_BINARY_DIR}/vd_pch.cpp)
  target_link_libraries(vd_pch PRIVATE vd_pch_deps)
  target_precompile_headers(vd_pch PRIVATE ${VD_PCH_HEADERS})
  if(VD_BUILD_TESTS)
    file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/vd_test_pch.cpp CONTENT "// The tests' precompiled headers' own source.\n")
    add_library(vd_test_pch STATIC ${CMAKE_BINARY_DIR}/vd_test_pch.cpp)
    target_link_libraries(vd_test_pch PRIVATE vd_pch_deps GTest::gtest GTest::gmock)
    target_precompile_headers(vd_test_pch PRIVATE ${VD_PCH_HEADERS} <gtest/gtest.h> <gmock/gmock.h>)
  endif()
endif()

# vd_use_pch(TARGET [tests]): TARGET reuses the shared precompiled headers.
function(vd_use_pch target)
  target_link_libraries(${target} PRIVATE vd_pch_deps)
  if(NOT VD_PCH)
    return()
  endif()
  if(ARGV1 STREQUAL "tests")
    set_target_properties(${target} PROPERTIES PRECOMPILE_HEADERS_REUSE_FROM vd_test_pch)
  else()
    set_target_properties(${target} PROPERTIES PRECOMPILE_HEADERS_REUSE_FROM vd_pch)
  endif()
endfunction()

# vd_unity(TARGET): TARGET compiles in batches of eight sources when unity
# builds are on. A source that cannot share a batch sets the source property
# SKIP_UNITY_BUILD_INCLUSION.
function(vd_unity target)
  if(VD_UNITY)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8)
  endif()
endfunction()

# vd_embed_file(TARGET FILE NAMESPACE SYMBOL): FILE is compiled into TARGET
# as the bytes NAMESPACE::SYMBOLBytes (followed by a terminating zero that is not
# counted) and their count NAMESPACE::SYMBOLSize. Editing the file re-runs the
# configuration, which regenerates the bytes.
function(vd_embed_file target file namespace symbol)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${file})
  file(READ ${file} hex HEX)
  file(SIZE ${file} EMBED_SIZE)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," EMBED_BYTES "${hex}")
  string(REGEX REPLACE "(('\\\\x..',){16})" "\\1\n" EMBED_BYTES "${EMBED_BYTES}")
  file(RELATIVE_PATH EMBED_SOURCE ${CMAKE_SOURCE_DIR} ${file})
  set(EMBED_NAMESPACE ${namespace})
  set(EMBED_SYMBOL ${symbol})
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${symbol}_bytes.cpp)
  file(CONFIGURE OUTPUT ${out} CONTENT [[
// Generated from @EMBED_SOURCE@; do not edit.
#include <cstddef>

namespace @EMBED_NAMESPACE@ {
extern const char @EMBED_SYMBOL@Bytes[];
extern const std::size_t @EMBED_SYMBOL@Size;
const char @EMBED_SYMBOL@Bytes[] = {
@EMBED_BYTES@
'\0'};
const std::size_t @EMBED_SYMBOL@Size = @EMBED_SIZE@;
}  // namespace @EMBED_NAMESPACE@
]] @ONLY)
  target_sources(${target} PRIVATE ${out})
endfunction()

# vd_add_subsystem(NAME DEPS...): a static library from every .cpp below
# src/NAME, linked publicly to the lower subsystems and libraries named.
function(vd_add_subsystem name)
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.c)
  if(NOT srcs)
    message(FATAL_ERROR "src/${name} has no source file")
  endif()
  add_library(vd_${name} STATIC ${srcs})
  target_include_directories(vd_${name} PUBLIC ${VD_SRC_DIR})
  target_link_libraries(vd_${name} PUBLIC ${ARGN})
  vd_use_pch(vd_${name})
  vd_unity(vd_${name})
  add_library(vd::${name} ALIAS vd_${name})
endfunction()

# vd_add_test_suite(NAME DEPS...): one GoogleTest executable from every
# *_test.cpp below tests/NAME, registered with CTest.
function(vd_add_test_suite name)
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  if(NOT srcs)
    return()
  endif()
  add_executable(${name}_tests ${srcs})
  target_include_directories(${name}_tests PRIVATE ${VD_SRC_DIR} ${CMAKE_SOURCE_DIR}/tests)
  target_link_libraries(${name}_tests PRIVATE ${ARGN} vd_test_support vd_test_main GTest::gtest GTest::gmock)
  target_compile_definitions(${name}_tests PRIVATE
    VD_SOURCE_DIR="${CMAKE_SOURCE_DIR}" VD_BINARY_DIR="${CMAKE_BINARY_DIR}")
  vd_use_pch(${name}_tests tests)
  gtest_discover_tests(${name}_tests DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
  # After the discovered tests are known, the heavy ones get their label,
  # cost and timeout (tests/heavy_tests.cmake).
  file(CONFIGURE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/heavy_tests_include.cmake CONTENT
       "set(VD_TEST_LIST ${name}_tests_TESTS)\ninclude(\"${CMAKE_SOURCE_DIR}/tests/heavy_tests.cmake\")\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${CMAKE_CURRENT_BINARY_DIR}/heavy_tests_include.cmake)
endfunction()
