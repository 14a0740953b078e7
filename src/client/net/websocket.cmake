# Asio and Beast compiled once, in their own library; users see only the definitions.
add_library(tn_beast STATIC ${CMAKE_CURRENT_LIST_DIR}/beast.cpp)
target_compile_definitions(tn_beast PUBLIC BOOST_ASIO_SEPARATE_COMPILATION BOOST_BEAST_SEPARATE_COMPILATION
  BOOST_ASIO_NO_DEPRECATED)
target_link_libraries(tn_beast PUBLIC Boost::headers PRIVATE OpenSSL::SSL OpenSSL::Crypto Threads::Threads)

# WebSocket client; Beast, Asio and OpenSSL stay inside its sources. The plain and the
# TLS stream are instantiated in files of their own so that they compile in parallel.
add_library(tn_net_ws STATIC
  ${CMAKE_CURRENT_LIST_DIR}/websocket.cpp
  ${CMAKE_CURRENT_LIST_DIR}/websocket_plain.cpp
  ${CMAKE_CURRENT_LIST_DIR}/websocket_tls.cpp)
target_include_directories(tn_net_ws PUBLIC ${CMAKE_SOURCE_DIR}/src/client)
target_link_libraries(tn_net_ws PRIVATE tn_beast tn_net_base OpenSSL::SSL OpenSSL::Crypto Threads::Threads)
tn_warnings(tn_net_ws)
