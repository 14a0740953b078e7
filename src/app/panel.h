#pragma once

#include <cstddef>

struct SDL_Window;
struct SDL_Texture;

namespace tn {

class Client;
struct ClientStatus;
struct Settings;

// What the window keeps for its whole run besides the settings and the client.
struct WindowState {
    SDL_Window* window = nullptr;
    SDL_Texture* logoTexture = nullptr;
    float uiScale = 1;
    bool inSession = false;
    bool lastTalking = false;
    bool muteMic = false;
    bool muteSound = false;
    bool settingsOpen = false;
    char chatInput[1001] = {};
    size_t shownLineCount = 0;
};

// Builds the full-window panel and the Settings dialog for one frame, from the
// one status polled for it, and acts on what the user did.
void buildPanel(WindowState& state, Client& client, Settings& settings, const ClientStatus& status);

} // namespace tn
