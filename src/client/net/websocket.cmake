# Asio and Beast compiled once, in their own library; users see only the definitions.
add_library(tn_beast STATIC ${CMAKE_CURRENT_LIST_DIR}/beast.cpp)
target_compile_definitions(tn_beast PUBLIC BOOST_ASIO_SEPARATE_COMPILATION BOOST_BEAST_SEPARATE_COMPILATION
  BOOST_ASIO_NO_DEPRECATED)
target_link_libraries(tn_beast PUBLIC Boost::headers PRIVATE OpenSSL::SSL OpenSSL::Crypto Threads::Threads)

# The byte stream under the WebSocket streams of the client and of the test and
# room servers: plain TCP and TLS behind one interface, so that Beast's WebSocket
# code compiles once, not once per stream type.
add_library(tn_ws_transport STATIC
  ${CMAKE_CURRENT_LIST_DIR}/websocket_plain.cpp
  ${CMAKE_CURRENT_LIST_DIR}/websocket_tls.cpp)
target_include_directories(tn_ws_transport PUBLIC ${CMAKE_SOURCE_DIR}/src/client)
target_link_libraries(tn_ws_transport PUBLIC tn_beast OpenSSL::SSL OpenSSL::Crypto PRIVATE Threads::Threads)
tn_warnings(tn_ws_transport)

# WebSocket client; Beast, Asio and OpenSSL stay inside its sources.
add_library(tn_net_ws STATIC
  ${CMAKE_CURRENT_LIST_DIR}/websocket.cpp
  ${CMAKE_CURRENT_LIST_DIR}/websocket_stream.cpp
  ${CMAKE_CURRENT_LIST_DIR}/websocket_stream_upgrade.cpp
  ${CMAKE_CURRENT_LIST_DIR}/websocket_stream_read.cpp
  ${CMAKE_CURRENT_LIST_DIR}/websocket_stream_write.cpp)
target_include_directories(tn_net_ws PUBLIC ${CMAKE_SOURCE_DIR}/src/client)
target_link_libraries(tn_net_ws PRIVATE tn_ws_transport tn_beast tn_net_base OpenSSL::SSL OpenSSL::Crypto
  Threads::Threads)
tn_warnings(tn_net_ws)
