# Fails when a file of kiv includes from a higher layer than its own folder's (the layer map in
# src/kiv/README.md, lowest first), or when kiv itself includes test support.
# Usage: cmake -DKIV_SOURCES=<src/kiv> -P CheckLayers.cmake
set(layers base os store sessions delivery settings cli testing)

file(GLOB_RECURSE sources RELATIVE "${KIV_SOURCES}" "${KIV_SOURCES}/*.cpp" "${KIV_SOURCES}/*.h")
set(faults "")
foreach(source IN LISTS sources)
  string(REGEX MATCH "^[a-z_]+/" folder "${source}")
  string(REGEX REPLACE "/$" "" folder "${folder}")
  list(FIND layers "${folder}" rank)
  if(rank EQUAL -1)
    set(rank 99)  # main.cpp sits above every layer
  endif()
  string(REGEX MATCH "_test\\.(cpp|h)$" is_test "${source}")
  file(STRINGS "${KIV_SOURCES}/${source}" includes REGEX "^#include \"kiv/[a-z_]+/")
  foreach(line IN LISTS includes)
    string(REGEX REPLACE "^#include \"kiv/([a-z_]+)/.*" "\\1" included "${line}")
    list(FIND layers "${included}" included_rank)
    # Tests may use test support; nothing else may, and nothing includes upwards.
    if(included STREQUAL "testing" AND (is_test OR folder STREQUAL "testing"))
      continue()
    endif()
    if(included STREQUAL "testing" OR included_rank GREATER rank)
      list(APPEND faults "${source} -> ${included} (${line})")
    endif()
  endforeach()
endforeach()
if(faults)
  list(JOIN faults "\n  " text)
  message(FATAL_ERROR "includes from a higher layer:\n  ${text}")
endif()
