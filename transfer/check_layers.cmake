# Fails when a file of transfer/ includes a header of a layer above its own, or when one engine
# includes the other. The layers run one way: exports -> jobs -> engines (http10, https) ->
# common (the primitives both engines use); platform/ sits below them all. Run as
#   cmake -DTRANSFER_DIR=<transfer folder> -P check_layers.cmake
if(NOT TRANSFER_DIR)
  message(FATAL_ERROR "check_layers: TRANSFER_DIR is not set")
endif()

# layer: the folders whose headers it must not include.
set(forbidden_jobs exports)
set(forbidden_http10 exports jobs https)
set(forbidden_https exports jobs http10)
set(forbidden_common exports jobs http10 https)
set(forbidden_platform exports jobs http10 https common)

set(faults "")
set(checked 0)
foreach(layer jobs http10 https common platform)
  file(GLOB_RECURSE sources ${TRANSFER_DIR}/${layer}/*.h ${TRANSFER_DIR}/${layer}/*.cpp)
  foreach(source ${sources})
    math(EXPR checked "${checked} + 1")
    file(STRINGS ${source} includes REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
    foreach(line ${includes})
      foreach(above ${forbidden_${layer}})
        if(line MATCHES "\"([^\"]*/)?${above}/")
          file(RELATIVE_PATH name ${TRANSFER_DIR} ${source})
          string(APPEND faults "  ${name} (${layer}/) includes a header of ${above}/: ${line}\n")
        endif()
      endforeach()
    endforeach()
  endforeach()
endforeach()

if(checked EQUAL 0)
  message(FATAL_ERROR "check_layers: no source found under ${TRANSFER_DIR}")
endif()
if(faults)
  message(FATAL_ERROR "Includes that run up the layers:\n${faults}")
endif()
message(STATUS "check_layers: ${checked} files, every include runs down the layers")
