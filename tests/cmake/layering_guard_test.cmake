# Builds the layering fixture in one of its cases and checks the outcome:
#   clean    the declared uses and a display member file in another folder
#            build;
#   symbol   a library that calls into the display without declaring it
#            fails the build, naming the symbol;
#   include  a file of another folder that includes a display/ header without
#            being a display member fails the build.
# Arguments: -DREPO=<source root> -DWORK=<scratch folder> -DCASE=<case>
#            -DGENERATOR=<generator> -DCXX=<compiler>
set(root ${WORK}/${CASE})
file(REMOVE_RECURSE ${root})
file(COPY ${REPO}/tests/cmake/layering_fixture/ DESTINATION ${root}/src)
if(CASE STREQUAL "symbol")
  file(WRITE ${root}/src/low/Breach.cpp
    "#include \"display/Display.h\"\nint Breach(const Display& d) { return d.Value(); }\n")
elseif(CASE STREQUAL "include")
  file(WRITE ${root}/src/high/Peek.cpp "#include \"display/Display.h\"\nint Peek() { return 3; }\n")
elseif(NOT CASE STREQUAL "clean")
  message(FATAL_ERROR "unknown case ${CASE}")
endif()

execute_process(COMMAND ${CMAKE_COMMAND} -S ${root}/src -B ${root}/build -G ${GENERATOR}
                        -DCMAKE_CXX_COMPILER=${CXX} -DNIMBREL_CMAKE_DIR=${REPO}/cmake
                RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "the fixture does not configure:\n${output}")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} --build ${root}/build
                RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output)

if(CASE STREQUAL "clean")
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "the clean fixture does not build:\n${output}")
  endif()
  if(NOT EXISTS ${root}/build/layering/guard.stamp)
    message(FATAL_ERROR "the guard did not run:\n${output}")
  endif()
  file(STRINGS ${root}/build/layering/libraries.txt high REGEX "^high\t")
  if(high MATCHES "Member.cpp")
    message(FATAL_ERROR "the display member still builds into its folder's library: ${high}")
  endif()
  file(STRINGS ${root}/build/layering/libraries.txt display REGEX "^display\t")
  if(NOT display MATCHES "high/Member.cpp")
    message(FATAL_ERROR "the display member does not build into the display: ${display}")
  endif()
elseif(CASE STREQUAL "symbol")
  if(status EQUAL 0)
    message(FATAL_ERROR "a library using the display without declaring it built:\n${output}")
  endif()
  if(NOT output MATCHES "low uses 1 symbol\\(s\\) of display without declaring it:[\r\n]+ +Display::Value\\(\\) const")
    message(FATAL_ERROR "the breach is not reported as expected:\n${output}")
  endif()
elseif(CASE STREQUAL "include")
  if(status EQUAL 0)
    message(FATAL_ERROR "a non-member including a display header built:\n${output}")
  endif()
  if(NOT output MATCHES "high: [^\r\n]*/high/Peek.cpp includes a display/ header")
    message(FATAL_ERROR "the breach is not reported as expected:\n${output}")
  endif()
endif()
