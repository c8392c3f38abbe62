# The Debian package, built by `cpack` from the release build (scripts/package-test): both
# executables, the desktop entry and the icon. Library dependencies are read off the
# executables by dpkg-shlibdeps; the browser the environments run is only recommended, since
# Merxel also finds other Chromium-family browsers.
include(GNUInstallDirs)
# cpack installs only the two executables; it must not build the whole tree (benchmarks
# included) first.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)

install(FILES ${PROJECT_SOURCE_DIR}/packaging/merxel.desktop
        DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/merxel.svg
        DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME merxel)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Merxel")
set(CPACK_PACKAGE_CONTACT "Merxel maintainers <maintainers@merxel.app>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "desktop assistant for shops on Chinese e-commerce platforms")
set(CPACK_PACKAGE_DESCRIPTION
    "Every shop account gets an isolated Chromium with its own profile. You sign in
to the platform in that real window; Merxel detects the backend, records the
shop and then shows live pictures of the environment inside the app.

Also contains merxel-identity-dev, a local identity service for trying Merxel
out and for development.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "chromium")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "gnome-keyring")
include(CPack)
