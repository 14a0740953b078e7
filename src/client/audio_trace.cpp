#include "audio_trace.h"

#include <chrono>
#include <cstdarg>
#include <cstdlib>

namespace tn {

AudioTrace* const AudioTrace::instance = AudioTrace::open();

AudioTrace* AudioTrace::open()
{
    const char* path = std::getenv("TN_AUDIO_TRACE");
    if (!path || !*path)
        return nullptr;
    std::FILE* file = std::fopen(path, "w");
    if (!file)
        return nullptr;
    // Written at exit; a write per line would disturb the timing it records.
    std::setvbuf(file, nullptr, _IOFBF, 1 << 20);
    return new AudioTrace(file);
}

void AudioTrace::line(const char* format, ...)
{
    const auto now = std::chrono::steady_clock::now().time_since_epoch();
    char text[256];
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(text, sizeof text, format, arguments);
    va_end(arguments);
    // One call, so lines from the audio thread and the worker never interleave.
    std::fprintf(file, "%lld %s\n",
                 static_cast<long long>(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count()), text);
}

void AudioTrace::flush() { std::fflush(file); }

} // namespace tn
