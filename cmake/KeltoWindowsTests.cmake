# Tests of the Windows build that are not test programs of their own: the
# resources inside KeltoUtil.exe and the program's window under Wine. Included
# from tests/CMakeLists.txt; the test programs themselves run through
# CMAKE_CROSSCOMPILING_EMULATOR (Wine).

# The test programs run in a Wine desktop of their own, where Wine manages
# their windows as Windows does: on a bare X server it holds a program's
# message thread 2 s each time one of its windows hides, waiting for a window
# manager (docs/windows-under-wine.md). scripts/build-windows.sh imports this
# into the Wine prefixes. (The end-to-end checks keep their own windows.)
set(desktop_reg "REGEDIT4\n")
foreach(program ${KELTO_CORE_TESTS} ${KELTO_GUI_TESTS} test_device_model)
    string(APPEND desktop_reg "\n[HKEY_CURRENT_USER\\Software\\Wine\\AppDefaults\\${program}.exe\\Explorer]\n\"Desktop\"=\"KeltoTests\"\n")
endforeach()
string(APPEND desktop_reg "\n[HKEY_CURRENT_USER\\Software\\Wine\\Explorer\\Desktops]\n\"KeltoTests\"=\"1280x1024\"\n")
# Rewritten only when it changes, so that the prefixes take it in once.
file(WRITE ${CMAKE_BINARY_DIR}/wine-test-desktop.reg.new "${desktop_reg}")
configure_file(${CMAKE_BINARY_DIR}/wine-test-desktop.reg.new ${CMAKE_BINARY_DIR}/wine-test-desktop.reg COPYONLY)

# Debian's python3, which python3-pefile installs into (not one first on PATH).
# Every test that starts Wine runs in a Wine slot of its own (tests/windows/wine_slot.sh).
set(KELTO_WINE_SLOT bash ${CMAKE_CURRENT_SOURCE_DIR}/windows/wine_slot.sh)
find_program(KELTO_PYTHON3 python3 PATHS /usr/bin NO_DEFAULT_PATH REQUIRED)

# Reads the icon groups, the version record and the manifest out of the built
# file, and checks that both programs need no DLL that Windows lacks.
add_test(NAME windows_resources
    COMMAND ${KELTO_PYTHON3} ${CMAKE_CURRENT_SOURCE_DIR}/windows/check_resources.py
        resources $<TARGET_FILE:KeltoUtil> ${PROJECT_VERSION})
add_test(NAME windows_standalone
    COMMAND ${KELTO_PYTHON3} ${CMAKE_CURRENT_SOURCE_DIR}/windows/check_resources.py
        standalone $<TARGET_FILE:KeltoUtil> $<TARGET_FILE:KeltoUtilEmulated>)

# Asks Wine's window manager side what the program's window is: title, client
# size, where its close button is.
add_executable(winprobe windows/winprobe.cpp)
kelto_layer(winprobe tool)
target_compile_options(winprobe PRIVATE -municode)
target_link_options(winprobe PRIVATE -municode)

add_test(NAME e2e_wine
    COMMAND ${KELTO_WINE_SLOT} bash ${CMAKE_CURRENT_SOURCE_DIR}/windows/e2e_wine.sh $<TARGET_FILE:KeltoUtil> $<TARGET_FILE:winprobe>
        ${CMAKE_SOURCE_DIR}/resources/windows/KeltoUtil.ico)
set_tests_properties(e2e_wine PROPERTIES TIMEOUT 300 COST 21 RESOURCE_GROUPS wine:1)

# The Linux end-to-end scripts drive the window with X11 tools (xdotool, xclose)
# that cannot see inside Wine's desktop; e2e_wine checks the same things through
# Windows' own calls. They are listed, not dropped: CTest reports them as not run.
file(GLOB KELTO_LINUX_E2E_SCRIPTS CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/e2e_*.sh)
set(not_run "")
foreach(script ${KELTO_LINUX_E2E_SCRIPTS})
    get_filename_component(name ${script} NAME_WE)
    add_test(NAME ${name} COMMAND bash ${script})
    set_tests_properties(${name} PROPERTIES DISABLED TRUE)
    string(APPEND not_run
        "${name}: drives the Linux window with X11 tools (xdotool, xclose); e2e_wine covers it for KeltoUtil.exe\n")
endforeach()
# The HEX interoperability test makes its files with the host's objcopy and
# srec_cat, which a Windows program under Wine cannot start.
set_tests_properties(test_hex_interop PROPERTIES DISABLED TRUE)
string(APPEND not_run
    "test_hex_interop: writes its HEX files with the Linux tools objcopy and srec_cat, which cannot be started from inside Wine\n")
file(WRITE ${CMAKE_BINARY_DIR}/not-run-under-wine.txt "${not_run}")

# keltoutil-cli.exe's real MIDI path under Wine: Wine's winealsa.drv on the ALSA
# sequencer stand-in (a library for the build machine, which
# scripts/build-windows.sh compiles and names here), preloaded into Wine.
set(KELTO_HOST_ALSA_STANDIN "" CACHE FILEPATH "The ALSA sequencer stand-in built for the build machine")
if(KELTO_HOST_ALSA_STANDIN AND TARGET keltoutil)
    add_test(NAME wine_midi_on_alsa_standin
        COMMAND ${KELTO_WINE_SLOT} bash ${CMAKE_CURRENT_SOURCE_DIR}/standins/wine_midi_on_alsa_standin.sh
            $<TARGET_FILE:keltoutil> ${KELTO_HOST_ALSA_STANDIN})
    set_tests_properties(wine_midi_on_alsa_standin PROPERTIES TIMEOUT 600 COST 77 RESOURCE_GROUPS wine:1)
else()
    string(APPEND not_run "wine_midi_on_alsa_standin: no ALSA stand-in for the build machine (KELTO_HOST_ALSA_STANDIN); scripts/build-windows.sh provides it\n")
    file(WRITE ${CMAKE_BINARY_DIR}/not-run-under-wine.txt "${not_run}")
endif()

# The setup program made by CPack (NSIS), installed and uninstalled silently
# under Wine in a prefix of its own, the installed KeltoUtil.exe started and
# closed through X. Closing needs an X11 program built for the host, which
# scripts/build-windows.sh compiles and names here.
set(KELTO_HOST_XCLOSE "" CACHE FILEPATH "xclose built for the build machine (the installer test closes the window with it)")
if(KELTO_HOST_XCLOSE)
    set(installed_programs KeltoUtil.exe)
    if(TARGET keltoutil)
        list(APPEND installed_programs $<TARGET_FILE_NAME:keltoutil>)
    endif()
    add_test(NAME windows_installer
        COMMAND ${KELTO_WINE_SLOT} bash ${CMAKE_CURRENT_SOURCE_DIR}/windows/installer_test.sh --cpack ${CMAKE_BINARY_DIR}
            ${KELTO_HOST_XCLOSE} ${installed_programs})
    set_tests_properties(windows_installer PROPERTIES TIMEOUT 600 COST 129 RESOURCE_GROUPS wine:1)
else()
    string(APPEND not_run "windows_installer: no xclose for the build machine (KELTO_HOST_XCLOSE); scripts/build-windows.sh provides it\n")
    file(WRITE ${CMAKE_BINARY_DIR}/not-run-under-wine.txt "${not_run}")
endif()
