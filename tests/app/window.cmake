# The window: rules without a display, and the real window under Xvfb (Qt WebEngine) driven
# through a harness that runs runWindow on a test page.
corvantis_test(test_app_window_rules SOURCES window_rules_test.cpp
  LIBS corvantis_app_ui corvantis_testsupport LABELS app)

add_executable(window_harness window_harness.cpp)
target_link_libraries(window_harness PRIVATE corvantis_app_ui corvantis_app_core)

pkg_check_modules(CORVANTIS_WINDOW_TEST_X11 REQUIRED IMPORTED_TARGET x11)
corvantis_test(test_app_window SOURCES window_x11_test.cpp window_x11_support.cpp
  LIBS corvantis_testsupport nlohmann_json::nlohmann_json PkgConfig::CORVANTIS_WINDOW_TEST_X11 LABELS xvfb)
add_dependencies(test_app_window window_harness)
target_compile_definitions(test_app_window PRIVATE WINDOW_HARNESS="$<TARGET_FILE:window_harness>")
if(TARGET corvantis-desktop)
  # Not a dependency: the test skips while the program is not built.
  target_compile_definitions(test_app_window PRIVATE CORVANTIS_DESKTOP_BIN="$<TARGET_FILE:corvantis-desktop>")
endif()

# The window as a viewer in the lab (root): B's window connects to A with a pairing link. The X
# probe comes from tests/support (added after this folder; always there on X11).
if(TARGET corvantis-desktop)
  corvantis_test(test_app_window_lab SOURCES window_lab_test.cpp window_x11_support.cpp
    LIBS corvantis_testlab corvantis_testsupport nlohmann_json::nlohmann_json PkgConfig::CORVANTIS_WINDOW_TEST_X11
    LABELS lab xvfb)
  add_dependencies(test_app_window_lab corvantis-desktop corvantis-x-probe)
  target_compile_definitions(test_app_window_lab PRIVATE CORVANTIS_DESKTOP_BIN="$<TARGET_FILE:corvantis-desktop>"
    CORVANTIS_X_PROBE="$<TARGET_FILE:corvantis-x-probe>")
endif()
