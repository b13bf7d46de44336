# Finds DuckDB (DuckDB::duckdb) and open62541 (open62541::open62541 with its MbedTLS::
# libraries), from DUCKDB_ROOT and OPEN62541_ROOT when given (CMake variables or environment),
# and, for pip's build, fetches uPlot (UPLOT_ROOT) as well (cmake/VelsarinLivePage.cmake).
# Only under `pip install .` (scikit-build-core sets SKBUILD) does configuring download: a root
# not given there is the project's .deps folder, filled by `scripts/bootstrap deps` first.
if(SKBUILD)
  set(_velsarin_deps_dir "${CMAKE_CURRENT_SOURCE_DIR}/.deps")
  set(_velsarin_fetch_env)
  set(_velsarin_fetch)

  # Sets the root variable var: as given (CMake variable or environment), which the bootstrap
  # is told so that it leaves that library alone; or the .deps folder sub, fetched as name.
  macro(_velsarin_dep_root var sub name)
    if(NOT ${var} AND "$ENV{${var}}" STREQUAL "")
      set(${var} "${_velsarin_deps_dir}/${sub}")
      list(APPEND _velsarin_fetch ${name})
    else()
      if(NOT ${var})
        set(${var} "$ENV{${var}}")
      endif()
      list(APPEND _velsarin_fetch_env "${var}=${${var}}")
    endif()
  endmacro()

  _velsarin_dep_root(DUCKDB_ROOT duckdb DuckDB)
  _velsarin_dep_root(OPEN62541_ROOT open62541/root open62541)
  _velsarin_dep_root(UPLOT_ROOT uplot uPlot)

  if(_velsarin_fetch)
    list(JOIN _velsarin_fetch " and " _velsarin_fetch_names)
    message(STATUS "${_velsarin_fetch_names} from ${_velsarin_deps_dir} (scripts/bootstrap deps)")
    execute_process(
      COMMAND ${CMAKE_COMMAND} -E env ${_velsarin_fetch_env} bash
              "${CMAKE_CURRENT_SOURCE_DIR}/scripts/bootstrap" deps
      WORKING_DIRECTORY "${CMAKE_CURRENT_SOURCE_DIR}" RESULT_VARIABLE _velsarin_fetch_result)
    if(NOT _velsarin_fetch_result EQUAL 0)
      message(
        FATAL_ERROR
          "Fetching ${_velsarin_fetch_names} into ${_velsarin_deps_dir} failed: "
          "`scripts/bootstrap deps` ended with '${_velsarin_fetch_result}' (its messages are above). "
          "Fix the cause and build again, or build against copies you have by giving "
          "DUCKDB_ROOT and OPEN62541_ROOT (as CMake variables or in the environment).")
    endif()
  endif()
endif()

find_package(DuckDB)
find_package(Open62541 1.4)

set(_velsarin_missing)
if(NOT DuckDB_FOUND)
  list(APPEND _velsarin_missing "DuckDB (DUCKDB_ROOT)")
endif()
if(NOT Open62541_FOUND)
  list(APPEND _velsarin_missing "open62541 1.4 (OPEN62541_ROOT)")
endif()
if(_velsarin_missing)
  list(JOIN _velsarin_missing " and " _velsarin_missing)
  message(
    FATAL_ERROR
      "${_velsarin_missing} not found. Run `make build`: it fetches the dependencies into .deps/ "
      "(scripts/bootstrap) and configures with them. A plain CMake configure downloads nothing: "
      "give the folders as DUCKDB_ROOT and OPEN62541_ROOT (CMake variables or environment), "
      "e.g. after `make build`: "
      "-DDUCKDB_ROOT=${CMAKE_CURRENT_SOURCE_DIR}/.deps/duckdb "
      "-DOPEN62541_ROOT=${CMAKE_CURRENT_SOURCE_DIR}/.deps/open62541/root")
endif()
