# The QR code library (nayuki's qrcodegen, C++ version), as the targets
# ozrin::qrcodegen (for the shared library) and ozrin::qrcodegen_program
# (for the archive that the program and the tests link) for
# sysinfo_collector/CMakeLists.txt.
#
# By default the distribution's shared library, found through pkg-config
# (Debian: libqrcodegencpp-dev; Fedora and EPEL: libqrcodegencpp-devel).
# With OZRIN_BUNDLE_QRCODEGEN=ON its C++ source from an unpacked release
# tarball (OZRIN_QRCODEGEN_SOURCE_DIR, whose cpp/ holds qrcodegen.cpp and
# qrcodegen.hpp) is compiled here, with this build's flags, into a
# position-independent static archive linked into the library and the
# program: for the RPM distributions that do not carry the library (RHEL
# without EPEL, Amazon Linux, openEuler). The RPM spec unpacks that tarball
# from its own sources. Its symbols stay out of the library's dynamic
# symbol table (the version script keeps only the API).
#
# Included from the top-level CMakeLists.txt before the library's directory.

option(OZRIN_BUNDLE_QRCODEGEN
       "Compile qrcodegen's release source (OZRIN_QRCODEGEN_SOURCE_DIR) in instead of linking its shared library"
       OFF)
set(OZRIN_QRCODEGEN_SOURCE_DIR "" CACHE PATH
    "The unpacked qrcodegen release that OZRIN_BUNDLE_QRCODEGEN compiles in")

find_package(PkgConfig REQUIRED)

if(OZRIN_BUNDLE_QRCODEGEN)
  set(ozrin_qrcodegen_dir "${OZRIN_QRCODEGEN_SOURCE_DIR}/cpp")
  if(NOT EXISTS "${ozrin_qrcodegen_dir}/qrcodegen.cpp" OR NOT EXISTS "${ozrin_qrcodegen_dir}/qrcodegen.hpp")
    message(FATAL_ERROR "OZRIN_BUNDLE_QRCODEGEN: no cpp/qrcodegen.cpp and cpp/qrcodegen.hpp under "
                        "OZRIN_QRCODEGEN_SOURCE_DIR (${OZRIN_QRCODEGEN_SOURCE_DIR})")
  endif()
  add_library(ozrin_qrcodegen STATIC "${ozrin_qrcodegen_dir}/qrcodegen.cpp")
  set_target_properties(ozrin_qrcodegen PROPERTIES POSITION_INDEPENDENT_CODE ON
                                                   CXX_VISIBILITY_PRESET hidden)
  target_include_directories(ozrin_qrcodegen SYSTEM PUBLIC "${ozrin_qrcodegen_dir}")
  add_library(ozrin::qrcodegen ALIAS ozrin_qrcodegen)
  message(STATUS "qrcodegen compiled in from ${OZRIN_QRCODEGEN_SOURCE_DIR}")
else()
  pkg_check_modules(QRCODEGEN REQUIRED IMPORTED_TARGET GLOBAL qrcodegencpp)
  add_library(ozrin::qrcodegen ALIAS PkgConfig::QRCODEGEN)
endif()

# What the program (and the tests) link: the same, except that where the
# distribution ships the library's archive beside the shared library (Debian
# does), the program takes its code in and no longer loads one library more
# at every start (about ten system calls and 0.2 million instructions of a
# run). The shared sysinfo_collector always links ozrin::qrcodegen.
option(OZRIN_QRCODEGEN_ARCHIVE
       "Link qrcodegen's static archive, where the distribution ships one, into the program"
       ON)
set(ozrin_qrcodegen_archive "${QRCODEGEN_LIBDIR}/libqrcodegencpp.a")
if(NOT OZRIN_BUNDLE_QRCODEGEN AND OZRIN_QRCODEGEN_ARCHIVE AND QRCODEGEN_LIBDIR
   AND EXISTS "${ozrin_qrcodegen_archive}")
  add_library(ozrin_qrcodegen_archive INTERFACE)
  target_include_directories(ozrin_qrcodegen_archive SYSTEM INTERFACE
    $<TARGET_PROPERTY:PkgConfig::QRCODEGEN,INTERFACE_INCLUDE_DIRECTORIES>)
  target_link_libraries(ozrin_qrcodegen_archive INTERFACE "${ozrin_qrcodegen_archive}")
  add_library(ozrin::qrcodegen_program ALIAS ozrin_qrcodegen_archive)
  message(STATUS "qrcodegen: the program links ${ozrin_qrcodegen_archive}")
else()
  get_target_property(ozrin_qrcodegen_target ozrin::qrcodegen ALIASED_TARGET)
  add_library(ozrin::qrcodegen_program ALIAS ${ozrin_qrcodegen_target})
endif()

# sysinfo_collector/detail/qr_mask.cpp chooses the mask with the penalty
# rules of one version of the library, named there; with any other version
# the library chooses (the version is passed to that file as well).
file(STRINGS "${PROJECT_SOURCE_DIR}/sysinfo_collector/detail/qr_mask.cpp" OZRIN_QR_MASK_LINE
     REGEX "kMirroredVersion = \"[^\"]+\"")
string(REGEX MATCH "\"([^\"]+)\"" OZRIN_QR_MASK_MATCH "${OZRIN_QR_MASK_LINE}")
if(QRCODEGEN_VERSION STREQUAL CMAKE_MATCH_1)
  message(STATUS "qrcodegen ${QRCODEGEN_VERSION}: the mask is chosen on packed rows")
else()
  message(STATUS "qrcodegen ${QRCODEGEN_VERSION} is not ${CMAKE_MATCH_1}, whose mask penalty "
                 "ozrin mirrors: the library chooses the mask")
endif()
