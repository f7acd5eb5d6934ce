# The project's warning options, on an interface target that every target of the tree links
# (quenlo_link_warnings at the end of the top CMakeLists.txt), instead of global compile options.
# -Werror is for development and CI builds (scripts/test and the presets turn it on): a user's or
# a packager's build with another compiler version must not fail on a new warning.
option(QUENLO_WERROR "Treat compiler warnings as errors (development and CI builds)" OFF)

add_library(quenlo_warnings INTERFACE)
target_compile_options(quenlo_warnings INTERFACE -Wall -Wextra $<$<BOOL:${QUENLO_WERROR}>:-Werror>)
if(QUENLO_WERROR AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  # GCC 12 at -O3 reports std::string concatenation as an overlapping memcpy (a known false
  # positive of its -Wrestrict); it stays a warning.
  if(CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
    target_compile_options(quenlo_warnings INTERFACE -Wno-error=restrict)
  endif()
  # GCC's flow analysis sees through the sanitizers' instrumentation badly and reports
  # std::optional members as maybe uninitialized; that warning stays a warning there.
  if(QUENLO_SANITIZE)
    target_compile_options(quenlo_warnings INTERFACE -Wno-error=maybe-uninitialized)
  endif()
endif()

# quenlo_link_warnings(): links quenlo_warnings into every compiled target defined so far, in
# every folder of the tree, so that a target added later gets the warnings without a line of
# its own. (Build-tree only: the installed CMake package does not name it.)
function(quenlo_link_warnings)
  set(folders ${PROJECT_SOURCE_DIR})
  while(folders)
    list(POP_FRONT folders folder)
    get_property(subfolders DIRECTORY ${folder} PROPERTY SUBDIRECTORIES)
    list(APPEND folders ${subfolders})
    get_property(targets DIRECTORY ${folder} PROPERTY BUILDSYSTEM_TARGETS)
    foreach(target ${targets})
      get_target_property(type ${target} TYPE)
      if(type MATCHES "^(EXECUTABLE|STATIC_LIBRARY|SHARED_LIBRARY|MODULE_LIBRARY|OBJECT_LIBRARY)$")
        target_link_libraries(${target} PRIVATE $<BUILD_INTERFACE:quenlo_warnings>)
      endif()
    endforeach()
  endwhile()
endfunction()
