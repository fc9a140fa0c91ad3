# Wire codecs of the WebRTC stack: pure tests, no sockets.
corvantis_test(test_rtc_codec
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/stun_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/sdp_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/rtp_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/rtcp_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/dcep_test.cpp
  LIBS corvantis_rtc_codec)
target_compile_definitions(test_rtc_codec PRIVATE CORVANTIS_RTC_TEST_DATA="${CMAKE_CURRENT_LIST_DIR}/data")
