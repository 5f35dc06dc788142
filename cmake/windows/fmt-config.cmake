# fmt for the Windows build: Debian's headers used header-only, so no library is cross-built.
get_filename_component(_fmt_prefix "${CMAKE_CURRENT_LIST_DIR}/../../.." ABSOLUTE)
foreach(_fmt_target fmt::fmt fmt::fmt-header-only)
  if(NOT TARGET ${_fmt_target})
    add_library(${_fmt_target} INTERFACE IMPORTED)
    set_target_properties(${_fmt_target} PROPERTIES
      INTERFACE_INCLUDE_DIRECTORIES "${_fmt_prefix}/include"
      INTERFACE_COMPILE_DEFINITIONS "FMT_HEADER_ONLY=1")
  endif()
endforeach()
set(fmt_FOUND TRUE)
