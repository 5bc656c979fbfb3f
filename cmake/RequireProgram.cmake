# zem_require_program(<variable> NAMES <name>... PACKAGE <Debian package> FOR <what needs it>)
# find_program that stops the configuration, when the program is missing, with the Debian
# package that brings it and `make setup`, which installs every package the build needs
# (scripts/setup-debian).
function(zem_require_program variable)
  cmake_parse_arguments(P "" "PACKAGE;FOR" "NAMES" ${ARGN})
  find_program(${variable} NAMES ${P_NAMES})
  if(NOT ${variable})
    list(JOIN P_NAMES " or " names)
    message(FATAL_ERROR "${names} not found, which ${P_FOR} need. It comes with the Debian "
                        "package ${P_PACKAGE}: run `make setup` (or apt install ${P_PACKAGE}), "
                        "then configure again.")
  endif()
endfunction()
