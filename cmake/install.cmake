# Installation of the library: the shared library with its soname links, the
# header, a CMake package giving zaltruvmix::zaltruvmix, and a pkg-config file.
# Both package files locate the installed tree relative to themselves, so a
# prefix chosen at install time (cmake --install --prefix) works too.
include(CMakePackageConfigHelpers)

set(ZALTRUVMIX_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/zaltruvmix)

install(TARGETS zaltruvmix EXPORT zaltruvmixTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT library NAMELINK_COMPONENT development
  PUBLIC_HEADER DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT development)
install(EXPORT zaltruvmixTargets NAMESPACE zaltruvmix:: DESTINATION ${ZALTRUVMIX_CMAKE_DIR} COMPONENT development)

configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/zaltruvmixConfig.cmake.in
  ${PROJECT_BINARY_DIR}/zaltruvmixConfig.cmake INSTALL_DESTINATION ${ZALTRUVMIX_CMAKE_DIR})
# The soname carries the major version, so the package promises the same.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/zaltruvmixConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/zaltruvmixConfig.cmake ${PROJECT_BINARY_DIR}/zaltruvmixConfigVersion.cmake
  DESTINATION ${ZALTRUVMIX_CMAKE_DIR} COMPONENT development)

file(RELATIVE_PATH ZALTRUVMIX_PC_TO_PREFIX /prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /prefix)
configure_file(${CMAKE_CURRENT_LIST_DIR}/zaltruvmix.pc.in ${PROJECT_BINARY_DIR}/zaltruvmix.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/zaltruvmix.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig
  COMPONENT development)
