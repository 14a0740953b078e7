/*
 * Starts SDL, loads, repairs and saves the settings, then runs either the headless session or the
 * window with one client.
 */
#include "command_line.h"
#include "headless.h"
#include "settings.h"
#include "tn/client.h"
#include "window.h"

#include <SDL3/SDL.h>
#include <SDL3/SDL_main.h>

#include <cstdio>
#include <memory>

int main(int argc, char* argv[])
{
    if (!SDL_Init(SDL_INIT_AUDIO | SDL_INIT_VIDEO)) {
        SDL_Log("%s", SDL_GetError());
        return 1;
    }

    tn::Settings settings;
    settings.settingsPath = tn::defaultSettingsPath();
    settings.load();
    settings.repair();
    settings.save();

    auto client = std::make_unique<tn::Client>();
    tn::Options options;
    // Read after the save, so values given on the command line are not in the file unless a later
    // save writes them.
    if (argc > 1)
        options = tn::readCommandLine(argc, argv, settings);

    int status = 0;
    if (options.optHeadless) {
        tn::runHeadless(*client, settings, options, stdout);
        client->disconnect();
    } else {
        status = tn::runWindow(*client, settings);
    }
    SDL_Quit();
    client.reset();
    return status;
}
