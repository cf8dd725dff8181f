# The check that the module names each value once (cmake/constants_check.cpp): a small host
# program built first, run over the module's sources and the kernel's hardware headers whenever
# one of them, the vocabulary file or the pending list changes.
#
# zorva_constants_check_target(VOCABULARY <file> [PENDING <file>]) adds zorva_constants (in ALL)
# beside the program zorva_constants_check, which the check's own tests (tests/checks/constants) run on
# small trees.

function(zorva_constants_check_target)
  cmake_parse_arguments(ARG "" "VOCABULARY;PENDING" "" ${ARGN})
  add_executable(zorva_constants_check ${PROJECT_SOURCE_DIR}/cmake/constants_check.cpp)
  # std::regex at -O0 under a sanitizer makes every build wait seconds; the check is no product code.
  # GCC 12 at -O2 with the sanitizers warns of an uninitialised std::function inside <regex>'s
  # own automaton, a false alarm in the library that -Werror would make fatal.
  target_compile_options(zorva_constants_check PRIVATE -O2
    $<$<CXX_COMPILER_ID:GNU>:-Wno-maybe-uninitialized>)
  set_target_properties(zorva_constants_check PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
  file(GLOB_RECURSE watched CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.h)
  file(GLOB hw_headers CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/src/kernel/include/hw/*.h)
  set(pending -)
  if(ARG_PENDING)
    set(pending ${ARG_PENDING})
  endif()
  set(stamp ${CMAKE_CURRENT_BINARY_DIR}/zorva_constants.stamp)
  add_custom_command(OUTPUT ${stamp}
    COMMAND zorva_constants_check ${CMAKE_CURRENT_SOURCE_DIR} ${ARG_VOCABULARY} ${pending} ${stamp}
            ${hw_headers}
    DEPENDS zorva_constants_check ${watched} ${hw_headers} ${ARG_VOCABULARY} ${ARG_PENDING}
    COMMENT "Checking that the module names each value once"
    VERBATIM)
  add_custom_target(zorva_constants ALL DEPENDS ${stamp})
endfunction()
