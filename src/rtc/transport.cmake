# Our WebRTC transport: one UDP socket shared by every peer connection, ICE-lite, DTLS-SRTP,
# SCTP data channels, tracks and RTCP. Built on the wire codecs of codec.cmake.
pkg_check_modules(SRTP2 REQUIRED IMPORTED_TARGET libsrtp2)
pkg_check_modules(USRSCTP REQUIRED IMPORTED_TARGET usrsctp)

add_library(corvantis_rtc STATIC
  ${CMAKE_CURRENT_LIST_DIR}/nack_history.cpp
  ${CMAKE_CURRENT_LIST_DIR}/srtp_session.cpp
  ${CMAKE_CURRENT_LIST_DIR}/dtls_transport.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sctp_transport.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ice_agent.cpp
  ${CMAKE_CURRENT_LIST_DIR}/udp_mux.cpp
  ${CMAKE_CURRENT_LIST_DIR}/track.cpp
  ${CMAKE_CURRENT_LIST_DIR}/rtcp_xr.cpp
  ${CMAKE_CURRENT_LIST_DIR}/data_channel.cpp
  ${CMAKE_CURRENT_LIST_DIR}/peer_connection.cpp
  ${CMAKE_CURRENT_LIST_DIR}/api.cpp
)
target_include_directories(corvantis_rtc PUBLIC ${CMAKE_SOURCE_DIR}/src)
target_link_libraries(corvantis_rtc
  PUBLIC corvantis_base
  PRIVATE corvantis_asio corvantis_pairing OpenSSL::SSL OpenSSL::Crypto PkgConfig::SRTP2 PkgConfig::USRSCTP Threads::Threads)
if(TARGET corvantis_rtc_codec)
  target_link_libraries(corvantis_rtc PUBLIC corvantis_rtc_codec)
endif()
