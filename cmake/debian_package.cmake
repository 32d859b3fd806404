# The Debian package: cpack -G DEB (or cpack --preset package, or
# tools/build-deb) writes plovik-agent_<version>_amd64.deb; its library
# dependencies are computed from the binary by dpkg-shlibdeps. Besides the
# binary it ships the README, the protocol reference, the licence notice, the
# changelog and a manual page made from `plovik-agent --help` by help2man.
set(PACKAGE_DOCS share/doc/plovik-agent)
set(PACKAGE_SOURCE ${PROJECT_SOURCE_DIR}/packaging/deb)
set(CHANGELOG_GZ ${CMAKE_BINARY_DIR}/changelog.gz)
set(MANUAL_GZ ${CMAKE_BINARY_DIR}/plovik-agent.1.gz)

find_program(HELP2MAN help2man REQUIRED)
find_program(GZIP gzip REQUIRED)
# -n: no name or time stamp in the archive, so the files are reproducible.
add_custom_command(
  OUTPUT ${CHANGELOG_GZ}
  COMMAND sh -c "${GZIP} -9nc '${PACKAGE_SOURCE}/changelog' > '${CHANGELOG_GZ}'"
  DEPENDS ${PACKAGE_SOURCE}/changelog
  COMMENT "Compressing the changelog"
  VERBATIM)
add_custom_command(
  OUTPUT ${MANUAL_GZ}
  COMMAND ${HELP2MAN} --no-info --section=1
          "--name=device agent serving a gateway's file and shell requests"
          --output=${CMAKE_BINARY_DIR}/plovik-agent.1 $<TARGET_FILE:plovik-agent>
  COMMAND ${GZIP} -9nf ${CMAKE_BINARY_DIR}/plovik-agent.1
  DEPENDS plovik-agent
  COMMENT "Making the manual page from the usage text"
  VERBATIM)
add_custom_target(package_files ALL DEPENDS ${CHANGELOG_GZ} ${MANUAL_GZ})

install(FILES README.md docs/protocol.md docs/mcp-stdio.md ${PACKAGE_SOURCE}/copyright ${CHANGELOG_GZ}
        DESTINATION ${PACKAGE_DOCS})
install(FILES ${MANUAL_GZ} DESTINATION share/man/man1)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME plovik-agent)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "device agent serving a gateway's file and shell requests")
set(CPACK_PACKAGE_DESCRIPTION "Keeps two authenticated WebSocket channels open to a remote gateway and
carries out the gateway's file and shell-job requests, only within the access
settings that the user keeps locally. The wire protocol is described in
/usr/share/doc/plovik-agent/protocol.md.")
set(CPACK_PACKAGE_CONTACT "Plovik agent maintainers <maintainers@plovik.invalid>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
include(CPack)
