# Build helpers shared by every module.

option(VELQOR_SANITIZE "Build with AddressSanitizer and UndefinedBehaviorSanitizer" OFF)
option(VELQOR_TSAN "Build with ThreadSanitizer" OFF)
option(VELQOR_BENCHMARKS "Build benchmarks" ON)

find_program(CCACHE_PROGRAM ccache)
if(CCACHE_PROGRAM)
  set(CMAKE_C_COMPILER_LAUNCHER ${CCACHE_PROGRAM})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${CCACHE_PROGRAM})
endif()

if(NOT CMAKE_BUILD_TYPE AND NOT CMAKE_CONFIGURATION_TYPES)
  set(CMAKE_BUILD_TYPE RelWithDebInfo CACHE STRING "" FORCE)
endif()

if(VELQOR_SANITIZE)
  # Without the vptr check: it probes an object's type through a pipe and reports a sound
  # object as bad whenever the process has no descriptor left, which the service is built to
  # live through (a watch event handled then ended the process). The address sanitizer still
  # checks every object's memory.
  add_compile_options(-fsanitize=address,undefined -fno-sanitize=vptr -fno-omit-frame-pointer
                      -fno-sanitize-recover=undefined)
  # Position-dependent programs: as PIEs they carry a relocation for every pointer in the
  # sanitizers' static data, a quarter of each test program, and the tree grew past 20 GiB.
  add_link_options(-fsanitize=address,undefined -no-pie)
endif()
if(VELQOR_TSAN)
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()
# The sanitizer trees are for running the tests: line tables are all their reports need, and
# full debug information makes every test binary (each links most of the service) slow to
# build and link. Configure with VELQOR_FULL_DEBUG=ON to debug in them.
option(VELQOR_FULL_DEBUG "Full debug information in the sanitizer trees" OFF)
if((VELQOR_SANITIZE OR VELQOR_TSAN) AND NOT VELQOR_FULL_DEBUG)
  add_compile_options(-g1)
endif()
# The reports' symbolizers read compressed line tables; they take a fifth of a test program.
if(VELQOR_SANITIZE OR VELQOR_TSAN)
  add_link_options(-Wl,--compress-debug-sections=zlib)
endif()
# lld links the large test binaries about three times faster than the default linker.
find_program(VELQOR_LLD ld.lld)
if(VELQOR_LLD)
  add_link_options(-fuse-ld=lld)
endif()

# Tests of these labels run under ThreadSanitizer as well (make test, scripts/tsan-test). In a
# VELQOR_TSAN tree they also carry the label "tsan", and velqor_tsan_tests builds just them.
set(VELQOR_TSAN_LABELS registry exchange http grpc triggers)
if(VELQOR_TSAN)
  add_custom_target(velqor_tsan_tests)
endif()

find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(Protobuf REQUIRED)
find_package(GTest REQUIRED)
include(GoogleTest)
find_package(nlohmann_json 3.11 REQUIRED)
pkg_check_modules(GRPCPP REQUIRED IMPORTED_TARGET grpc++)
# gRPC's own abseil, for the programs that turn its lock-order checks off.
pkg_check_modules(ABSL_SYNC REQUIRED IMPORTED_TARGET absl_synchronization)
find_program(GRPC_CPP_PLUGIN grpc_cpp_plugin REQUIRED)
if(VELQOR_BENCHMARKS)
  find_package(benchmark REQUIRED)
endif()

# -Wrestrict: GCC 12 reports false overlaps inside std::string at -O2 and above.
set(VELQOR_WARNINGS -Wall -Wextra -Werror -Wno-missing-field-initializers -Wno-restrict)

# velqor_module(NAME <target> [SOURCES ...] [DEPS ...])
# One module = one library target; headers are included as "<module path>/<file>.h" from the repo root.
function(velqor_module)
  cmake_parse_arguments(M "" "NAME" "SOURCES;DEPS" ${ARGN})
  if(M_SOURCES)
    add_library(${M_NAME} STATIC ${M_SOURCES})
    target_compile_options(${M_NAME} PRIVATE ${VELQOR_WARNINGS})
    target_include_directories(${M_NAME} PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(${M_NAME} PUBLIC ${M_DEPS})
  else()
    add_library(${M_NAME} INTERFACE)
    target_include_directories(${M_NAME} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${M_NAME} INTERFACE ${M_DEPS})
  endif()
endfunction()

# velqor_test(NAME <name> LABELS <label...> SOURCES ... DEPS ... [TIMEOUT s])
# Every GoogleTest case becomes a CTest test of its own, "<name>.<Suite>.<Case>", so that ctest runs
# cases in parallel and a failure reruns alone; each case runs in a process of its own, so cases
# share no process state, and those that use a test server keep to keys, prefixes and tables of
# their own. TIMEOUT bounds one case.
#
# Cases are listed when ctest starts (PRE_TEST), not at build time, by running the binary once;
# under the sanitizers a binary that starts SpiderMonkey or gRPC takes seconds for that on a
# loaded machine, hence the roomy discovery bound. The labels are set from a file ctest reads
# after the list: a list of several labels does not survive the discovery's own properties.
function(velqor_test)
  cmake_parse_arguments(T "" "NAME;TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${T_NAME} ${T_SOURCES})
  target_compile_options(${T_NAME} PRIVATE ${VELQOR_WARNINGS})
  target_link_libraries(${T_NAME} PRIVATE ${T_DEPS} GTest::gmock GTest::gtest_main)
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  if(VELQOR_TSAN)
    math(EXPR T_TIMEOUT "${T_TIMEOUT} * 3")  # several times slower under the race detector
    foreach(l ${T_LABELS})
      if(l IN_LIST VELQOR_TSAN_LABELS)
        list(APPEND T_LABELS tsan)
        add_dependencies(velqor_tsan_tests ${T_NAME})
        break()
      endif()
    endforeach()
  endif()
  gtest_discover_tests(${T_NAME}
    TEST_PREFIX "${T_NAME}."
    TEST_LIST ${T_NAME}_CASES
    WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 120
    PROPERTIES TIMEOUT ${T_TIMEOUT})
  set(_file ${CMAKE_CURRENT_BINARY_DIR}/${T_NAME}_labels.cmake)
  file(WRITE ${_file}
    "if(${T_NAME}_CASES)\n  set_tests_properties(\${${T_NAME}_CASES} PROPERTIES LABELS \"${T_LABELS}\")\nendif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${_file})
endfunction()

# velqor_benchmark(NAME <name> SOURCES ... DEPS ... [SMOKE_ARGS ...]): built, and run by ctest
# once as a smoke run (label "bench"): every case a few iterations, with SMOKE_ARGS for a
# program whose sizes or times are its own options, passing when the program finishes and
# prints a result line; no figure is judged.
function(velqor_benchmark)
  cmake_parse_arguments(B "" "NAME" "SOURCES;DEPS;SMOKE_ARGS" ${ARGN})
  if(NOT VELQOR_BENCHMARKS)
    return()
  endif()
  add_executable(${B_NAME} ${B_SOURCES})
  target_compile_options(${B_NAME} PRIVATE ${VELQOR_WARNINGS})
  target_link_libraries(${B_NAME} PRIVATE ${B_DEPS} benchmark::benchmark)
  add_test(NAME ${B_NAME}_smoke
           COMMAND bash ${PROJECT_SOURCE_DIR}/tools/bench/smoke.sh
                   "[0-9.]+ (ns|us|ms|s) +[0-9.]+ (ns|us|ms|s) +[0-9]+"
                   $<TARGET_FILE:${B_NAME}> --benchmark_min_time=0.001 ${B_SMOKE_ARGS})
  set_tests_properties(${B_NAME}_smoke PROPERTIES LABELS "bench;operators" TIMEOUT 180)
endfunction()

# velqor_proto(NAME <target> PROTOS <path relative to ROOT> ... [DEPS <other proto targets>]
#              [ROOT <dir>])
# Generates message and gRPC code into the build tree under the same relative paths, so that
# generated code stays in its wire package and includes read "driver/driver.pb.h". ROOT
# (default proto/) lets a test keep its own .proto beside the test; proto/ stays on the import
# path so that it can import "api/api.proto".
function(velqor_proto)
  cmake_parse_arguments(P "" "NAME;ROOT" "PROTOS;DEPS" ${ARGN})
  set(_inc -I ${PROJECT_SOURCE_DIR}/proto)
  if(NOT P_ROOT)
    set(P_ROOT ${PROJECT_SOURCE_DIR}/proto)
  else()
    set(_inc -I ${P_ROOT} ${_inc})
  endif()
  set(_src "")
  set(_out ${PROJECT_BINARY_DIR}/proto)
  foreach(p ${P_PROTOS})
    get_filename_component(_dir ${p} DIRECTORY)
    get_filename_component(_we ${p} NAME_WE)
    set(_base ${_out}/${_dir}/${_we})
    add_custom_command(
      OUTPUT ${_base}.pb.cc ${_base}.pb.h ${_base}.grpc.pb.cc ${_base}.grpc.pb.h
      COMMAND ${CMAKE_COMMAND} -E make_directory ${_out}
      COMMAND protobuf::protoc ${_inc}
              --cpp_out=${_out} --grpc_out=${_out}
              --plugin=protoc-gen-grpc=${GRPC_CPP_PLUGIN}
              ${P_ROOT}/${p}
      DEPENDS ${P_ROOT}/${p}
      COMMENT "protoc ${p}")
    list(APPEND _src ${_base}.pb.cc ${_base}.grpc.pb.cc)
  endforeach()
  add_library(${P_NAME} STATIC ${_src})
  target_include_directories(${P_NAME} PUBLIC ${_out})
  target_link_libraries(${P_NAME} PUBLIC ${P_DEPS} protobuf::libprotobuf PkgConfig::GRPCPP)
endfunction()
