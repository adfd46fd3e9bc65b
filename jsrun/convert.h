// Values crossing between the service and scripts.
#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "jsrun/mozjs.h"

namespace velqor::jsrun {

// A plain value as a script value (objects, arrays, texts, numbers, booleans, null).
// False with the engine's exception pending.
bool ToScript(JSContext* cx, const nlohmann::json& value, JS::MutableHandleValue out);

// A script value as a plain value: objects become maps of their own enumerable properties,
// arrays lists, integral numbers integers, undefined and functions null, dates RFC 3339 texts
// (UTC), byte arrays (Uint8Array, Buffer, ArrayBuffer) base64 texts. False with the engine's
// exception pending (a getter threw, or the value nests deeper than a plain value can). Its
// texts and bytes, with a few bytes per member, take at most `budget` bytes; past it the
// export fails as out of memory.
// With `over` given, a value past the budget is no out-of-memory: the export stops, *over is
// set and `out` holds what fitted.
bool Export(JSContext* cx, JS::HandleValue value, nlohmann::json& out,
            size_t budget = SIZE_MAX, bool* over = nullptr);

// The value's default text form (String(value)), at most max bytes of it (see TextOf); false
// only where the conversion ended the script (an interrupt, a native's abort), not where it
// threw: then the text is "[object]".
bool ToText(JSContext* cx, JS::HandleValue value, size_t max, std::string* out);

// At most max bytes of a string's UTF-8 form (whole characters), read without making a rope
// flat or copying more than that: a text built by repeating stays a few bytes until read.
// `whole` says whether that was all of it.
std::string Utf8Prefix(JSContext* cx, JSString* s, size_t max, bool* whole);
// The string's text where it fits in max bytes, else its start and its length (ClippedRead).
std::string TextOf(JSContext* cx, JSString* s, size_t max);

}  // namespace velqor::jsrun
