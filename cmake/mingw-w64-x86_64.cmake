# Cross build for 64-bit Windows with Debian's MinGW-w64 (g++-mingw-w64-x86-64-posix).
#   cmake -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake -DKELTO_WINDOWS_DEPS=<prefix> ...
# The posix flavour of the compiler, because std::thread and std::mutex need it.
# Executables are linked statically (libgcc, libstdc++, winpthread), so they run on a
# Windows machine with nothing else installed; CTest runs them through Wine.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(KELTO_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${KELTO_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${KELTO_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${KELTO_MINGW_TRIPLE}-windres)

# Libraries cross-built for this target (libpng, libjpeg, hidapi, googletest) live in
# a prefix of their own beside MinGW's.
set(KELTO_WINDOWS_DEPS "" CACHE PATH "Prefix of the cross-built libraries")
set(CMAKE_FIND_ROOT_PATH /usr/${KELTO_MINGW_TRIPLE} ${KELTO_WINDOWS_DEPS})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# Debian's JUCE (module sources and the host's juceaide) is found where it is installed.
set(JUCE_DIR /usr/lib/x86_64-linux-gnu/cmake/JUCE-7.0.5 CACHE PATH "")

find_program(KELTO_WINE wine)
if(KELTO_WINE)
    # Through the slot wrapper: two tests at once, each in a Wine prefix and on an
    # X display of its own (tests/windows/wine_slot.sh).
    set(CMAKE_CROSSCOMPILING_EMULATOR bash ${CMAKE_CURRENT_LIST_DIR}/../tests/windows/wine_slot.sh ${KELTO_WINE})
endif()

# JUCE's GUI sources exceed COFF's 32767 sections without the big object format.
set(CMAKE_C_FLAGS_INIT "-Wa,-mbig-obj")
set(CMAKE_CXX_FLAGS_INIT "-Wa,-mbig-obj")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
