# Delay-import libraries for the MinGW build. Windows (and Wine) maps and
# initialises every DLL a program imports before main runs, and some system
# DLLs cost more to start than the whole rest of the program. For such a DLL
# this makes, at configure time, a library to link in place of its import
# library: the names that MinGW's import library exports go into a .def
# file, from which dlltool makes a delay-import library. The program then
# loads the DLL on the first call into it (through MinGW's
# __delayLoadHelper2), and a command that never calls it never loads it.
#
#   qel_delay_import(<dll> <variable>)   sets <variable> to the library's path
function(qel_delay_import dll variable)
  find_library(QEL_IMPORT_${dll} NAMES ${dll} REQUIRED NO_CACHE)
  set(dir ${CMAKE_BINARY_DIR}/delay-import)
  set(library ${dir}/lib${dll}_delay.a)
  file(MAKE_DIRECTORY ${dir})
  execute_process(COMMAND ${CMAKE_NM} ${QEL_IMPORT_${dll}} OUTPUT_VARIABLE symbols COMMAND_ERROR_IS_FATAL ANY)
  # Each function has an import pointer, "__imp_" and its name, of type I.
  string(REGEX MATCHALL "I __imp_[A-Za-z0-9_@?]+" pointers "${symbols}")
  list(TRANSFORM pointers REPLACE "^I __imp_" "")
  list(REMOVE_DUPLICATES pointers)
  list(JOIN pointers "\n  " names)
  file(WRITE ${dir}/${dll}.def "LIBRARY ${dll}.dll\nEXPORTS\n  ${names}\n")
  execute_process(COMMAND ${CMAKE_DLLTOOL} --input-def ${dir}/${dll}.def --dllname ${dll}.dll
                          --output-delaylib ${library} COMMAND_ERROR_IS_FATAL ANY)
  set(${variable} ${library} PARENT_SCOPE)
endfunction()
