# cmake -DROOT=<src/module> -DRULES=<parts file> [-DPENDING=<file>] [-DSTAMP=<file>] -P floors_check.cmake
#
# Reads every #include "..." line of every part of the module and fails when a file includes a
# header of a part that is neither its own nor one its part declares (zorva_part DEPENDS in
# src/module/CMakeLists.txt). The rules file holds one line per part: name|folder|dep,dep,...
#
# PENDING, when given, names includes tolerated while they wait to move behind an entry-point
# header ("<file> <include>" per line, # comments). An entry that no longer matches an include
# fails the check too, so the list only shrinks.

cmake_minimum_required(VERSION 3.20)

if(NOT ROOT OR NOT RULES)
  message(FATAL_ERROR "floors_check: ROOT and RULES are required")
endif()

file(STRINGS ${RULES} rule_lines)
set(parts "")
foreach(line ${rule_lines})
  string(REPLACE "|" ";" fields "${line}")
  list(GET fields 0 name)
  list(GET fields 1 dir)
  list(LENGTH fields n)
  set(deps "")
  if(n GREATER 2)
    list(GET fields 2 deps_csv)
    string(REPLACE "," ";" deps "${deps_csv}")
  endif()
  list(APPEND parts ${name})
  set(dir_${name} ${dir})
  set(deps_${name} ${deps})
endforeach()

set(pending "")
if(PENDING AND EXISTS ${PENDING})
  file(STRINGS ${PENDING} pending_lines)
  foreach(line ${pending_lines})
    string(STRIP "${line}" line)
    if(line STREQUAL "" OR line MATCHES "^#")
      continue()
    endif()
    string(REGEX REPLACE "[ \t]+" "|" line "${line}")
    list(APPEND pending "${line}")
  endforeach()
endif()
set(pending_used "")

# The part an include path names: the part whose folder is the longest prefix of the path.
function(part_of path out)
  set(best "")
  set(best_len 0)
  foreach(p ${parts})
    set(d "${dir_${p}}/")
    string(LENGTH "${d}" len)
    string(SUBSTRING "${path}" 0 ${len} head)
    if(head STREQUAL d AND len GREATER best_len)
      set(best ${p})
      set(best_len ${len})
    endif()
  endforeach()
  set(${out} "${best}" PARENT_SCOPE)
endfunction()

set(violations "")
set(checked 0)
foreach(p ${parts})
  file(GLOB_RECURSE files ${ROOT}/${dir_${p}}/*.cpp ${ROOT}/${dir_${p}}/*.h)
  foreach(f ${files})
    file(RELATIVE_PATH rel ${ROOT} ${f})
    part_of("${rel}" owner)
    if(NOT owner STREQUAL p)
      continue()  # a file of a part nested in this one's folder
    endif()
    file(STRINGS ${f} includes REGEX "^[ \t]*#[ \t]*include[ \t]*\"[^\"]+\"")
    foreach(inc ${includes})
      string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]+)\".*$" "\\1" path "${inc}")
      # Only the module's own roots are parts; kernel/ and hw/ are the kernel's public headers.
      if(NOT path MATCHES "^(firmware|glue|interface)/")
        continue()
      endif()
      math(EXPR checked "${checked} + 1")
      part_of("${path}" q)
      if(q STREQUAL "")
        list(APPEND violations "${rel}: includes ${path}, which belongs to no declared part")
        continue()
      endif()
      if(q STREQUAL p)
        continue()
      endif()
      list(FIND deps_${p} ${q} at)
      if(at GREATER -1)
        continue()
      endif()
      list(FIND pending "${rel}|${path}" pend)
      if(pend GREATER -1)
        list(APPEND pending_used "${rel}|${path}")
        continue()
      endif()
      string(REPLACE ";" " " allowed "${deps_${p}}")
      if(allowed STREQUAL "")
        set(allowed "none")
      endif()
      list(APPEND violations
        "${rel}: includes ${path} of '${q}', which '${p}' does not depend on (it may use: ${allowed})")
    endforeach()
  endforeach()
endforeach()

foreach(e ${pending})
  list(FIND pending_used "${e}" at)
  if(at EQUAL -1)
    string(REPLACE "|" " " shown "${e}")
    list(APPEND violations "pending entry '${shown}' matches no include any more: remove it")
  endif()
endforeach()

if(violations)
  list(LENGTH violations count)
  string(REPLACE ";" "\n  " text "${violations}")
  message(FATAL_ERROR
    "floors: ${count} include(s) break the module's floors:\n  ${text}\n"
    "A part includes only its own headers and those of the parts it declares in "
    "src/module/CMakeLists.txt, all on lower floors. A call up a floor goes through an "
    "entry-point header the lower floor owns or an operations table installed at start.")
endif()
if(STAMP)
  file(WRITE ${STAMP} "${checked} module includes checked\n")
endif()
