// Spare files: a removed file is kept under a hidden name of its folder and
// the next file of its kind written there is that inode, renamed to its own
// name. Making a new inode and freeing one per file costs more than the two
// renames: the inode allocator walks past the inodes freed a short while
// ago, and a freed block is discarded on disks that discard.
//
// The spares of a kind are a ring of names in their folder (the kind's
// prefix and a slot number, ".spare-K"), so that the folder never holds
// more than the ring's size. A writer opens a spare, takes the inode's lock
// (flock, never waited for) and checks that the slot's name still leads to
// it: no two writers, in this process or another, ever share one. It
// writes the spare under the slot's name and renames it once, to the
// file's name. Where the next free and the next filled slot are is guessed
// from the last keep and take that succeeded, looking through the folder
// only at the first miss after a hit and then every sixteenth. Spares that
// belong to one process (own_process) need neither lock nor guess: the
// process knows which slots hold its spares, and a writer marks the slot
// it takes. A writer uses only a plain file of this process's account that
// no other name shares, opened without following a link. The first use of
// a folder in a process removes the claims (".claim-PID-TID", the hidden
// names of an earlier scheme) that ended processes left behind.
#pragma once

#include <cstddef>
#include <string>

namespace common {

struct SpareKind {
  // A spare's name: the prefix and its slot number. A kind whose prefix
  // begins another's (".spare-" and ".spare-end-") is told apart by the
  // number that must follow at once.
  const char* prefix;
  // At most this many spares of the kind in a folder.
  unsigned slots;
  // The new file's data is synced before it is renamed to its name (the
  // caller syncs the folder after).
  bool sync;
  // The new file's rename replaces a file of that name; otherwise an
  // existing name is refused and the spare stays one.
  bool replace;
  // Spares belong to the process that kept them: the first use of a
  // folder in a process removes every spare of the kind found there
  // (whatever follows the prefix, so names of an earlier scheme go too),
  // and the process counts its own, so that a folder without spares, or
  // with a full ring, costs no look at all.
  bool own_process;
};

enum class SpareWrite {
  kWritten,  // the file is at its name, made from a spare
  kExists,   // the name exists (a kind that does not replace); nothing changed
  kNone,     // no spare served; nothing changed at the name
};

// Writes `size` bytes as the whole file `path` of `folder` into a spare of
// the kind, and renames it to `path`.
SpareWrite WriteFromSpare(const SpareKind& kind, const std::string& folder, const std::string& path, const void* data,
                          std::size_t size);

enum class SpareKeep {
  kKept,     // the file's name is gone, its inode kept as a spare
  kMissing,  // there was no such file (errno ENOENT)
  kNotKept,  // the ring is full or the rename failed: the caller removes it
};

// Keeps the file `path` of `folder` as a spare of the kind.
SpareKeep KeepAsSpare(const SpareKind& kind, const std::string& folder, const std::string& path);

// Removes every spare of the kind from the folder (before the folder itself
// is removed) and the claims of ended processes; the folder's next use
// starts afresh.
void DropSpares(const SpareKind& kind, const std::string& folder);

}  // namespace common
