# The live session over a real server run, with a viewer made of our own WebRTC layers.
corvantis_test(test_host_session
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/server_test_client.cpp
    ${CMAKE_CURRENT_LIST_DIR}/session_test.cpp
  LIBS corvantis_host_server corvantis_rtc_fake_viewer corvantis_asio nlohmann_json::nlohmann_json
  LABELS host)
