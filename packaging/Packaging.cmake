# Install rules and the Debian package (make package; cpack -G DEB in a build directory).
# Paths are absolute because the package is for Debian's own layout, whatever the prefix.

set(VARDEL_PACKAGING_DIR ${CMAKE_SOURCE_DIR}/packaging)

if(TARGET vardel-agent AND EXISTS ${CMAKE_SOURCE_DIR}/src/main.cpp)
  install(TARGETS vardel-agent RUNTIME DESTINATION /usr/bin)
endif()

# Manual pages are shipped compressed; -n keeps the archive free of time stamps.
find_program(GZIP_PROGRAM gzip REQUIRED)
set(VARDEL_MAN_GZ ${CMAKE_BINARY_DIR}/packaging/vardel-agent.8.gz)
add_custom_command(
  OUTPUT ${VARDEL_MAN_GZ}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/packaging
  COMMAND ${GZIP_PROGRAM} -9 -n -c ${VARDEL_PACKAGING_DIR}/vardel-agent.8 > ${VARDEL_MAN_GZ}
  DEPENDS ${VARDEL_PACKAGING_DIR}/vardel-agent.8
  VERBATIM)
# Debian's changelog goes in compressed too (the newest entry also gives the version).
set(VARDEL_CHANGELOG_GZ ${CMAKE_BINARY_DIR}/packaging/changelog.Debian.gz)
add_custom_command(
  OUTPUT ${VARDEL_CHANGELOG_GZ}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/packaging
  COMMAND ${GZIP_PROGRAM} -9 -n -c ${VARDEL_PACKAGING_DIR}/debian/changelog > ${VARDEL_CHANGELOG_GZ}
  DEPENDS ${VARDEL_PACKAGING_DIR}/debian/changelog
  VERBATIM)
add_custom_target(vardel-manpage ALL DEPENDS ${VARDEL_MAN_GZ} ${VARDEL_CHANGELOG_GZ})

install(FILES ${VARDEL_MAN_GZ} DESTINATION /usr/share/man/man8)
install(FILES ${VARDEL_PACKAGING_DIR}/vardel-agent.service DESTINATION /lib/systemd/system)
install(FILES ${VARDEL_PACKAGING_DIR}/config.yaml DESTINATION /usr/share/doc/vardel-agent
        RENAME config.yaml.example)
install(FILES ${CMAKE_SOURCE_DIR}/README.md DESTINATION /usr/share/doc/vardel-agent)
install(FILES ${VARDEL_PACKAGING_DIR}/prometheus-alerts.yml
              ${VARDEL_PACKAGING_DIR}/grafana-dashboard.json ${VARDEL_PACKAGING_DIR}/debian/copyright
              ${VARDEL_CHANGELOG_GZ} DESTINATION /usr/share/doc/vardel-agent)
# The modes lintian would question are deliberate; the file says why.
install(FILES ${VARDEL_PACKAGING_DIR}/debian/lintian-overrides DESTINATION /usr/share/lintian/overrides
        RENAME vardel-agent)
# The live configuration starts as the example; the maintainer scripts give it the group
# of the service user, which does not exist yet when the files are unpacked.
install(DIRECTORY DESTINATION /etc/vardel-agent
        DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE)
install(FILES ${VARDEL_PACKAGING_DIR}/config.yaml DESTINATION /etc/vardel-agent
        PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ)
install(FILES ${VARDEL_PACKAGING_DIR}/default DESTINATION /etc/default RENAME vardel-agent
        PERMISSIONS OWNER_READ OWNER_WRITE)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME vardel-agent)
set(CPACK_PACKAGE_VERSION ${VARDEL_PACKAGE_VERSION})
set(CPACK_PACKAGE_CONTACT "vardel-agent maintainers <vardel-agent@vardel.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "bare-metal fleet agent between the BMCs and the control plane")
set(CPACK_PACKAGE_DESCRIPTION
    "vardel-agent runs beside the BMCs of a fleet of physical servers. It pulls\n\
the list of managed servers from the control plane, reports power states,\n\
inventories and provisioning progress, and serves a signed HTTPS API for power\n\
actions, network installs and VNC consoles. It speaks Redfish and, through\n\
ipmitool, IPMI. The package runs it as a hardened systemd service under its own\n\
system user.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE ${VARDEL_PACKAGE_RELEASE})
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Libraries come from dpkg-shlibdeps; the rest is what the maintainer scripts and the
# IPMI driver run.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "ipmitool")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${VARDEL_PACKAGING_DIR}/debian/postinst ${VARDEL_PACKAGING_DIR}/debian/prerm
    ${VARDEL_PACKAGING_DIR}/debian/postrm ${VARDEL_PACKAGING_DIR}/debian/conffiles)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)
set(CPACK_STRIP_FILES ON)
# Only the system's own directories may be listed without being owned by the package.
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
include(CPack)
