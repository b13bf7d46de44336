# Helpers shared by the targets of this project.

# -DVELSARIN_SANITIZE=ON (`make check-sanitizers`): every target of ours, and only ours, built with
# AddressSanitizer and UndefinedBehaviorSanitizer; the prebuilt DuckDB and open62541 stay as they
# are. Findings of either stop the process, so that a test or a run with one fails.
option(VELSARIN_SANITIZE "Build our targets with -fsanitize=address,undefined" OFF)

function(velsarin_sanitizers target)
  if(VELSARIN_SANITIZE)
    set(_flags -fsanitize=address,undefined)
    # GCC's instrumentation makes -Wmaybe-uninitialized see uninitialised members in libstdc++'s
    # std::regex, which an uninstrumented build does not; GCC's manual advises against -Werror
    # with sanitizers for this warning. The normal build keeps it an error.
    # -O1 -g1 (after the build type's -O2 -g): the optimisation AddressSanitizer's authors
    # advise, and line tables, which are all a report needs to name files and lines. Together
    # they halve the time our DuckDB sources take to build instrumented.
    target_compile_options(
      ${target} PRIVATE ${_flags} -fno-omit-frame-pointer -fno-sanitize-recover=undefined
                        -Wno-maybe-uninitialized -O1 -g1)
    # No link step for a static library: the module or program that links it gets the runtime.
    target_link_options(${target} PRIVATE ${_flags})
  endif()
endfunction()

# Warnings that every target of ours builds with, and the sanitizers when they are on.
function(velsarin_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Werror)
  velsarin_sanitizers(${target})
endfunction()

# Sets the target's run-time search path to path alone (relative to $ORIGIN), as DT_RPATH so
# that it also applies to the dependencies of the libraries found there. CMake's own build
# RPATH, which would add the absolute folders of the linked libraries, is left out.
function(velsarin_rpath target path)
  set_target_properties(${target} PROPERTIES BUILD_WITH_INSTALL_RPATH ON INSTALL_RPATH "${path}"
                                             INSTALL_RPATH_USE_LINK_PATH OFF)
  target_link_options(${target} PRIVATE "LINKER:--disable-new-dtags")
endfunction()

# -DVELSARIN_BUNDLE=OFF (`make wheel`, for pip's build only): the modules are built without
# copies of their shared libraries, which auditwheel then grafts into the wheel under names of
# its own (velsarin.libs/); the modules' RPATH names the imported libraries' folders instead,
# where auditwheel finds them, and which it replaces with the grafted folder.
option(VELSARIN_BUNDLE "Copy the modules' shared libraries into velsarin/.dylibs" ON)

# A Python extension module of the velsarin package, written to build/python/velsarin and
# installed to velsarin/ under the install prefix (a site-packages layout; the wheel's platlib
# when pip builds). It loads bundled shared libraries from velsarin/.dylibs through RPATH
# $ORIGIN/.dylibs, the same in the build tree and installed.
function(velsarin_add_module name)
  pybind11_add_module(${name} MODULE ${ARGN})
  velsarin_warnings(${name})
  target_link_libraries(${name} PRIVATE velsarin_host)
  set_target_properties(${name} PROPERTIES LIBRARY_OUTPUT_DIRECTORY "${VELSARIN_PACKAGE_DIR}")
  if(VELSARIN_BUNDLE)
    velsarin_rpath(${name} "$ORIGIN/.dylibs")
  else()
    velsarin_rpath(${name} "")
  endif()
  install(TARGETS ${name} LIBRARY DESTINATION velsarin)
endfunction()

# Copies an imported shared library, and the imported libraries in its
# IMPORTED_LINK_DEPENDENT_LIBRARIES, into velsarin/.dylibs under their SONAMEs whenever module is
# built, and installs those copies there. Without VELSARIN_BUNDLE, adds their folders to the
# module's RPATH instead.
function(velsarin_bundle module library)
  get_target_property(_dependents ${library} IMPORTED_LINK_DEPENDENT_LIBRARIES)
  if(NOT _dependents)
    set(_dependents)
  endif()
  if(NOT VELSARIN_BUNDLE)
    set(_folders)
    foreach(_lib IN ITEMS ${library} ${_dependents})
      list(APPEND _folders "$<TARGET_FILE_DIR:${_lib}>")
    endforeach()
    set_property(TARGET ${module} APPEND PROPERTY INSTALL_RPATH "$<REMOVE_DUPLICATES:${_folders}>")
    return()
  endif()
  foreach(_lib IN ITEMS ${library} ${_dependents})
    set(_bundled "${VELSARIN_DYLIBS_DIR}/$<TARGET_SONAME_FILE_NAME:${_lib}>")
    add_custom_command(
      TARGET ${module}
      POST_BUILD
      COMMAND ${CMAKE_COMMAND} -E make_directory "${VELSARIN_DYLIBS_DIR}"
      COMMAND ${CMAKE_COMMAND} -E copy_if_different "$<TARGET_FILE:${_lib}>" "${_bundled}"
      VERBATIM)
    # The copy, not the original: install(FILES RENAME) takes generator expressions only from
    # CMake 3.20 on.
    install(FILES "${_bundled}" DESTINATION velsarin/.dylibs)
  endforeach()
endfunction()
