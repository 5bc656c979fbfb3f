// The order in which a thread's C++ runtime ends its thread_local objects, on Windows.
//
// MinGW-w64's GCC emulates thread-local storage over winpthreads' keys: libgcc holds each
// thread's thread_local objects under one key and frees them as the thread ends, libstdc++ runs
// their destructors from another, and winpthreads calls a thread's key destructors in the order
// the keys were made. Made as the process first needs them, libgcc's key comes first (the main
// thread's first thread_local) and libstdc++'s later (the first thread_local with a destructor,
// such as the JIT stack that QRegularExpression keeps for each thread): every thread that ends
// then runs its destructors on storage already freed. Mostly the freed memory still holds the
// objects; when the heap has reused it, a destructor faults inside the loader's thread-detach
// callback, which swallows the fault but leaves winpthreads' key lock held by the dead thread,
// and the process hangs at its exit, when libstdc++ deletes its key and waits for that lock.
//
// Registering one thread_local destructor before anything else in the program makes libstdc++'s
// key the first: destructors run while their objects are still there.
#include <cxxabi.h>

namespace {

void nothingToEnd(void*) {}

struct ThreadExitOrder {
    ThreadExitOrder() { abi::__cxa_thread_atexit(nothingToEnd, nullptr, nullptr); }
};

// Before the program's other static objects; the libraries' own start-ups use no thread_local.
__attribute__((init_priority(101))) const ThreadExitOrder threadExitOrder;

} // namespace

// Named to the linker by zem_data_core, so that every program linking it keeps this file.
extern "C" const void* const zemThreadExitOrder = &threadExitOrder;
