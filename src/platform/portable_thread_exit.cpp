// The portable build's C++ runtime (libc++abi) registers the destructors of thread_local objects
// with the C library's __cxa_thread_atexit_impl, which glibc has only since 2.18. This one hands
// them to the C library's where it exists (it also runs them for the main thread at exit, and
// keeps this library loaded while any are pending), and otherwise runs them when the thread ends,
// through a thread-exit key. Linked into the portable binaries only, and never exported.
#include <dlfcn.h>
#include <pthread.h>

#include <cstdlib>

namespace {

using Destructor = void (*)(void*);
using Register = int (*)(Destructor, void*, void*);

struct Pending {
  Destructor destructor;
  void* object;
  Pending* next;
};

pthread_key_t exitKey;
bool keyMade = false;

// Latest first, as the C library does; destructors that register more are run too, the key's
// destructor being called again while its value is set.
void runPending(void* list) {
  auto* pending = static_cast<Pending*>(list);
  pthread_setspecific(exitKey, nullptr);
  while (pending) {
    Pending* const next = pending->next;
    pending->destructor(pending->object);
    std::free(pending);
    pending = next;
    if (void* added = pthread_getspecific(exitKey)) {
      pthread_setspecific(exitKey, nullptr);
      // Those registered by the destructor just run come before the rest.
      auto* last = static_cast<Pending*>(added);
      while (last->next) last = last->next;
      last->next = pending;
      pending = static_cast<Pending*>(added);
    }
  }
}

void makeKey() { keyMade = pthread_key_create(&exitKey, &runPending) == 0; }

Register systemRegister() {
  // Ours is local to this binary, so the lookup finds only the C library's.
  return reinterpret_cast<Register>(dlsym(RTLD_DEFAULT, "__cxa_thread_atexit_impl"));
}

}  // namespace

extern "C" __attribute__((visibility("hidden"))) int __cxa_thread_atexit_impl(Destructor destructor, void* object,
                                                                              void* dsoHandle) {
  static const Register system = systemRegister();
  if (system) return system(destructor, object, dsoHandle);
  static pthread_once_t once = PTHREAD_ONCE_INIT;
  pthread_once(&once, &makeKey);
  if (!keyMade) return -1;
  auto* entry = static_cast<Pending*>(std::malloc(sizeof(Pending)));
  if (!entry) return -1;
  *entry = Pending{destructor, object, static_cast<Pending*>(pthread_getspecific(exitKey))};
  if (pthread_setspecific(exitKey, entry) != 0) {
    std::free(entry);
    return -1;
  }
  return 0;
}
