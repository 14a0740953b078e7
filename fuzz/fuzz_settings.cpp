// The settings file: load any bytes, repair, save, and load what was saved.
// What a save writes must load back to the same settings.

#include "settings.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

namespace {

std::string settingsPath;
std::filesystem::path folder;

void require(bool ok, const char* what, const std::string& a, const std::string& b)
{
    if (ok)
        return;
    std::fprintf(stderr, "broken: %s\n--- first\n%s\n--- then\n%s\n", what, a.c_str(), b.c_str());
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored); // abort() skips the atexit clean-up
    std::abort();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // Every save syncs the file: under TMPDIR, which scripts/fuzz puts in
    // memory, that costs little.
    folder = std::filesystem::temp_directory_path() / ("tn-fuzz-settings-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    std::atexit([] {
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
    });
    settingsPath = (folder / "settings.json").string();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    {
        std::ofstream out(settingsPath, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    tn::Settings first;
    first.settingsPath = settingsPath;
    first.load();
    first.repair();
    first.save();

    tn::Settings second;
    second.settingsPath = settingsPath;
    second.load();
    require(second.serialise() == first.serialise(), "saved settings load back differently", first.serialise(),
            second.serialise());
    second.repair();
    require(second.serialise() == first.serialise(), "saved settings need repair again", first.serialise(),
            second.serialise());
    return 0;
}
