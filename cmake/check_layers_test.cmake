# Runs the layer check on a small tree of its own: the tree as it is passes,
# and one include against the layers (plus a directory no rule knows) makes
# the check fail and name the offending files.
cmake_minimum_required(VERSION 3.25)
set(root "${WORK_DIR}/layers_test")
file(REMOVE_RECURSE "${root}")
file(WRITE "${root}/rules.txt" "common: \nlow: common\nhigh: low common\nmain: high low common\n")
file(WRITE "${root}/src/common/error.h" "#pragma once\n")
file(WRITE "${root}/src/low/low.h" "#pragma once\n#include \"common/error.h\"\n#include <vector>\n")
file(WRITE "${root}/src/low/low.cc" "#include \"low/low.h\"\n#include \"local.h\"\n")
file(WRITE "${root}/src/high/high.cc" "#include \"high/high.h\"\n#include \"low/low.h\"\n#include \"common/error.h\"\n")
file(WRITE "${root}/src/main.cc" "#include \"high/high.h\"\n")

function(check expect_ok)
  execute_process(COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${root}/src -DRULES=${root}/rules.txt
                          -DSTAMP=${root}/stamp -P ${CHECK}
                  RESULT_VARIABLE rc ERROR_VARIABLE err OUTPUT_QUIET)
  if(expect_ok AND NOT rc EQUAL 0)
    message(FATAL_ERROR "a tree within its layers was refused:\n${err}")
  endif()
  if(NOT expect_ok AND rc EQUAL 0)
    message(FATAL_ERROR "a tree with includes against its layers passed")
  endif()
  set(err "${err}" PARENT_SCOPE)
endfunction()

check(TRUE)
file(WRITE "${root}/src/low/low.cc" "#include \"low/low.h\"\n  #  include \"high/high.h\"\n")
file(WRITE "${root}/src/stray/stray.cc" "#include \"common/error.h\"\n")
check(FALSE)
string(REGEX REPLACE "[ \n]+" " " err "${err}")
foreach(expected "low/low.cc: # include \"high/high.h\" (low may use only: low, common)"
                 "stray/stray.cc: its directory is not a module of the build")
  string(FIND "${err}" "${expected}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "the refusal does not name '${expected}':\n${err}")
  endif()
endforeach()
