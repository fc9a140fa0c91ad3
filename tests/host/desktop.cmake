corvantis_test(test_host_desktop SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/desktop_test.cpp LIBS corvantis_host_desktop)
