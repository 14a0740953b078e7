#pragma once

namespace tn {

class Client;
struct Settings;

// Opens the window and runs it until the user closes it. Returns the exit
// status: 0 after a normal run, 1 when the window or its renderer cannot be
// made. SDL_Quit and the client's end are the caller's.
int runWindow(Client& client, Settings& settings);

} // namespace tn
