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

# The host half of the browser interop test (tests/browser/rtc/interop.test.mjs drives it).
add_executable(rtc_interop_host ${CMAKE_CURRENT_LIST_DIR}/interop_host.cpp)
target_link_libraries(rtc_interop_host PRIVATE corvantis_rtc corvantis_asio corvantis_testsupport nlohmann_json::nlohmann_json)
find_program(CORVANTIS_NODE_RTC node)
if(CORVANTIS_NODE_RTC)
  add_test(NAME browser_rtc_interop
    COMMAND ${CORVANTIS_NODE_RTC} --test --test-reporter=spec ${CMAKE_SOURCE_DIR}/tests/browser/rtc/interop.test.mjs
    WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}/tests/browser)
  set_tests_properties(browser_rtc_interop PROPERTIES LABELS "browser;lab" TIMEOUT 900
    ENVIRONMENT "CORVANTIS_RTC_INTEROP_HOST=$<TARGET_FILE:rtc_interop_host>;CORVANTIS_ARTIFACTS=${CMAKE_BINARY_DIR}/artifacts")
endif()
corvantis_test(rtc_rtcp_xr_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/rtcp_xr_transport_test.cpp LIBS corvantis_rtc corvantis_rtc_codec)
