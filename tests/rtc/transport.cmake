# Tests of the transport half of the WebRTC stack, one binary per layer.
corvantis_test(rtc_nack_history_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/nack_history_transport_test.cpp
  LIBS corvantis_rtc)
corvantis_test(rtc_srtp_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/srtp_transport_test.cpp LIBS corvantis_rtc)
corvantis_test(rtc_dtls_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/dtls_transport_test.cpp LIBS corvantis_rtc)
corvantis_test(rtc_sctp_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/sctp_transport_test.cpp LIBS corvantis_rtc)
corvantis_test(rtc_ice_agent_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/ice_agent_test.cpp LIBS corvantis_rtc)
add_library(corvantis_rtc_fake_viewer STATIC ${CMAKE_CURRENT_LIST_DIR}/transport_fake_viewer.cpp)
target_link_libraries(corvantis_rtc_fake_viewer PUBLIC corvantis_rtc corvantis_rtc_codec)
target_include_directories(corvantis_rtc_fake_viewer PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_compile_definitions(corvantis_rtc_fake_viewer PRIVATE CORVANTIS_RTC_TEST_DATA="${CMAKE_CURRENT_LIST_DIR}/data")
corvantis_test(rtc_peer_connection_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/peer_connection_transport_test.cpp
  LIBS corvantis_rtc_fake_viewer)
