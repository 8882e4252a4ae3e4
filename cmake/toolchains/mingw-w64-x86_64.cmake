# 64-bit Windows: the build that the Wine tests run (this host's Wine runs 64-bit
# programs only).
set(CMAKE_SYSTEM_PROCESSOR AMD64)
set(VELKARO_MINGW_TRIPLE x86_64-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64-common.cmake)
