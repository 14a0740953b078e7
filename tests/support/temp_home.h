/*
 * Gives one test its own data folder. The constructor makes a temporary directory and points
 * XDG_DATA_HOME at it in both the process environment and SDL's copy. The destructor deletes the
 * directory with everything in it, and readFile and writeFile read and write whole files.
 */
#pragma once

#include <SDL3/SDL_stdinc.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace tn::test {

// Points SDL's per-user folder at a fresh temporary directory for one test.
// SDL keeps its own copy of the environment, so both copies are set.
class TempHome {
public:
    TempHome()
    {
        // temp_directory_path follows TMPDIR, so when TMPDIR is set the directory lands inside the
        // folder it names.
        std::string pattern = (std::filesystem::temp_directory_path() / "tn-home-XXXXXX").string();
        root = ::mkdtemp(pattern.data());
        set("XDG_DATA_HOME", root.string());
    }
    ~TempHome()
    {
        std::error_code ignored;
        std::filesystem::remove_all(root, ignored);
    }
    TempHome(const TempHome&) = delete;
    TempHome& operator=(const TempHome&) = delete;

    static void set(const char* name, const std::string& value)
    {
        ::setenv(name, value.c_str(), 1);
        SDL_SetEnvironmentVariable(SDL_GetEnvironment(), name, value.c_str(), true);
    }

    std::filesystem::path prefs() const { return root / "TalvoNesku" / "TalvoNesku"; }
    std::filesystem::path file(const std::string& name) const { return prefs() / name; }

    std::filesystem::path root;
};

inline std::string readFile(const std::filesystem::path& path)
{
    // A missing file gives an empty string.
    std::ifstream in(path, std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    return content.str();
}

inline void writeFile(const std::filesystem::path& path, const std::string& text)
{
    // Missing parent folders are made first, and an existing file is replaced.
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

} // namespace tn::test
