# Quality presets and adaptive bitrate, and the pure rules of the video send path (sequence and
# timestamp rewriting, burst pacing, the 2-second window and its RTCP counters). No I/O here: the
# session's run task and the control channel drive these pieces.
add_library(corvantis_host_quality STATIC
  ${CMAKE_CURRENT_LIST_DIR}/quality.cpp
  ${CMAKE_CURRENT_LIST_DIR}/video_rewriter.cpp
  ${CMAKE_CURRENT_LIST_DIR}/video_pacer.cpp
  ${CMAKE_CURRENT_LIST_DIR}/video_window.cpp
  ${CMAKE_CURRENT_LIST_DIR}/video_rtcp.cpp
  ${CMAKE_CURRENT_LIST_DIR}/video_send_path.cpp)
target_include_directories(corvantis_host_quality PUBLIC ${CMAKE_SOURCE_DIR}/src)
target_link_libraries(corvantis_host_quality PUBLIC corvantis_base PRIVATE corvantis_rtc_codec nlohmann_json::nlohmann_json)
