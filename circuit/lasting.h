#pragma once
// Process-wide objects (caches, registries, the worker threads) that outlast every plug-in
// instance and every thread that reads them. A host may quit with instances alive, and even
// destroy them from an exit handler after the library's ordinary statics are gone; so these
// are made on first use on the heap and freed, in the reverse order of their making, only
// when the library goes with no instance left. Otherwise the end of the process takes them.
#include <utility>

namespace lasting {

// An instance begins or ends; while any is alive nothing made here is freed.
void hold();
void release();
int held();

// Runs f(p) when the library goes with nothing held; the last registered runs first. Where
// the table is full, p is simply never freed.
void atUnload(void (*f)(void*), void* p);

// Threads of our own must be over before the library's code is unmapped, whatever a host
// still holds. Their owner links a Joiner while they may run and unlinks it before it joins
// them itself; when the library goes, each linked Joiner is unlinked and its end(owner) run
// (the last linked first) on the unloading thread, before anything made here is freed. end
// asks the threads to stop and waits for them. Owners are made and freed on the host's main
// thread, which is the one that unloads.
struct Joiner {
  void (*end)(void*) = nullptr;
  void* owner = nullptr;
  Joiner* prev = nullptr;
  Joiner* next = nullptr;
  bool linked = false;
};
void link(Joiner& j);
// Nothing happens when j is not linked (its threads were ended at unload already).
void unlink(Joiner& j);

// A new T that lives as described above: `static T& x = lasting::make<T>(...);`.
template <class T, class... A>
T& make(A&&... a) {
  T* p = new T(std::forward<A>(a)...);
  atUnload([](void* q) { delete static_cast<T*>(q); }, p);
  return *p;
}

}  // namespace lasting
