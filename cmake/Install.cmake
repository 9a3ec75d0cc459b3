# Install rules: the three shared libraries (with their SONAME links), the
# public headers, the CMake package QxOpcZipPackage and pkg-config files.
#
# A consumer writes find_package(QxOpcZipPackage CONFIG) and links
# opc::zippackage (which brings opc::core), or opc::package for the package
# layer (which brings both); or asks pkg-config for qxopczippackage or
# qxopcpackage.
include(CMakePackageConfigHelpers)

set(OPC_CMAKE_PACKAGE_DIR "${CMAKE_INSTALL_LIBDIR}/cmake/QxOpcZipPackage")

# The libraries find each other next to themselves, wherever the prefix is,
# and in the build tree, where they lie side by side too: they are built with
# the rpath they are installed with. (CMake would otherwise pad the build
# rpath with empty entries, to make room for the install rpath that it
# writes in at install time, and the dynamic loader takes an empty entry for
# the current folder: a libz.so.1 in the folder that a program using the
# build tree runs in would be loaded.)
set_target_properties(qxopccore PROPERTIES EXPORT_NAME core)
set_target_properties(qxopczippackage PROPERTIES EXPORT_NAME zippackage INSTALL_RPATH "$ORIGIN"
  BUILD_WITH_INSTALL_RPATH ON)
set_target_properties(qxopcpackage PROPERTIES EXPORT_NAME package INSTALL_RPATH "$ORIGIN" BUILD_WITH_INSTALL_RPATH ON)

install(TARGETS qxopccore qxopczippackage qxopcpackage
  EXPORT QxOpcZipPackageTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/opc DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
  FILES_MATCHING PATTERN "*.h")
install(EXPORT QxOpcZipPackageTargets NAMESPACE opc:: DESTINATION ${OPC_CMAKE_PACKAGE_DIR})

configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/QxOpcZipPackageConfig.cmake.in
  ${PROJECT_BINARY_DIR}/QxOpcZipPackageConfig.cmake
  INSTALL_DESTINATION ${OPC_CMAKE_PACKAGE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/QxOpcZipPackageConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES
  ${PROJECT_BINARY_DIR}/QxOpcZipPackageConfig.cmake
  ${PROJECT_BINARY_DIR}/QxOpcZipPackageConfigVersion.cmake
  DESTINATION ${OPC_CMAKE_PACKAGE_DIR})

# The .pc files find the prefix from their own place, so that an installed
# tree can be moved (and installed with --prefix at install time).
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
  set(OPC_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
  set(OPC_PC_LIBDIR "${CMAKE_INSTALL_LIBDIR}")
else()
  file(RELATIVE_PATH OPC_PC_UP "/prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/prefix")
  set(OPC_PC_PREFIX "\${pcfiledir}/${OPC_PC_UP}")
  set(OPC_PC_LIBDIR "\${prefix}/${CMAKE_INSTALL_LIBDIR}")
endif()
if(IS_ABSOLUTE "${CMAKE_INSTALL_INCLUDEDIR}")
  set(OPC_PC_INCLUDEDIR "${CMAKE_INSTALL_INCLUDEDIR}")
else()
  set(OPC_PC_INCLUDEDIR "\${prefix}/${CMAKE_INSTALL_INCLUDEDIR}")
endif()
foreach(pc qxopccore qxopczippackage qxopcpackage)
  configure_file(${CMAKE_CURRENT_LIST_DIR}/${pc}.pc.in ${PROJECT_BINARY_DIR}/${pc}.pc @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/${pc}.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
endforeach()
