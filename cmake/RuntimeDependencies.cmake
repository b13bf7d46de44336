# cmake -DLIBRARY=<file> -DDIRECTORIES=<folders> -DMATCH=<regex> -DOUTPUT=<file> -P RuntimeDependencies.cmake
# Writes to OUTPUT, as a CMake list, the file names (as in DT_NEEDED) of the shared libraries that
# LIBRARY needs, directly or through each other, whose names match MATCH; DIRECTORIES are searched
# after the system's folders to follow them. A script of its own because
# file(GET_RUNTIME_DEPENDENCIES) is meant for install time and warns when a configure runs it.
if(NOT CMAKE_SCRIPT_MODE_FILE)
  message(FATAL_ERROR "RuntimeDependencies.cmake runs as a script: cmake -P")
endif()
file(
  GET_RUNTIME_DEPENDENCIES
  LIBRARIES
  "${LIBRARY}"
  DIRECTORIES
  ${DIRECTORIES}
  PRE_INCLUDE_REGEXES
  "${MATCH}"
  PRE_EXCLUDE_REGEXES
  ".*"
  RESOLVED_DEPENDENCIES_VAR
  _resolved
  UNRESOLVED_DEPENDENCIES_VAR
  _names)
foreach(_file IN LISTS _resolved)
  get_filename_component(_name "${_file}" NAME)
  list(APPEND _names "${_name}")
endforeach()
list(REMOVE_DUPLICATES _names)
file(WRITE "${OUTPUT}" "${_names}")
