# Fails when an include of the programs or of what they share runs the wrong way. The layers:
# in the server, the bus hosting (server/bus) on the update logic (server/*, whose UpdateServer
# owns the jobs) on the stages of a job (server/job, which never include the server that owns
# them) on the library's calls (server/quenlo), the delta path (server/delta, which knows no
# transfer engine), the patches (server/patch: applying a publisher's patch, decoding a compressed
# file; no bus, no transfer engine, no release), the releases (server/release) and the TUF
# workflow (server/tuf, on its caller's fetch), all on the checks (server/verify); zorvan-update
# (client/) and the publisher's tools (tools/) beside the server, never inside it; base/, what
# they all share, below everything and
# including nothing of ours. Of the library only its header transfer/include/Quenlo.h is for
# them (the checks take none of it), and every include of ours is written from the project root
# ("server/delta/chunker.h"). The library's own layers are transfer/check_layers.cmake. Run as
#   cmake -DSOURCE_DIR=<project root> -P check_layers.cmake
if(NOT SOURCE_DIR)
  message(FATAL_ERROR "check_layers: SOURCE_DIR is not set")
endif()
get_filename_component(SOURCE_DIR ${SOURCE_DIR} ABSOLUTE)

# layer: its folder, and a regular expression of the includes it must not have.
set(folder_bus server/bus)
set(forbidden_bus "^(client|tools)/")
set(folder_logic server)
set(forbidden_logic "^(server/bus|client|tools)/")
set(folder_job server/job)
set(forbidden_job "^(server/bus/|server/update_server\\.h$|client/|tools/)")
set(folder_quenlo server/quenlo)
set(forbidden_quenlo "^(server/bus/|server/job/|server/release/|server/[^/]+$|client/|tools/)")
set(folder_delta server/delta)
set(forbidden_delta "^(server/bus/|server/job/|server/quenlo/|client/|tools/)")
set(folder_patch server/patch)
set(forbidden_patch "^(server/bus/|server/job/|server/quenlo/|server/delta/|server/release/|server/[^/]+$|client/|tools/|transfer/)")
set(folder_release server/release)
set(forbidden_release "^(server/bus|client|tools)/")
# The TUF workflow takes its bytes from its caller's fetch: nothing of the server above it, nor
# of the library.
set(folder_tuf server/tuf)
set(forbidden_tuf "^(server/bus/|server/job/|server/quenlo/|server/delta/|server/release/|server/[^/]+$|client/|tools/|transfer/)")
set(folder_verify server/verify)
set(forbidden_verify "^(server/bus/|server/release/|server/delta/|server/[^/]+$|client/|tools/|transfer/)")
set(folder_client client)
set(forbidden_client "^(server|tools)/")
set(folder_tools tools)
set(forbidden_tools "^(server/bus|client)/")
set(folder_base base)
set(forbidden_base "^(server|client|tools|transfer)/")
set(from_root "^(base|server|client|tools|transfer)/")

set(faults "")
set(checked 0)
foreach(layer bus logic job quenlo delta patch release tuf verify client tools base)
  set(folder ${SOURCE_DIR}/${folder_${layer}})
  if(layer STREQUAL "logic")
    # The logic is the files of server/ itself; its subfolders are layers of their own.
    file(GLOB sources ${folder}/*.h ${folder}/*.cpp)
  else()
    file(GLOB_RECURSE sources ${folder}/*.h ${folder}/*.cpp)
  endif()
  foreach(source ${sources})
    math(EXPR checked "${checked} + 1")
    file(RELATIVE_PATH name ${SOURCE_DIR} ${source})
    file(STRINGS ${source} includes REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
    foreach(line ${includes})
      string(REGEX REPLACE "^[^\"]*\"([^\"]*)\".*$" "\\1" header "${line}")
      if(NOT header MATCHES "${from_root}")
        string(APPEND faults "  ${name} includes a header not named from the project root: ${line}\n")
      elseif(header MATCHES "${forbidden_${layer}}")
        string(APPEND faults "  ${name} (${layer}) includes ${header}, which it must not: ${line}\n")
      elseif(header MATCHES "^transfer/" AND NOT header STREQUAL "transfer/include/Quenlo.h")
        string(APPEND faults "  ${name} (${layer}) includes ${header}, inside the library: ${line}\n")
      endif()
    endforeach()
  endforeach()
endforeach()

include(${CMAKE_CURRENT_LIST_DIR}/LayersVerdict.cmake)
layers_verdict(${checked} "${faults}" ${SOURCE_DIR} "Includes that run the wrong way")
