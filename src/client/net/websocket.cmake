# WebSocket client; Beast, Asio and OpenSSL stay inside websocket.cpp.
add_library(tn_net_ws STATIC ${CMAKE_CURRENT_LIST_DIR}/websocket.cpp)
target_include_directories(tn_net_ws PUBLIC ${CMAKE_SOURCE_DIR}/src/client)
target_link_libraries(tn_net_ws PRIVATE Boost::headers tn_net_base PUBLIC OpenSSL::SSL OpenSSL::Crypto Threads::Threads)
tn_warnings(tn_net_ws)
