# Helpers every package folder uses.
#
#   orvanel_library(NAME state SOURCES a.cpp b.cpp DEPS orvanel_base fmt::fmt)
#   orvanel_test(NAME state SOURCES store_test.cpp DEPS orvanel_state [LABELS integration])
#   orvanel_embed(NAME entries DIR ${CMAKE_CURRENT_SOURCE_DIR}/entries NAMESPACE orvanel::x::entries)
#   orvanel_embed(NAME web DIRS a/ui b/ui SKIP_SOURCES NAMESPACE orvanel::web::files)
#   orvanel_browser_test(NAME search_browser SCRIPT ui/search_browser_test.js)

set(ORVANEL_WARNINGS -Wall -Wextra -Wno-missing-field-initializers)
# Test sources build at -Og: optimising them took a third of their compile
# time and a test's run time is in the code it calls, which keeps the build's
# level. Nor do they carry debug information (-g0 took a tenth off their
# compile and link; the code they call keeps it). Every test executable takes
# these options instead of the warnings alone, through orvanel_test_target.
set(ORVANEL_TEST_OPTIONS ${ORVANEL_WARNINGS} $<$<NOT:$<CONFIG:Debug>>:-Og> $<$<NOT:$<CONFIG:Debug>>:-g0>)

# Precompiled headers: the standard library, fmt and Abseil's time, which
# every unit parses again (a second or so each), for the libraries; the same
# and GoogleTest for the tests. One of each, built once and shared by every
# target (REUSE_FROM): GCC takes a header compiled at another -O or -g level
# and with other -D's, but not without the same FMT_SHARED and -pthread, so
# every user is built with both. Only third-party headers, so an edit of
# ours never rebuilds them, and not <filesystem>: its std::quoted meets our
# own quoted() by argument lookup. Off in the sanitized clang tree: clang
# takes the header there too (the fuzz targets compiled with the libraries'
# -fsanitize=fuzzer-no-link, the same objects), a tenth off its processor time
# cold (363 s against 408 side by side), but clang's header holds the build
# folder's path, so a sanitized tree in another folder or clone missed ccache
# on every unit (0 of 41 against 39 of 39 without the header).
option(ORVANEL_PCH "Precompiled standard, fmt, Abseil and GoogleTest headers" ON)
if(ORVANEL_FUZZ)
  set(ORVANEL_PCH OFF)
endif()
set(ORVANEL_PCH_HEADERS
  <algorithm> <atomic> <chrono> <cmath> <cstdint> <cstdlib> <cstring> <expected>
  <fstream> <functional> <map> <memory> <mutex> <optional> <set> <sstream> <string> <string_view>
  <thread> <unordered_map> <utility> <variant> <vector>
  <fmt/format.h> <absl/time/clock.h> <absl/time/time.h>)
if(ORVANEL_PCH)
  add_library(orvanel_pch OBJECT ${CMAKE_CURRENT_LIST_DIR}/pch.cpp)
  target_compile_options(orvanel_pch PRIVATE ${ORVANEL_WARNINGS} -pthread)
  target_link_libraries(orvanel_pch PRIVATE fmt::fmt absl::time Threads::Threads)
  target_precompile_headers(orvanel_pch PRIVATE ${ORVANEL_PCH_HEADERS})
  add_library(orvanel_test_pch OBJECT ${CMAKE_CURRENT_LIST_DIR}/pch.cpp)
  target_compile_options(orvanel_test_pch PRIVATE ${ORVANEL_TEST_OPTIONS} -pthread)
  target_link_libraries(orvanel_test_pch PRIVATE fmt::fmt absl::time Threads::Threads GTest::gtest GTest::gmock)
  target_precompile_headers(orvanel_test_pch PRIVATE ${ORVANEL_PCH_HEADERS} <gmock/gmock.h> <gtest/gtest.h>)
endif()

# Test, benchmark and fuzz executables link with mold where the compiler
# takes it, else gold: gold took two fifths less processor time than the
# default linker on our largest, mold half of gold's again at -O2 -g1 (apps'
# API tests 1.7 s against 3.4) and a tenth to a third at CI's -Og -g0.
include(CheckLinkerFlag)
check_linker_flag(CXX -fuse-ld=mold ORVANEL_HAS_MOLD)
if(NOT ORVANEL_HAS_MOLD)
  check_linker_flag(CXX -fuse-ld=gold ORVANEL_HAS_GOLD)
endif()
function(orvanel_fast_link_target target)
  if(ORVANEL_HAS_MOLD)
    target_link_options(${target} PRIVATE -fuse-ld=mold)
  elseif(ORVANEL_HAS_GOLD)
    target_link_options(${target} PRIVATE -fuse-ld=gold)
  endif()
endfunction()

# Sources compiled sixteen to a unit: the headers, and the templates that
# every file of a package instantiates alike (JSON codecs, GoogleTest's), are
# then compiled once for the sixteen. Measured on the agents package: its
# library's first eight files 84 s of processor apart, 38 s together; its
# tests' 71 s and 23 s; two batches of eight as one took a fifth less again
# (the cmd tests' 61 s, 48). Anything a file keeps to itself (anonymous
# namespaces, statics) must then not share a name with another file of its
# target. The sanitized clang tree batches too (its units cost three times as
# much); a file that lacks an include is then found by a build with
# -DORVANEL_UNITY=OFF.
option(ORVANEL_UNITY "Compile each target's sources in batches" ON)
set(ORVANEL_UNITY_BATCH 16)
# Files that keep to themselves a name another file of their target also
# uses are batched apart from the rest: each line of cmake/unity_alone.txt
# is a batch of its own (paths apart by spaces; one path, a file compiled
# alone). Alone, each paid for the headers again: batched so, the 213 files
# are 157 units, and cmd's eleven test files among them take 26 s of
# processor instead of 43.
file(STRINGS ${CMAKE_CURRENT_LIST_DIR}/unity_alone.txt orvanel_unity_lines REGEX "^[^#]")
set(orvanel_unity_line 0)
foreach(line IN LISTS orvanel_unity_lines)
  string(STRIP "${line}" line)
  separate_arguments(paths UNIX_COMMAND "${line}")
  foreach(p IN LISTS paths)
    string(MAKE_C_IDENTIFIER "${p}" id)
    set(ORVANEL_UNITY_GROUP_${id} ${orvanel_unity_line})
  endforeach()
  math(EXPR orvanel_unity_line "${orvanel_unity_line} + 1")
endforeach()
set_property(DIRECTORY ${CMAKE_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/unity_alone.txt)
# The batches are files of our own rather than CMake's UNITY_BUILD: CMake
# 3.25 names each source by its absolute path there, so a clone in another
# folder missed ccache on every batched unit. Ours name a source relative to
# the source root (on every target's include path), and ccache's base
# directory covers the rest of the command line.
function(orvanel_unity_target target)
  if(NOT ORVANEL_UNITY)
    return()
  endif()
  target_include_directories(${target} PRIVATE ${CMAKE_SOURCE_DIR})
  get_target_property(srcs ${target} SOURCES)
  get_target_property(target_dir ${target} BINARY_DIR)
  set(unity_dir ${target_dir}/CMakeFiles/${target}.dir/Unity)
  set(kept "")
  set(units "")
  set(groups "")
  set(content "")
  set(count 0)
  set(index 0)
  foreach(s IN LISTS srcs)
    if(IS_ABSOLUTE ${s})
      set(abs ${s})
    else()
      set(abs ${CMAKE_CURRENT_SOURCE_DIR}/${s})
    endif()
    file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${abs})
    # Only our own C++ sources: generated ones lie in the build folder.
    string(FIND "${abs}" "${CMAKE_BINARY_DIR}/" in_build)
    if(NOT abs MATCHES "\\.(cpp|cc|cxx)$" OR rel MATCHES "^\\.\\./" OR in_build EQUAL 0)
      list(APPEND kept ${s})
      continue()
    endif()
    string(MAKE_C_IDENTIFIER "${rel}" id)
    if(DEFINED ORVANEL_UNITY_GROUP_${id})
      # Its own line's batch, written once the target's sources are seen.
      set(g ${ORVANEL_UNITY_GROUP_${id}})
      list(APPEND groups ${g})
      list(APPEND group_${g} ${s})
      string(APPEND group_content_${g} "#include \"${rel}\"\n")
      continue()
    endif()
    string(APPEND content "#include \"${rel}\"\n")
    math(EXPR count "${count} + 1")
    if(count EQUAL ORVANEL_UNITY_BATCH)
      orvanel_unity_write(${unity_dir}/unity_${index}.cxx "${content}")
      list(APPEND units ${unity_dir}/unity_${index}.cxx)
      math(EXPR index "${index} + 1")
      set(content "")
      set(count 0)
    endif()
  endforeach()
  if(count GREATER 0)
    orvanel_unity_write(${unity_dir}/unity_${index}.cxx "${content}")
    list(APPEND units ${unity_dir}/unity_${index}.cxx)
  endif()
  list(REMOVE_DUPLICATES groups)
  foreach(g IN LISTS groups)
    list(LENGTH group_${g} n)
    if(n EQUAL 1)
      list(APPEND kept ${group_${g}})
    else()
      orvanel_unity_write(${unity_dir}/apart_${g}.cxx "${group_content_${g}}")
      list(APPEND units ${unity_dir}/apart_${g}.cxx)
    endif()
  endforeach()
  set_target_properties(${target} PROPERTIES SOURCES "${kept};${units}")
endfunction()

# Writes a batch only when its text changes, so a configure rebuilds nothing.
function(orvanel_unity_write path content)
  set(old "")
  if(EXISTS ${path})
    file(READ ${path} old)
  endif()
  if(NOT old STREQUAL content)
    file(WRITE ${path} "${content}")
  endif()
endfunction()

# A test executable's compile options, linker and precompiled headers.
# Every test binary but auth's own makes its password hashes cheap
# (internal/auth/password_testing.h); auth's tests keep the production cost.
function(orvanel_test_target target)
  target_compile_options(${target} PRIVATE ${ORVANEL_TEST_OPTIONS})
  if(NOT target STREQUAL "orvanel_auth_test")
    target_link_libraries(${target} PRIVATE orvanel_cheap_hashes)
  endif()
  orvanel_fast_link_target(${target})
  orvanel_unity_target(${target})
  if(ORVANEL_PCH)
    target_precompile_headers(${target} REUSE_FROM orvanel_test_pch)
    target_compile_options(${target} PRIVATE -fpch-preprocess -pthread)
  endif()
endfunction()

# A library's (or benchmark's) precompiled headers. -fpch-preprocess lets
# ccache's preprocessor mode see the header (the top CMakeLists.txt gives
# ccache the sloppiness it needs for them).
function(orvanel_pch_target target)
  orvanel_unity_target(${target})
  if(ORVANEL_PCH)
    target_precompile_headers(${target} REUSE_FROM orvanel_pch)
    target_compile_options(${target} PRIVATE -fpch-preprocess -pthread)
  endif()
endfunction()

function(orvanel_library)
  cmake_parse_arguments(A "" "NAME" "SOURCES;DEPS" ${ARGN})
  set(target orvanel_${A_NAME})
  add_library(${target} STATIC ${A_SOURCES})
  target_include_directories(${target} PUBLIC ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR}/generated)
  target_compile_options(${target} PRIVATE ${ORVANEL_WARNINGS})
  target_link_libraries(${target} PUBLIC ${A_DEPS})
  orvanel_pch_target(${target})
endfunction()

# The command that runs a test on a ClickHouse stand-in of its own.
set(ORVANEL_OWN_CLICKHOUSE ${CMAKE_SOURCE_DIR}/scripts/own-clickhouse ${CMAKE_BINARY_DIR})

# One test binary per package. Tests labelled "integration" need the
# ClickHouse stand-in; its address is in ORVANEL_TEST_CLICKHOUSE.
function(orvanel_test)
  cmake_parse_arguments(A "" "NAME" "SOURCES;DEPS;LABELS" ${ARGN})
  if(NOT A_LABELS)
    set(A_LABELS unit)
  endif()
  set(target orvanel_${A_NAME}_test)
  add_executable(${target} ${A_SOURCES})
  target_include_directories(${target} PRIVATE ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR}/generated)
  orvanel_test_target(${target})
  target_link_libraries(${target} PRIVATE ${A_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  add_test(NAME ${A_NAME} COMMAND ${target})
  set_tests_properties(${A_NAME} PROPERTIES LABELS "${A_LABELS}" TIMEOUT 900
    ENVIRONMENT "ORVANEL_SOURCE_DIR=${CMAKE_SOURCE_DIR}")
endfunction()

# Turns a folder (DIR), or several (DIRS), into one generated source with a
# lookup by path:
#   const orvanel::base::EmbeddedFile* <NAMESPACE>::Find(std::string_view path)
#   std::span<const orvanel::base::EmbeddedFile> <NAMESPACE>::All()
# Every folder lands at the root of the one tree; two files under one name
# stop the build. SKIP_SOURCES leaves out the build files and tests kept beside
# the carried ones (embed_gather.cmake says which). The library
# orvanel_embed_<NAME> links it; the header is "embedded/<NAME>.h".
# Regenerates only when a file of the folders changes.
include(${CMAKE_CURRENT_LIST_DIR}/embed_gather.cmake)
function(orvanel_embed)
  cmake_parse_arguments(A "SKIP_SOURCES" "NAME;DIR;NAMESPACE" "DIRS" ${ARGN})
  if(A_DIR)
    list(PREPEND A_DIRS ${A_DIR})
  endif()
  set(skip OFF)
  if(A_SKIP_SOURCES)
    set(skip ON)
  endif()
  set(files "")
  foreach(dir IN LISTS A_DIRS)
    file(GLOB_RECURSE dir_files CONFIGURE_DEPENDS LIST_DIRECTORIES false "${dir}/*")
    list(APPEND files ${dir_files})
  endforeach()
  orvanel_embed_gather("${A_DIRS}" ${skip} names served)
  set(out_dir ${CMAKE_BINARY_DIR}/generated/embedded)
  set(out_cpp ${out_dir}/${A_NAME}.cpp)
  set(out_h ${out_dir}/${A_NAME}.h)
  # The folders, one a line, for the generator; rewritten only when they change.
  set(roots_file ${out_dir}/${A_NAME}.dirs)
  list(JOIN A_DIRS "\n" roots)
  set(old "")
  if(EXISTS ${roots_file})
    file(READ ${roots_file} old)
  endif()
  if(NOT old STREQUAL "${roots}\n")
    file(WRITE ${roots_file} "${roots}\n")
  endif()
  add_custom_command(
    OUTPUT ${out_cpp} ${out_h}
    COMMAND ${CMAKE_COMMAND} -DDIRS_FILE=${roots_file} -DNAME=${A_NAME} -DNAMESPACE=${A_NAMESPACE} -DSKIP_SOURCES=${skip}
            -DOUT_CPP=${out_cpp} -DOUT_H=${out_h} -P ${CMAKE_SOURCE_DIR}/cmake/embed.cmake
    DEPENDS ${served} ${roots_file} ${CMAKE_SOURCE_DIR}/cmake/embed.cmake
            ${CMAKE_SOURCE_DIR}/cmake/embed_gather.cmake
    COMMENT "Embedding ${A_NAME}")
  set_source_files_properties(${out_cpp} PROPERTIES OBJECT_DEPENDS "${served}")
  add_library(orvanel_embed_${A_NAME} STATIC ${out_cpp})
  target_include_directories(orvanel_embed_${A_NAME} PUBLIC ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR}/generated)
  target_link_libraries(orvanel_embed_${A_NAME} PUBLIC orvanel_base)
endfunction()

# A browser test of the web interface: node runs SCRIPT in Chromium against
# the built engine and the stand-ins (skipped, status 77, without them).
# VECTOR gives it the Vector stand-in too. HTTPS adds the test <NAME>_https:
# the same script with the engine serving HTTPS (ORVANEL_TEST_HTTPS=1).
function(orvanel_browser_test)
  cmake_parse_arguments(A "VECTOR;HTTPS" "NAME;SCRIPT;TIMEOUT" "" ${ARGN})
  find_program(ORVANEL_NODE node)
  if(NOT ORVANEL_NODE)
    return()
  endif()
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 300)
  endif()
  # ORVANEL_TEST_TIMEOUT: the script fails on its own, saying where it
  # stood, before CTest kills it silently.
  # ORVANEL_BUILD_DIR: the stand-ins a test starts itself come from this build.
  set(env "ORVANEL_SOURCE_DIR=${CMAKE_SOURCE_DIR};ORVANEL_BUILD_DIR=${CMAKE_BINARY_DIR};ORVANEL_BINARY=$<TARGET_FILE:orvanel>;ORVANEL_TEST_TIMEOUT=${A_TIMEOUT}")
  if(A_VECTOR)
    string(APPEND env ";ORVANEL_VECTOR_BINARY=${CMAKE_BINARY_DIR}/standins/vector/vector")
  endif()
  add_test(NAME ${A_NAME} COMMAND ${ORVANEL_NODE} ${CMAKE_CURRENT_SOURCE_DIR}/${A_SCRIPT})
  set_tests_properties(${A_NAME} PROPERTIES LABELS integration TIMEOUT ${A_TIMEOUT} SKIP_RETURN_CODE 77
    ENVIRONMENT "${env}")
  if(A_HTTPS)
    add_test(NAME ${A_NAME}_https COMMAND ${ORVANEL_NODE} ${CMAKE_CURRENT_SOURCE_DIR}/${A_SCRIPT})
    set_tests_properties(${A_NAME}_https PROPERTIES LABELS integration TIMEOUT ${A_TIMEOUT} SKIP_RETURN_CODE 77
      ENVIRONMENT "${env};ORVANEL_TEST_HTTPS=1")
  endif()
endfunction()

# libFuzzer targets build only with clang and -DORVANEL_FUZZ=ON: scripts/build
# keeps one such sanitized tree in build/fuzz (the target "fuzz" builds them
# all). The main tree registers the CTest test <NAME>_fuzz, which runs the
# target built there: the seed corpus, then inputs up to RUNS in all from a
# fixed seed, so every run of a tree fuzzes as many inputs from the same start.
#
#   orvanel_fuzz(NAME chsql SOURCES build_fuzz.cpp DEPS orvanel_chsql RUNS 20000)
function(orvanel_fuzz)
  # PACKAGE: the folder under internal/ whose seeds it takes, when NAME is a
  # second target of that package.
  cmake_parse_arguments(A "" "NAME;RUNS;PACKAGE" "SOURCES;DEPS" ${ARGN})
  if(NOT A_PACKAGE)
    set(A_PACKAGE ${A_NAME})
  endif()
  if(ORVANEL_FUZZ)
    add_executable(orvanel_${A_NAME}_fuzz ${A_SOURCES})
    target_include_directories(orvanel_${A_NAME}_fuzz PRIVATE ${CMAKE_SOURCE_DIR})
    # Batched like a library: a third of the sanitized tree's compile time
    # went to these sources, each compiled alone.
    orvanel_unity_target(orvanel_${A_NAME}_fuzz)
    target_compile_options(orvanel_${A_NAME}_fuzz PRIVATE -fsanitize=fuzzer,address,undefined)
    target_link_options(orvanel_${A_NAME}_fuzz PRIVATE -fsanitize=fuzzer,address,undefined)
    target_link_libraries(orvanel_${A_NAME}_fuzz PRIVATE ${A_DEPS})
    orvanel_fast_link_target(orvanel_${A_NAME}_fuzz)
    if(NOT TARGET fuzz)
      add_custom_target(fuzz)
    endif()
    add_dependencies(fuzz orvanel_${A_NAME}_fuzz)
  else()
    # Exit 77 (skipped) when the sanitized tree has no such target.
    add_test(NAME ${A_NAME}_fuzz
      COMMAND ${CMAKE_SOURCE_DIR}/scripts/fuzz-spl --package ${A_PACKAGE} --target ${A_NAME} --runs ${A_RUNS}
        --build-dir ${CMAKE_BINARY_DIR}/fuzz --no-build)
    set_tests_properties(${A_NAME}_fuzz PROPERTIES LABELS fuzz TIMEOUT 900 SKIP_RETURN_CODE 77
      ENVIRONMENT "ORVANEL_SOURCE_DIR=${CMAKE_SOURCE_DIR}" FIXTURES_REQUIRED fuzz_tree)
  endif()
endfunction()

# The usual package: every .cpp of the folder except *_test.cpp and *_fuzz.cpp
# is the library orvanel_<NAME>; the *_test.cpp files are its one test binary.
# Test suites whose name ends in "IT" need the ClickHouse stand-in: they run as
# the CTest test <NAME>_integration, labelled "integration"; the rest as <NAME>.
#
# OWN_CLICKHOUSE runs both halves each on a ClickHouse stand-in of its own
# (scripts/own-clickhouse), for tests that drop, move or clear databases
# other tests read, orvanel_meta among them. IT_APART (a gtest filter) with
# IT_APART_NAME runs those suites of the integration half as a CTest test of
# their own, <NAME>_<IT_APART_NAME>_integration, beside the rest: a half too
# long to run in one piece on two cores. UNIT_APART with UNIT_APART_NAME does
# the same for suites of the other half, as <NAME>_<UNIT_APART_NAME>.
#
#   orvanel_package(NAME state DEPS orvanel_base orvanel_json TEST_DEPS orvanel_ch)
function(orvanel_package)
  cmake_parse_arguments(A "OWN_CLICKHOUSE" "NAME;IT_APART;IT_APART_NAME;UNIT_APART;UNIT_APART_NAME" "DEPS;TEST_DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  set(lib_srcs "")
  set(test_srcs "")
  foreach(s IN LISTS srcs)
    if(s MATCHES "_test\\.cpp$")
      list(APPEND test_srcs ${s})
    elseif(NOT s MATCHES "_fuzz\\.cpp$")
      list(APPEND lib_srcs ${s})
    endif()
  endforeach()
  if(lib_srcs)
    orvanel_library(NAME ${A_NAME} SOURCES ${lib_srcs} DEPS ${A_DEPS})
  else()
    # Headers only (or a package still being written).
    add_library(orvanel_${A_NAME} INTERFACE)
    target_include_directories(orvanel_${A_NAME} INTERFACE ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR}/generated)
    target_link_libraries(orvanel_${A_NAME} INTERFACE ${A_DEPS})
  endif()
  if(test_srcs AND BUILD_TESTING)
    set(target orvanel_${A_NAME}_test)
    add_executable(${target} ${test_srcs})
    target_include_directories(${target} PRIVATE ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR}/generated)
    orvanel_test_target(${target})
    target_link_libraries(${target} PRIVATE orvanel_${A_NAME} ${A_TEST_DEPS}
      GTest::gtest GTest::gmock GTest::gtest_main)
    set(launcher "")
    if(A_OWN_CLICKHOUSE)
      set(launcher ${ORVANEL_OWN_CLICKHOUSE})
    endif()
    if(A_UNIT_APART)
      add_test(NAME ${A_NAME} COMMAND ${launcher} $<TARGET_FILE:${target}> --gtest_filter=-*IT.*:*IT/*:${A_UNIT_APART})
      add_test(NAME ${A_NAME}_${A_UNIT_APART_NAME} COMMAND ${launcher} $<TARGET_FILE:${target}>
        --gtest_filter=${A_UNIT_APART}-*IT.*:*IT/*)
      set_tests_properties(${A_NAME}_${A_UNIT_APART_NAME} PROPERTIES LABELS unit TIMEOUT 900
        ENVIRONMENT "ORVANEL_SOURCE_DIR=${CMAKE_SOURCE_DIR}")
    else()
      add_test(NAME ${A_NAME} COMMAND ${launcher} $<TARGET_FILE:${target}> --gtest_filter=-*IT.*:*IT/*)
    endif()
    # Register the integration half only where a suite needs the stand-in.
    set(has_it FALSE)
    foreach(t IN LISTS test_srcs)
      file(STRINGS ${t} it_lines REGEX "TEST(_F|_P)?\\([ ]*[A-Za-z0-9_]*IT[ ]*,")
      if(it_lines)
        set(has_it TRUE)
      endif()
    endforeach()
    set_tests_properties(${A_NAME} PROPERTIES LABELS unit TIMEOUT 900
      ENVIRONMENT "ORVANEL_SOURCE_DIR=${CMAKE_SOURCE_DIR}")
    if(has_it)
      # Without a stand-in every case would skip and the run would read
      # Passed: CTest counts it as skipped, with the reason.
      set(it_filter "*IT.*:*IT/*")
      set(halves ${A_NAME}_integration)
      if(A_IT_APART)
        set(it_filter "*IT.*:*IT/*-${A_IT_APART}")
        list(APPEND halves ${A_NAME}_${A_IT_APART_NAME}_integration)
      endif()
      set(filters "${it_filter}" "${A_IT_APART}")
      foreach(half filter IN ZIP_LISTS halves filters)
        if(NOT half)
          break()
        endif()
        add_test(NAME ${half} COMMAND ${launcher} sh -c
          "[ -n \"$ORVANEL_TEST_CLICKHOUSE\" ] || { echo 'skipped: ORVANEL_TEST_CLICKHOUSE is not set (no ClickHouse stand-in to run these suites against)'; exit 77; }; exec \"$0\" \"$@\""
          $<TARGET_FILE:${target}> --gtest_filter=${filter})
        set_tests_properties(${half} PROPERTIES LABELS integration TIMEOUT 900 SKIP_RETURN_CODE 77
          ENVIRONMENT "ORVANEL_SOURCE_DIR=${CMAKE_SOURCE_DIR}")
      endforeach()
    endif()
  endif()
endfunction()
