// The engine's allocations counted per instance, as they are made. The engine's shared library
// takes malloc, calloc, realloc, free, posix_memalign, aligned_alloc, memalign and
// malloc_usable_size through its own import slots; Install points those slots (of that library
// only) at wrappers that pass each call on to what the slot held before (glibc, or a
// sanitizer's allocator) and count it against the account bound to the calling thread.
//
// The engine headers' inline js_free compiles into our own code as a plain free of what the
// engine allocated, so the program's own import of free is pointed at the same wrapper (their
// js_malloc and js_realloc call into the engine library). A block stays a plain block of the
// allocator underneath: any other code that frees engine memory frees it correctly, only
// uncredited. Each counted
// block is 8 bytes longer than asked, and its last 8 usable bytes record its owner, so a block
// freed on one of the engine's helper threads (sweeping, off-thread tasks) is credited to the
// instance that allocated it. A record only counts where it names a live account and the block's
// own address: garbage at the end of a block the wrappers never counted does not match. What a
// block is charged is its usable size, so a buffer is charged for what it asks, touched or not.
//
// Refusing an allocation the engine cannot do without ends the process (it crashes on those by
// design), so only large ones outside a collection are refused; a smaller one, or any one during
// a collection, is granted and counted, marks the account as over, and asks for the instance's
// interrupt callback, which collects the heap and ends the run where what is left passes the cap.
// Internal to jsrun.
#pragma once

#include <cstddef>
#include <cstdint>

#include "errors/error.h"

struct JSContext;

namespace velqor::jsrun::alloc {

// Allocations from this size up may be refused when they would pass the cap; smaller ones never
// are (the engine's own tables and buffers that it allocates infallibly are smaller than this).
inline constexpr size_t kRefusableBytes = size_t{1} << 20;
// Bytes each counted block carries past its end for its owner's record.
inline constexpr size_t kRecordBytes = 8;

// Rewrites the engine library's allocation imports; later calls return the first one's outcome.
// Must run before the engine starts; an error where the library or its slots cannot be found.
Error Install();
bool Installed();

class Account;

// A fresh account with its cap (bytes), or null where none is left.
Account* Open(size_t cap);
// Retires the account: frees of its blocks that come later are no longer counted.
void Close(Account* a);

// The engine allocations of the calling thread count against `a` from now on (null: none).
void Bind(Account* a);
Account* Bound();

// The context whose interrupt an account over its cap requests (null: none yet).
void SetContext(Account* a, JSContext* cx);
// What the account may hold besides what the engine's own heap does (which it holds apart, in
// pages of its own): its cap less `others`.
void SetOthers(Account* a, size_t others);

// What the account's blocks hold now.
size_t Held(const Account* a);
// True once an allocation would have passed the cap (refused, or granted as one the engine
// cannot do without); stays until Clear.
bool Over(const Account* a);
void ClearOver(Account* a);

}  // namespace velqor::jsrun::alloc
