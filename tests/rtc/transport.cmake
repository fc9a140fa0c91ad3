# Tests of the transport half of the WebRTC stack, one binary per layer.
corvantis_test(rtc_nack_history_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/nack_history_transport_test.cpp
  LIBS corvantis_rtc)
corvantis_test(rtc_srtp_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/srtp_transport_test.cpp LIBS corvantis_rtc)
corvantis_test(rtc_dtls_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/dtls_transport_test.cpp LIBS corvantis_rtc)
corvantis_test(rtc_sctp_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/sctp_transport_test.cpp LIBS corvantis_rtc)
corvantis_test(rtc_ice_agent_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/ice_agent_test.cpp LIBS corvantis_rtc)
