# A quick single Debian package of everything: cpack -G DEB in a build tree
# configured with
#   -DCMAKE_INSTALL_PREFIX=/usr -DOZRIN_INSTALL_SYSCONF_CONFIG=ON
# The prefix matters at build time, not only when packing: the library's
# configuration anchor is compiled in. The packages to ship are built from
# debian/ (sh build.sh deb: the program, the library and its development
# files apart, hardened, Multi-Arch) and packaging/ozrin.spec (sh build.sh rpm).
#
# Included from the top-level CMakeLists.txt after OzrinInstall.cmake.

set(OZRIN_PACKAGE_MAINTAINER "ozrin maintainers <maintainers@ozrin.invalid>"
    CACHE STRING "Maintainer field of the Debian package")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ozrin)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "The ozrin developers")
set(CPACK_PACKAGE_CONTACT "${OZRIN_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "console report and QR code of a Linux server's facts")
set(CPACK_PACKAGE_DESCRIPTION [[
ozrin gathers the operating-system release, the kernel and architecture,
the CPU, the memory, whether the machine is virtual, and the time; prints a
short report at the console; and then prints a QR code of the same facts
for a phone to scan.

The package also carries the sysinfo_collector library the tool is built
on, with its headers, a CMake package and a pkg-config file.]])
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)

set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# The configuration goes to /etc, outside the prefix: stage the whole tree
# under DESTDIR so that absolute destinations land in the package too.
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)

# In a cross build CPack would ask the build machine's dpkg for the
# architecture: take the toolchain's instead.
if(CMAKE_CROSSCOMPILING)
  find_program(OZRIN_DPKG_ARCHITECTURE dpkg-architecture)
  if(CMAKE_LIBRARY_ARCHITECTURE AND OZRIN_DPKG_ARCHITECTURE)
    execute_process(
      COMMAND ${OZRIN_DPKG_ARCHITECTURE} -t${CMAKE_LIBRARY_ARCHITECTURE} -qDEB_HOST_ARCH
      OUTPUT_VARIABLE _ozrin_deb_arch OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    if(_ozrin_deb_arch)
      set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${_ozrin_deb_arch})
    endif()
  endif()
  set(CPACK_RPM_PACKAGE_ARCHITECTURE ${CMAKE_SYSTEM_PROCESSOR})
endif()

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)  # ozrin_1.0.0_<arch>.deb
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${OZRIN_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The package ships a shared library in the linker's path: shlibs file and
# the ldconfig trigger.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

# The example configuration is the administrator's to edit: dpkg keeps
# local changes across upgrades. The linker cache is refreshed through the
# ldconfig trigger (CPack's own maintainer scripts also call ldconfig).
file(WRITE ${PROJECT_BINARY_DIR}/packaging/conffiles "${CMAKE_INSTALL_FULL_SYSCONFDIR}/ozrin/ozrin.conf\n")
file(WRITE ${PROJECT_BINARY_DIR}/packaging/triggers "activate-noawait ldconfig\n")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  ${PROJECT_BINARY_DIR}/packaging/conffiles ${PROJECT_BINARY_DIR}/packaging/triggers)

# Checked when cpack runs (see cmake/OzrinCPackCheck.cmake).
set(CPACK_OZRIN_CONFIGURED_PREFIX "${CMAKE_INSTALL_PREFIX}")
set(CPACK_OZRIN_SYSCONF_CONFIG "${OZRIN_INSTALL_SYSCONF_CONFIG}")
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_CURRENT_LIST_DIR}/OzrinCPackCheck.cmake)

include(CPack)
