// Rewrites a loaded shared library's import slots for named functions to functions of ours:
// the seam left where a library has no hook of its own (what its engine allocates, what its
// transport reads), since a library's imports are its public boundary with the system.
//
// The slots are found through the dynamic section of each loaded object (dl_iterate_phdr):
// GLOB_DAT entries (the GOT) and lazily bound JUMP_SLOT ones (the PLT), the RELRO page made
// writable for the store and read-only again. A wrapper must call the function the process
// itself resolves (dlsym(RTLD_DEFAULT)), not what the slot held: a lazy slot still holds the
// loader's stub, which would bind it again over the wrapper.
#pragma once

#include <span>

#include "errors/error.h"

namespace velqor {

struct ImportSlot {
  const char* name;  // the imported function
  void* wrapper;     // what its slots point to from now on
  bool program = false;  // the program's own slots for it too
};

// Rewrites the slots of `imports` in the first loaded object whose path contains `library`
// (and, for those marked so, in the program); the number of slots rewritten. Fails when the
// library is not loaded, or a slot cannot be written (some may have been rewritten then).
Result<int> RewriteImports(const char* library, std::span<const ImportSlot> imports);

}  // namespace velqor
