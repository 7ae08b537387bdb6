# Cross-build for Windows x64 with MinGW-w64 (posix threads). The runtime
# (libgcc, libstdc++, winpthread) is linked statically, so the programs run on
# a Windows machine, or under Wine, with nothing else installed. Test programs
# run under Wine.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(_kalmet_triple x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${_kalmet_triple}-gcc-posix)
set(CMAKE_CXX_COMPILER ${_kalmet_triple}-g++-posix)
set(CMAKE_RC_COMPILER ${_kalmet_triple}-windres)

# Third-party libraries built for this target by scripts/deps.sh windows.
if(NOT KALMET_WINDOWS_DEPS_PREFIX)
  if(DEFINED ENV{KALMET_WINDOWS_DEPS_PREFIX})
    set(KALMET_WINDOWS_DEPS_PREFIX "$ENV{KALMET_WINDOWS_DEPS_PREFIX}")
  else()
    get_filename_component(KALMET_WINDOWS_DEPS_PREFIX
      "${CMAKE_CURRENT_LIST_DIR}/../build/windows-deps/prefix" ABSOLUTE)
  endif()
endif()
set(KALMET_WINDOWS_DEPS_PREFIX "${KALMET_WINDOWS_DEPS_PREFIX}" CACHE PATH
    "Prefix holding JsonCpp, GoogleTest and stb built for Windows")
# try_compile projects see the same toolchain and prefix.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES KALMET_WINDOWS_DEPS_PREFIX)

set(CMAKE_FIND_ROOT_PATH /usr/${_kalmet_triple} "${KALMET_WINDOWS_DEPS_PREFIX}")
list(APPEND CMAKE_PREFIX_PATH "${KALMET_WINDOWS_DEPS_PREFIX}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static-libgcc -static-libstdc++")

find_program(KALMET_WINE NAMES wine wine64)
if(KALMET_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR "${KALMET_WINE}")
endif()
