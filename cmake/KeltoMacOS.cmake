# The macOS side of the build: an application bundle with its identifier and the
# icon made from the same PNGs as the Linux and Windows ones
# (png2icns resources/macos/KeltoUtil.icns resources/icon/keltoutil-{16,32,48,256}.png).
# Not built here: see the README for what a macOS build needs.

set(KELTO_BUNDLE_ID "com.vintrabel.keltoutil")

function(kelto_macos_bundles)
    set(icns ${CMAKE_SOURCE_DIR}/resources/macos/KeltoUtil.icns)
    set_source_files_properties(${icns} PROPERTIES MACOSX_PACKAGE_LOCATION Resources)
    foreach(target ${ARGN})
        target_sources(${target} PRIVATE ${icns})
        set_target_properties(${target} PROPERTIES
            MACOSX_BUNDLE TRUE
            MACOSX_BUNDLE_BUNDLE_NAME KeltoUtil
            MACOSX_BUNDLE_GUI_IDENTIFIER ${KELTO_BUNDLE_ID}
            MACOSX_BUNDLE_ICON_FILE KeltoUtil.icns
            MACOSX_BUNDLE_BUNDLE_VERSION ${PROJECT_VERSION}
            MACOSX_BUNDLE_SHORT_VERSION_STRING ${PROJECT_VERSION}
            MACOSX_BUNDLE_COPYRIGHT "Vintrabel")
    endforeach()
    set_target_properties(KeltoUtilEmulated PROPERTIES
        MACOSX_BUNDLE_GUI_IDENTIFIER ${KELTO_BUNDLE_ID}.emulated)
endfunction()
