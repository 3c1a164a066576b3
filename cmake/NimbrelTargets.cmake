# Helpers shared by the folder CMakeLists files.
#
# nimbrel_library(<target> [LIBS ...])
#   A library of every .cpp in the calling folder (shared for the platform
#   stand-ins, static for the subsystems); headers are included from the
#   source root ("platform/windows/WinTypes.h").
# nimbrel_test(<target> [FILES pattern...] [LIBS ...])
#   A GoogleTest program of the .cpp files of the calling folder that match the
#   patterns (default: every .cpp), registered with CTest. Tests never touch the
#   user's own registry or cache: both point into the build folder unless a
#   test sets its own.
# nimbrel_fuzz(<target> SOURCES file... CORPUS <folder> [MAX_LEN n] [LIBS ...])
#   A libFuzzer target (LLVMFuzzerTestOneInput). In a NIMBREL_FUZZ build it
#   links libFuzzer and CTest runs it for NIMBREL_FUZZ_SECONDS over its seed
#   corpus (label "fuzz"; new inputs go to a work corpus in the build folder).
#   In every other build it links a driver that runs each seed once, so the
#   seeds and the findings kept among them stay mended in every build.

function(nimbrel_library target)
  cmake_parse_arguments(ARG "" "" "LIBS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.c)
  # The stand-ins play the operating system and the in-house libraries: one
  # copy per process, shared by the host and the component library (one
  # handle table, one window list, one class registry), as their DLLs are.
  if(target MATCHES "^platform_")
    set(kind SHARED)
  else()
    set(kind STATIC)
  endif()
  if(sources)
    add_library(${target} ${kind} ${sources})
    target_include_directories(${target} PUBLIC ${CMAKE_SOURCE_DIR})
    target_link_libraries(${target} PUBLIC ${ARG_LIBS})
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${CMAKE_SOURCE_DIR})
    target_link_libraries(${target} INTERFACE ${ARG_LIBS})
  endif()
endfunction()

find_package(GTest)
include(GoogleTest)

function(nimbrel_test target)
  cmake_parse_arguments(ARG "" "" "FILES;LIBS" ${ARGN})
  if(NOT ARG_FILES)
    set(ARG_FILES "*.cpp")
  endif()
  set(sources)
  foreach(pattern IN LISTS ARG_FILES)
    file(GLOB matched CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${pattern})
    list(APPEND sources ${matched})
  endforeach()
  if(NOT sources)
    return()
  endif()
  add_executable(${target} ${sources})
  set_target_properties(${target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  target_include_directories(${target} PRIVATE ${CMAKE_SOURCE_DIR})
  target_link_libraries(${target} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  target_compile_definitions(${target} PRIVATE NIMBREL_SOURCE_DIR="${CMAKE_SOURCE_DIR}" NIMBREL_BINARY_DIR="${CMAKE_BINARY_DIR}")
  gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT 300 LABELS ${target} ENVIRONMENT
      "NIMBREL_TEST=1;NIMBREL_REGISTRY_DIR=${CMAKE_BINARY_DIR}/tests/scratch/registry;NIMBREL_CACHE_DIR=${CMAKE_BINARY_DIR}/tests/scratch/cache")
endfunction()

function(nimbrel_fuzz target)
  cmake_parse_arguments(ARG "" "CORPUS;MAX_LEN" "SOURCES;LIBS" ${ARGN})
  if(NOT ARG_MAX_LEN)
    set(ARG_MAX_LEN 4096)
  endif()
  set(sources ${ARG_SOURCES})
  if(NOT NIMBREL_FUZZ)
    list(APPEND sources ${CMAKE_SOURCE_DIR}/tests/FuzzSeedDriver.cpp)
  endif()
  add_executable(${target} ${sources})
  set_target_properties(${target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  target_include_directories(${target} PRIVATE ${CMAKE_SOURCE_DIR})
  target_link_libraries(${target} PRIVATE ${ARG_LIBS} Threads::Threads)
  set(env "NIMBREL_TEST=1;NIMBREL_REGISTRY_DIR=${CMAKE_BINARY_DIR}/tests/scratch/registry;NIMBREL_CACHE_DIR=${CMAKE_BINARY_DIR}/tests/scratch/cache")
  if(NIMBREL_FUZZ)
    set_property(GLOBAL APPEND PROPERTY NIMBREL_FUZZ_TARGETS ${target})
    target_link_options(${target} PRIVATE -fsanitize=fuzzer)
    set(work ${CMAKE_CURRENT_BINARY_DIR}/${target}-corpus)
    add_test(NAME ${target}
      COMMAND sh -c "mkdir -p '${work}' && exec \"$0\" -max_total_time=${NIMBREL_FUZZ_SECONDS} -max_len=${ARG_MAX_LEN} -rss_limit_mb=2048 -timeout=20 -print_final_stats=1 -artifact_prefix='${work}/' '${work}' '${ARG_CORPUS}'"
        $<TARGET_FILE:${target}>)
    set_tests_properties(${target} PROPERTIES TIMEOUT 300 LABELS fuzz ENVIRONMENT "${env}")
  else()
    add_test(NAME ${target}_seeds COMMAND ${target} ${ARG_CORPUS})
    set_tests_properties(${target}_seeds PROPERTIES TIMEOUT 300 LABELS ${target} ENVIRONMENT "${env}")
  endif()
endfunction()
