# Cross-builds the station's core for 64-bit Windows with Debian's mingw-w64 (POSIX
# threads, so std::thread and std::mutex work; everything linked statically, so a test
# executable runs without the compiler's DLLs beside it). ctest runs the executables
# under Wine through scripts/wine-run.
#
#   cmake -S . -B build-win -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake \
#         -DSTATION_WINDOWS_PREFIX=/path/to/the/libraries/built/for/windows
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(triple x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${triple}-gcc-posix)
set(CMAKE_CXX_COMPILER ${triple}-g++-posix)
set(CMAKE_RC_COMPILER ${triple}-windres)

# The libraries built for Windows (curl, libxlsxwriter, GoogleTest...) and mingw's own
# (zlib from libz-mingw-w64-dev); nothing is taken from the host's folders.
set(STATION_WINDOWS_PREFIX "" CACHE PATH "Prefix holding the libraries built for Windows")
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES STATION_WINDOWS_PREFIX)
set(CMAKE_FIND_ROOT_PATH ${STATION_WINDOWS_PREFIX} /usr/${triple})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static-libgcc -static-libstdc++")

# One Wine prefix per build folder, made by the first test that runs.
set(CMAKE_CROSSCOMPILING_EMULATOR env WINEPREFIX=${CMAKE_BINARY_DIR}/wine
    ${CMAKE_CURRENT_LIST_DIR}/../scripts/wine-run)
