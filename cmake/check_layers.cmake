# Refuses an include that runs against the layers: a module's files may
# include their own module and the modules it uses, nothing else. Run by the
# build (see qel_module in CMakeLists.txt) with
#   -DSOURCE_DIR=<src> -DRULES=<file of "module: used modules" lines> -DSTAMP=<file>
# and fails the build naming every wrong-way include it finds.
cmake_minimum_required(VERSION 3.25)
file(STRINGS "${RULES}" rule_lines)
set(modules "")
foreach(line IN LISTS rule_lines)
  string(REGEX MATCH "^([a-z_]+):(.*)$" _ "${line}")
  set(module "${CMAKE_MATCH_1}")
  string(STRIP "${CMAKE_MATCH_2}" uses)
  separate_arguments(uses UNIX_COMMAND "${uses}")
  list(APPEND modules "${module}")
  set("allowed_${module}" "${module};${uses}")
endforeach()

set(wrong "")
file(GLOB_RECURSE files RELATIVE "${SOURCE_DIR}" "${SOURCE_DIR}/*.cc" "${SOURCE_DIR}/*.h")
foreach(file IN LISTS files)
  set(module "main")  # the entry point at the top of src/
  if(file MATCHES "^([^/]+)/")
    set(module "${CMAKE_MATCH_1}")
  endif()
  if(NOT module IN_LIST modules)
    string(APPEND wrong "\n  ${file}: its directory is not a module of the build")
    continue()
  endif()
  file(STRINGS "${SOURCE_DIR}/${file}" includes REGEX "^[ \t]*#[ \t]*include[ \t]*\"[^\"]+\"")
  foreach(include IN LISTS includes)
    set(target "")
    if(include MATCHES "\"([^\"/]+)/[^\"]*\"")
      set(target "${CMAKE_MATCH_1}")
    endif()
    if(target STREQUAL "" OR NOT target IN_LIST modules)
      continue()  # a file of the same directory, or a generated file
    endif()
    if(NOT target IN_LIST "allowed_${module}")
      string(STRIP "${include}" include)
      string(REPLACE ";" ", " allowed "${allowed_${module}}")
      string(APPEND wrong "\n  ${file}: ${include} (${module} may use only: ${allowed})")
    endif()
  endforeach()
endforeach()

if(NOT wrong STREQUAL "")
  message(FATAL_ERROR "Includes against the layers:${wrong}")
endif()
file(TOUCH "${STAMP}")
