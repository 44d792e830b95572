#pragma once
// Keeps a crashing process from writing its memory to disk. Quillory's memory holds the
// machine's private keys, the frame keys of every paired agent and live pairing tokens; a core
// file (or a same-user debugger attaching) would carry them out of the secret store.

namespace quillory::CoreDumps {

// Sets the core-file size limit to zero and marks the process not dumpable (which also keeps
// other processes of the same user from attaching to it). Call first thing in main: it holds
// for every thread made later. False when either step failed.
bool disable();

// Whether both hold for this process.
bool disabled();

}  // namespace quillory::CoreDumps
