# The layers of the program and of its tests, and the check that holds the
# build to them: a target links only targets of the layers named under its own
# (directly; what those link is checked in turn, so keltoutil, say, can never
# reach a GUI module through the emulator). Every target made here has a layer:
#   kelto_layer(TARGET LAYER)
# kelto_check_layers() runs at the end of the top-level CMakeLists.txt and
# stops the configuration on the first target that breaks the rule.

# layer                what its targets may link (of ours; every layer may link
#                      the "build" layer: the compiler's settings)
set(KELTO_LAYERS
    "build             :"
    "juce_core         :"
    "juce_gui          : juce_core"
    "resources         :"
    "device            :"
    "core              : juce_core"
    "emulator          : core device"
    "gui               : core juce_gui"
    "emulator_panels   : emulator juce_gui"
    "app               : gui resources"
    "window_program    : app emulator_panels"
    "cli11             :"
    "command_line      : core emulator cli11"
    # Test support and test programs: a core test has no GUI module either.
    "test_core_support : core emulator device"
    "test_core_main    : test_core_support"
    "core_test         : test_core_main test_core_support core emulator device"
    "test_gui_support  : test_core_support app emulator_panels"
    "test_gui_main     : test_gui_support"
    "gui_test          : test_gui_main test_gui_support"
    # What runs beside the program in the tests and benchmarks.
    "device_test       : device"
    "standin           : device"
    "tool              :"
    "bench             : app emulator_panels juce_gui"
    "fuzz_juce         :"
    "fuzz              : fuzz_juce")
# Layers that may link JUCE's module targets (juce::juce_*) themselves.
set(KELTO_JUCE_LAYERS juce_core juce_gui fuzz_juce)

foreach(entry ${KELTO_LAYERS})
    string(REGEX MATCH "^([a-z0-9_]+) *:(.*)$" _ "${entry}")
    string(STRIP "${CMAKE_MATCH_2}" below)
    separate_arguments(below UNIX_COMMAND "${below}")
    set_property(GLOBAL PROPERTY KELTO_LAYER_${CMAKE_MATCH_1} "${below}")
    set_property(GLOBAL APPEND PROPERTY KELTO_LAYER_NAMES ${CMAKE_MATCH_1})
endforeach()

function(kelto_layer target layer)
    get_property(names GLOBAL PROPERTY KELTO_LAYER_NAMES)
    if(NOT layer IN_LIST names)
        message(FATAL_ERROR "${target}: no layer \"${layer}\" (cmake/KeltoLayers.cmake lists them)")
    endif()
    set_property(TARGET ${target} PROPERTY KELTO_LAYER ${layer})
endfunction()

# Every target defined in this directory and below.
function(kelto_targets_below dir out)
    get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
    get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
    foreach(sub ${subdirs})
        kelto_targets_below(${sub} more)
        list(APPEND targets ${more})
    endforeach()
    set(${out} ${targets} PARENT_SCOPE)
endfunction()

function(kelto_check_layers)
    kelto_targets_below(${CMAKE_SOURCE_DIR} targets)
    set(broken "")
    foreach(target ${targets})
        get_target_property(type ${target} TYPE)
        # JUCE's module targets and the system libraries it looks for (made
        # where find_package(JUCE) ran) and custom commands are not the
        # program's own.
        if(type STREQUAL UTILITY OR target MATCHES "^(juce_|pkgconfig_)")
            continue()
        endif()
        get_target_property(layer ${target} KELTO_LAYER)
        if(NOT layer)
            string(APPEND broken "  ${target} has no layer: give it one with kelto_layer()\n")
            continue()
        endif()
        get_property(below GLOBAL PROPERTY KELTO_LAYER_${layer})
        get_target_property(links ${target} LINK_LIBRARIES)
        get_target_property(interface ${target} INTERFACE_LINK_LIBRARIES)
        set(items "")
        foreach(item IN LISTS links interface)
            # A static library records its private links as $<LINK_ONLY:...>.
            string(REGEX REPLACE "^\\$<LINK_ONLY:(.+)>$" "\\1" item "${item}")
            list(APPEND items "${item}")
        endforeach()
        list(REMOVE_DUPLICATES items)
        foreach(item IN LISTS items)
            if(NOT item OR NOT TARGET "${item}")
                continue()
            endif()
            get_target_property(aliased ${item} ALIASED_TARGET)
            if(aliased)
                set(item ${aliased})
            endif()
            get_target_property(item_layer ${item} KELTO_LAYER)
            if(item_layer)
                if(NOT item_layer STREQUAL build AND NOT item_layer IN_LIST below)
                    string(APPEND broken "  ${target} (${layer}) links ${item} (${item_layer}); ${layer} links only: ${below}\n")
                endif()
            elseif(item MATCHES "^juce_" AND NOT layer IN_LIST KELTO_JUCE_LAYERS)
                string(APPEND broken "  ${target} (${layer}) links JUCE's ${item} itself; only ${KELTO_JUCE_LAYERS} do\n")
            endif()
        endforeach()
    endforeach()
    if(broken)
        message(FATAL_ERROR "The layers are broken (cmake/KeltoLayers.cmake):\n${broken}")
    endif()
endfunction()

# The compiler's warnings for the program's own code (not JUCE's): linked
# privately by every target of ours.
add_library(kelto_warnings INTERFACE)
add_library(kelto::warnings ALIAS kelto_warnings)
kelto_layer(kelto_warnings build)
if(CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
    target_compile_options(kelto_warnings INTERFACE -Wall -Wextra -Wno-unused-parameter)
endif()
