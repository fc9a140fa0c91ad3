corvantis_test(test_host_control
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/control_input_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/control_channel_test.cpp
  LIBS corvantis_host_control corvantis_input nlohmann_json::nlohmann_json)
