// Byte buffers handed in by scripts: a Buffer or any object with "buffer" (an ArrayBuffer),
// "offset" and "length".
#pragma once

#include <cstdint>
#include <span>

#include "errors/error.h"
#include "jsrun/mozjs.h"

namespace velqor::jsrun {

inline constexpr int64_t kCodeNotObject = 100040007;
inline constexpr int64_t kCodeNoBuffer = 100040008;
inline constexpr int64_t kCodeNotArrayBuffer = 100040009;
inline constexpr int64_t kCodeOutOfRange = 100040010;

inline constexpr char kMsgNotObject[] = "参数格式非Object";
inline constexpr char kMsgNoBuffer[] = "未找到buffer";
inline constexpr char kMsgNotArrayBuffer[] = "参数格式非arrayBuffer";
inline constexpr char kMsgOutOfRange[] = "offset %d 或 length %d 超出 buffer 大小";

// True when the value is an object that has a property "buffer" (own or inherited).
bool IsBuffer(JSContext* cx, JS::HandleValue value);

// The bytes the buffer value views. They share the ArrayBuffer's memory: use them before the
// engine runs again (a collection may move or free them).
Result<std::span<const uint8_t>> BufferToBytes(JSContext* cx, JS::HandleValue value);

}  // namespace velqor::jsrun
