# Installation: the library and its header, the getanc command, the Fortran
# module, a CMake package (find_package(getanc CONFIG) -> getanc::getanc) and a
# pkg-config file. Every installed path is relative to the prefix, so that
# `cmake --install <build> --prefix <dir>` may choose it at install time.
include(CMakePackageConfigHelpers)

set(GETANC_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/getanc)

install(TARGETS getanc EXPORT getancTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  PUBLIC_HEADER DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

if(TARGET getanc_cmd)
  install(TARGETS getanc_cmd RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()

# The Fortran module beside the header: the compiled module file, its source
# (for other compilers) and the wrappers' library. Its CMake targets are a file
# of their own, so that the C package works where the Fortran part is not
# installed (the Debian packages put it in a package of its own).
if(TARGET getanc_fortran)
  install(TARGETS getanc_fortran EXPORT getancFortranTargets
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
  install(FILES ${GETANC_FORTRAN_MODULE_DIR}/getanc.mod ${CMAKE_SOURCE_DIR}/fortran/getanc.f90
    DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
  install(EXPORT getancFortranTargets NAMESPACE getanc:: DESTINATION ${GETANC_CMAKE_DIR})
endif()

install(EXPORT getancTargets NAMESPACE getanc:: DESTINATION ${GETANC_CMAKE_DIR})
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/getancConfig.cmake.in
  ${CMAKE_BINARY_DIR}/getancConfig.cmake
  INSTALL_DESTINATION ${GETANC_CMAKE_DIR})
write_basic_package_version_file(${CMAKE_BINARY_DIR}/getancConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_BINARY_DIR}/getancConfig.cmake ${CMAKE_BINARY_DIR}/getancConfigVersion.cmake
  DESTINATION ${GETANC_CMAKE_DIR})

# pkg-config: getanc.pc and getanc-fortran.pc, written at install time so that
# the prefix chosen then decides the rpath: programs linked from the .pc find the
# library at run time without LD_LIBRARY_PATH, except under /usr where the
# system's search finds it. The prefix is found from the .pc file's own place.
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
  set(GETANC_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
  set(GETANC_PC_LIBDIR "${CMAKE_INSTALL_LIBDIR}")
else()
  file(RELATIVE_PATH _getanc_up "/prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/prefix")
  string(REGEX REPLACE "/$" "" _getanc_up "${_getanc_up}")
  set(GETANC_PC_PREFIX "\${pcfiledir}/${_getanc_up}")
  set(GETANC_PC_LIBDIR "\${prefix}/${CMAKE_INSTALL_LIBDIR}")
endif()
if(IS_ABSOLUTE "${CMAKE_INSTALL_INCLUDEDIR}")
  set(GETANC_PC_INCLUDEDIR "${CMAKE_INSTALL_INCLUDEDIR}")
else()
  set(GETANC_PC_INCLUDEDIR "\${prefix}/${CMAKE_INSTALL_INCLUDEDIR}")
endif()
set(GETANC_PC_RPATH "@GETANC_PC_RPATH@")
configure_file(${CMAKE_CURRENT_LIST_DIR}/getanc.pc.in ${CMAKE_BINARY_DIR}/getanc.pc.in @ONLY)
set(_getanc_pc_files getanc)
if(TARGET getanc_fortran)
  configure_file(${CMAKE_CURRENT_LIST_DIR}/getanc-fortran.pc.in ${CMAKE_BINARY_DIR}/getanc-fortran.pc.in @ONLY)
  list(APPEND _getanc_pc_files getanc-fortran)
endif()
foreach(pc IN LISTS _getanc_pc_files)
  install(CODE "
    if(CMAKE_INSTALL_PREFIX STREQUAL \"/usr\")
      set(GETANC_PC_RPATH \"\")
    else()
      set(GETANC_PC_RPATH \" -Wl,-rpath,\\\${libdir}\")
    endif()
    configure_file(\"${CMAKE_BINARY_DIR}/${pc}.pc.in\" \"${CMAKE_BINARY_DIR}/${pc}.pc\" @ONLY)
    file(INSTALL \"${CMAKE_BINARY_DIR}/${pc}.pc\"
         DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/pkgconfig\")")
endforeach()

# The Python package, where the system's python3 looks under a prefix
# (lib/python3.X/dist-packages), with the path of the installed library.
find_program(GETANC_INSTALL_PYTHON python3 PATHS /usr/bin NO_DEFAULT_PATH)
if(GETANC_INSTALL_PYTHON)
  execute_process(COMMAND ${GETANC_INSTALL_PYTHON} -c
                  "import sys; print('python%d.%d' % sys.version_info[:2])"
                  OUTPUT_VARIABLE _getanc_pyver OUTPUT_STRIP_TRAILING_WHITESPACE)
  set(GETANC_PYTHON_DIR "lib/${_getanc_pyver}/dist-packages" CACHE STRING
      "Where make install puts the Python package, relative to the prefix")
  file(GLOB _getanc_py_modules ${CMAKE_SOURCE_DIR}/python/getanc/*.py)
  install(FILES ${_getanc_py_modules} DESTINATION ${GETANC_PYTHON_DIR}/getanc)
  install(CODE "
    file(WRITE \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${GETANC_PYTHON_DIR}/getanc/_installed.py\"
         \"# Written by make install: the library this package was installed with.\\nLIBRARY = \\\"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/libgetanc.so.0\\\"\\n\")")
endif()

# The man pages (docs/man, with the version filled in).
if(GETANC_MAN_PAGES)
  install(FILES ${GETANC_MAN_PAGES} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endif()
