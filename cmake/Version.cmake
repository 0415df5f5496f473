# The build's version: the package version from the newest entry of the Debian changelog
# (one place to change it), and the git commit, looked up at every build so a new commit
# never leaves an old one in the executable.

file(STRINGS ${CMAKE_SOURCE_DIR}/packaging/debian/changelog VARDEL_CHANGELOG_TOP LIMIT_COUNT 1)
if(NOT VARDEL_CHANGELOG_TOP MATCHES "^vardel-agent \\(([0-9][0-9.]*)-([0-9]+)\\) ")
  message(FATAL_ERROR "packaging/debian/changelog: no version in '${VARDEL_CHANGELOG_TOP}'")
endif()
set(VARDEL_PACKAGE_VERSION ${CMAKE_MATCH_1})
set(VARDEL_PACKAGE_RELEASE ${CMAKE_MATCH_2})

set(VARDEL_VERSION_HEADER ${CMAKE_BINARY_DIR}/generated/vardel_version.h)
find_package(Git QUIET)
add_custom_target(
  vardel-version
  COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${CMAKE_SOURCE_DIR} -DOUTPUT=${VARDEL_VERSION_HEADER}
          -DVERSION=${VARDEL_PACKAGE_VERSION}-${VARDEL_PACKAGE_RELEASE}
          -DGIT=${GIT_EXECUTABLE} -P ${CMAKE_SOURCE_DIR}/cmake/VersionHeader.cmake
  BYPRODUCTS ${VARDEL_VERSION_HEADER}
  COMMENT "" VERBATIM)
