# Dear ImGui with its SDL 3 platform and SDL_Renderer backends, built from the
# sources scripts/setup keeps in its cache (it prints -DTN_IMGUI_DIR=...).
set(TN_IMGUI_DIR "" CACHE PATH "Dear ImGui 1.92.x source tree (imgui.h, backends/)")

if(NOT TN_IMGUI_DIR OR NOT EXISTS "${TN_IMGUI_DIR}/imgui.h")
  message(FATAL_ERROR "Dear ImGui not found (TN_IMGUI_DIR='${TN_IMGUI_DIR}'): run scripts/setup and "
                      "pass the arguments of 'scripts/setup --cmake-args' to cmake.")
endif()

# The backends and the client are written against the 1.92 API.
file(STRINGS "${TN_IMGUI_DIR}/imgui.h" _tn_imgui_version_line REGEX "^#define IMGUI_VERSION +\"")
string(REGEX REPLACE "^#define IMGUI_VERSION +\"([^\"]*)\".*" "\\1" TN_IMGUI_VERSION "${_tn_imgui_version_line}")
if(NOT TN_IMGUI_VERSION MATCHES "^1\\.92(\\.|$)")
  message(FATAL_ERROR "Dear ImGui in ${TN_IMGUI_DIR} is '${TN_IMGUI_VERSION}', 1.92.x is needed: rerun scripts/setup.")
endif()
message(STATUS "Dear ImGui ${TN_IMGUI_VERSION}: ${TN_IMGUI_DIR}")

add_library(imgui STATIC
  ${TN_IMGUI_DIR}/imgui.cpp
  ${TN_IMGUI_DIR}/imgui_draw.cpp
  ${TN_IMGUI_DIR}/imgui_tables.cpp
  ${TN_IMGUI_DIR}/imgui_widgets.cpp
  ${TN_IMGUI_DIR}/backends/imgui_impl_sdl3.cpp
  ${TN_IMGUI_DIR}/backends/imgui_impl_sdlrenderer3.cpp)
# SYSTEM: third-party headers must not trip the project's warning flags in its own targets.
target_include_directories(imgui SYSTEM PUBLIC ${TN_IMGUI_DIR} ${TN_IMGUI_DIR}/backends)
set_target_properties(imgui PROPERTIES POSITION_INDEPENDENT_CODE ON)
if(TARGET SDL3::SDL3-static)
  target_link_libraries(imgui PUBLIC SDL3::SDL3-static)
else()
  target_link_libraries(imgui PUBLIC SDL3::SDL3)
endif()
