# The live session (/connect, /disconnect, negotiation, the run task). Its routes are part of every
# server run, so it is built into the server library.
target_sources(corvantis_host_server PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/session.cpp
  ${CMAKE_CURRENT_LIST_DIR}/video_run.cpp)
target_link_libraries(corvantis_host_server
  PUBLIC corvantis_host_control corvantis_host_quality corvantis_capture
  PRIVATE corvantis_rtc_codec nlohmann_json::nlohmann_json)
