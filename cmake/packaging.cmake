# The Debian package of the server and the command-line client, made by CPack's DEB generator
# (tools/package.sh runs it on the `package` preset). CPack rather than a debian/ folder and
# dpkg-buildpackage: it packages the install rules the CMake build already has, takes the
# version from project(VERSION) with no changelog to keep in step, and reuses a build folder
# instead of a second full build in a source copy. Its dependencies are computed by
# dpkg-shlibdeps; the maintainer scripts in cmake/debian enable and start the unit the way
# debhelper's dh_installsystemd does.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME vellbrook-server)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Vellbrook")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Vellbrook port-mapping server and command-line client")
set(CPACK_PACKAGE_DESCRIPTION "vellbrook-server listens on a port on request of a client and \
relays each connection made there to a port of that client, for as long as the client's \
control connection stays open. vellbrook-map is a command-line client for it.")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "Vellbrook developers <vellbrook@example.org>")
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${CMAKE_CURRENT_LIST_DIR}/debian/conffiles
    ${CMAKE_CURRENT_LIST_DIR}/debian/postinst
    ${CMAKE_CURRENT_LIST_DIR}/debian/prerm
    ${CMAKE_CURRENT_LIST_DIR}/debian/postrm)
# /etc is outside the prefix: install into a staging root rather than under the prefix.
set(CPACK_SET_DESTDIR ON)
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_STRIP_FILES ON)
include(CPack)
