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
# (for other compilers) and the wrappers' library.
if(TARGET getanc_fortran)
  install(TARGETS getanc_fortran EXPORT getancTargets
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
  install(FILES ${GETANC_FORTRAN_MODULE_DIR}/getanc.mod ${CMAKE_SOURCE_DIR}/fortran/getanc.f90
    DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
endif()

install(EXPORT getancTargets NAMESPACE getanc:: DESTINATION ${GETANC_CMAKE_DIR})
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/getancConfig.cmake.in
  ${CMAKE_BINARY_DIR}/getancConfig.cmake
  INSTALL_DESTINATION ${GETANC_CMAKE_DIR})
write_basic_package_version_file(${CMAKE_BINARY_DIR}/getancConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_BINARY_DIR}/getancConfig.cmake ${CMAKE_BINARY_DIR}/getancConfigVersion.cmake
  DESTINATION ${GETANC_CMAKE_DIR})

# pkg-config: the prefix is found from the .pc file's own place.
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
configure_file(${CMAKE_CURRENT_LIST_DIR}/getanc.pc.in ${CMAKE_BINARY_DIR}/getanc.pc @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/getanc.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
