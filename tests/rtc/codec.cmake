# Wire codecs of the WebRTC stack: pure tests, no sockets.
corvantis_test(test_rtc_codec
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/stun_test.cpp
  LIBS corvantis_rtc_codec)
