# End-to-end printer runs: velkaro.exe against virtual printers, in the Wine session of
# the other wine tests. Included from tests/wine/CMakeLists.txt, after the session's
# variables (session_dir, artifacts_dir) and the wine_session fixture are defined. The
# virtual-printer target comes from the top-level CMakeLists.txt, which builds it for
# scripts/run.sh as well.

foreach(scenario one three chain write-fails)
  add_test(NAME wine.printer-${scenario}
           COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/printer_e2e.py ${scenario}
                   --state-dir ${session_dir}
                   --velkaro $<TARGET_FILE:velkaro>
                   --inspector $<TARGET_FILE:velkaro_inspector>
                   --virtual-printer $<TARGET_FILE:virtual-printer>
                   --artifacts ${artifacts_dir})
  # The printers live in the shared prefix for the length of one test: the tests take
  # turns with every other test of the session.
  set_tests_properties(wine.printer-${scenario} PROPERTIES
    FIXTURES_REQUIRED wine_session RESOURCE_LOCK wine_session LABELS wine TIMEOUT 300)
endforeach()
