# Tests beyond the GoogleTest files: the getanc command's own test needs the
# command's path (the map's test Cairo too); the sample set written by the command feeds the
# Fortran and Python clients; the install test builds C consumers against an
# installed tree.

# The archive's tests link the archive library and log HDF4 reads by defining
# HDF4 functions themselves, which needs the program's symbols exported.
if(TARGET ctest_archive_api_test)
  target_link_libraries(ctest_archive_api_test PRIVATE getanc_archive)
endif()
foreach(t test_archive_archive test_archive_matchup_command)
  if(TARGET ${t})
    target_link_libraries(${t} PRIVATE getanc_archive ${CMAKE_DL_LIBS})
    set_target_properties(${t} PROPERTIES ENABLE_EXPORTS ON)
  endif()
endforeach()

if(TARGET test_archive_matchup_command AND TARGET getanc_cmd)
  target_compile_definitions(test_archive_matchup_command PRIVATE GETANC_COMMAND="$<TARGET_FILE:getanc_cmd>")
  add_dependencies(test_archive_matchup_command getanc_cmd)
endif()

if(TARGET test_tools_command AND TARGET getanc_cmd)
  target_compile_definitions(test_tools_command PRIVATE GETANC_COMMAND="$<TARGET_FILE:getanc_cmd>"
                             GETANC_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
                             GETANC_VERSION_TEXT="${PROJECT_VERSION}")
  add_dependencies(test_tools_command getanc_cmd)
endif()
if(TARGET test_tools_map AND TARGET getanc_cmd)
  target_compile_definitions(test_tools_map PRIVATE GETANC_COMMAND="$<TARGET_FILE:getanc_cmd>"
                             GETANC_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  target_link_libraries(test_tools_map PRIVATE PkgConfig::GETANC_CAIRO)
  add_dependencies(test_tools_map getanc_cmd)
endif()

# The importer's own tests link its library.
foreach(_getanc_t test_importer_geometry_units)
  if(TARGET ${_getanc_t} AND TARGET getanc_importer)
    target_link_libraries(${_getanc_t} PRIVATE getanc_importer)
  endif()
endforeach()

# The isolation tests read the fuzz regression inputs of the source tree and
# need the reader process beside the library.
if(TARGET test_isolation_reader)
  target_compile_definitions(test_isolation_reader PRIVATE GETANC_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
                             GETANC_READER_PATH="$<TARGET_FILE:getanc_reader>")
  add_dependencies(test_isolation_reader getanc_reader)
endif()
# The end-to-end and reader suites once more with every read in the reader
# process: their expected values come from references of their own, so the
# isolated reads must give them too.
foreach(t test_e2e_near_real_time test_e2e_climatology test_files_nrt_reader
          test_files_climatology_reader)
  if(TARGET ${t})
    gtest_discover_tests(${t} TEST_PREFIX "isolated." DISCOVERY_TIMEOUT 60
                         PROPERTIES ENVIRONMENT
                         "GETANC_ISOLATE=1;GETANC_BUILD_DIR=${CMAKE_BINARY_DIR};GETANC_READER=${CMAKE_BINARY_DIR}/getanc-reader")
    add_dependencies(${t} getanc_reader)
  endif()
endforeach()

if(NOT TARGET getanc_cmd)
  return()
endif()

set(GETANC_SAMPLE_DIR ${CMAKE_CURRENT_BINARY_DIR}/sample_set)
add_test(NAME tools.sample_set
  COMMAND getanc_cmd make-sample ${GETANC_SAMPLE_DIR})
set_tests_properties(tools.sample_set PROPERTIES FIXTURES_SETUP getanc_sample_set)

# Programs not built with the sanitizers that load the sanitized library need
# its runtime first.
set(GETANC_PRELOAD "")
if(GETANC_SANITIZE)
  foreach(rt asan ubsan)
    execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=lib${rt}.so
                    OUTPUT_VARIABLE _getanc_rt OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(EXISTS "${_getanc_rt}")
      list(APPEND GETANC_PRELOAD ${_getanc_rt})
    endif()
  endforeach()
  string(REPLACE ";" ":" GETANC_PRELOAD "${GETANC_PRELOAD}")
endif()

if(TARGET getanc_fortran_client)
  add_test(NAME fortran.client COMMAND getanc_fortran_client ${GETANC_SAMPLE_DIR})
  set_tests_properties(fortran.client PROPERTIES FIXTURES_REQUIRED getanc_sample_set)
endif()

find_program(GETANC_SYSTEM_PYTHON python3 PATHS /usr/bin NO_DEFAULT_PATH)
if(GETANC_SYSTEM_PYTHON)
  execute_process(COMMAND ${GETANC_SYSTEM_PYTHON} -c "import numpy"
                  RESULT_VARIABLE _getanc_numpy OUTPUT_QUIET ERROR_QUIET)
endif()
if(GETANC_SYSTEM_PYTHON AND _getanc_numpy EQUAL 0)
  set(_getanc_py_env
    "GETANC_LIBRARY=$<TARGET_FILE:getanc>"
    "GETANC_COMMAND=$<TARGET_FILE:getanc_cmd>"
    "GETANC_SAMPLE_DIR=${GETANC_SAMPLE_DIR}"
    "PYTHONPATH=${CMAKE_SOURCE_DIR}/python"
    "PYTHONDONTWRITEBYTECODE=1")
  if(GETANC_PRELOAD)
    list(APPEND _getanc_py_env "LD_PRELOAD=${GETANC_PRELOAD}" "ASAN_OPTIONS=detect_leaks=0")
  endif()
  add_test(NAME python.client
    COMMAND ${GETANC_SYSTEM_PYTHON} ${CMAKE_CURRENT_SOURCE_DIR}/tools/python_client.py)
  set_tests_properties(python.client PROPERTIES
    FIXTURES_REQUIRED getanc_sample_set
    ENVIRONMENT "${_getanc_py_env}")
  # getanc.Archive and getanc.dask: pandas, xarray and Dask (worker processes
  # started by the test itself).
  execute_process(COMMAND ${GETANC_SYSTEM_PYTHON} -c "import pandas, xarray, dask.dataframe, distributed"
                  RESULT_VARIABLE _getanc_pydata OUTPUT_QUIET ERROR_QUIET)
  if(_getanc_pydata EQUAL 0 AND TARGET getanc_archive)
    add_test(NAME python.archive
      COMMAND ${GETANC_SYSTEM_PYTHON} ${CMAKE_CURRENT_SOURCE_DIR}/archive/python_archive.py)
    set_tests_properties(python.archive PROPERTIES
      FIXTURES_REQUIRED getanc_sample_set
      TIMEOUT 300
      ENVIRONMENT "${_getanc_py_env};GETANC_ARCHIVE_LIBRARY=$<TARGET_FILE:getanc_archive>")
  else()
    message(STATUS "getanc: pandas, xarray or Dask missing for /usr/bin/python3; python.archive is not run")
  endif()
else()
  message(STATUS "getanc: /usr/bin/python3 with numpy not found; python.client is not run")
endif()

# Installs into a temporary prefix and builds C consumers with CMake and with
# pkg-config.
set(_getanc_consumer_flags "")
if(GETANC_SANITIZE)
  set(_getanc_consumer_flags "-fsanitize=address,undefined")
endif()
add_test(NAME install.consumers
  COMMAND sh ${CMAKE_CURRENT_SOURCE_DIR}/tools/install_consumer.sh
          ${CMAKE_BINARY_DIR} ${CMAKE_SOURCE_DIR} ${CMAKE_CURRENT_BINARY_DIR}/install_consumers
          ${CMAKE_INSTALL_LIBDIR} ${CMAKE_C_COMPILER} "${_getanc_consumer_flags}")
set_tests_properties(install.consumers PROPERTIES TIMEOUT 300 PASS_REGULAR_EXPRESSION "install and consumers: ok"
                     ENVIRONMENT "GETANC_PRELOAD=${GETANC_PRELOAD}")

# getanc import against xarray's reading and interpolation of the same netCDF files.
include(${CMAKE_CURRENT_LIST_DIR}/tools/import.cmake OPTIONAL)

# The clear-message cases run isolated too: the reader beside the library.
if(TARGET test_common_clear_messages)
  add_dependencies(test_common_clear_messages getanc_reader)
endif()
