# The live view's charting library (uPlot, fetched by scripts/bootstrap into .deps/uplot, or
# UPLOT_ROOT) beside the page's own files (src/flenmor/live_page): copied into the build tree's
# flenmor/live_page, where the development build serves it from, and installed there.
if(NOT UPLOT_ROOT)
  if(NOT "$ENV{UPLOT_ROOT}" STREQUAL "")
    set(UPLOT_ROOT "$ENV{UPLOT_ROOT}")
  else()
    set(UPLOT_ROOT "${CMAKE_CURRENT_SOURCE_DIR}/.deps/uplot")
  endif()
endif()
set(_velsarin_uplot_files "${UPLOT_ROOT}/uPlot.iife.min.js" "${UPLOT_ROOT}/uPlot.min.css"
                          "${UPLOT_ROOT}/LICENSE")
foreach(_file ${_velsarin_uplot_files})
  if(NOT EXISTS "${_file}")
    message(FATAL_ERROR "uPlot, the live view's charts, not found (${_file}): run `make build`, "
                        "which fetches it into .deps/uplot, or give UPLOT_ROOT")
  endif()
endforeach()
set(_velsarin_page_dir "${VELSARIN_PYTHON_DIR}/flenmor/live_page")
file(MAKE_DIRECTORY "${_velsarin_page_dir}")
file(COPY "${UPLOT_ROOT}/uPlot.iife.min.js" "${UPLOT_ROOT}/uPlot.min.css"
     DESTINATION "${_velsarin_page_dir}")
file(COPY_FILE "${UPLOT_ROOT}/LICENSE" "${_velsarin_page_dir}/uPlot.LICENSE")
install(FILES "${UPLOT_ROOT}/uPlot.iife.min.js" "${UPLOT_ROOT}/uPlot.min.css"
        DESTINATION flenmor/live_page)
install(FILES "${UPLOT_ROOT}/LICENSE" DESTINATION flenmor/live_page RENAME uPlot.LICENSE)
