# Checks the export table of a built library against the .def file and the
# public header:
#   - every function the header declares with its export macro is in the
#     .def file, and every name of the .def file is declared in the header;
#   - the library exports exactly the names of the .def file, and, for a
#     Windows DLL (DUMP is objdump -p), each at the ordinal the .def file
#     gives it.
# Usage: cmake -DDEF=... -DHEADER=... -DMACRO=CD_API -DLIBRARY=... -DDUMP=... -DKIND=pe|elf
#              [-DSORTED=n] -P export_table.cmake
cmake_minimum_required(VERSION 3.18)
foreach(v DEF HEADER MACRO LIBRARY DUMP KIND)
  if(NOT DEFINED ${v})
    message(FATAL_ERROR "export_table: ${v} is not set")
  endif()
endforeach()

# The .def file: name -> ordinal.
file(STRINGS ${DEF} def_lines)
set(def_names "")
foreach(line IN LISTS def_lines)
  string(REGEX REPLACE ";.*" "" line "${line}")
  if(line MATCHES "^[ \t]*([A-Za-z_][A-Za-z0-9_]*)[ \t]+@([0-9]+)")
    list(APPEND def_names ${CMAKE_MATCH_1})
    set(def_ordinal_${CMAKE_MATCH_1} ${CMAKE_MATCH_2})
  endif()
endforeach()
list(LENGTH def_names def_count)
if(def_count EQUAL 0)
  message(FATAL_ERROR "export_table: no exports in ${DEF}")
endif()

set(failures "")

# The ordinals run 1, 2, 3, ... in file order.
set(expected 1)
foreach(name IN LISTS def_names)
  if(NOT def_ordinal_${name} EQUAL expected)
    string(APPEND failures "  ${name} has ordinal ${def_ordinal_${name}} in ${DEF}, expected ${expected}\n")
  endif()
  math(EXPR expected "${expected} + 1")
endforeach()

# Optionally, the first SORTED names are in alphabetical order.
if(DEFINED SORTED)
  list(SUBLIST def_names 0 ${SORTED} head)
  set(sorted_head ${head})
  list(SORT sorted_head)
  if(NOT head STREQUAL sorted_head)
    string(APPEND failures "  the first ${SORTED} exports of ${DEF} are not in alphabetical order\n")
  endif()
endif()

# The header's declarations: "<MACRO> <type> <name>(".
file(READ ${HEADER} header_text)
string(REGEX MATCHALL "${MACRO}[ \t]+[^;(]*[ \t*]([A-Za-z_][A-Za-z0-9_]*)[ \t]*\\(" decls "${header_text}")
set(header_names "")
foreach(d IN LISTS decls)
  string(REGEX MATCH "([A-Za-z_][A-Za-z0-9_]*)[ \t]*\\($" m "${d}")
  list(APPEND header_names ${CMAKE_MATCH_1})
endforeach()
foreach(name IN LISTS header_names)
  if(NOT name IN_LIST def_names)
    string(APPEND failures "  ${name} is declared in ${HEADER} but missing from ${DEF}\n")
  endif()
endforeach()
foreach(name IN LISTS def_names)
  if(NOT name IN_LIST header_names)
    string(APPEND failures "  ${name} is in ${DEF} but not declared with ${MACRO} in ${HEADER}\n")
  endif()
endforeach()

# What the library exports.
execute_process(COMMAND ${DUMP} ${LIBRARY} OUTPUT_VARIABLE dump RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "export_table: ${DUMP} ${LIBRARY} failed")
endif()
string(REPLACE "\n" ";" dump_lines "${dump}")
set(got_names "")
if(KIND STREQUAL "pe")
  # objdump -p: "Ordinal Base N", then "[Ordinal/Name Pointer] Table" with
  # lines "[ i] name", where the ordinal is i + N.
  if(NOT dump MATCHES "Ordinal Base ([0-9]+)")
    message(FATAL_ERROR "export_table: ${LIBRARY} has no export table")
  endif()
  set(base ${CMAKE_MATCH_1})
  set(in_table OFF)
  foreach(line IN LISTS dump_lines)
    if(line MATCHES "Ordinal/Name Pointer\\] Table")
      set(in_table ON)
    elseif(in_table AND line MATCHES "^[ \t]*\\[[ ]*([0-9]+)\\][ \t]+([A-Za-z_][A-Za-z0-9_@]*)")
      math(EXPR ordinal "${CMAKE_MATCH_1} + ${base}")
      list(APPEND got_names ${CMAKE_MATCH_2})
      set(got_ordinal_${CMAKE_MATCH_2} ${ordinal})
    elseif(in_table AND line MATCHES "^[ \t]*$")
      set(in_table OFF)
    endif()
  endforeach()
else()
  # nm -D --defined-only: "address T name"; version nodes are not functions.
  foreach(line IN LISTS dump_lines)
    if(line MATCHES "^[0-9a-fA-F]+ [TtWi] ([A-Za-z_][A-Za-z0-9_]*)$")
      list(APPEND got_names ${CMAKE_MATCH_1})
    endif()
  endforeach()
endif()

foreach(name IN LISTS def_names)
  if(NOT name IN_LIST got_names)
    string(APPEND failures "  ${name} is not exported by ${LIBRARY}\n")
  elseif(KIND STREQUAL "pe" AND NOT got_ordinal_${name} EQUAL def_ordinal_${name})
    string(APPEND failures "  ${name} is exported at ordinal ${got_ordinal_${name}}, expected ${def_ordinal_${name}}\n")
  endif()
endforeach()
foreach(name IN LISTS got_names)
  if(NOT name IN_LIST def_names)
    string(APPEND failures "  ${LIBRARY} exports ${name}, which ${DEF} does not list\n")
  endif()
endforeach()

if(failures)
  message(FATAL_ERROR "export table of ${LIBRARY}:\n${failures}")
endif()
list(JOIN def_names " " joined)
message(STATUS "export table ok: ${def_count} exports (${joined})")
