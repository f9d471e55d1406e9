# Run by cpack before packing. A package built from a tree configured for
# another prefix would look for its configuration in the wrong place and
# would ship the example configuration outside /etc, so refuse it.
if(NOT CPACK_OZRIN_CONFIGURED_PREFIX STREQUAL "/usr" OR NOT CPACK_OZRIN_SYSCONF_CONFIG)
  message(FATAL_ERROR
    "This build tree is not configured for the Debian package "
    "(CMAKE_INSTALL_PREFIX=${CPACK_OZRIN_CONFIGURED_PREFIX}, "
    "OZRIN_INSTALL_SYSCONF_CONFIG=${CPACK_OZRIN_SYSCONF_CONFIG}). "
    "Build it with: sh build.sh deb")
endif()
