# The driver as a firmware module: its name, file GUID, dependency expression and version, shared
# by its firmware files, its EDK2 binary-module description and the release bundle.
#   DRIVER_MODULE_NAME, DRIVER_FILE_GUID, DRIVER_DEPEX_GUIDS, DRIVER_VERSION, DRIVER_BUILD_NUMBER
set(DRIVER_MODULE_NAME PlatformConfigDxe)
set(DRIVER_FILE_GUID 87BB13BB-B7E8-4561-9DD7-3F658CBDADAF)
# What the driver needs at entry: the PCD protocol and the variable architectural protocol.
set(DRIVER_DEPEX_GUIDS
  11B34006-D85B-4D0A-A290-D5A571310EF7    # PCD protocol
  1E5668E2-8481-11D4-BCF1-0080C73C8881)   # variable architectural protocol

# The version has one source, the VERSION file at the top of the tree: one line such as "1.0".
# It is the version section's text in both firmware files, the INF's VERSION_STRING and part of
# the bundle's name.
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/VERSION)
file(STRINGS ${PROJECT_SOURCE_DIR}/VERSION DRIVER_VERSION LIMIT_COUNT 1)
string(STRIP "${DRIVER_VERSION}" DRIVER_VERSION)
if(NOT DRIVER_VERSION MATCHES "^[0-9]+(\\.[0-9]+)+$")
  message(FATAL_ERROR "VERSION: \"${DRIVER_VERSION}\" is not a version such as 1.0")
endif()
# The version section's build number.
set(DRIVER_BUILD_NUMBER 1)
