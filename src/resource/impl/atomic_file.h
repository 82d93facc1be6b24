#pragma once

#include <sys/stat.h>

#include <string>
#include <string_view>

#include "fs/file_system.h"
#include "resource/impl/store_root.h"
#include "resource/manager.h"
#include "sys/unique_fd.h"

namespace qel::resource {

// Replacing a stored file whole: the bytes go into a temporary file beside
// the target, which is synced, renamed over the target, and the folder
// synced, so that readers see the old file or the new one, never a part, and
// a power cut leaves the old file until the save is acknowledged and the new
// one after. Failures are logged with the operation operators filter on:
// "open" for everything that creates or places the file (whatever system call
// does it), "write" for its bytes and syncs, "close" for closing it.

// A name for a temporary file beside `base` in its folder: hidden, and
// unlike any stored name a client would choose.
std::string TempNameFor(const std::string& base);

// Writes `bytes` as the target in the folder `dir_fd` (opened beneath
// `root_fd` by `root`), after CheckTarget.
UploadOutcome WriteFileAtomically(const StoreRoot& root, int root_fd, int dir_fd,
                                  const StoreTarget& target, std::string_view bytes);

// Makes `temp` in `dir_fd`, written through `fd`, durable, renames it over
// the target and syncs the folder, keeping the bits and owner of the file it
// replaces (`existing`, when there is one). The new file's modification time
// is now, read from the fine clock, and later than `existing`'s in any case:
// versions of a path are told apart by their size and time. On failure the
// temporary is gone.
bool PlaceFile(fs::FileSystem& fs, UniqueFd fd, int dir_fd, const std::string& temp,
               const StoreTarget& target, const struct stat* existing);

}  // namespace qel::resource
