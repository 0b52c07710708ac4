// libFuzzer entry: one set of render inputs per run through the renderer.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "render_config_exercise.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto problem =
        tamri::fuzz::exercise_render(std::string_view(reinterpret_cast<const char*>(data), size));
    if (problem) {
        std::fprintf(stderr, "render fault: %s\n", problem->c_str());
        std::abort();
    }
    return 0;
}
