#include <SDL3/SDL_init.h>
#include <gtest/gtest.h>

namespace {

// Tests call SDL (the preferences folder) without a program around them that
// quits SDL at the end; this does it, so that SDL's own state is freed.
class SdlCleanup : public ::testing::Environment {
public:
    void TearDown() override { SDL_Quit(); }
};

[[maybe_unused]] ::testing::Environment* const sdlCleanup = ::testing::AddGlobalTestEnvironment(new SdlCleanup);

} // namespace
