// The service's own objects in every instance: require(), console, "apilib", "logger", "crc".
// Internal to jsrun.
#pragma once

#include "errors/error.h"
#include "jsrun/mozjs.h"

namespace velqor::jsrun::detail {

// CommonJS require() over the embedded file set only: relative names resolve against the
// requiring module's folder, bare names against "packages/".
bool InstallRequire(JSContext* cx, JS::HandleObject global);
bool InstallConsole(JSContext* cx, JS::HandleObject global);
// "apilib" (SleepMill) and "logger" (Debug, Info, Warn, Error).
bool InstallServiceObjects(JSContext* cx, JS::HandleObject global);
// The global "crc" with checksum16, checksum32, checksum64 and checksumModbus.
Error AttachCrc(JSContext* cx, JS::HandleObject global);

// The engine's interrupt callback: false ends the script when the instance is being stopped.
bool OnInterrupt(JSContext* cx);
// What the instance holds: what the engine allocated for it and has not freed (counted as it
// allocates, alloc.h), and what it holds apart from that (Apart).
size_t HeldBytes(JSContext* cx);
// The engine's heap (pages of its own, bounded by the heap's own limit) and the checksum tables.
size_t Apart(JSContext* cx);
// Where an allocation passed the cap, or all of it together does now, the heap is collected,
// and what is left over the cap counts as out of memory (true). Also tells the count what the
// cap leaves it.
bool OverMemory(JSContext* cx);

}  // namespace velqor::jsrun::detail
