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

// A new T that lives as described above: `static T& x = lasting::make<T>(...);`.
template <class T, class... A>
T& make(A&&... a) {
  T* p = new T(std::forward<A>(a)...);
  atUnload([](void* q) { delete static_cast<T*>(q); }, p);
  return *p;
}

}  // namespace lasting
