# Packages made by CPack from the same install rules as `cmake --install`:
# a Debian package on Linux (cpack -G DEB), an NSIS setup program on Windows
# (cpack -G NSIS). Included once, at the end of the top-level CMakeLists.txt,
# so that every program and its install rules already exist.

set(CPACK_PACKAGE_NAME keltoutil)
set(CPACK_PACKAGE_VENDOR "The KeltoUtil developers")
set(KELTO_PACKAGE_MAINTAINER "KeltoUtil maintainers <maintainers@keltoutil.example>"
    CACHE STRING "Maintainer named in the packages")
set(CPACK_PACKAGE_CONTACT "${KELTO_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "firmware updater and patch manager for the Kelto synthesizer")
set(CPACK_PACKAGE_DESCRIPTION
"KeltoUtil talks to the Kelto synthesizer over USB. It updates the
instrument's firmware from Intel HEX files: main-board firmware through
the USB bootloader, voice-card firmware as MIDI System Exclusive messages.
It fetches patches over MIDI, one or all of them, renames them or moves
them to another bank and slot, sends them back, and loads and saves them
as .syx files.

The package also holds a udev rule that lets the logged-in user open the
Kelto's bootloader without root.")
set(CPACK_PACKAGE_DIRECTORY "${CMAKE_BINARY_DIR}/packages")
set(CPACK_STRIP_FILES ON)
set(CPACK_SOURCE_GENERATOR "")

if(WIN32)
    # The setup program: KeltoUtil.exe (and whatever else installs to bin)
    # under Program Files, a Start-menu entry, an uninstaller; both the setup
    # program and the uninstaller run without questions when given /S.
    set(CPACK_GENERATOR NSIS)
    # A 64-bit setup program for the 64-bit program: it installs into the
    # 64-bit Program Files and registry, and it runs under a 64-bit-only Wine.
    set(CPACK_NSIS_DEFINES "Target amd64-unicode")
    set(CPACK_PACKAGE_FILE_NAME "KeltoUtil-${PROJECT_VERSION}-win64")
    set(CPACK_PACKAGE_INSTALL_DIRECTORY KeltoUtil)
    set(CPACK_PACKAGE_INSTALL_REGISTRY_KEY KeltoUtil)
    set(CPACK_NSIS_PACKAGE_NAME KeltoUtil)
    set(CPACK_NSIS_DISPLAY_NAME KeltoUtil)
    set(CPACK_NSIS_INSTALL_ROOT "$PROGRAMFILES64")
    # Installing over an older version removes it first; under /S the question
    # is answered yes and the old uninstaller runs silently too.
    set(CPACK_NSIS_ENABLE_UNINSTALL_BEFORE_INSTALL ON)
    set(CPACK_NSIS_EXECUTABLES_DIRECTORY bin)
    set(CPACK_PACKAGE_EXECUTABLES KeltoUtil KeltoUtil)
    set(CPACK_NSIS_INSTALLED_ICON_NAME "bin\\\\KeltoUtil.exe")
    set(CPACK_NSIS_MUI_ICON "${CMAKE_SOURCE_DIR}/resources/windows/KeltoUtil.ico")
    set(CPACK_NSIS_MUI_UNIICON "${CMAKE_SOURCE_DIR}/resources/windows/KeltoUtil.ico")
    set(CPACK_NSIS_MODIFY_PATH OFF)
    include(CPack)
    return()
endif()

if(NOT UNIX OR APPLE)
    return()
endif()

# ---------------------------------------------------------------------------
# Debian package. Everything below also installs with `cmake --install`.
include(GNUInstallDirs)
set(KELTO_LINUX_RESOURCES "${CMAKE_SOURCE_DIR}/resources/linux")

# The changelog's newest entry and the metainfo's newest release are history
# written by hand: a new project(VERSION) needs both, before anything is packed.
file(STRINGS ${KELTO_LINUX_RESOURCES}/changelog changelog_top LIMIT_COUNT 1)
file(STRINGS ${KELTO_LINUX_RESOURCES}/org.kelto.keltoutil.metainfo.xml.in metainfo_release REGEX "<release " LIMIT_COUNT 1)
string(REGEX MATCH "\\(([^)]+)\\)" _ "${changelog_top}")
set(changelog_version "${CMAKE_MATCH_1}")
string(REGEX MATCH "version=\"([^\"]+)\"" _ "${metainfo_release}")
set(metainfo_version "${CMAKE_MATCH_1}")
if(NOT changelog_version STREQUAL PROJECT_VERSION OR NOT metainfo_version STREQUAL PROJECT_VERSION)
    message(FATAL_ERROR "project(VERSION) is ${PROJECT_VERSION}, but the newest entry of resources/linux/changelog "
        "is ${changelog_version} and the newest <release> of the metainfo ${metainfo_version}: add both for ${PROJECT_VERSION}")
endif()
set(KELTO_PACKAGE_DOCDIR "${CMAKE_INSTALL_DATADIR}/doc/${CPACK_PACKAGE_NAME}")

configure_file(${KELTO_LINUX_RESOURCES}/KeltoUtil.1.in ${CMAKE_BINARY_DIR}/linux/KeltoUtil.1 @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/linux/KeltoUtil.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

# The metainfo names every program the package installs.
set(KELTO_METAINFO_BINARIES "    <binary>KeltoUtil</binary>")
if(TARGET keltoutil)
    string(APPEND KELTO_METAINFO_BINARIES "\n    <binary>keltoutil</binary>")
endif()
configure_file(${KELTO_LINUX_RESOURCES}/org.kelto.keltoutil.metainfo.xml.in
    ${CMAKE_BINARY_DIR}/linux/org.kelto.keltoutil.metainfo.xml @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/linux/org.kelto.keltoutil.metainfo.xml
    DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)

install(FILES ${KELTO_LINUX_RESOURCES}/copyright ${KELTO_LINUX_RESOURCES}/changelog
    DESTINATION ${KELTO_PACKAGE_DOCDIR})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_NAME ${CPACK_PACKAGE_NAME})
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${KELTO_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION sound)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# JUCE opens its X11 libraries with dlopen at run time, where dpkg-shlibdeps
# cannot see them.
set(CPACK_DEBIAN_PACKAGE_DEPENDS
    "libx11-6, libxext6, libxrandr2, libxinerama1, libxcursor1, libxrender1")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "fonts-dejavu-core, libxss1")
configure_file(${KELTO_LINUX_RESOURCES}/postinst ${CMAKE_BINARY_DIR}/linux/postinst COPYONLY)
configure_file(${KELTO_LINUX_RESOURCES}/postrm ${CMAKE_BINARY_DIR}/linux/postrm COPYONLY)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${CMAKE_BINARY_DIR}/linux/postinst ${CMAKE_BINARY_DIR}/linux/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# Debian wants manual pages and the changelog compressed with gzip -9n; the
# install rules put them in plain, as `cmake --install` should.
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_SOURCE_DIR}/cmake/DebianCompress.cmake)
include(CPack)

# Checks of the package with Debian's own tools (lintian, desktop-file-validate,
# appstreamcli) and of its maintainer scripts. The install test, which installs
# the package on this machine, runs from scripts/test.sh instead.
if(KELTO_BUILD_TESTS AND NOT KELTO_SANITIZE AND NOT KELTO_BUILD_FUZZ)
    add_test(NAME package_deb
        COMMAND bash ${CMAKE_SOURCE_DIR}/tests/package/deb_check.sh ${CMAKE_BINARY_DIR} ${PROJECT_VERSION})
    set_tests_properties(package_deb PROPERTIES TIMEOUT 600 RESOURCE_LOCK kelto_deb)
    add_test(NAME package_maintainer_scripts
        COMMAND bash ${CMAKE_SOURCE_DIR}/tests/package/maintainer_scripts_test.sh
            ${KELTO_LINUX_RESOURCES}/postinst ${KELTO_LINUX_RESOURCES}/postrm)
endif()
