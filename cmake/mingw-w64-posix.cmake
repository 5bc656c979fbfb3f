# Cross compiling for 64-bit Windows on Debian with MinGW-w64, POSIX threads
# (g++-mingw-w64-x86-64-posix): std::thread and std::mutex need them.
# ZEM_WINDOWS_PREFIX names the folder of the Windows builds of Qt and the libraries
# (scripts/build-windows-deps prints it); the Qt build itself runs without it.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(ZEM_MINGW x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${ZEM_MINGW}-gcc-posix)
set(CMAKE_CXX_COMPILER ${ZEM_MINGW}-g++-posix)
set(CMAKE_RC_COMPILER ${ZEM_MINGW}-windres)
set(CMAKE_FIND_ROOT_PATH /usr/${ZEM_MINGW})
if(DEFINED ENV{ZEM_WINDOWS_PREFIX} AND NOT ZEM_WINDOWS_PREFIX)
  set(ZEM_WINDOWS_PREFIX "$ENV{ZEM_WINDOWS_PREFIX}")
endif()
if(ZEM_WINDOWS_PREFIX)
  list(PREPEND CMAKE_FIND_ROOT_PATH "${ZEM_WINDOWS_PREFIX}")
endif()
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES ZEM_WINDOWS_PREFIX)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# pkg-config (libsodium, libpq) looks at the Windows libraries only.
if(ZEM_WINDOWS_PREFIX)
  set(ENV{PKG_CONFIG_LIBDIR} "${ZEM_WINDOWS_PREFIX}/lib/pkgconfig")
  set(ENV{PKG_CONFIG_PATH} "")
endif()
