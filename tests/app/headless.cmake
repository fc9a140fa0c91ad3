# The program without a window, in lab hosts (root): output lines, status through the page's own
# endpoints, relays between two programs, single instance, clean stop.
corvantis_test(test_app_headless SOURCES headless_test.cpp
  LIBS corvantis_testlab corvantis_testsupport corvantis_viewer_testclient nlohmann_json::nlohmann_json
  LABELS lab)
add_dependencies(test_app_headless corvantis-desktop)
target_compile_definitions(test_app_headless PRIVATE CORVANTIS_DESKTOP_BIN="$<TARGET_FILE:corvantis-desktop>")
