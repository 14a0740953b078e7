/*
 * Draws the whole window each frame with Dear ImGui in immediate mode. Each helper both draws its
 * widgets and acts on the clicks it sees, calling the Client and saving Settings at once.
 * WindowState carries what must outlive a frame: whether a session is open, the last talking state
 * sent and the chat draft. Every section reads the one ClientStatus polled for the frame, so they
 * agree on room and roster.
 */
#include "panel.h"

#include "settings.h"
#include "tn/client.h"

#include <SDL3/SDL.h>
#include <imgui.h>

#include <algorithm>
#include <cfloat>
#include <cstdint>

namespace tn {
namespace {

constexpr ImGuiWindowFlags kPanelFlags = ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize
    | ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoCollapse
    | ImGuiWindowFlags_NoSavedSettings;

void header(const WindowState& state)
{
    const float s = state.uiScale;
    if (state.logoTexture) {
        // The SDL_Texture pointer itself is the texture ID handed to ImGui; sizes here and below
        // are multiplied by uiScale.
        ImGui::Image(ImTextureRef(static_cast<ImTextureID>(reinterpret_cast<intptr_t>(state.logoTexture))),
                     ImVec2(36 * s, 36 * s));
        ImGui::SameLine();
    }
    ImGui::TextUnformatted("Talvo Nesku");
    ImGui::Separator();
}

void newCode(WindowState& state, Client& client, Settings& settings, const ClientStatus& status)
{
    // Only a session that is hosting right now moves to the new code; a guest's,
    // or one still connecting, goes on under the old one.
    const bool restart = state.inSession && status.isHost;
    // The old session is left before the code changes, and the new code and key are saved before
    // the reconnect below uses them.
    if (restart) {
        client.disconnect();
        state.inSession = false;
    }
    settings.code = generateRoomCode();
    settings.hostKey = generateHostKey();
    settings.save();
    if (restart) {
        client.connect(settings.server, settings.name, settings.code, true, settings.hostKey);
        state.inSession = true;
    }
}

void sessionControls(WindowState& state, Client& client, Settings& settings, const ClientStatus& status)
{
    const float s = state.uiScale;
    ImGui::SetNextItemWidth(-55 * s);
    // InputText returns true on each edit, so the name is saved on every keystroke.
    if (ImGui::InputText("Name", settings.name, sizeof settings.name))
        settings.save();

    ImGui::Text("Code: %s", settings.code.c_str());
    ImGui::SameLine();
    if (ImGui::Button("Copy"))
        SDL_SetClipboardText(settings.code.c_str());
    ImGui::SameLine();
    if (ImGui::Button("New code"))
        newCode(state, client, settings, status);

    // Two buttons and one spacing fill the row: with 300 available and spacing 7, each button is
    // 146.5 wide.
    const float half = (ImGui::GetContentRegionAvail().x - ImGui::GetStyle().ItemSpacing.x) * 0.5f;
    // Host and Join are disabled while in a session and Leave is disabled outside one, so connect
    // and disconnect alternate.
    ImGui::BeginDisabled(state.inSession);
    if (ImGui::Button("Host", ImVec2(half, 0))) {
        client.connect(settings.server, settings.name, settings.code, true, settings.hostKey);
        state.inSession = true;
    }
    ImGui::EndDisabled();
    ImGui::SameLine();
    ImGui::BeginDisabled(!state.inSession);
    if (ImGui::Button("Leave", ImVec2(half, 0))) {
        client.disconnect();
        state.inSession = false;
        // Talking stops with the session, and lastTalking follows, so talkControls sees a change
        // and calls setTalking again when talking resumes.
        client.setTalking(false);
        state.lastTalking = false;
    }
    ImGui::EndDisabled();

    ImGui::BeginDisabled(state.inSession);
    ImGui::SetNextItemWidth(-75 * s);
    ImGui::InputTextWithHint("##join", "12345-67890", settings.joinCode, sizeof settings.joinCode);
    ImGui::SameLine();
    if (ImGui::Button("Join", ImVec2(68 * s, 0))) {
        // A guest joins with the typed code and no host key.
        client.connect(settings.server, settings.name, settings.joinCode, false, "");
        state.inSession = true;
    }
    ImGui::EndDisabled();

    ImGui::TextWrapped("%s", status.status.c_str());
}

void people(const WindowState& state, const ClientStatus& status)
{
    ImGui::Separator();
    ImGui::TextUnformatted("People");
    ImGui::BeginChild("people", ImVec2(0, 78 * state.uiScale), ImGuiChildFlags_Borders);
    if (status.roster.empty())
        ImGui::TextDisabled("Host or enter a code to join.");
    for (const RosterEntry& entry : status.roster)
        ImGui::Text("%s  %s%s", entry.talking ? ">" : " ", entry.name.c_str(),
                    entry.id == status.hostId ? " (host)" : "");
    ImGui::EndChild();
}

void talkControls(WindowState& state, Client& client, Settings& settings, const ClientStatus& status)
{
    const float s = state.uiScale;
    if (ImGui::RadioButton("Push to talk", !settings.openMic))
        settings.openMic = false;
    ImGui::SameLine();
    if (ImGui::RadioButton("Open mic", settings.openMic))
        settings.openMic = true;

    // One identity under both labels: a press held while the label changes stays one press.
    ImGui::BeginDisabled(!status.inRoom || state.muteMic || settings.openMic);
    ImGui::Button(state.lastTalking ? "Talking###talk" : "Hold to talk (Space)###talk", ImVec2(-FLT_MIN, 40 * s));
    const bool buttonHeld = ImGui::IsItemActive() && ImGui::IsMouseDown(ImGuiMouseButton_Left);
    ImGui::EndDisabled();

    // Space talks only while this window has the keyboard and no field is being typed into.
    const bool focused = (SDL_GetWindowFlags(state.window) & SDL_WINDOW_INPUT_FOCUS) != 0;
    const bool spaceDown = focused && !ImGui::GetIO().WantTextInput && ImGui::IsKeyDown(ImGuiKey_Space);
    // Talking needs a room and an unmuted mic, then any one of open mic, the held button or Space;
    // open mic while muted gives false.
    const bool talking = status.inRoom && !state.muteMic && (settings.openMic || buttonHeld || spaceDown);
    // setTalking is called only when the computed state changes, not every frame.
    if (talking != state.lastTalking) {
        client.setTalking(talking);
        state.lastTalking = talking;
    }

    if (ImGui::Checkbox("Mute mic", &state.muteMic))
        client.setMicMuted(state.muteMic);
    ImGui::SameLine();
    if (ImGui::Checkbox("Mute sound", &state.muteSound))
        client.setSoundMuted(state.muteSound);

    float percent = 100 * settings.volume;
    ImGui::SetNextItemWidth(-70 * s);
    // The slider shows the volume as a percentage, 0.8 as 80, and AlwaysClamp keeps typed values
    // within 0 to 100, so 150 stores 1.0.
    if (ImGui::SliderFloat("Volume", &percent, 0, 100, "%.0f%%", ImGuiSliderFlags_AlwaysClamp)) {
        settings.volume = percent / 100;
        client.setVolume(settings.volume);
        settings.save();
    }
}

void chat(WindowState& state, Client& client, const ClientStatus& status)
{
    const float s = state.uiScale;
    ImGui::Separator();
    ImGui::TextUnformatted("Chat");
    // Leaves 95 scaled pixels below for the message row and the Settings button, but never shrinks
    // the log under 70.
    const float height = std::max(ImGui::GetContentRegionAvail().y - 95 * s, 70 * s);
    ImGui::BeginChild("chat", ImVec2(0, height), ImGuiChildFlags_Borders);
    for (const std::string& line : status.lines)
        ImGui::TextWrapped("%s", line.c_str());
    // Scrolls to the newest line only when the count differs from the last frame's, so the user
    // can scroll back while nothing new arrives.
    if (status.lines.size() != state.shownLineCount) {
        ImGui::SetScrollHereY(1.0f);
        state.shownLineCount = status.lines.size();
    }
    ImGui::EndChild();

    ImGui::BeginDisabled(!status.inRoom);
    ImGui::SetNextItemWidth(-75 * s);
    const bool entered = ImGui::InputTextWithHint("##message", "Type a message...", state.chatInput,
                                                  sizeof state.chatInput, ImGuiInputTextFlags_EnterReturnsTrue);
    ImGui::SameLine();
    const bool sent = ImGui::Button("Send", ImVec2(68 * s, 0));
    // Enter or Send sends a non-empty draft once and then clears it.
    if ((entered || sent) && state.chatInput[0] != '\0') {
        client.sendChat(state.chatInput);
        state.chatInput[0] = '\0';
    }
    ImGui::EndDisabled();
}

void settingsDialog(WindowState& state, Client& client, Settings& settings)
{
    if (ImGui::Button("Settings", ImVec2(-FLT_MIN, 0))) {
        state.settingsOpen = true;
        ImGui::OpenPopup("Settings");
    }
    // Reopening an open popup changes nothing; the modal's close button clears the flag through
    // the pointer passed below, which stops the reopening.
    if (state.settingsOpen)
        ImGui::OpenPopup("Settings");

    if (!ImGui::BeginPopupModal("Settings", &state.settingsOpen, ImGuiWindowFlags_AlwaysAutoResize))
        return;
    if (ImGui::Checkbox("Noise cancellation", &settings.noise)) {
        // Each option reaches the client and the file at once.
        client.setNoiseCancellation(settings.noise);
        settings.save();
    }
    if (ImGui::Checkbox("Echo cancellation", &settings.echo)) {
        client.setEchoCancellation(settings.echo);
        settings.save();
    }
    if (ImGui::Checkbox("Automatic gain control", &settings.agc)) {
        client.setAutoGainControl(settings.agc);
        settings.save();
    }
    ImGui::TextDisabled("Headphones recommended.");
    ImGui::Separator();
    ImGui::TextUnformatted("Server");
    ImGui::SetNextItemWidth(345 * state.uiScale);
    if (ImGui::InputText("##server", settings.server, sizeof settings.server))
        settings.save();
    ImGui::TextDisabled("Changes apply on the next connection.");
    if (ImGui::Button("Done", ImVec2(-FLT_MIN, 0))) {
        state.settingsOpen = false;
        ImGui::CloseCurrentPopup();
    }
    ImGui::EndPopup();
}

} // namespace

void buildPanel(WindowState& state, Client& client, Settings& settings, const ClientStatus& status)
{
    // Position and size are set every frame, so the panel follows the display when it is resized.
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(ImGui::GetIO().DisplaySize);
    ImGui::Begin("Talvo Nesku", nullptr, kPanelFlags);
    header(state);
    sessionControls(state, client, settings, status);
    people(state, status);
    talkControls(state, client, settings, status);
    // Chat sizes itself from the space left, so it must come after the sections above it and
    // before the Settings button.
    chat(state, client, status);
    settingsDialog(state, client, settings);
    ImGui::End();
}

} // namespace tn
