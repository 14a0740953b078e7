# The room protocol (pure logic, no sockets), the room-server executable and the
# scripted fixture that the engine's tests run in process.
add_library(tn_room STATIC ${CMAKE_CURRENT_LIST_DIR}/room.cpp)
target_include_directories(tn_room PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(tn_room PRIVATE nlohmann_json::nlohmann_json OpenSSL::Crypto)
tn_warnings(tn_room)

add_executable(room-server ${CMAKE_CURRENT_LIST_DIR}/main.cpp)
target_link_libraries(room-server PRIVATE tn_room tn_ws_server)
tn_warnings(room-server)

# In-process server for the engine's protocol tests; the header is Beast-free.
add_library(tn_room_fixture STATIC ${CMAKE_CURRENT_LIST_DIR}/fixture.cpp)
target_link_libraries(tn_room_fixture PUBLIC tn_room PRIVATE tn_ws_server nlohmann_json::nlohmann_json)
tn_warnings(tn_room_fixture)
