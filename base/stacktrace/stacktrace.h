// Stack texts for the logs of failures that escaped a handler: where an exception was thrown,
// written with source file and line where the program has debug information.
//
// C++ unwinds the stack before a catch handler runs, so the frames of the throw are gone by
// the time a recovery middleware sees the exception. Linking this module therefore puts a
// thin wrapper around the C++ runtime's throw entry point into the program: every throw on a
// thread records the thrown object and the return addresses of its stack (no names; a few
// microseconds), and CaughtStack reads that record back inside the handler. Names, files and
// lines are looked up only then, through the symboliser, which reads the debug information
// once per thread.
//
// Text form, per frame from the throw site outwards:
//   "%s:%d (0x%x)\n"   source file, line and program counter ("???" and 0 when unknown);
//   "\t%s: %s\n"       function name and the source line trimmed of blanks ("???" when the
//                      file has no such line); only when the source file can be read, and each
//                      file is read once while consecutive frames come from it.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace velqor::stacktrace {

// The text of the given return addresses (as a stack walk yields them).
std::string Format(const std::vector<void*>& frames);

// Call inside a catch handler: the stack of the throw being handled, from the throwing frame
// outwards. thrown is the caught object's address (dynamic_cast<const void*>(&e) for a
// polymorphic type), or null inside catch (...) to take the thread's last throw. When no
// record matches (the exception crossed threads, or a later throw on this thread replaced the
// record), the stack of the handler itself, from the caller of this function outwards.
std::string CaughtStack(const void* thrown = nullptr);

}  // namespace velqor::stacktrace
