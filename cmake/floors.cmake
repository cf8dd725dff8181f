# The module's parts (the glue, the interface folder and every firmware subsystem) as build
# targets, and the check that keeps their includes inside the dependencies they declare.
#
# zorva_part(<name> DIR <folder under src/module> [DEPENDS <parts>...])
#   builds the folder's sources as the OBJECT library zorva_<name> (an INTERFACE library when the
#   folder holds only headers) that links the parts it names. Every include in the module is
#   written from one root ("firmware/<subsystem>/...", "glue/...", "interface/..."), so include
#   paths cannot tell the parts apart: the check below reads the #include lines instead, and
#   refuses an include of a part that is neither the file's own part nor one it declares.
#   A part names only parts declared before it, so the declared graph has no cycle. A part may
#   sit in a subfolder of another (firmware/ris/record in firmware/ris); declare it first.
#
# zorva_floors_check_target([PENDING <file>]) adds zorva_floors, which runs the check as part of
# every build (and before every part compiles). The pending file lists the includes that still
# wait to move behind an entry-point header.

set_property(GLOBAL PROPERTY ZORVA_PARTS "")

function(zorva_part name)
  cmake_parse_arguments(ARG "" "DIR" "DEPENDS" ${ARGN})
  set(dir ${CMAKE_CURRENT_SOURCE_DIR}/${ARG_DIR})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${dir}/*.cpp)
  # A part declared earlier inside this part's folder keeps its own files.
  get_property(declared GLOBAL PROPERTY ZORVA_PARTS)
  foreach(other ${declared})
    get_property(other_dir GLOBAL PROPERTY ZORVA_PART_DIR_${other})
    string(FIND "${other_dir}/" "${ARG_DIR}/" at)
    if(at EQUAL 0)
      list(FILTER sources EXCLUDE REGEX "^${CMAKE_CURRENT_SOURCE_DIR}/${other_dir}/")
    endif()
  endforeach()
  set(target zorva_${name})
  if(sources)
    add_library(${target} OBJECT ${sources})
    set(scope PUBLIC)
  else()
    add_library(${target} INTERFACE)
    set(scope INTERFACE)
  endif()
  target_include_directories(${target} ${scope} ${CMAKE_CURRENT_SOURCE_DIR})
  set(deps "")
  foreach(dep ${ARG_DEPENDS})
    if(NOT TARGET zorva_${dep})
      message(FATAL_ERROR "zorva_part(${name}): depends on ${dep}, which is not declared "
                          "before it (declare the parts bottom to top)")
    endif()
    list(APPEND deps zorva_${dep})
  endforeach()
  target_link_libraries(${target} ${scope} zkernel ${deps})
  set_property(GLOBAL APPEND PROPERTY ZORVA_PARTS ${name})
  set_property(GLOBAL PROPERTY ZORVA_PART_DIR_${name} ${ARG_DIR})
  set_property(GLOBAL PROPERTY ZORVA_PART_DEPENDS_${name} "${ARG_DEPENDS}")
endfunction()

# Writes the declared parts for the check script and adds the target that runs it whenever a
# source or header of the module changes.
function(zorva_floors_check_target)
  cmake_parse_arguments(ARG "" "PENDING" "" ${ARGN})
  get_property(parts GLOBAL PROPERTY ZORVA_PARTS)
  set(rules "")
  set(watched "")
  foreach(p ${parts})
    get_property(dir GLOBAL PROPERTY ZORVA_PART_DIR_${p})
    get_property(deps GLOBAL PROPERTY ZORVA_PART_DEPENDS_${p})
    string(REPLACE ";" "," deps_csv "${deps}")
    string(APPEND rules "${p}|${dir}|${deps_csv}\n")
    file(GLOB_RECURSE files CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/*.cpp
         ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/*.h)
    list(APPEND watched ${files})
  endforeach()
  set(rules_file ${CMAKE_CURRENT_BINARY_DIR}/zorva_parts.txt)
  file(WRITE ${rules_file} "${rules}")
  set(stamp ${CMAKE_CURRENT_BINARY_DIR}/zorva_floors.stamp)
  add_custom_command(OUTPUT ${stamp}
    COMMAND ${CMAKE_COMMAND} -DROOT=${CMAKE_CURRENT_SOURCE_DIR} -DRULES=${rules_file}
            -DSTAMP=${stamp} -DPENDING=${ARG_PENDING} -P ${PROJECT_SOURCE_DIR}/cmake/floors_check.cmake
    DEPENDS ${watched} ${rules_file} ${ARG_PENDING} ${PROJECT_SOURCE_DIR}/cmake/floors_check.cmake
    COMMENT "Checking the module's includes against its floors"
    VERBATIM)
  add_custom_target(zorva_floors ALL DEPENDS ${stamp})
  foreach(p ${parts})
    add_dependencies(zorva_${p} zorva_floors)
  endforeach()
endfunction()

# zorva_floors_links_target(ALLOW <file>), after zorva_floors_check_target, adds zorva_floors_links, the same floors at link level:
# after every part's objects are built it reads their symbols (cmake/floors_links.sh) and fails
# on a reference from a part to a symbol defined by a part it does not declare, unless the allow
# file lists it. The file may only shrink: an entry that matches no reference fails too. It also
# adds zorva_floors_links_update, which drops the entries that no longer match (it adds none),
# and zorva_floors_links_print, which prints every upward reference in the file's format.
function(zorva_floors_links_target)
  cmake_parse_arguments(ARG "" "ALLOW" "" ${ARGN})
  get_property(parts GLOBAL PROPERTY ZORVA_PARTS)
  set(lines "")
  set(objects "")
  set(targets "")
  foreach(p ${parts})
    get_target_property(kind zorva_${p} TYPE)
    if(kind STREQUAL "OBJECT_LIBRARY")
      string(APPEND lines "${p} $<JOIN:$<TARGET_OBJECTS:zorva_${p}>,\n${p} >\n")
      list(APPEND objects $<TARGET_OBJECTS:zorva_${p}>)
      list(APPEND targets zorva_${p})
    endif()
  endforeach()
  set(objects_file ${CMAKE_CURRENT_BINARY_DIR}/zorva_part_objects.txt)
  file(GENERATE OUTPUT ${objects_file} CONTENT "${lines}")
  set(script ${PROJECT_SOURCE_DIR}/cmake/floors_links.sh)
  set(args --parts ${CMAKE_CURRENT_BINARY_DIR}/zorva_parts.txt --objects ${objects_file}
           --allow ${ARG_ALLOW} --nm ${CMAKE_NM})
  set(stamp ${CMAKE_CURRENT_BINARY_DIR}/zorva_floors_links.stamp)
  add_custom_command(OUTPUT ${stamp}
    COMMAND bash ${script} ${args} --stamp ${stamp}
    DEPENDS ${objects} ${objects_file} ${CMAKE_CURRENT_BINARY_DIR}/zorva_parts.txt ${ARG_ALLOW}
            ${script}
    COMMENT "Checking the module's symbols against its floors"
    VERBATIM)
  add_custom_target(zorva_floors_links ALL DEPENDS ${stamp})
  add_dependencies(zorva_floors_links ${targets})
  add_custom_target(zorva_floors_links_update
    COMMAND bash ${script} ${args} --update
    DEPENDS ${objects} ${objects_file} VERBATIM)
  add_dependencies(zorva_floors_links_update ${targets})
  add_custom_target(zorva_floors_links_print
    COMMAND bash ${script} ${args} --print
    DEPENDS ${objects} ${objects_file} VERBATIM)
  add_dependencies(zorva_floors_links_print ${targets})
endfunction()
