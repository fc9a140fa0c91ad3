corvantis_test(test_host_quality
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/video_rewriter_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/video_pacer_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/quality_presets_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/quality_controller_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/quality_messages_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/video_window_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/video_send_path_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/video_rtcp_test.cpp
  LIBS corvantis_host_quality corvantis_rtc_codec nlohmann_json::nlohmann_json)
