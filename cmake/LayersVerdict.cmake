# The end of a layering check (transfer/check_layers.cmake, cmake/check_layers.cmake): fails when
# it read no file (a wrong folder would pass unseen) or found faults, else says how many it read.
function(layers_verdict checked faults folder heading)
  if(checked EQUAL 0)
    message(FATAL_ERROR "check_layers: no source found under ${folder}")
  endif()
  if(faults)
    message(FATAL_ERROR "${heading}:\n${faults}")
  endif()
  message(STATUS "check_layers: ${checked} files, every include runs down the layers")
endfunction()
