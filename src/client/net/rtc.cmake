# Peer connections and data channels on libnice (ICE), OpenSSL (DTLS) and usrsctp (SCTP). None of
# them appears in net/rtc.h.
pkg_check_modules(NICE REQUIRED IMPORTED_TARGET nice)
find_library(USRSCTP_LIBRARY NAMES usrsctp REQUIRED)
find_path(USRSCTP_INCLUDE_DIR usrsctp.h REQUIRED)
add_library(tn_net_rtc STATIC
  ${CMAKE_CURRENT_LIST_DIR}/rtc_types.cpp
  ${CMAKE_CURRENT_LIST_DIR}/rtc_loop.cpp
  ${CMAKE_CURRENT_LIST_DIR}/rtc_certificate.cpp
  ${CMAKE_CURRENT_LIST_DIR}/rtc_dtls.cpp
  ${CMAKE_CURRENT_LIST_DIR}/rtc_dcep.cpp
  ${CMAKE_CURRENT_LIST_DIR}/rtc_sctp.cpp
  ${CMAKE_CURRENT_LIST_DIR}/rtc_ice.cpp
  ${CMAKE_CURRENT_LIST_DIR}/rtc_turn_tls.cpp
  ${CMAKE_CURRENT_LIST_DIR}/rtc_channel.cpp
  ${CMAKE_CURRENT_LIST_DIR}/rtc_peer.cpp
  ${CMAKE_CURRENT_LIST_DIR}/rtc_peer_link.cpp
  ${CMAKE_CURRENT_LIST_DIR}/rtc_peer_channels.cpp
  ${CMAKE_CURRENT_LIST_DIR}/rtc_peer_teardown.cpp
  ${CMAKE_CURRENT_LIST_DIR}/rtc_peer_connection.cpp)
target_include_directories(tn_net_rtc PUBLIC ${CMAKE_SOURCE_DIR}/src/client PRIVATE ${USRSCTP_INCLUDE_DIR})
target_link_libraries(tn_net_rtc PRIVATE PkgConfig::NICE OpenSSL::SSL OpenSSL::Crypto ${USRSCTP_LIBRARY} tn_net_base
  PUBLIC Threads::Threads)
tn_warnings(tn_net_rtc)
