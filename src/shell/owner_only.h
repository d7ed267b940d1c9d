// The data folder readable by its owner only: clinical records, accounts
// and uploads must not be open to the computer's other users.
#pragma once

#include <filesystem>

namespace orvalis {

// Sets the umask to 077, so that every file and folder the program creates
// from here on is its owner's alone (0600 / 0700). Process-wide: the
// programs call it first thing in main(), before any thread starts.
void create_files_owner_only();

// Takes the group's and others' permissions from `data_dir` and everything
// under it (left by older versions or another umask). Symbolic links are
// not followed; entries that cannot be changed stay as they are. Called at
// start-up, before the services open their files.
void tighten_data_dir(const std::filesystem::path& data_dir);

}  // namespace orvalis
