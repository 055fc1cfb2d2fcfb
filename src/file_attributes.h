// What a file that replaces another takes over from it: owner and group where this
// process may give them, the extended attributes (the POSIX access ACL among them), and
// the permission bits, never granting anyone more than the old file did.
#pragma once

#include "result.h"

namespace brelvantix {

// Gives `target` (a new file of ours, not yet in place) the attributes of `source` (any
// open descriptor, O_PATH included), as `cp -p` does:
// - owner and group; when the owner cannot be given away, the group alone, which a
//   member of it may give;
// - every extended attribute the file system and our rights accept (the others are
//   skipped); an access ACL the target inherited but the source lacks is removed;
// - the permission bits last: without the source's group, no group bits; without its
//   ACL, or when its extended attributes could not all be read, only the owner's bits; set-user-ID
//   and set-group-ID only when owner and group were kept and this process may keep them on a write
//   (CAP_FSETID), since the kernel clears them when anyone else writes the file.
// Fails, with the system's error text, only when the bits cannot be set.
Status carry_file_attributes(int source, int target);

}  // namespace brelvantix
