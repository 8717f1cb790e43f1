// Threads the interpreter ends at exit that are in this library's frames park instead. Hosts
// before 3.14 end a thread that wants the GIL while the interpreter finalizes with pthread_exit: a
// forced unwind through whatever frames the thread is in. In this library's frames that runs
// destructors dropping host references with no thread state, while the interpreter frees what they
// point into (a crash at exit, a second after the host's last line). At exit the interpreter's own
// import of pthread_exit is pointed at a function that looks at the thread's stack: with a frame
// of this binary on it (a host thread inside a library call, a library thread, a completion) the
// thread parks, as newer hosts park every such thread; with none it ends as the interpreter ends
// it. A thread of the host or of another extension is not the library's to hold: its owner may
// join it at exit (an extension freed as the interpreter finalizes), and a parked one never ends.
// The stack is read by the same unwinder, from the same tables, as the forced unwind would use:
// a frame it cannot see is one the unwind would not reach either.
#include <cstdint>

#include <dlfcn.h>
#include <link.h>
#include <sys/mman.h>
#include <unistd.h>
#include <unwind.h>

#include "host/logging.hpp"
#include "host/threads.hpp"

namespace host {

namespace {

#if PY_VERSION_HEX < 0x030E0000 && defined(__linux__) && \
    (defined(__x86_64__) || defined(__aarch64__))
#define VORN_PARK_EXITING_THREADS 1

// Where this binary's code lies, and what the interpreter's pthread_exit went to before: set by
// the exit hook before any slot points here, read by the threads that end after. Plain data, as
// it is used while the interpreter finalizes.
struct Own {
  uintptr_t ranges[8][2] = {};
  int count = 0;
  void (*next_exit)(void*) = nullptr;
};
Own own;

bool in_own_code(uintptr_t address) {
  for (int i = 0; i < own.count; ++i) {
    if (address >= own.ranges[i][0] && address < own.ranges[i][1]) return true;
  }
  return false;
}

[[noreturn]] void park_or_exit(void* value);

struct Walk {
  bool past_self = false;  // the frames below ours (the unwinder's) are not the thread's
  bool own = false;
};

_Unwind_Reason_Code visit(_Unwind_Context* context, void* data) {
  auto* walk = static_cast<Walk*>(data);
  int before_instruction = 0;
  uintptr_t pc = _Unwind_GetIPInfo(context, &before_instruction);
  if (pc == 0) return _URC_END_OF_STACK;
  if (!before_instruction) --pc;  // a return address: the call is the instruction before it
  if (!walk->past_self) {
    walk->past_self = _Unwind_FindEnclosingFunction(reinterpret_cast<void*>(pc)) ==
                      reinterpret_cast<void*>(&park_or_exit);
    return _URC_NO_REASON;
  }
  if (!in_own_code(pc)) return _URC_NO_REASON;
  walk->own = true;
  return _URC_END_OF_STACK;
}

// What the interpreter calls to end a thread from the exit on. A stack that cannot be read parks,
// as every such thread did before.
[[noreturn, gnu::noinline]] void park_or_exit(void* value) {
  Walk walk;
  _Unwind_Backtrace(&visit, &walk);
  if (walk.own || !walk.past_self) park_for_good();
  own.next_exit(value);
  __builtin_unreachable();
}

#if defined(__x86_64__)
constexpr uint32_t kJumpSlot = R_X86_64_JUMP_SLOT;
constexpr uint32_t kGlobalData = R_X86_64_GLOB_DAT;
#else
constexpr uint32_t kJumpSlot = R_AARCH64_JUMP_SLOT;
constexpr uint32_t kGlobalData = R_AARCH64_GLOB_DAT;
#endif

struct Search {
  uintptr_t inside;  // an address of the object looked for
  int found = 0;     // its code ranges noted, or its slots rewritten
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
  __atomic_store_n(slot, reinterpret_cast<void*>(&park_or_exit), __ATOMIC_SEQ_CST);
  if (relro) ::mprotect(page, page_size, PROT_READ);
  return true;
}

// Notes where this binary's code is loaded.
int note_own_code(dl_phdr_info* info, size_t, void* data) {
  auto* search = static_cast<Search*>(data);
  if (!in_segment(info, search->inside, PT_LOAD)) return 0;
  for (int i = 0; i < info->dlpi_phnum && own.count < 8; ++i) {
    const ElfW(Phdr)& ph = info->dlpi_phdr[i];
    if (ph.p_type != PT_LOAD || !(ph.p_flags & PF_X)) continue;
    const uintptr_t start = info->dlpi_addr + ph.p_vaddr;
    own.ranges[own.count][0] = start;
    own.ranges[own.count][1] = start + ph.p_memsz;
    ++own.count;
  }
  search->found = own.count;
  return 1;
}

// Where a thread that is not the library's goes on: pthread_exit, or what another binary holding
// this kernel pointed the slot at before. A lazily bound slot still points into the interpreter's
// own stubs, and calling those would bind the slot to pthread_exit itself, un-parking every thread
// that ends after.
void (*following_exit(const dl_phdr_info* info, void* current))(void*) {
  if (current == reinterpret_cast<void*>(&park_or_exit)) return nullptr;
  if (in_segment(info, reinterpret_cast<uintptr_t>(current), PT_LOAD)) {
    current = ::dlsym(RTLD_DEFAULT, "pthread_exit");
  }
  return reinterpret_cast<void (*)(void*)>(current);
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
      void** slot = reinterpret_cast<void**>(info->dlpi_addr + r.r_offset);
      if (!own.next_exit) own.next_exit = following_exit(info, *slot);
      if (!own.next_exit) continue;
      if (write_slot(info, slot)) {
        ++search->found;
      }
    }
  }
  return 1;
}
#endif

// Runs among the exit hooks, before the interpreter finalizes (twice where both hooks exist).
void park_from_now_on() {
#ifdef VORN_PARK_EXITING_THREADS
  // Once per process: the slots stay pointed here, and a second pass would point them back here
  // past what another binary holding this kernel put there since.
  static bool done = false;
  if (done) return;
  done = true;
  Search self{reinterpret_cast<uintptr_t>(&park_or_exit)};
  ::dl_iterate_phdr(&note_own_code, &self);
  Search search{reinterpret_cast<uintptr_t>(&PyThread_exit_thread)};
  if (self.found > 0) ::dl_iterate_phdr(&patch_interpreter, &search);
  if (search.found == 0) {
    get_logger("vorn_memory.threads").debug("exit_parking_unavailable");
  }
#endif
}

}  // namespace

void park_threads_ended_at_exit() {
  register_exit_hook(nb::cpp_function(&park_from_now_on, nb::name("_park_threads_ended_at_exit")));
}

}  // namespace host
