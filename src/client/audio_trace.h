#pragma once

// Where the time of one voice frame goes, for the latency benchmark: with
// TN_AUDIO_TRACE naming a file, the audio path writes one line per event into
// it, each starting with the steady clock in nanoseconds. The variable is read
// once per process; without it every hook is one test of a null pointer.

#include <cstdio>

namespace tn {

class AudioTrace {
public:
    // Null unless tracing is on.
    static AudioTrace* get() { return instance; }

    // One line: the time, then the formatted rest.
    void line(const char* format, ...) __attribute__((format(printf, 2, 3)));
    void flush();

private:
    explicit AudioTrace(std::FILE* out) : file(out) { }
    static AudioTrace* open();

    std::FILE* file;
    static AudioTrace* const instance;
};

} // namespace tn
