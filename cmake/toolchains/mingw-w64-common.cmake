# Shared by the MinGW-w64 toolchain files. The including file sets VELKARO_MINGW_TRIPLE
# and CMAKE_SYSTEM_PROCESSOR before including this one.

set(CMAKE_SYSTEM_NAME Windows)

# The -posix compilers carry the winpthreads threading model, which std::thread and
# friends need; the -win32 ones would leave parts of the standard library out.
set(CMAKE_C_COMPILER ${VELKARO_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${VELKARO_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${VELKARO_MINGW_TRIPLE}-windres)
set(CMAKE_OBJDUMP ${VELKARO_MINGW_TRIPLE}-objdump CACHE FILEPATH "objdump for the target")

set(CMAKE_FIND_ROOT_PATH /usr/${VELKARO_MINGW_TRIPLE})
# Tools the build and the tests run (Python, Wine, Xvfb) come from the host; headers
# and libraries only from the target sysroot.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
