/*
 * Walks the loaded objects with dl_iterate_phdr and points chosen import slots at wrappers.
 * RewriteImports hands a Found through the walk; Visit reads an object's dynamic section for its
 * symbol, string and relocation tables and patches the slots whose symbol names match. The program
 * is visited first, for the imports marked so, and the walk ends at the library. Count and failure
 * travel back in Found, since the callback's return value also decides whether the walk goes on.
 */
#include "base/imports.h"

#include <elf.h>
#include <link.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "errors/format.h"

namespace velqor {

namespace {

#if defined(__x86_64__)
constexpr uint32_t kGlobDat = R_X86_64_GLOB_DAT;
constexpr uint32_t kJumpSlot = R_X86_64_JUMP_SLOT;
#elif defined(__aarch64__)
constexpr uint32_t kGlobDat = R_AARCH64_GLOB_DAT;
constexpr uint32_t kJumpSlot = R_AARCH64_JUMP_SLOT;
#endif

// Carries the request into Visit and the outcome out of it; library and imports are borrowed from
// the caller for the length of the walk.
struct Found {
  const char* library = nullptr;
  std::span<const ImportSlot> imports;
  bool loaded = false;
  int objects = 0;  // visited so far; the first is the program itself
  int slots = 0;
  std::string failure;
};

#if defined(__x86_64__) || defined(__aarch64__)
// Returns 0 to go on to the next object and nonzero to stop, which it does once the library has
// been handled, successfully or not.
int Visit(dl_phdr_info* info, size_t, void* data) {
  auto* found = static_cast<Found*>(data);
  const char* name = info->dlpi_name;
  const bool program = found->objects++ == 0;
  const bool library = !found->loaded && name && std::strstr(name, found->library);
  if (!program && !library) return 0;
  found->loaded = found->loaded || library;
  const ElfW(Addr) base = info->dlpi_addr;
  const ElfW(Dyn)* dyn = nullptr;
  ElfW(Addr) relro = 0, relro_end = 0;
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& ph = info->dlpi_phdr[i];
    if (ph.p_type == PT_DYNAMIC) dyn = reinterpret_cast<const ElfW(Dyn)*>(base + ph.p_vaddr);
    if (ph.p_type == PT_GNU_RELRO) {
      relro = base + ph.p_vaddr;
      relro_end = relro + ph.p_memsz;
    }
  }
  // A program without a dynamic section has no slots to patch and is passed over; for the library
  // the same is a failure.
  if (!dyn) {
    if (library) found->failure = "no dynamic section";
    return library ? 1 : 0;
  }
  // The loader has made these addresses absolute on this platform; offsets are taken as well.
  auto at = [base](ElfW(Addr) v) { return v < base ? v + base : v; };
  const ElfW(Sym)* symtab = nullptr;
  const char* strtab = nullptr;
  const ElfW(Rela)* rela = nullptr;
  size_t rela_size = 0;
  const ElfW(Rela)* jmprel = nullptr;
  size_t jmprel_size = 0;
  for (const ElfW(Dyn)* d = dyn; d->d_tag != DT_NULL; ++d) {
    switch (d->d_tag) {
      case DT_SYMTAB: symtab = reinterpret_cast<const ElfW(Sym)*>(at(d->d_un.d_ptr)); break;
      case DT_STRTAB: strtab = reinterpret_cast<const char*>(at(d->d_un.d_ptr)); break;
      case DT_RELA: rela = reinterpret_cast<const ElfW(Rela)*>(at(d->d_un.d_ptr)); break;
      case DT_RELASZ: rela_size = d->d_un.d_val; break;
      case DT_JMPREL: jmprel = reinterpret_cast<const ElfW(Rela)*>(at(d->d_un.d_ptr)); break;
      case DT_PLTRELSZ: jmprel_size = d->d_un.d_val; break;
      default: break;
    }
  }
  if (!symtab || !strtab) {
    if (library) found->failure = "no symbol table";
    return library ? 1 : 0;
  }
  const long page = sysconf(_SC_PAGESIZE);
  auto patch = [&](const ElfW(Rela)* table, size_t bytes) {
    for (size_t i = 0; table && i < bytes / sizeof(ElfW(Rela)); ++i) {
      const ElfW(Rela)& r = table[i];
      const uint32_t type = ELF64_R_TYPE(r.r_info);
      if (type != kGlobDat && type != kJumpSlot) continue;
      const char* sym = strtab + symtab[ELF64_R_SYM(r.r_info)].st_name;
      for (const ImportSlot& imp : found->imports) {
        if ((!library && !imp.program) || std::strcmp(sym, imp.name) != 0) continue;
        auto** slot = reinterpret_cast<void**>(base + r.r_offset);
        const auto addr = reinterpret_cast<ElfW(Addr)>(slot);
        // Only slots inside the RELRO range are unprotected and protected again. A lazily bound
        // slot outside it is writable already and must stay so, because the loader may still write
        // to its neighbours.
        const bool protect = addr >= relro && addr < relro_end;
        // mprotect wants a page-aligned start: with 4096-byte pages, 0x5018 gives 0x5000.
        void* pageStart = reinterpret_cast<void*>(addr & ~static_cast<ElfW(Addr)>(page - 1));
        if (protect && mprotect(pageStart, page, PROT_READ | PROT_WRITE) != 0) {
          found->failure = Sprintf("cannot write the import of %s", imp.name);
          return;
        }
        // Other threads may be calling through this slot; an atomic store lets them see the old
        // pointer or the new one, never a mixture.
        __atomic_store_n(slot, imp.wrapper, __ATOMIC_RELEASE);
        if (protect) (void)mprotect(pageStart, page, PROT_READ);
        ++found->slots;
      }
    }
  };
  patch(rela, rela_size);
  // The PLT's relocations have a table of their own, so both are gone through.
  patch(jmprel, jmprel_size);
  return library ? 1 : 0;
}
#endif

}  // namespace

Result<int> RewriteImports(const char* library, std::span<const ImportSlot> imports) {
#if defined(__x86_64__) || defined(__aarch64__)
  Found found;
  found.library = library;
  found.imports = imports;
  dl_iterate_phdr(Visit, &found);
  if (!found.loaded) return errors::Errorf("%s is not loaded", library);
  if (!found.failure.empty()) return errors::New(found.failure);
  return found.slots;
#else
  return errors::Errorf("the imports of %s cannot be rewritten on this platform", library);
#endif
}

}  // namespace velqor
