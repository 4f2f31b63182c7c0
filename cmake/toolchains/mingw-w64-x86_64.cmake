# 64-bit Windows with Debian's MinGW-w64 GCC, in its variant with POSIX
# threads (the one whose libstdc++ has std::thread and std::mutex).
# Executables link the compiler's runtime (libgcc, libstdc++, winpthread) in
# statically, so that they run without DLLs beside them.
#
# TOLVANE_WINDOWS_DEPS: the prefix that holds the libraries built for Windows
# (scripts/windows-deps); it is searched before the compiler's own sysroot,
# which holds the Windows API and zlib (libz-mingw-w64-dev).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)
set(CMAKE_AR x86_64-w64-mingw32-gcc-ar-posix CACHE FILEPATH "")
set(CMAKE_RANLIB x86_64-w64-mingw32-gcc-ranlib-posix CACHE FILEPATH "")

set(CMAKE_EXE_LINKER_FLAGS_INIT -static)

if(NOT IS_DIRECTORY "${TOLVANE_WINDOWS_DEPS}/lib")
  message(FATAL_ERROR "TOLVANE_WINDOWS_DEPS (\"${TOLVANE_WINDOWS_DEPS}\") holds no libraries built for Windows: "
    "scripts/windows-deps --link build/windows-deps builds them, as make windows does")
endif()
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES TOLVANE_WINDOWS_DEPS)
set(CMAKE_FIND_ROOT_PATH ${TOLVANE_WINDOWS_DEPS} /usr/x86_64-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# Static libraries only.
set(CMAKE_PROJECT_INCLUDE ${CMAKE_CURRENT_LIST_DIR}/static-libraries.cmake)
set(ENV{PKG_CONFIG_LIBDIR} "${TOLVANE_WINDOWS_DEPS}/lib/pkgconfig:/usr/x86_64-w64-mingw32/lib/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
set(PKG_CONFIG_ARGN --static)
