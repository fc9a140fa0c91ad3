# The host API server: port pair, HTTPS loop with its limits and time-outs, routing, admission.
add_library(corvantis_host_server STATIC
  ${CMAKE_CURRENT_LIST_DIR}/http_types.cpp
  ${CMAKE_CURRENT_LIST_DIR}/router.cpp
  ${CMAKE_CURRENT_LIST_DIR}/http_listen.cpp
  ${CMAKE_CURRENT_LIST_DIR}/http_server.cpp
  ${CMAKE_CURRENT_LIST_DIR}/server.cpp)
target_include_directories(corvantis_host_server PUBLIC ${CMAKE_SOURCE_DIR}/src)
target_link_libraries(corvantis_host_server
  PUBLIC corvantis_base corvantis_pairing corvantis_signaling corvantis_rtc corvantis_asio
  PRIVATE corvantis_netinfo)
