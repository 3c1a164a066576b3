# Helpers shared by the folder CMakeLists files.
#
# nimbrel_library(<target> [LIBS ...])
#   A library of every .cpp in the calling folder (shared for the platform
#   stand-ins, static for the subsystems); headers are included from the
#   source root ("platform/windows/WinTypes.h").
#   A folder that holds member files of the display class adds each of them
#   to the display's target after its own library:
#     target_sources(display PRIVATE Redraw.cpp)
#   The file then builds into the display only (see the layering below).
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
  set_property(GLOBAL APPEND PROPERTY NIMBREL_LIBRARIES ${target})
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

# ---- layering ----
#
# The display class is one class whose members several subsystems define:
# those member files live in their subsystem's folder and build into the
# display's target (target_sources(display PRIVATE ...)); every other file of
# the folder builds into the folder's own library, which stays below the
# display. Once every folder has added itself, a member file is taken out of
# its folder's library (which globbed it).
function(nimbrel_settle_display_members)
  if(NOT TARGET display)
    return()
  endif()
  get_target_property(members display SOURCES)
  get_property(libraries GLOBAL PROPERTY NIMBREL_LIBRARIES)
  foreach(lib IN LISTS libraries)
    get_target_property(type ${lib} TYPE)
    if(lib STREQUAL "display" OR type STREQUAL "INTERFACE_LIBRARY")
      continue()
    endif()
    get_target_property(sources ${lib} SOURCES)
    set(kept ${sources})
    list(REMOVE_ITEM kept ${members})
    if(kept STREQUAL sources)
      continue()
    endif()
    if(NOT kept)
      # A folder of display members only: its library stays, empty.
      set(empty ${CMAKE_BINARY_DIR}/layering/${lib}_empty.cpp)
      file(WRITE ${empty} "// ${lib}: every file of the folder is a member of the display class.\n")
      set(kept ${empty})
    endif()
    set_property(TARGET ${lib} PROPERTY SOURCES ${kept})
  endforeach()
endfunction()

# The layering guard: a build step (target layering_guard, part of every full
# build and of libskyvane.so) that reads the symbols of every library and
# fails when a library uses a symbol of a project library it does not declare
# (directly or through its declared libraries), or when a library other than
# the display compiles a file that includes a display/ header.
set(NIMBREL_LAYERING_GUARD_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/layering_guard.py)
function(nimbrel_add_layering_guard)
  get_property(libraries GLOBAL PROPERTY NIMBREL_LIBRARIES)
  if(NOT libraries)
    return()
  endif()
  find_package(Python3 REQUIRED COMPONENTS Interpreter)
  find_program(NIMBREL_CXXFILT c++filt)
  set(content "")
  set(files)
  foreach(lib IN LISTS libraries)
    get_target_property(type ${lib} TYPE)
    get_target_property(dir ${lib} SOURCE_DIR)
    if(type STREQUAL "INTERFACE_LIBRARY")
      get_target_property(links ${lib} INTERFACE_LINK_LIBRARIES)
      set(file "")
      set(sources "")
    else()
      get_target_property(links ${lib} LINK_LIBRARIES)
      set(file "$<TARGET_FILE:${lib}>")
      list(APPEND files ${lib})
      get_target_property(sources ${lib} SOURCES)
    endif()
    set(declared)
    foreach(item IN LISTS links)
      if(item MATCHES "^\\$<LINK_ONLY:([^>]+)>$")
        set(item ${CMAKE_MATCH_1})
      endif()
      if(item IN_LIST libraries)
        list(APPEND declared ${item})
      endif()
    endforeach()
    set(absolute)
    foreach(source IN LISTS sources)
      if(NOT IS_ABSOLUTE "${source}")
        set(source "${dir}/${source}")
      endif()
      list(APPEND absolute "${source}")
    endforeach()
    string(APPEND content "${lib}\t${type}\t${file}\t${declared}\t${absolute}\n")
  endforeach()
  set(description ${CMAKE_BINARY_DIR}/layering/libraries.txt)
  set(stamp ${CMAKE_BINARY_DIR}/layering/guard.stamp)
  file(GENERATE OUTPUT ${description} CONTENT "${content}")
  set(cxxfilt)
  if(NIMBREL_CXXFILT)
    set(cxxfilt --cxxfilt ${NIMBREL_CXXFILT})
  endif()
  add_custom_command(OUTPUT ${stamp}
    COMMAND ${Python3_EXECUTABLE} ${NIMBREL_LAYERING_GUARD_SCRIPT} --libraries ${description}
            --nm ${CMAKE_NM} ${cxxfilt} --stamp ${stamp}
    DEPENDS ${NIMBREL_LAYERING_GUARD_SCRIPT} ${description} ${files}
    COMMENT "Checking that every library declares the libraries it uses"
    VERBATIM)
  add_custom_target(layering_guard ALL DEPENDS ${stamp})
  if(TARGET skyvane)
    add_dependencies(skyvane layering_guard)
  endif()
endfunction()
cmake_language(DEFER CALL nimbrel_settle_display_members)
cmake_language(DEFER CALL nimbrel_add_layering_guard)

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
      "NIMBREL_TEST=1;NIMBREL_REGISTRY_DIR=${CMAKE_BINARY_DIR}/tests/scratch/registry;NIMBREL_CACHE_DIR=${CMAKE_BINARY_DIR}/tests/scratch/cache;TSAN_OPTIONS=suppressions=${CMAKE_SOURCE_DIR}/scripts/tsan-suppressions.txt")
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
