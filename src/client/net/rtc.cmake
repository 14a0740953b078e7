# Peer connections and data channels on libnice (ICE), OpenSSL (DTLS) and usrsctp (SCTP). None of
# them appears in net/rtc.h.
# libnice is the static one scripts/setup builds (-DTN_NICE_DIR): Debian's shared one is built
# with UPnP, which would load an HTTP client, Kerberos, SQLite and ICU into the program. A static
# library names none of its own dependencies: they are listed here.
set(TN_NICE_DIR "" CACHE PATH "libnice built by scripts/setup (static, without UPnP)")
if(NOT EXISTS "${TN_NICE_DIR}/lib/libnice.a")
  message(FATAL_ERROR "no static libnice in TN_NICE_DIR='${TN_NICE_DIR}': run scripts/setup and pass its "
                      "CMake arguments (scripts/setup --cmake-args)")
endif()
pkg_check_modules(GLIB REQUIRED IMPORTED_TARGET GLOBAL gio-2.0 gobject-2.0 gthread-2.0 glib-2.0)
# Global: the tests that look at libnice's own types link it too.
add_library(tn_nice STATIC IMPORTED GLOBAL)
set_target_properties(tn_nice PROPERTIES IMPORTED_LOCATION ${TN_NICE_DIR}/lib/libnice.a
  INTERFACE_INCLUDE_DIRECTORIES "${TN_NICE_DIR}/include;${TN_NICE_DIR}/include/nice"
  INTERFACE_LINK_LIBRARIES "PkgConfig::GLIB;OpenSSL::SSL;OpenSSL::Crypto")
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
target_link_libraries(tn_net_rtc PRIVATE tn_nice OpenSSL::SSL OpenSSL::Crypto ${USRSCTP_LIBRARY} tn_net_base
  PUBLIC Threads::Threads)
tn_warnings(tn_net_rtc)
