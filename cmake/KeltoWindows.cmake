# The Windows side of the build (MinGW-w64 cross build, see mingw-w64-x86_64.cmake).

# pkg-config reads only the target's .pc files: the cross-built libraries in
# KELTO_WINDOWS_DEPS and MinGW's own (zlib). --static brings in what the static
# libraries need in turn (setupapi for hidapi, zlib for libpng).
set(ENV{PKG_CONFIG_LIBDIR} "${KELTO_WINDOWS_DEPS}/lib/pkgconfig:/usr/x86_64-w64-mingw32/lib/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
set(PKG_CONFIG_ARGN --static)

# The product executables: windowed (no console), and KeltoUtil.exe carries the
# icon, the version record and the manifest.
function(kelto_windows_executables)
    # The version record carries project(VERSION).
    set(rc ${CMAKE_BINARY_DIR}/resources/windows/KeltoUtil.rc)
    configure_file(${CMAKE_SOURCE_DIR}/resources/windows/KeltoUtil.rc.in ${rc} @ONLY)
    set_property(SOURCE ${rc} APPEND PROPERTY INCLUDE_DIRECTORIES ${CMAKE_SOURCE_DIR}/resources/windows)
    set_property(SOURCE ${rc} APPEND PROPERTY OBJECT_DEPENDS
        ${CMAKE_SOURCE_DIR}/resources/windows/KeltoUtil.ico
        ${CMAKE_SOURCE_DIR}/resources/windows/KeltoUtil.manifest)
    target_sources(KeltoUtil PRIVATE ${rc})
    foreach(target ${ARGN})
        set_target_properties(${target} PROPERTIES WIN32_EXECUTABLE TRUE)
    endforeach()
endfunction()
