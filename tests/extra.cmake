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
# The per-point times test logs the HDF4 reads the same way.
if(TARGET test_front_sample_times)
  target_link_libraries(test_front_sample_times PRIVATE ${CMAKE_DL_LIBS})
  set_target_properties(test_front_sample_times PROPERTIES ENABLE_EXPORTS ON)
endif()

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

# The command's time parser, compiled into its test.
if(TARGET test_tools_iso_time)
  target_sources(test_tools_iso_time PRIVATE ${CMAKE_SOURCE_DIR}/tools/getanc/archive_util.cpp)
  target_include_directories(test_tools_iso_time PRIVATE ${CMAKE_SOURCE_DIR}/tools/getanc)
endif()

# The importer's own tests link its library.
foreach(_getanc_t test_importer_geometry_units)
  if(TARGET ${_getanc_t} AND TARGET getanc_importer)
    target_link_libraries(${_getanc_t} PRIVATE getanc_importer)
  endif()
endforeach()

# The reader with test hooks (crash, hang, spin, change a file, forge a
# reply): built with the tests only, never installed.
add_executable(getanc_test_reader ${CMAKE_CURRENT_SOURCE_DIR}/isolation/test_reader.cpp)
set_target_properties(getanc_test_reader PROPERTIES OUTPUT_NAME getanc-test-reader)
target_link_libraries(getanc_test_reader PRIVATE getanc_internal)

# The isolation tests read the fuzz regression inputs of the source tree and
# run the test reader; the installed tree is checked for the test hooks.
if(TARGET test_isolation_reader)
  target_compile_definitions(test_isolation_reader PRIVATE GETANC_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
                             GETANC_READER_PATH="$<TARGET_FILE:getanc_test_reader>")
  add_dependencies(test_isolation_reader getanc_test_reader getanc_reader)
endif()
add_test(NAME isolation.installed_tree_has_no_test_hooks
  COMMAND sh ${CMAKE_CURRENT_SOURCE_DIR}/isolation/installed_hooks.sh ${CMAKE_BINARY_DIR}
          ${CMAKE_CURRENT_BINARY_DIR}/installed_hooks $<TARGET_FILE:getanc_test_reader>)
set_tests_properties(isolation.installed_tree_has_no_test_hooks PROPERTIES
                     TIMEOUT 300 PASS_REGULAR_EXPRESSION "installed tree: no test hooks")
if(TARGET test_archive_matchup_command)
  target_compile_definitions(test_archive_matchup_command PRIVATE
                             GETANC_TEST_READER="$<TARGET_FILE:getanc_test_reader>")
  add_dependencies(test_archive_matchup_command getanc_test_reader)
endif()
# The end-to-end and reader suites once more with every read in the reader
# process: their expected values come from references of their own, so the
# isolated reads must give them too.
foreach(t test_e2e_near_real_time test_e2e_climatology test_e2e_replaced_files
          test_files_nrt_reader test_files_climatology_reader)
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
if(TARGET getanc_fortran_callers)
  add_test(NAME fortran.callers COMMAND getanc_fortran_callers ${GETANC_SAMPLE_DIR})
  set_tests_properties(fortran.callers PROPERTIES FIXTURES_REQUIRED getanc_sample_set
                       PASS_REGULAR_EXPRESSION "fortran callers: every form equal")
endif()
# The README's Fortran example, compiled as written there and run on the sample set.
if(TARGET getanc_fortran)
  set(_getanc_fortran_flags "")
  if(GETANC_SANITIZE)
    set(_getanc_fortran_flags "-fsanitize=address,undefined")
  endif()
  add_test(NAME fortran.readme_example
    COMMAND sh ${CMAKE_CURRENT_SOURCE_DIR}/tools/readme_fortran.sh ${CMAKE_SOURCE_DIR}/README.md
            ${CMAKE_Fortran_COMPILER} ${GETANC_FORTRAN_MODULE_DIR} $<TARGET_FILE:getanc_fortran>
            $<TARGET_FILE_DIR:getanc> $<TARGET_FILE:getanc_cmd> ${GETANC_SAMPLE_DIR}
            ${CMAKE_CURRENT_BINARY_DIR}/readme_fortran "${_getanc_fortran_flags}")
  set_tests_properties(fortran.readme_example PROPERTIES FIXTURES_REQUIRED getanc_sample_set
                       PASS_REGULAR_EXPRESSION "README Fortran example: 4 values equal")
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
    # The times getanc.Archive takes, against the command's forms.
    add_test(NAME python.times
      COMMAND ${GETANC_SYSTEM_PYTHON} ${CMAKE_CURRENT_SOURCE_DIR}/tools/python_times.py)
    set_tests_properties(python.times PROPERTIES
      PASS_REGULAR_EXPRESSION "python times: [0-9]+ forms"
      ENVIRONMENT "${_getanc_py_env};GETANC_ARCHIVE_LIBRARY=$<TARGET_FILE:getanc_archive>")
    # The command's outputs read back in Python: longitudes, column types, index --jobs.
    add_test(NAME python.command_outputs
      COMMAND ${GETANC_SYSTEM_PYTHON} ${CMAKE_CURRENT_SOURCE_DIR}/tools/command_outputs.py)
    set_tests_properties(python.command_outputs PROPERTIES
      FIXTURES_REQUIRED getanc_sample_set
      PASS_REGULAR_EXPRESSION "command outputs: ok"
      ENVIRONMENT "${_getanc_py_env}")
  else()
    message(STATUS "getanc: pandas, xarray or Dask missing for /usr/bin/python3; python.archive is not run")
  endif()
else()
  message(STATUS "getanc: /usr/bin/python3 with numpy not found; python.client is not run")
endif()

# The man pages against the command's --help; groff and man render them.
add_test(NAME tools.man_pages
  COMMAND sh ${CMAKE_CURRENT_SOURCE_DIR}/tools/man_pages.sh $<TARGET_FILE:getanc_cmd> ${CMAKE_BINARY_DIR}/man)
set_tests_properties(tools.man_pages PROPERTIES PASS_REGULAR_EXPRESSION "man pages: ok")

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

# The Debian packages: built (lintian included), installed into this machine's
# system with dpkg, checked against /usr and purged. Root only (skipped
# otherwise; -LE deb leaves it out); alone, as it changes the system.
if(NOT GETANC_SANITIZE)
  add_test(NAME deb.install
    COMMAND sh ${CMAKE_CURRENT_SOURCE_DIR}/tools/deb_install.sh ${CMAKE_SOURCE_DIR}
            ${CMAKE_CURRENT_BINARY_DIR}/deb_install $<TARGET_FILE:getanc_cmd> ${CMAKE_C_COMPILER} 6)
  set_tests_properties(deb.install PROPERTIES LABELS "deb;root" RUN_SERIAL ON TIMEOUT 1200
                       SKIP_REGULAR_EXPRESSION "skipped: ")
endif()

# getanc import against xarray's reading and interpolation of the same netCDF files.
include(${CMAKE_CURRENT_LIST_DIR}/tools/import.cmake OPTIONAL)

# The clear-message cases run isolated too: the reader beside the library.
if(TARGET test_common_clear_messages)
  add_dependencies(test_common_clear_messages getanc_reader)
endif()
# The stale index's test runs the command and calls the archive library.
if(TARGET test_archive_stale_index AND TARGET getanc_cmd)
  find_package(SQLite3 REQUIRED)
  target_link_libraries(test_archive_stale_index PRIVATE getanc_archive SQLite::SQLite3)
  target_compile_definitions(test_archive_stale_index PRIVATE GETANC_COMMAND="$<TARGET_FILE:getanc_cmd>")
  add_dependencies(test_archive_stale_index getanc_cmd)
endif()
if(TARGET test_archive_run_record AND TARGET getanc_cmd)
  target_compile_definitions(test_archive_run_record PRIVATE GETANC_COMMAND="$<TARGET_FILE:getanc_cmd>")
  add_dependencies(test_archive_run_record getanc_cmd)
endif()
# The plan's test runs the command (index, plan, matchup) on an archive it writes.
if(TARGET test_archive_plan_command AND TARGET getanc_cmd)
  target_compile_definitions(test_archive_plan_command PRIVATE GETANC_COMMAND="$<TARGET_FILE:getanc_cmd>")
  add_dependencies(test_archive_plan_command getanc_cmd)
endif()
