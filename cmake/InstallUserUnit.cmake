# Run by `cmake --install` (and by cpack): writes the user services zorvan.service and
# zorvan-update.service naming the programs under the prefix installed to, each with the shared
# sandbox. Set by the caller: units_source (dist/systemd), unit_dir and program_dir, both
# relative to the prefix. DESTDIR is for staging and stays out of the units.

# quoted_program(VARIABLE NAME): the program NAME under the prefix, as ExecStart reads it.
function(quoted_program variable name)
  set(program "${CMAKE_INSTALL_PREFIX}/${program_dir}/${name}")
  # systemd reads "%" as the start of a specifier and splits ExecStart at blanks.
  string(REPLACE "%" "%%" program "${program}")
  if(program MATCHES "[ \t\"'\\]")
    string(REPLACE "\\" "\\\\" program "${program}")
    string(REPLACE "\"" "\\\"" program "${program}")
    set(program "\"${program}\"")
  endif()
  set(${variable} "${program}" PARENT_SCOPE)
endfunction()

quoted_program(ZORVAN_PROGRAM zorvan)
quoted_program(ZORVAN_UPDATE_PROGRAM zorvan-update)
file(READ "${units_source}/sandbox.conf" ZORVAN_SANDBOX)
string(STRIP "${ZORVAN_SANDBOX}" ZORVAN_SANDBOX)
foreach(name zorvan.service zorvan-update.service)
  set(unit "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/${unit_dir}/${name}")
  message(STATUS "Installing: ${unit}")
  configure_file("${units_source}/${name}.in" "${unit}" @ONLY
    FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${unit}")
endforeach()
