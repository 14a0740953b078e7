# WebSocket server base; Beast stays inside its sources.
add_library(tn_ws_server STATIC
  ${CMAKE_CURRENT_LIST_DIR}/ws_server.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ws_session.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ws_session_read.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ws_session_write.cpp)
target_include_directories(tn_ws_server PUBLIC ${CMAKE_SOURCE_DIR}/tools/room-server)
target_link_libraries(tn_ws_server PRIVATE tn_ws_transport tn_beast tn_net_base OpenSSL::SSL OpenSSL::Crypto
  Threads::Threads)
tn_warnings(tn_ws_server)
