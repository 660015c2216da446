# Cross toolchain for Windows x64 with Debian's mingw-w64 (POSIX thread model,
# so std::thread and std::mutex work). Tests run through Wine (see the
# windows configuration in CMakeLists.txt).
#   UVO_WINDOWS_DEPS  prefix of the dependencies scripts/windows-deps.sh built
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(UVO_MINGW_TRIPLE x86_64-w64-mingw32)

set(CMAKE_C_COMPILER ${UVO_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${UVO_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${UVO_MINGW_TRIPLE}-windres)
set(CMAKE_AR ${UVO_MINGW_TRIPLE}-gcc-ar-posix CACHE FILEPATH "")
set(CMAKE_RANLIB ${UVO_MINGW_TRIPLE}-gcc-ranlib-posix CACHE FILEPATH "")
set(CMAKE_OBJDUMP ${UVO_MINGW_TRIPLE}-objdump CACHE FILEPATH "")

# Headers and libraries come from the mingw sysroot and the dependency
# prefix only; programs (pkg-config, python3) from the build machine.
set(CMAKE_FIND_ROOT_PATH /usr/${UVO_MINGW_TRIPLE})
if(DEFINED UVO_WINDOWS_DEPS)
  list(APPEND CMAKE_FIND_ROOT_PATH ${UVO_WINDOWS_DEPS})
endif()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES UVO_WINDOWS_DEPS)
