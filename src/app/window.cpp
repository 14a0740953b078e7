/*
 * Opens a fixed-size SDL window with a renderer, sets up Dear ImGui scaled to the display, and
 * hands the saved settings to the client before any frame is drawn. Each pass of the frame loop
 * drains events, reads the client's status, builds the panel, renders, presents and sleeps. The
 * WindowState carries the window, the logo texture, the UI scale and the last talking flag from
 * frame to frame and into the panel. On quit the client is disconnected and the settings saved,
 * then ImGui, texture, renderer and window are torn down in that order.
 */
#include "window.h"

#include "assets.h"
#include "panel.h"
#include "settings.h"
#include "style.h"
#include "tn/client.h"

#include <SDL3/SDL.h>
#include <imgui.h>
#include <imgui_impl_sdl3.h>
#include <imgui_impl_sdlrenderer3.h>

#include <algorithm>
#include <chrono>
#include <thread>

namespace tn {
namespace {

// Size in logical units at content scale 1; at scale 1.5 the window asks for 705 by 1200.
constexpr int kBaseWidth = 470;
constexpr int kBaseHeight = 800;

// The image is decoded once and used for both the window icon and a texture; a decode failure
// leaves the window without an icon and yields null, which teardown checks for.
SDL_Texture* loadLogo(SDL_Window* window, SDL_Renderer* renderer)
{
    const std::span<const unsigned char> logo = logoData();
    // Passing true makes SDL close the memory stream whether or not decoding succeeds.
    SDL_Surface* surface = SDL_LoadBMP_IO(SDL_IOFromConstMem(logo.data(), logo.size()), true);
    if (!surface)
        return nullptr;
    SDL_SetWindowIcon(window, surface);
    SDL_Texture* texture = SDL_CreateTextureFromSurface(renderer, surface);
    SDL_DestroySurface(surface);
    return texture;
}

// Returns true when the frame carried the quit event.
bool handleEvents(WindowState& state, Client& client)
{
    // Every event goes to ImGui first so its input state stays whole. Losing focus switches
    // talking off and clears state.lastTalking, so the panel's record matches the client.
    bool quit = false;
    SDL_Event event;
    while (SDL_PollEvent(&event)) {
        ImGui_ImplSDL3_ProcessEvent(&event);
        if (event.type == SDL_EVENT_QUIT)
            quit = true;
        if (event.type == SDL_EVENT_WINDOW_FOCUS_LOST) {
            client.setTalking(false);
            state.lastTalking = false;
        }
    }
    return quit;
}

void followTextInput(SDL_Window* window)
{
    // SDL only delivers text events while text input is started; this mirrors ImGui's wish and
    // only toggles on a change.
    const bool wanted = ImGui::GetIO().WantTextInput;
    const bool active = SDL_TextInputActive(window);
    if (wanted && !active)
        SDL_StartTextInput(window);
    else if (!wanted && active)
        SDL_StopTextInput(window);
}

} // namespace

int runWindow(Client& client, Settings& settings)
{
    float contentScale = SDL_GetDisplayContentScale(SDL_GetPrimaryDisplay());
    // The negated test also catches NaN and scales below 1, so the window never goes below its
    // base size.
    if (!(contentScale >= 1)) // 0 on failure
        contentScale = 1;

    SDL_Window* window = SDL_CreateWindow("Talvo Nesku", static_cast<int>(kBaseWidth * contentScale),
                                          static_cast<int>(kBaseHeight * contentScale), SDL_WINDOW_HIGH_PIXEL_DENSITY);
    if (!window) {
        SDL_Log("%s", SDL_GetError());
        return 1;
    }
    int w = 0;
    int h = 0;
    // The size actually granted is read back; making it both the minimum and the maximum keeps the
    // window from being resized.
    SDL_GetWindowSize(window, &w, &h);
    SDL_SetWindowMinimumSize(window, w, h);
    SDL_SetWindowMaximumSize(window, w, h);

    SDL_Renderer* renderer = SDL_CreateRenderer(window, nullptr);
    if (!renderer) {
        SDL_DestroyWindow(window);
        return 1;
    }

    WindowState state;
    state.window = window;
    state.logoTexture = loadLogo(window, renderer);
    SDL_SetRenderVSync(renderer, 1);

    IMGUI_CHECKVERSION();
    ImGui::CreateContext();
    applyStyle();
    ImGui_ImplSDL3_InitForSDLRenderer(window, renderer);
    ImGui_ImplSDLRenderer3_Init(renderer);
    ImGuiIO& io = ImGui::GetIO();
    // No layout file is read or written.
    io.IniFilename = nullptr;

    // The smaller of the two ratios, at least 0.8: a granted 705 by 1200 gives 1.5, while 376 by
    // 640 gives 0.8.
    state.uiScale = std::max(0.8f, std::min(static_cast<float>(w) / kBaseWidth, static_cast<float>(h) / kBaseHeight));
    ImGui::GetStyle().ScaleAllSizes(state.uiScale);
    // The font lives in the program's read-only data: the atlas must never free it.
    ImFontConfig fontConfig;
    fontConfig.FontDataOwnedByAtlas = false;
    const std::span<const unsigned char> font = fontData();
    // A 16-pixel font at scale 1, 24 pixels at 1.5.
    io.Fonts->AddFontFromMemoryTTF(const_cast<unsigned char*>(font.data()), static_cast<int>(font.size()),
                                   16 * state.uiScale, &fontConfig);

    // The client keeps these values, so each engine it starts later begins with them.
    client.setNoiseCancellation(settings.noise);
    client.setEchoCancellation(settings.echo);
    client.setAutoGainControl(settings.agc);
    client.setVolume(settings.volume);

    // The frame that carried the quit event is still drawn in full; the loop ends after it.
    for (bool last = false; !last;) {
        last = handleEvents(state, client);
        ImGui_ImplSDLRenderer3_NewFrame();
        ImGui_ImplSDL3_NewFrame();
        ImGui::NewFrame();
        {
            const ClientStatus status = client.poll();
            buildPanel(state, client, settings, status);
            // Called after the panel is built, because the panel's widgets decide this frame's
            // WantTextInput.
            followTextInput(window);
            ImGui::Render();
            SDL_SetRenderDrawColor(renderer, 199, 199, 194, 255);
            SDL_RenderClear(renderer);
            ImGui_ImplSDLRenderer3_RenderDrawData(ImGui::GetDrawData(), renderer);
            SDL_RenderPresent(renderer);
            std::this_thread::sleep_for(std::chrono::milliseconds(8)); // goes on after a signal
        }
    }

    // The client goes first, while the window still exists; ImGui's backends shut down before its
    // context is destroyed, and the texture before the renderer that made it.
    client.disconnect();
    settings.save();
    ImGui_ImplSDLRenderer3_Shutdown();
    ImGui_ImplSDL3_Shutdown();
    ImGui::DestroyContext();
    if (state.logoTexture)
        SDL_DestroyTexture(state.logoTexture);
    SDL_DestroyRenderer(renderer);
    SDL_DestroyWindow(window);
    return 0;
}

} // namespace tn
