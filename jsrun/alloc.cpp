#include "jsrun/alloc.h"

#include <dlfcn.h>
#include <elf.h>
#include <link.h>
#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "base/imports.h"
#include "errors/format.h"
#include "jsrun/mozjs.h"

namespace velqor::jsrun::alloc {

// One account per live instance; its id names it in its blocks' records. Laid out one per
// cache line: every allocation of an instance touches its own line only.
class alignas(64) Account {
 public:
  std::atomic<uint64_t> id{0};  // generation << kIndexBits | index; 0 while free
  std::atomic<int64_t> bytes{0};
  std::atomic<int64_t> limit{0};  // what bytes may reach: the cap less what is held apart
  std::atomic<bool> over{false};
  std::atomic<JSContext*> cx{nullptr};
  size_t cap = 0;
};

namespace {

// The wrappers run as the engine's own code does, outside what ThreadSanitizer sees: the engine
// hands blocks to its helper threads by means it cannot see (it would take a free there for a
// race with the record written here), and the program's free is rewritten while other threads
// may be calling it.
#define VELQOR_BLOCK_ACCESS __attribute__((no_sanitize("thread")))

constexpr unsigned kIndexBits = 12;
constexpr size_t kAccounts = size_t{1} << kIndexBits;

Account g_accounts[kAccounts];
std::mutex g_open_mu;        // Open and Close only
uint64_t g_generation = 0;   // guarded by g_open_mu
size_t g_next_index = 0;     // guarded by g_open_mu; accounts are reused round robin
uint64_t g_secret = 0;       // set once by Install, before any wrapper runs

thread_local Account* t_account __attribute__((tls_model("initial-exec"))) = nullptr;

// What the engine's slots held, or what they would have bound to: every wrapper passes on to
// these (glibc's allocator, or a sanitizer's in the sanitizer builds).
struct Real {
  void* (*malloc)(size_t) = nullptr;
  void* (*calloc)(size_t, size_t) = nullptr;
  void* (*realloc)(void*, size_t) = nullptr;
  void (*free)(void*) = nullptr;
  int (*posix_memalign)(void**, size_t, size_t) = nullptr;
  void* (*aligned_alloc)(size_t, size_t) = nullptr;
  void* (*memalign)(size_t, size_t) = nullptr;
  size_t (*usable)(void*) = nullptr;
};
Real g_real;

// The record a block of account `id` at p carries: its address mixed in, so that a record copied
// with the block's contents, or left in a reused block at another address, matches nothing.
VELQOR_BLOCK_ACCESS uint64_t Record(const void* p, uint64_t id) {
  return id ^ (reinterpret_cast<uintptr_t>(p) * 0x9E3779B97F4A7C15ull) ^ g_secret;
}


VELQOR_BLOCK_ACCESS void WriteRecord(void* p, size_t usable, uint64_t id) {
  const uint64_t r = Record(p, id);
  std::memcpy(static_cast<char*>(p) + usable - kRecordBytes, &r, sizeof r);
}

// The live account a block at p of `usable` bytes was counted for, or null.
VELQOR_BLOCK_ACCESS Account* Owner(void* p, size_t usable) {
  if (usable < kRecordBytes) return nullptr;
  uint64_t r = 0;
  std::memcpy(&r, static_cast<char*>(p) + usable - kRecordBytes, sizeof r);
  const uint64_t id = Record(p, r);  // the mix undoes itself
  if (id == 0) return nullptr;
  Account& a = g_accounts[id & (kAccounts - 1)];
  return a.id.load(std::memory_order_relaxed) == id ? &a : nullptr;
}

// Past the cap: refused where that is safe for the engine, granted otherwise; either way the
// run is to end at its next interrupt check.
VELQOR_BLOCK_ACCESS [[gnu::noinline, gnu::cold]] bool OverCap(Account* a, size_t n, bool refusable) {
  JSContext* cx = a->cx.load(std::memory_order_acquire);
  // During a collection the engine allocates what it cannot do without (moving cells' buffers
  // out of the nursery, sweeping tables); small pieces include its infallible tables.
  const bool refuse = refusable && cx && n >= kRefusableBytes && !JS::RuntimeHeapIsBusy();
  a->over.store(true, std::memory_order_relaxed);
  // The variant that takes no lock: this runs inside the engine's allocation.
  if (cx) JS_RequestInterruptCallbackCanWait(cx);
  if (refuse) a->bytes.fetch_sub(static_cast<int64_t>(n), std::memory_order_relaxed);
  return !refuse;
}

// Counts n bytes more for a; false where the allocation is refused (nothing is then counted).
VELQOR_BLOCK_ACCESS inline bool Charge(Account* a, size_t n, bool refusable) {
  const int64_t after =
      a->bytes.fetch_add(static_cast<int64_t>(n), std::memory_order_relaxed) + static_cast<int64_t>(n);
  if (after <= a->limit.load(std::memory_order_relaxed)) [[likely]] return true;
  return OverCap(a, n, refusable);
}

VELQOR_BLOCK_ACCESS inline void Uncharge(Account* a, int64_t n) { a->bytes.fetch_sub(n, std::memory_order_relaxed); }

// A block just allocated for a with `charged` bytes counted: the count becomes its usable size
// and it takes its record.
VELQOR_BLOCK_ACCESS void* Adopt(Account* a, void* p, size_t charged) {
  if (!p) {
    Uncharge(a, static_cast<int64_t>(charged));
    return nullptr;
  }
  const size_t usable = g_real.usable(p);
  a->bytes.fetch_add(static_cast<int64_t>(usable) - static_cast<int64_t>(charged),
                     std::memory_order_relaxed);
  WriteRecord(p, usable, a->id.load(std::memory_order_relaxed));
  return p;
}

VELQOR_BLOCK_ACCESS bool Padded(size_t n, size_t* out) { return !__builtin_add_overflow(n, kRecordBytes, out); }

VELQOR_BLOCK_ACCESS void* Malloc(size_t n) {
  Account* a = t_account;
  if (!a) return g_real.malloc(n);
  size_t want = 0;
  if (!Padded(n, &want) || !Charge(a, want, true)) return nullptr;
  return Adopt(a, g_real.malloc(want), want);
}

VELQOR_BLOCK_ACCESS void* Calloc(size_t count, size_t size) {
  Account* a = t_account;
  if (!a) return g_real.calloc(count, size);
  size_t n = 0, want = 0;
  if (__builtin_mul_overflow(count, size, &n) || !Padded(n, &want) || !Charge(a, want, true)) {
    return nullptr;
  }
  return Adopt(a, g_real.calloc(1, want), want);
}

VELQOR_BLOCK_ACCESS void WipeRecord(void* p, size_t usable) {
  std::memset(static_cast<char*>(p) + usable - kRecordBytes, 0, kRecordBytes);
}

VELQOR_BLOCK_ACCESS void Free(void* p) {
  if (p) {
    const size_t usable = g_real.usable(p);
    if (Account* a = Owner(p, usable)) {
      // Wiped, so that a later block at the same address that nobody counted never matches.
      WipeRecord(p, usable);
      Uncharge(a, static_cast<int64_t>(usable));
    }
  }
  g_real.free(p);
}

VELQOR_BLOCK_ACCESS void* Realloc(void* p, size_t n) {
  if (!p) return Malloc(n);
  const size_t usable = g_real.usable(p);
  Account* owner = Owner(p, usable);
  // A block that was not counted stays so, whoever grows it.
  if (!owner) return g_real.realloc(p, n);
  size_t want = 0;
  if (!Padded(n, &want)) return nullptr;
  const size_t grow = want > usable ? want - usable : 0;
  if (grow > 0 && !Charge(owner, grow, owner == t_account)) return nullptr;
  const uint64_t id = owner->id.load(std::memory_order_relaxed);
  void* q = g_real.realloc(p, want);
  if (!q) {  // p is left as it was, record included
    Uncharge(owner, static_cast<int64_t>(grow));
    return nullptr;
  }
  const size_t now = g_real.usable(q);
  owner->bytes.fetch_add(static_cast<int64_t>(now) - static_cast<int64_t>(usable) -
                             static_cast<int64_t>(grow),
                         std::memory_order_relaxed);
  WriteRecord(q, now, id);
  return q;
}

VELQOR_BLOCK_ACCESS int PosixMemalign(void** out, size_t align, size_t n) {
  Account* a = t_account;
  if (!a) return g_real.posix_memalign(out, align, n);
  size_t want = 0;
  if (!Padded(n, &want) || !Charge(a, want, true)) return ENOMEM;
  void* p = nullptr;
  const int err = g_real.posix_memalign(&p, align, want);
  if (err != 0) {
    Uncharge(a, static_cast<int64_t>(want));
    return err;
  }
  *out = Adopt(a, p, want);
  return 0;
}

VELQOR_BLOCK_ACCESS void* AlignedAlloc(size_t align, size_t n) {
  Account* a = t_account;
  if (!a) return g_real.aligned_alloc(align, n);
  size_t want = 0;
  // A size that is a multiple of the alignment, as strict allocators require.
  if (align == 0 || !Padded(n, &want) || __builtin_add_overflow(want, align - 1, &want)) {
    return nullptr;
  }
  want -= want % align;
  if (!Charge(a, want, true)) return nullptr;
  return Adopt(a, g_real.aligned_alloc(align, want), want);
}

VELQOR_BLOCK_ACCESS void* Memalign(size_t align, size_t n) {
  Account* a = t_account;
  if (!a) return g_real.memalign(align, n);
  size_t want = 0;
  if (!Padded(n, &want) || !Charge(a, want, true)) return nullptr;
  return Adopt(a, g_real.memalign(align, want), want);
}

// The engine never sees the record: a counted block is that much smaller to it.
VELQOR_BLOCK_ACCESS size_t UsableSize(void* p) {
  if (!p) return 0;
  const size_t usable = g_real.usable(p);
  return Owner(p, usable) ? usable - kRecordBytes : usable;
}

struct Import {
  const char* name;
  void* wrapper;
  void** real;
  // Also rewritten in the program itself: the engine headers' inline js_free compiles into our
  // own code as a plain free of what the engine allocated (their js_malloc and js_realloc call
  // into the engine library, so its imports see those).
  bool program = false;
};

Import* Imports() {
  static Import kImports[] = {
      {"malloc", reinterpret_cast<void*>(&Malloc), reinterpret_cast<void**>(&g_real.malloc)},
      {"calloc", reinterpret_cast<void*>(&Calloc), reinterpret_cast<void**>(&g_real.calloc)},
      {"realloc", reinterpret_cast<void*>(&Realloc), reinterpret_cast<void**>(&g_real.realloc)},
      {"free", reinterpret_cast<void*>(&Free), reinterpret_cast<void**>(&g_real.free), true},
      {"posix_memalign", reinterpret_cast<void*>(&PosixMemalign),
       reinterpret_cast<void**>(&g_real.posix_memalign)},
      {"aligned_alloc", reinterpret_cast<void*>(&AlignedAlloc),
       reinterpret_cast<void**>(&g_real.aligned_alloc)},
      {"memalign", reinterpret_cast<void*>(&Memalign), reinterpret_cast<void**>(&g_real.memalign)},
      {"malloc_usable_size", reinterpret_cast<void*>(&UsableSize),
       reinterpret_cast<void**>(&g_real.usable)},
      {nullptr, nullptr, nullptr}};
  return kImports;
}

constexpr char kLibrary[] = "libmozjs-102.so";

Error Rewrite() {
  // What each slot resolves to, taken from the process's own scope rather than from the slot: a
  // lazily bound slot still holds the loader's stub, which would bind it again over the wrapper.
  for (Import* imp = Imports(); imp->name; ++imp) {
    *imp->real = dlsym(RTLD_DEFAULT, imp->name);
    if (!*imp->real) return errors::Errorf("no %s in the process", imp->name);
  }
  uintptr_t stack_word = 0;
  g_secret = (reinterpret_cast<uintptr_t>(&stack_word) * 0xD6E8FEB86659FD93ull) ^
             static_cast<uint64_t>(getpid()) ^ 0x5A17C0DEull;
  std::vector<ImportSlot> slots;
  for (Import* imp = Imports(); imp->name; ++imp) slots.push_back({imp->name, imp->wrapper, imp->program});
  Result<int> rewritten = RewriteImports(kLibrary, slots);
  VELQOR_RETURN_IF_ERROR(rewritten);
  if (*rewritten == 0) return errors::Errorf("%s imports no allocation function", kLibrary);
  return Error();
}

Error g_install_error;
bool g_installed = false;

}  // namespace

Error Install() {
  static std::once_flag once;
  std::call_once(once, [] {
    g_install_error = Rewrite();
    g_installed = !g_install_error;
  });
  return g_install_error;
}

bool Installed() { return g_installed; }

Account* Open(size_t cap) {
  std::lock_guard lk(g_open_mu);
  for (size_t n = 0; n < kAccounts; ++n) {
    const size_t index = (g_next_index + n) % kAccounts;
    Account& a = g_accounts[index];
    if (a.id.load(std::memory_order_relaxed) != 0) continue;
    g_next_index = index + 1;
    a.bytes.store(0, std::memory_order_relaxed);
    a.cap = cap;
    a.limit.store(static_cast<int64_t>(cap), std::memory_order_relaxed);
    a.over.store(false, std::memory_order_relaxed);
    a.cx.store(nullptr, std::memory_order_relaxed);
    a.id.store((++g_generation << kIndexBits) | index, std::memory_order_release);
    return &a;
  }
  return nullptr;
}

void Close(Account* a) {
  if (!a) return;
  std::lock_guard lk(g_open_mu);
  a->cx.store(nullptr, std::memory_order_relaxed);
  a->id.store(0, std::memory_order_release);
}

void Bind(Account* a) { t_account = a; }
Account* Bound() { return t_account; }

void SetContext(Account* a, JSContext* cx) { a->cx.store(cx, std::memory_order_release); }

void SetOthers(Account* a, size_t others) {
  a->limit.store(others >= a->cap ? 0 : static_cast<int64_t>(a->cap - others),
                 std::memory_order_relaxed);
}

size_t Held(const Account* a) {
  const int64_t b = a->bytes.load(std::memory_order_relaxed);
  return b > 0 ? static_cast<size_t>(b) : 0;
}

bool Over(const Account* a) { return a->over.load(std::memory_order_relaxed); }
void ClearOver(Account* a) { a->over.store(false, std::memory_order_relaxed); }

}  // namespace velqor::jsrun::alloc
