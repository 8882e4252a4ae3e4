# 32-bit Windows, the shipped build: i686-w64-mingw32 with the posix threading model.
set(CMAKE_SYSTEM_PROCESSOR x86)
set(VELKARO_MINGW_TRIPLE i686-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64-common.cmake)
