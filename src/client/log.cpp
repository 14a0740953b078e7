/*
 * Keeps two kinds of text. One is a diagnostic connection log in SDL's per-user folder, capped in
 * size. The other is the bounded list of lines in the public state. logConnection hides the room
 * code and host key, caps the text at kMaxLogText bytes on a UTF-8 boundary, flattens newlines and
 * appends one timestamped line. addLine appends under stateMutex and counts every line in
 * linesAdded before the oldest lines are trimmed.
 */
#include "engine.h"
#include "tn/text.h"

#include <SDL3/SDL_filesystem.h>
#include <SDL3/SDL_stdinc.h>

#include <algorithm>
#include <fstream>

namespace tn {

namespace {

std::mutex connectionLogMutex;

constexpr size_t kMaxLogText = 512;
constexpr std::streamoff kMaxLogSize = 131072;
constexpr std::string_view kRedactionMarker = "[redacted]";

// An empty secret would match at every position, so it is skipped. The search resumes past the
// inserted marker; with secret "ab", "xabyab" becomes "x[redacted]y[redacted]".
void redact(std::string& text, const std::string& secret)
{
    if (secret.empty())
        return;
    for (size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at + kRedactionMarker.size()))
        text.replace(at, secret.size(), kRedactionMarker);
}

} // namespace

void Engine::logConnection(std::string text)
{
    try {
        std::lock_guard lock(connectionLogMutex);
        // Redacting before the cut means a cut cannot leave a leading part of a secret behind in
        // the log.
        redact(text, code);
        redact(text, hostKey);
        text.resize(utf8CutLength(text, kMaxLogText));
        std::replace(text.begin(), text.end(), '\n', ' ');

        char* folder = SDL_GetPrefPath("TalvoNesku", "TalvoNesku");
        if (!folder)
            return;
        const std::string path = std::string(folder) + "connection.log";
        SDL_free(folder);

        bool restart = false;
        {
            std::ifstream existing(path, std::ios::binary | std::ios::ate);
            // A log larger than kMaxLogSize (131072 bytes) is truncated by the next write and
            // starts over; otherwise lines are appended.
            restart = existing.is_open() && existing.tellg() > kMaxLogSize;
        }
        std::ofstream out(path, std::ios::binary | (restart ? std::ios::trunc : std::ios::app));
        const auto millis
            = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
                  .count();
        out << millis << ' ' << text << '\n';
    } catch (...) {
        // The log is diagnostic only; a failure must never reach the session.
    }
}

void Engine::addLine(const std::string& text)
{
    std::lock_guard lock(stateMutex);
    publicState.lines.push_back(text);
    ++publicState.linesAdded;
    // Past kMaxLines, kLinesDroppedAtOnce of the oldest lines go in one erase; linesAdded was
    // already raised, so it still counts them.
    if (publicState.lines.size() > kMaxLines)
        publicState.lines.erase(publicState.lines.begin(),
                                publicState.lines.begin() + static_cast<std::ptrdiff_t>(kLinesDroppedAtOnce));
}

} // namespace tn
