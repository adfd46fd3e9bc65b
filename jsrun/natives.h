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
// What the instance's heap and the buffers outside it (strings, typed arrays) hold: a walk of
// the whole heap.
size_t MeasureBytes(JSContext* cx);
// What the engine's cheap counters show: the heap, what its zones account to their cells, and
// the checksum tables. Elements of plain arrays and the characters of young strings are not in
// them. False where the counters could not be read.
bool CountedBytes(JSContext* cx, size_t* out);
// Measures the instance; over its cap it counts as out of memory (true).
bool OverMemory(JSContext* cx);

}  // namespace velqor::jsrun::detail
