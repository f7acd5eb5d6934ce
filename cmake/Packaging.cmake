# What the install tree holds beside the programs and the library (systemd user units, manual
# pages, bash completion), the RUNPATH of the installed programs, and the Debian package that
# `cpack -G DEB` makes in the build folder.

set(QUENLO_DIST_DIR ${PROJECT_SOURCE_DIR}/dist)

# Every installed program finds libQuenlo.so.1 in the prefix's library folder, wherever the
# tree was installed to: quenlo-get links it, zorvan loads it by name (dlopen reads the RUNPATH).
foreach(program quenlo-get zorvan zorvan-update)
  if(TARGET ${program})
    set_target_properties(${program} PROPERTIES INSTALL_RPATH "$ORIGIN/../${CMAKE_INSTALL_LIBDIR}")
  endif()
endforeach()

# systemd user units. systemd reads user units from lib/systemd/user whatever the library folder
# is called. The services name the programs under the prefix actually installed to, so they are
# written at install time (cmake --install --prefix ...); DESTDIR is for staging and stays out.
if(TARGET zorvan-update)
  set(units_dir lib/systemd/user)
  install(FILES ${QUENLO_DIST_DIR}/systemd/zorvan-update.timer DESTINATION ${units_dir})
  install(CODE "
    set(units_source \"${QUENLO_DIST_DIR}/systemd\")
    set(unit_dir \"${units_dir}\")
    set(program_dir \"${CMAKE_INSTALL_BINDIR}\")
    include(\"${PROJECT_SOURCE_DIR}/cmake/InstallUserUnit.cmake\")
  ")
endif()

# Manual pages, written in scdoc, installed compressed (gzip -9n: the same bytes on every build).
find_program(SCDOC scdoc)
if(NOT SCDOC)
  message(FATAL_ERROR "scdoc not found: the manual pages are written in scdoc "
    "(Debian package scdoc: apt-get install scdoc)")
endif()
set(QUENLO_MAN_PAGES zorvan-update.1 zorvan.1 quenlo.3 quenlo-get.1 zorvan-manifest.1 zorvan-repo.1)
set(man_outputs)
foreach(page ${QUENLO_MAN_PAGES})
  set(source ${QUENLO_DIST_DIR}/man/${page}.scd)
  set(output ${PROJECT_BINARY_DIR}/man/${page})
  string(REGEX REPLACE "^.*\\." "" section ${page})
  add_custom_command(OUTPUT ${output} ${output}.gz
    COMMAND sh -c "\"$0\" < \"$1\" > \"$2.new\" && mv \"$2.new\" \"$2\" && gzip -9n -c \"$2\" > \"$2.gz\""
      ${SCDOC} ${source} ${output}
    DEPENDS ${source}
    COMMENT "Writing the manual page ${page}"
    VERBATIM)
  install(FILES ${output}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section})
  list(APPEND man_outputs ${output} ${output}.gz)
endforeach()
file(MAKE_DIRECTORY ${PROJECT_BINARY_DIR}/man)
add_custom_target(man_pages ALL DEPENDS ${man_outputs})

if(TARGET zorvan-update)
  install(FILES ${QUENLO_DIST_DIR}/bash-completion/zorvan-update
    DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions)
endif()
if(TARGET zorvan-repo)
  install(FILES ${QUENLO_DIST_DIR}/bash-completion/zorvan-repo
    DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions)
endif()

# The Debian package: everything `cmake --install` puts under /usr. Its dependencies come from
# the shared libraries that the programs and the library link (dpkg-shlibdeps, from dpkg-dev).
# A packager sets the Maintainer field to their own name and address (-DQUENLO_PACKAGE_MAINTAINER).
set(maintainer "Quenlo and Zorvan developers <zorvan-devel@example.org>")
set(QUENLO_PACKAGE_MAINTAINER ${maintainer} CACHE STRING "The Maintainer field of the Debian package")
# A build folder configured before keeps the former default, an address lintian refuses.
if(QUENLO_PACKAGE_MAINTAINER STREQUAL "Quenlo and Zorvan developers <zorvan@localhost>")
  set(QUENLO_PACKAGE_MAINTAINER ${maintainer} CACHE STRING "The Maintainer field of the Debian package" FORCE)
endif()

# The package's copyright file and changelog, where Debian keeps them; a native package (the
# version has no Debian revision) has changelog.gz.
set(package_doc ${CMAKE_INSTALL_DATADIR}/doc/zorvan)
configure_file(${QUENLO_DIST_DIR}/debian/changelog.in ${PROJECT_BINARY_DIR}/debian/changelog @ONLY)
add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/debian/changelog.gz
  COMMAND gzip -9n -c ${PROJECT_BINARY_DIR}/debian/changelog > ${PROJECT_BINARY_DIR}/debian/changelog.gz
  DEPENDS ${PROJECT_BINARY_DIR}/debian/changelog
  COMMENT "Compressing the package's changelog")
add_custom_target(package_changelog ALL DEPENDS ${PROJECT_BINARY_DIR}/debian/changelog.gz)
install(FILES ${QUENLO_DIST_DIR}/debian/copyright ${PROJECT_BINARY_DIR}/debian/changelog.gz
  DESTINATION ${package_doc})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME zorvan)
set(CPACK_PACKAGE_VENDOR "Quenlo and Zorvan developers")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "keeps local files up to date from web servers")
# The extended description; CPack puts the summary above it and indents each line.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "zorvan-update checks whether a file on a web server is newer than a local
copy and replaces the copy in one step, optionally checking a minisign
signature or a SHA-256 digest first. It talks to zorvan, a D-Bus session
service that does the downloads; a systemd user timer runs it daily for the
files listed in ~/.config/zorvan/updates.toml.

The package also holds the transfer library libQuenlo.so.1 with its C header,
pkg-config file and CMake package, for programs of your own.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${QUENLO_PACKAGE_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# A shlibs file for libQuenlo.so.1, so that dpkg-shlibdeps resolves quenlo-get's use of it
# inside this package, and the ldconfig trigger for the library.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${QUENLO_DIST_DIR}/debian/triggers)
# The server lives on the user's session bus.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "default-dbus-session-bus | dbus-session-bus")
set(CPACK_STRIP_FILES ON)
include(CPack)
