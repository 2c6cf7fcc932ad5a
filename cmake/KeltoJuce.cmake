# JUCE, compiled once, in two static libraries. Each JUCE module target carries
# its sources and those of the modules it depends on, so each is linked from
# one place only: the non-GUI modules into kelto_juce_core; for the GUI layer
# only the GUI modules' own sources go into kelto_juce_gui, which builds on
# kelto_juce_core. keltoutil links the first alone and so never loads X11,
# freetype or fontconfig. Included from the top-level CMakeLists.txt.
add_library(kelto_juce_core STATIC)
add_library(kelto::juce_core ALIAS kelto_juce_core)
kelto_layer(kelto_juce_core juce_core)
target_link_libraries(kelto_juce_core
    PRIVATE
        juce::juce_core
        juce::juce_events
        juce::juce_audio_basics
        juce::juce_audio_devices
    PUBLIC
        juce::juce_recommended_config_flags
        PkgConfig::JUCE_CORE_SYSLIBS)
target_compile_definitions(kelto_juce_core PUBLIC
    JUCE_WEB_BROWSER=0
    JUCE_USE_CURL=0
    JUCE_JACK=0
    JUCE_MODAL_LOOPS_PERMITTED=1
    JUCE_STANDALONE_APPLICATION=1
    JUCE_DISPLAY_SPLASH_SCREEN=0
    JUCE_USE_XRANDR=1
    JUCE_APPLICATION_NAME_STRING="KeltoUtil"
    JUCE_APPLICATION_VERSION_STRING="${PROJECT_VERSION}")
target_include_directories(kelto_juce_core INTERFACE
    $<TARGET_PROPERTY:kelto_juce_core,INCLUDE_DIRECTORIES>)
target_compile_definitions(kelto_juce_core INTERFACE
    $<TARGET_PROPERTY:kelto_juce_core,COMPILE_DEFINITIONS>)
set_target_properties(kelto_juce_core PROPERTIES POSITION_INDEPENDENT_CODE ON)

if(KELTO_BUILD_GUI)
    set(KELTO_JUCE_GUI_MODULES juce_data_structures juce_graphics juce_gui_basics)
    set(KELTO_JUCE_GUI_SOURCES)
    foreach(module ${KELTO_JUCE_GUI_MODULES})
        get_target_property(module_sources ${module} INTERFACE_SOURCES)
        list(APPEND KELTO_JUCE_GUI_SOURCES ${module_sources})
    endforeach()
    add_library(kelto_juce_gui STATIC ${KELTO_JUCE_GUI_SOURCES})
    add_library(kelto::juce_gui ALIAS kelto_juce_gui)
    kelto_layer(kelto_juce_gui juce_gui)
    target_link_libraries(kelto_juce_gui PUBLIC kelto::juce_core PkgConfig::JUCE_GUI_SYSLIBS)
    if(WIN32)
        # The system library juce_gui_basics names for MinGW (its display
        # vblank thread); it came with the module target, whose sources alone
        # are taken here.
        target_link_libraries(kelto_juce_gui PUBLIC dxgi)
    endif()
    foreach(module ${KELTO_JUCE_GUI_MODULES})
        target_compile_definitions(kelto_juce_gui PUBLIC JUCE_MODULE_AVAILABLE_${module}=1)
    endforeach()
    set_target_properties(kelto_juce_gui PROPERTIES POSITION_INDEPENDENT_CODE ON)
endif()
