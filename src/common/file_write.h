#pragma once

#include <filesystem>
#include <string_view>
#include <system_error>

#include "common/unique_fd.h"

// Whole-file writes for files that hold account data or credentials. Plain blocking calls,
// safe from any thread; they take no lock (callers that read-modify-write hold their own).
namespace tamri {

// Creates `dir` and its missing ancestors, each with mode 0700. An existing directory is
// left as it is: only folders the client creates are made private (a folder given on a
// command line may be shared, such as /tmp).
std::error_code create_private_directories(const std::filesystem::path& dir);

// Replaces `target` with a file holding `bytes`, mode 0600: written and flushed under a
// unique temporary name beside it, then renamed over it, so that a reader (or a crash)
// sees the old or the new content and never a part. Gives the errno of the first failure,
// or 0; on failure the target is as it was and no temporary file is left.
int replace_file_durably(const std::filesystem::path& target, std::string_view bytes);

// The same, and on success an open descriptor of the file written, now at `target`, in `written`
// (left invalid when none could be had): a caller that keeps what it wrote holds it, so that the
// file's inode number goes to no other file while it compares the name's file with it.
int replace_file_durably(const std::filesystem::path& target, std::string_view bytes, UniqueFd* written);

} // namespace tamri
