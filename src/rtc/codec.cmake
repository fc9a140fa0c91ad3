# The I/O-free half of the WebRTC stack: parsers and writers of everything that comes off the wire.
add_library(corvantis_rtc_codec STATIC
  ${CMAKE_CURRENT_LIST_DIR}/stun.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sdp.cpp
  ${CMAKE_CURRENT_LIST_DIR}/rtp.cpp
  ${CMAKE_CURRENT_LIST_DIR}/rtcp.cpp
  ${CMAKE_CURRENT_LIST_DIR}/dcep.cpp)
target_link_libraries(corvantis_rtc_codec PUBLIC corvantis_base PRIVATE OpenSSL::Crypto fmt::fmt)
