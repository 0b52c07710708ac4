#include <gtest/gtest.h>

#include <filesystem>

#include "../../fuzz/render_config_exercise.h"
#include "fixtures/sandbox.h"

namespace tamri {
namespace {

// The render fuzzer's seeds and every input it found a fault with (fuzz/finds) are rendered
// on each test run, so a fixed fault stays fixed.
TEST(RenderCorpus, SeedsAndFindsRenderSoundly) {
    std::size_t inputs = 0;
    for (const char* folder : {"fuzz/corpus/render_config", "fuzz/finds/render_config"}) {
        const std::filesystem::path dir = std::filesystem::path(TAMRI_SOURCE_DIR) / folder;
        for (const auto& entry : std::filesystem::directory_iterator(dir)) {
            if (!entry.is_regular_file() || entry.path().filename().string().starts_with(".")) {
                continue;
            }
            EXPECT_EQ(std::nullopt, fuzz::exercise_render(test::read_file(entry.path()))) << entry.path();
            ++inputs;
        }
    }
    EXPECT_GT(inputs, 0u);
}

} // namespace
} // namespace tamri
