# Run by `cmake --install` (and by cpack): writes zorvan-update.service naming the program under
# the prefix installed to. Set by the caller: unit_template, unit_dir and program_dir, both
# relative to the prefix. DESTDIR is for staging and stays out of the unit.
set(program "${CMAKE_INSTALL_PREFIX}/${program_dir}/zorvan-update")
# systemd reads "%" as the start of a specifier and splits ExecStart at blanks.
string(REPLACE "%" "%%" program "${program}")
if(program MATCHES "[ \t\"'\\]")
  string(REPLACE "\\" "\\\\" program "${program}")
  string(REPLACE "\"" "\\\"" program "${program}")
  set(program "\"${program}\"")
endif()
set(ZORVAN_UPDATE_PROGRAM "${program}")
set(unit "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/${unit_dir}/zorvan-update.service")
message(STATUS "Installing: ${unit}")
configure_file("${unit_template}" "${unit}" @ONLY)
list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${unit}")
