# What the WebSocket and the peer connections share: callback slots and the exit guard.
add_library(tn_net_base STATIC ${CMAKE_CURRENT_LIST_DIR}/exit_guard.cpp)
target_include_directories(tn_net_base PUBLIC ${CMAKE_SOURCE_DIR}/src/client)
target_link_libraries(tn_net_base PRIVATE OpenSSL::SSL PUBLIC Threads::Threads)
tn_warnings(tn_net_base)
