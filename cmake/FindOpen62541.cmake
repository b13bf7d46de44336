# Finds open62541 as the imported target open62541::open62541.
# Hint: OPEN62541_ROOT (CMake variable or environment): an install prefix, or an unpacked Debian
# package tree with usr/ in it. A root given is the only place searched, so that another
# open62541 on the machine cannot stand in for it; without one, CMake's usual places are.
#
# The package's own CMake config comes first (the Debian package ships one); a tree without one
# is searched for the header and the library (as is any tree when
# CMAKE_DISABLE_FIND_PACKAGE_open62541 is on). Either way the mbedtls libraries that open62541
# needs at run time become imported targets MbedTLS::<name> (IMPORTED_LOCATION, IMPORTED_SONAME),
# listed in open62541::open62541's IMPORTED_LINK_DEPENDENT_LIBRARIES: the linker takes their
# folder from there, and velsarin_bundle copies them with the library.
# Defines Open62541_FOUND, Open62541_VERSION and Open62541_LIBRARY (the library file).
set(_ua_where)
foreach(_ua_root IN ITEMS ${OPEN62541_ROOT} $ENV{OPEN62541_ROOT})
  list(APPEND _ua_where "${_ua_root}" "${_ua_root}/usr")
endforeach()
if(_ua_where)
  set(_ua_where HINTS ${_ua_where} NO_DEFAULT_PATH)
endif()

if(NOT TARGET open62541::open62541)
  find_package(open62541 ${Open62541_FIND_VERSION} CONFIG QUIET ${_ua_where})
endif()

if(TARGET open62541::open62541)
  set(Open62541_VERSION "${open62541_VERSION}")
  get_target_property(Open62541_INCLUDE_DIR open62541::open62541 INTERFACE_INCLUDE_DIRECTORIES)
  # The config names the file per build configuration (Debian's: RelWithDebInfo only).
  get_target_property(_ua_configs open62541::open62541 IMPORTED_CONFIGURATIONS)
  set(Open62541_LIBRARY)
  foreach(_ua_config IN LISTS _ua_configs)
    get_target_property(Open62541_LIBRARY open62541::open62541 IMPORTED_LOCATION_${_ua_config})
    if(Open62541_LIBRARY)
      break()
    endif()
  endforeach()
  if(NOT Open62541_LIBRARY)
    get_target_property(Open62541_LIBRARY open62541::open62541 IMPORTED_LOCATION)
  endif()
else()
  find_path(Open62541_INCLUDE_DIR open62541/config.h ${_ua_where} PATH_SUFFIXES include)
  if(Open62541_INCLUDE_DIR)
    file(STRINGS "${Open62541_INCLUDE_DIR}/open62541/config.h" _ua_defines
         REGEX "^#define UA_OPEN62541_VER_(MAJOR|MINOR|PATCH) +[0-9]+")
    foreach(_ua_part MAJOR MINOR PATCH)
      string(REGEX REPLACE ".*#define UA_OPEN62541_VER_${_ua_part} +([0-9]+).*" "\\1"
                           _ua_${_ua_part} "${_ua_defines}")
    endforeach()
    set(Open62541_VERSION "${_ua_MAJOR}.${_ua_MINOR}.${_ua_PATCH}")
    # The library's SONAME carries its major and minor version.
    set(_ua_soname "libopen62541.so.${_ua_MAJOR}.${_ua_MINOR}")
    find_library(Open62541_LIBRARY NAMES "${_ua_soname}" ${_ua_where}
                 PATH_SUFFIXES lib lib64 lib/${CMAKE_LIBRARY_ARCHITECTURE})
  endif()
  mark_as_advanced(Open62541_INCLUDE_DIR Open62541_LIBRARY)
endif()

include(FindPackageHandleStandardArgs)
find_package_handle_standard_args(Open62541 REQUIRED_VARS Open62541_LIBRARY Open62541_INCLUDE_DIR
                                  VERSION_VAR Open62541_VERSION)

if(Open62541_FOUND AND NOT TARGET open62541::open62541)
  get_filename_component(_ua_real "${Open62541_LIBRARY}" REALPATH)
  add_library(open62541::open62541 SHARED IMPORTED)
  set_target_properties(
    open62541::open62541 PROPERTIES IMPORTED_LOCATION "${_ua_real}" IMPORTED_SONAME "${_ua_soname}"
                                    INTERFACE_INCLUDE_DIRECTORIES "${Open62541_INCLUDE_DIR}")
endif()

if(Open62541_FOUND)
  get_property(
    _ua_deps_set
    TARGET open62541::open62541
    PROPERTY IMPORTED_LINK_DEPENDENT_LIBRARIES
    SET)
endif()
if(Open62541_FOUND AND NOT _ua_deps_set)
  # The file names of the mbedtls libraries in open62541's DT_NEEDED, followed through each
  # other; the rest of what it needs is the C library, which the system provides.
  get_filename_component(_ua_dir "${Open62541_LIBRARY}" DIRECTORY)
  set(_ua_out "${CMAKE_BINARY_DIR}${CMAKE_FILES_DIRECTORY}/open62541-needed.txt")
  execute_process(
    COMMAND
      "${CMAKE_COMMAND}" "-DLIBRARY=${Open62541_LIBRARY}" "-DDIRECTORIES=${_ua_dir}"
      "-DMATCH=^libmbed" "-DOUTPUT=${_ua_out}" -P
      "${CMAKE_CURRENT_LIST_DIR}/RuntimeDependencies.cmake"
    RESULT_VARIABLE _ua_result
    ERROR_VARIABLE _ua_error
    OUTPUT_QUIET)
  if(NOT _ua_result EQUAL 0)
    message(
      FATAL_ERROR "Reading the libraries that ${Open62541_LIBRARY} needs failed:\n${_ua_error}")
  endif()
  file(READ "${_ua_out}" _ua_needed)
  set_property(TARGET open62541::open62541 PROPERTY IMPORTED_LINK_DEPENDENT_LIBRARIES "")
  foreach(_ua_soname IN LISTS _ua_needed)
    string(REGEX REPLACE "^lib([^.]+)\\..*" "\\1" _ua_name "${_ua_soname}")
    set(_ua_target MbedTLS::${_ua_name})
    if(NOT TARGET ${_ua_target})
      # The copy shipped beside open62541 first: it is the one that open62541 was built with.
      find_library(Open62541_${_ua_name}_LIBRARY NAMES "${_ua_soname}" HINTS "${_ua_dir}")
      mark_as_advanced(Open62541_${_ua_name}_LIBRARY)
      if(NOT Open62541_${_ua_name}_LIBRARY)
        message(
          FATAL_ERROR
            "open62541 (${Open62541_LIBRARY}) needs ${_ua_soname}, found neither beside it nor on the system."
        )
      endif()
      get_filename_component(_ua_real "${Open62541_${_ua_name}_LIBRARY}" REALPATH)
      add_library(${_ua_target} SHARED IMPORTED)
      set_target_properties(${_ua_target} PROPERTIES IMPORTED_LOCATION "${_ua_real}"
                                                     IMPORTED_SONAME "${_ua_soname}")
    endif()
    set_property(TARGET open62541::open62541 APPEND PROPERTY IMPORTED_LINK_DEPENDENT_LIBRARIES
                                                             ${_ua_target})
  endforeach()
endif()
