// Threads the interpreter ends at exit park instead. Hosts before 3.14 end a thread that wants the
// GIL while the interpreter finalizes with pthread_exit: a forced unwind through whatever frames
// the thread is in. In this library's frames that runs destructors dropping host references with
// no thread state, while the interpreter frees what they point into (a crash at exit, a second
// after the host's last line). Newer hosts park such a thread for the rest of the process; at exit
// this one does the same, by pointing the interpreter's own import of pthread_exit at a park. No
// frame unwinds, so nothing of the library touches a host object from such a thread, wherever it
// was when the exit began (a host thread inside a library call, a library thread, a completion).
#include <cstdint>

#include <link.h>
#include <sys/mman.h>
#include <unistd.h>

#include "host/logging.hpp"
#include "host/threads.hpp"

namespace host {

namespace {

#if PY_VERSION_HEX < 0x030E0000 && defined(__linux__) && \
    (defined(__x86_64__) || defined(__aarch64__))
#define VORN_PARK_EXITING_THREADS 1

[[noreturn]] void park_instead_of_exit(void*) { park_for_good(); }

#if defined(__x86_64__)
constexpr uint32_t kJumpSlot = R_X86_64_JUMP_SLOT;
constexpr uint32_t kGlobalData = R_X86_64_GLOB_DAT;
#else
constexpr uint32_t kJumpSlot = R_AARCH64_JUMP_SLOT;
constexpr uint32_t kGlobalData = R_AARCH64_GLOB_DAT;
#endif

struct Search {
  uintptr_t inside;  // an address of the interpreter's code (PyThread_exit_thread)
  int patched = 0;
};

// The loader has made most dynamic entries absolute; some objects keep them relative.
template <typename T>
const T* dynamic_pointer(const dl_phdr_info* info, ElfW(Addr) value) {
  return reinterpret_cast<const T*>(value < info->dlpi_addr ? info->dlpi_addr + value : value);
}

// Whether `address` lies in one of the object's segments of type `type`.
bool in_segment(const dl_phdr_info* info, uintptr_t address, ElfW(Word) type) {
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& ph = info->dlpi_phdr[i];
    const uintptr_t start = info->dlpi_addr + ph.p_vaddr;
    if (ph.p_type == type && address >= start && address < start + ph.p_memsz) return true;
  }
  return false;
}

// Points one slot at the park. A slot the loader made read-only (RELRO) is opened for the write
// and closed again; the others stay writable, as lazy binding needs them.
bool write_slot(const dl_phdr_info* info, void** slot) {
  const uintptr_t address = reinterpret_cast<uintptr_t>(slot);
  const uintptr_t page_size = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
  void* page = reinterpret_cast<void*>(address & ~(page_size - 1));
  const bool relro = in_segment(info, address, PT_GNU_RELRO);
  if (relro && ::mprotect(page, page_size, PROT_READ | PROT_WRITE) != 0) return false;
  __atomic_store_n(slot, reinterpret_cast<void*>(&park_instead_of_exit), __ATOMIC_SEQ_CST);
  if (relro) ::mprotect(page, page_size, PROT_READ);
  return true;
}

// Rewrites the slots through which the interpreter (the shared library or the executable that
// holds it) calls pthread_exit.
int patch_interpreter(dl_phdr_info* info, size_t, void* data) {
  auto* search = static_cast<Search*>(data);
  if (!in_segment(info, search->inside, PT_LOAD)) return 0;
  const ElfW(Dyn)* dyn = nullptr;
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    if (info->dlpi_phdr[i].p_type == PT_DYNAMIC) {
      dyn = reinterpret_cast<const ElfW(Dyn)*>(info->dlpi_addr + info->dlpi_phdr[i].p_vaddr);
    }
  }
  if (!dyn) return 1;
  const ElfW(Sym)* symbols = nullptr;
  const char* names = nullptr;
  const ElfW(Rela)* tables[2] = {nullptr, nullptr};  // the PLT's, then the other relocations
  size_t sizes[2] = {0, 0};
  for (; dyn->d_tag != DT_NULL; ++dyn) {
    switch (dyn->d_tag) {
      case DT_SYMTAB:
        symbols = dynamic_pointer<ElfW(Sym)>(info, dyn->d_un.d_ptr);
        break;
      case DT_STRTAB:
        names = dynamic_pointer<char>(info, dyn->d_un.d_ptr);
        break;
      case DT_JMPREL:
        tables[0] = dynamic_pointer<ElfW(Rela)>(info, dyn->d_un.d_ptr);
        break;
      case DT_PLTRELSZ:
        sizes[0] = dyn->d_un.d_val;
        break;
      case DT_RELA:
        tables[1] = dynamic_pointer<ElfW(Rela)>(info, dyn->d_un.d_ptr);
        break;
      case DT_RELASZ:
        sizes[1] = dyn->d_un.d_val;
        break;
      default:
        break;
    }
  }
  if (!symbols || !names) return 1;
  for (int t = 0; t < 2; ++t) {
    if (!tables[t]) continue;
    for (size_t i = 0; i < sizes[t] / sizeof(ElfW(Rela)); ++i) {
      const ElfW(Rela)& r = tables[t][i];
      const auto type = ELF64_R_TYPE(r.r_info);
      if (type != kJumpSlot && type != kGlobalData) continue;
      const ElfW(Sym)& symbol = symbols[ELF64_R_SYM(r.r_info)];
      if (__builtin_strcmp(names + symbol.st_name, "pthread_exit") != 0) continue;
      if (write_slot(info, reinterpret_cast<void**>(info->dlpi_addr + r.r_offset))) {
        ++search->patched;
      }
    }
  }
  return 1;
}
#endif

// Runs among the exit hooks, before the interpreter finalizes (twice where both hooks exist).
void park_from_now_on() {
#ifdef VORN_PARK_EXITING_THREADS
  Search search{reinterpret_cast<uintptr_t>(&PyThread_exit_thread)};
  ::dl_iterate_phdr(&patch_interpreter, &search);
  if (search.patched == 0) {
    get_logger("vorn_memory.threads").debug("exit_parking_unavailable");
  }
#endif
}

}  // namespace

void park_threads_ended_at_exit() {
  register_exit_hook(nb::cpp_function(&park_from_now_on, nb::name("_park_threads_ended_at_exit")));
}

}  // namespace host
