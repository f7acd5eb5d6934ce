# Fails when a file of transfer/ includes a header of a layer above its own, when one engine
# includes the other, or when an include of ours is not named from the project root
# ("transfer/common/file.h", "base/unique_fd.h"). The layers run one way: exports -> jobs ->
# engines (http10, https) -> common (the primitives both engines use); platform/ sits below them
# all. tools/ (quenlo-get) takes the library as a host does, through include/Quenlo.h only, and
# that public header includes none of the library's headers. Below everything, the library takes
# from base/ (what the programs share) only the header-only primitives named here, nothing that
# would link it to the programs. Run as
#   cmake -DTRANSFER_DIR=<transfer folder> -P check_layers.cmake
if(NOT TRANSFER_DIR)
  message(FATAL_ERROR "check_layers: TRANSFER_DIR is not set")
endif()

# layer: the folders of transfer/ whose headers it must not include.
set(forbidden_exports "")
set(forbidden_jobs exports)
set(forbidden_http10 exports jobs https)
set(forbidden_https exports jobs http10)
set(forbidden_common exports jobs http10 https)
set(forbidden_platform exports jobs http10 https common)
set(forbidden_tools exports jobs http10 https common platform)
set(forbidden_include exports jobs http10 https common platform include)
# base/: the headers every layer may include.
set(base_primitives unique_fd.h)
# The folders of the project root that are ours: an include of ours begins with one of them.
set(from_root "^(base|server|client|tools|transfer)/")

set(faults "")
set(checked 0)
foreach(layer exports jobs http10 https common platform tools include)
  file(GLOB_RECURSE sources ${TRANSFER_DIR}/${layer}/*.h ${TRANSFER_DIR}/${layer}/*.cpp)
  foreach(source ${sources})
    math(EXPR checked "${checked} + 1")
    file(RELATIVE_PATH name ${TRANSFER_DIR} ${source})
    file(STRINGS ${source} includes REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
    foreach(line ${includes})
      string(REGEX REPLACE "^[^\"]*\"([^\"]*)\".*$" "\\1" header "${line}")
      if(NOT header MATCHES "${from_root}")
        string(APPEND faults
          "  ${name} includes a header not named from the project root: ${line}\n")
        continue()
      endif()
      foreach(above ${forbidden_${layer}})
        if(header MATCHES "^transfer/${above}/")
          string(APPEND faults "  ${name} (${layer}/) includes a header of ${above}/: ${line}\n")
        endif()
      endforeach()
      if(header MATCHES "^base/(.*)$")
        list(FIND base_primitives "${CMAKE_MATCH_1}" primitive)
        if(primitive EQUAL -1)
          string(APPEND faults "  ${name} (${layer}/) includes base/${CMAKE_MATCH_1}, "
            "not one of the primitives ${base_primitives}: ${line}\n")
        endif()
      endif()
    endforeach()
  endforeach()
endforeach()

include(${CMAKE_CURRENT_LIST_DIR}/../cmake/LayersVerdict.cmake)
layers_verdict(${checked} "${faults}" ${TRANSFER_DIR} "Includes that run up the layers")
