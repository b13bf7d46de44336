# Finds the open62541 1.4 headers and shared library.
# Hint: OPEN62541_ROOT (a folder holding include/open62541, or an unpacked Debian package tree
# with usr/include and usr/lib/<multiarch>).
# Defines the imported target open62541::open62541, Open62541_LIBRARY (the library file) and
# Open62541_RUNTIME_LIBRARIES: the library and its mbedtls dependencies, each as "file|soname".
set(_ua_hints ${OPEN62541_ROOT} $ENV{OPEN62541_ROOT})
set(_ua_hint_usr)
foreach(h IN LISTS _ua_hints)
  list(APPEND _ua_hint_usr "${h}/usr")
endforeach()

find_path(Open62541_INCLUDE_DIR open62541/client.h
  HINTS ${_ua_hints} ${_ua_hint_usr} PATH_SUFFIXES include)
find_library(Open62541_LIBRARY NAMES open62541
  HINTS ${_ua_hints} ${_ua_hint_usr}
  PATH_SUFFIXES lib lib64 lib/${CMAKE_LIBRARY_ARCHITECTURE})

include(FindPackageHandleStandardArgs)
find_package_handle_standard_args(Open62541 REQUIRED_VARS Open62541_LIBRARY Open62541_INCLUDE_DIR)

if(Open62541_FOUND AND NOT TARGET open62541::open62541)
  get_filename_component(_ua_real "${Open62541_LIBRARY}" REALPATH)
  get_filename_component(_ua_dir "${_ua_real}" DIRECTORY)
  find_program(_ua_objdump NAMES objdump REQUIRED)
  execute_process(COMMAND ${_ua_objdump} -p "${_ua_real}" OUTPUT_VARIABLE _ua_dyn)
  string(REGEX MATCH "SONAME +([^\n ]+)" _m "${_ua_dyn}")
  set(_ua_soname "${CMAKE_MATCH_1}")
  set(Open62541_RUNTIME_LIBRARIES "${_ua_real}|${_ua_soname}")
  string(REGEX MATCHALL "NEEDED +libmbed[^\n ]+" _needed "${_ua_dyn}")
  foreach(n IN LISTS _needed)
    string(REGEX REPLACE "NEEDED +" "" n "${n}")
    find_file(_ua_dep_${n} "${n}" HINTS "${_ua_dir}" NO_DEFAULT_PATH)
    if(NOT _ua_dep_${n})
      find_file(_ua_dep_${n} "${n}")
    endif()
    if(NOT _ua_dep_${n})
      message(FATAL_ERROR "open62541 needs ${n}, which was not found beside ${_ua_real}")
    endif()
    get_filename_component(_dep_real "${_ua_dep_${n}}" REALPATH)
    list(APPEND Open62541_RUNTIME_LIBRARIES "${_dep_real}|${n}")
  endforeach()

  add_library(open62541::open62541 SHARED IMPORTED)
  set_target_properties(open62541::open62541 PROPERTIES
    IMPORTED_LOCATION "${_ua_real}"
    IMPORTED_SONAME "${_ua_soname}"
    INTERFACE_INCLUDE_DIRECTORIES "${Open62541_INCLUDE_DIR}"
    INTERFACE_LINK_OPTIONS "LINKER:-rpath-link,${_ua_dir}")
  set_property(TARGET open62541::open62541 PROPERTY INTERFACE_SYSTEM_INCLUDE_DIRECTORIES "${Open62541_INCLUDE_DIR}")
endif()
mark_as_advanced(Open62541_INCLUDE_DIR Open62541_LIBRARY)
