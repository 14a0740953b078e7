#include <SDL3/SDL_hints.h>
#include <SDL3/SDL_init.h>
#include <gtest/gtest.h>

namespace {

// The program starts SDL's audio before any engine runs and quits SDL at the
// end; tests get the same, with the silent dummy devices unless a test's
// environment names another driver.
class SdlEnvironment : public ::testing::Environment {
public:
    void SetUp() override
    {
        SDL_SetHintWithPriority(SDL_HINT_AUDIO_DRIVER, "dummy", SDL_HINT_DEFAULT);
        ASSERT_TRUE(SDL_InitSubSystem(SDL_INIT_AUDIO)) << SDL_GetError();
    }
    void TearDown() override { SDL_Quit(); }
};

[[maybe_unused]] ::testing::Environment* const sdlEnvironment = ::testing::AddGlobalTestEnvironment(new SdlEnvironment);

} // namespace
