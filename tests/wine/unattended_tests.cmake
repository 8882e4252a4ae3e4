# Unattended runs of the real program (/quiet, /log, exit codes), in the Wine session
# of the other wine tests, with virtual printers where a test needs them. Included from
# tests/wine/CMakeLists.txt after the session's variables and fixture are defined.

foreach(test quiet-no-printer quiet-printer unopenable-printer bad-command-lines)
  add_test(NAME wine.unattended-${test}
           COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/unattended_e2e.py ${test}
                   --state-dir ${session_dir}
                   --velkaro $<TARGET_FILE:velkaro>
                   --inspector $<TARGET_FILE:velkaro_inspector>
                   --virtual-printer $<TARGET_FILE:virtual-printer>
                   --artifacts ${artifacts_dir})
  set_tests_properties(wine.unattended-${test} PROPERTIES
    FIXTURES_REQUIRED wine_session RESOURCE_LOCK wine_session LABELS wine TIMEOUT 300)
endforeach()
