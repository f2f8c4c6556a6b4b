# The import test: CF netCDF files written with xarray, imported by the command,
# sampled through the Python module and compared with xarray's interpolation.
if(NOT GETANC_SYSTEM_PYTHON)
  return()
endif()
execute_process(COMMAND ${GETANC_SYSTEM_PYTHON} -c "import numpy, pandas, xarray, netCDF4, scipy"
                RESULT_VARIABLE _getanc_xarray OUTPUT_QUIET ERROR_QUIET)
if(NOT _getanc_xarray EQUAL 0)
  message(STATUS "getanc: /usr/bin/python3 lacks xarray, netCDF4 or scipy; tools.import is not run")
  return()
endif()
set(_getanc_import_env
  "GETANC_LIBRARY=$<TARGET_FILE:getanc>"
  "GETANC_COMMAND=$<TARGET_FILE:getanc_cmd>"
  "PYTHONPATH=${CMAKE_SOURCE_DIR}/python"
  "PYTHONDONTWRITEBYTECODE=1")
if(GETANC_PRELOAD)
  list(APPEND _getanc_import_env "LD_PRELOAD=${GETANC_PRELOAD}" "ASAN_OPTIONS=detect_leaks=0")
endif()
add_test(NAME tools.import
  COMMAND ${GETANC_SYSTEM_PYTHON} ${CMAKE_CURRENT_LIST_DIR}/import_test.py)
set_tests_properties(tools.import PROPERTIES ENVIRONMENT "${_getanc_import_env}" TIMEOUT 600)
