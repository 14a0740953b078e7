# Peer connections and data channels on GStreamer's webrtcbin. GStreamer and OpenSSL stay
# inside these sources; net/rtc.h includes neither.
add_library(tn_net_rtc STATIC
  ${CMAKE_CURRENT_LIST_DIR}/rtc_types.cpp
  ${CMAKE_CURRENT_LIST_DIR}/rtc_init.cpp
  ${CMAKE_CURRENT_LIST_DIR}/rtc_worker.cpp
  ${CMAKE_CURRENT_LIST_DIR}/rtc_certificate.cpp
  ${CMAKE_CURRENT_LIST_DIR}/rtc_ice.cpp
  ${CMAKE_CURRENT_LIST_DIR}/rtc_association.cpp
  ${CMAKE_CURRENT_LIST_DIR}/rtc_channel.cpp
  ${CMAKE_CURRENT_LIST_DIR}/rtc_peer.cpp
  ${CMAKE_CURRENT_LIST_DIR}/rtc_teardown.cpp
  ${CMAKE_CURRENT_LIST_DIR}/rtc_peer_connection.cpp)
target_include_directories(tn_net_rtc PUBLIC ${CMAKE_SOURCE_DIR}/src/client)
target_link_libraries(tn_net_rtc PRIVATE PkgConfig::GST OpenSSL::Crypto tn_net_base ${CMAKE_DL_LIBS} PUBLIC Threads::Threads)
tn_warnings(tn_net_rtc)
