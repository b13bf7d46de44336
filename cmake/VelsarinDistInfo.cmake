# The build tree's python/ folder as pip would install the package, for what flenmor finds by
# entry points: velsarin's metadata with the entry points of pyproject.toml, so that a build
# tree on the import path (the dev venv, the tests) offers velsarin as a flenmor plugin, as an
# installed wheel does. pip writes its own for the wheel.
set(_pyproject "${PROJECT_SOURCE_DIR}/pyproject.toml")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${_pyproject}")
file(READ "${_pyproject}" _project)
string(REGEX MATCH "\nversion = \"([^\"]+)\"" _ "${_project}")
set(_version "${CMAKE_MATCH_1}")
# Each [project.entry-points."GROUP"] table, up to the next table, as an entry_points.txt section.
set(_entry_points "")
string(REGEX MATCHALL "\\[project\\.entry-points\\.\"[^\"]+\"\\][^[]*" _tables "${_project}")
foreach(_table IN LISTS _tables)
  string(REGEX REPLACE "^\\[project\\.entry-points\\.\"([^\"]+)\"\\]" "[\\1]" _section "${_table}")
  string(REGEX REPLACE "\n#[^\n]*" "" _section "${_section}")
  string(REGEX REPLACE "\"" "" _section "${_section}")
  string(STRIP "${_section}" _section)
  string(APPEND _entry_points "${_section}\n\n")
endforeach()
set(_dist_info "${VELSARIN_PYTHON_DIR}/velsarin-${_version}.dist-info")
file(GLOB _stale_dist_info "${VELSARIN_PYTHON_DIR}/velsarin-*.dist-info")
list(REMOVE_ITEM _stale_dist_info "${_dist_info}")
if(_stale_dist_info)
  file(REMOVE_RECURSE ${_stale_dist_info})
endif()
file(WRITE "${_dist_info}/METADATA" "Metadata-Version: 2.1\nName: velsarin\nVersion: ${_version}\n")
file(WRITE "${_dist_info}/entry_points.txt" "${_entry_points}")
