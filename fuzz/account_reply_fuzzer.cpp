// libFuzzer entry: one outside body per run through every reader of account replies.
#include <cstddef>
#include <cstdint>

#include "account_reply_exercise.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    tamri::fuzz::exercise_account_reply(std::string_view(reinterpret_cast<const char*>(data), size));
    return 0;
}
