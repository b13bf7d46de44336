# Helpers shared by the targets of this project.

# Warnings that every target of ours builds with.
function(velsarin_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Werror)
endfunction()

# A Python extension module of the velsarin package, written to build/python/velsarin.
# It loads bundled shared libraries from velsarin/.dylibs through RPATH $ORIGIN/.dylibs;
# DT_RPATH (not RUNPATH) so that the bundled libraries' own dependencies are found there too.
function(velsarin_add_module name)
  pybind11_add_module(${name} MODULE ${ARGN})
  velsarin_warnings(${name})
  target_link_libraries(${name} PRIVATE velsarin_host)
  set_target_properties(${name} PROPERTIES
    LIBRARY_OUTPUT_DIRECTORY "${VELSARIN_PACKAGE_DIR}"
    BUILD_RPATH "$ORIGIN/.dylibs"
    BUILD_RPATH_USE_ORIGIN ON
    SKIP_BUILD_RPATH OFF
    BUILD_WITH_INSTALL_RPATH OFF)
  target_link_options(${name} PRIVATE "LINKER:--disable-new-dtags")
endfunction()

# Copies a shared library file into velsarin/.dylibs under the given file name (its SONAME)
# whenever the module that needs it is built.
function(velsarin_bundle target file soname)
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -E make_directory "${VELSARIN_DYLIBS_DIR}"
    COMMAND ${CMAKE_COMMAND} -E copy_if_different "${file}" "${VELSARIN_DYLIBS_DIR}/${soname}"
    VERBATIM)
endfunction()
