# A program of the build tree must not load shared libraries from the current
# directory: a directory of downloads holding a file named like one of its
# libraries would otherwise run that file's code. An empty entry in an RPATH
# means the current directory to the loader, and CMake ends the build tree's
# RPATH with one unless told otherwise.
# Usage: cmake -DPROGRAM=... -DWORK_DIR=... -P no_cwd_libraries.cmake
cmake_minimum_required(VERSION 3.18)
file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})
# A file the loader cannot map: found there, it ends the program at start.
foreach(name libcurl.so.4 libssl.so.3 libcrypto.so.3 libstdc++.so.6 libc.so.6
             libvantrel.so.0 libpalisk.so.0)
  file(WRITE ${WORK_DIR}/${name} "not a library\n")
endforeach()
execute_process(COMMAND ${PROGRAM} --version WORKING_DIRECTORY ${WORK_DIR}
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
file(REMOVE_RECURSE ${WORK_DIR})
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${PROGRAM} run in a directory of planted libraries: "
                      "exit ${rc}: ${err}")
endif()
message(STATUS "${out}")
