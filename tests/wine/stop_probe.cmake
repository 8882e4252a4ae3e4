# A program that stops unexpectedly in each way the program can, with the program's
# record and its end of unexpected stops; built by both Windows builds, so that the
# Wine tests run it 64-bit and 32-bit.
add_executable(velkaro_unexpected_stop_probe WIN32 ${CMAKE_CURRENT_LIST_DIR}/unexpected_stop_probe.cpp)
target_link_libraries(velkaro_unexpected_stop_probe PRIVATE velkaro_core velkaro_win32
                                                            velkaro_warnings)
set_target_properties(velkaro_unexpected_stop_probe PROPERTIES
  RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/tests/wine)
