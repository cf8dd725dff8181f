# Every target of the project builds with these warnings; new code keeps them clean.
add_compile_options(-Wall -Wextra $<$<CXX_COMPILER_ID:GNU>:-Wshadow=local> -Wno-missing-field-initializers)
# The CI builds (make test-asan, test-tsan, test-release, fuzz) turn every warning into an error,
# so a warning cannot land; a user's own build (make, make run) keeps warnings as warnings, since
# a newer compiler may warn where this one did not.
option(ZORVA_WERROR "treat compiler warnings as errors" OFF)
if(ZORVA_WERROR)
  add_compile_options(-Werror)
endif()
