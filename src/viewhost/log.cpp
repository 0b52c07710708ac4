/*
 * Starts the core's logging into log_dir and onto standard output.
 */
#include "viewhost/log.h"

#include "common/logging.h"

namespace viewhost {

void install_log_facility(const std::filesystem::path& log_dir) {
    tamri::init_logging(log_dir, tamri::ConsoleStream::standard_output);
}

} // namespace viewhost
