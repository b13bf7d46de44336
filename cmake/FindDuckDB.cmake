# Finds the DuckDB C++ headers and shared library.
# Hint: DUCKDB_ROOT (a DuckDB release folder, or a folder with include/ and lib/).
# Defines the imported target DuckDB::duckdb and DuckDB_LIBRARY (the library file).
set(_duckdb_hints ${DUCKDB_ROOT} $ENV{DUCKDB_ROOT})

find_path(DuckDB_INCLUDE_DIR duckdb.hpp HINTS ${_duckdb_hints} PATH_SUFFIXES include)
find_library(
  DuckDB_LIBRARY
  NAMES duckdb
  HINTS ${_duckdb_hints}
  PATH_SUFFIXES lib lib64)

include(FindPackageHandleStandardArgs)
find_package_handle_standard_args(DuckDB REQUIRED_VARS DuckDB_LIBRARY DuckDB_INCLUDE_DIR)

if(DuckDB_FOUND AND NOT TARGET DuckDB::duckdb)
  add_library(DuckDB::duckdb SHARED IMPORTED)
  set_target_properties(
    DuckDB::duckdb PROPERTIES IMPORTED_LOCATION "${DuckDB_LIBRARY}" IMPORTED_SONAME "libduckdb.so"
                              INTERFACE_INCLUDE_DIRECTORIES "${DuckDB_INCLUDE_DIR}")
  # The headers are large and not written for -Wextra -Werror: treat them as system headers.
  set_property(TARGET DuckDB::duckdb PROPERTY INTERFACE_SYSTEM_INCLUDE_DIRECTORIES
                                              "${DuckDB_INCLUDE_DIR}")
endif()
mark_as_advanced(DuckDB_INCLUDE_DIR DuckDB_LIBRARY)
