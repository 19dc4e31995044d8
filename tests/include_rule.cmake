# cmake -DSETTINGS=<file> -P include_rule.cmake
cmake_minimum_required(VERSION 3.25)
#
# Preprocesses a one-line source '#include "<header>"' with the include directories a
# library is compiled with and checks that each header of SEES is found, with everything
# it includes, and each header of BLOCKS is not. Also checks that src/ itself is none of
# the directories. SETTINGS, written at generate time (tests/CMakeLists.txt), sets CXX,
# DIRS (the target's INCLUDE_DIRECTORIES), IMPLICIT (the compiler's own directories), SRC,
# WORK (a scratch folder), SEES and BLOCKS.
include(${SETTINGS})
foreach(var CXX DIRS SRC WORK)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "include_rule.cmake: ${SETTINGS} does not set ${var}")
  endif()
endforeach()

set(flags)
foreach(dir ${DIRS})
  get_filename_component(real ${dir} REALPATH)
  get_filename_component(src_real ${SRC} REALPATH)
  if(real STREQUAL src_real)
    message(FATAL_ERROR "${dir} is among the include directories: it shows every header")
  endif()
  # The compiler's own directories stay where the compiler has them.
  if(NOT dir IN_LIST IMPLICIT)
    list(APPEND flags -I${dir})
  endif()
endforeach()

file(MAKE_DIRECTORY ${WORK})
set(failures 0)
set(index 0)
foreach(expect SEES BLOCKS)
  foreach(header ${${expect}})
    math(EXPR index "${index} + 1")
    set(probe ${WORK}/probe_${index}.cpp)
    file(WRITE ${probe} "#include \"${header}\"\n")
    execute_process(COMMAND ${CXX} -std=c++20 -E ${flags} ${probe} -o ${WORK}/probe_${index}.i
                    RESULT_VARIABLE rc ERROR_VARIABLE err OUTPUT_QUIET)
    if(expect STREQUAL "SEES" AND NOT rc EQUAL 0)
      message(SEND_ERROR "\"${header}\" should be found, but:\n${err}")
      math(EXPR failures "${failures} + 1")
    elseif(expect STREQUAL "BLOCKS")
      string(FIND "${err}" "${header}: No such file or directory" missing)
      if(rc EQUAL 0 OR missing EQUAL -1)
        message(SEND_ERROR "\"${header}\" should not be found, but the compiler said (${rc}):\n${err}")
        math(EXPR failures "${failures} + 1")
      endif()
    endif()
    file(REMOVE ${WORK}/probe_${index}.i)
  endforeach()
endforeach()
list(LENGTH SEES seen)
list(LENGTH BLOCKS blocked)
if(failures GREATER 0)
  message(FATAL_ERROR "${failures} of the ${seen} + ${blocked} headers are not as expected")
endif()
message(STATUS "${seen} headers found and ${blocked} not found, as expected")
