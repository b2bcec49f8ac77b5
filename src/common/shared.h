// Access to fields that two threads share: every read or write of such a field goes through
// these, so no access is a data race. Plain fields stay plain structs (all zero bytes valid);
// the atomicity is in the access, through std::atomic_ref.
#pragma once

#include <atomic>
#include <cstddef>
#include <type_traits>

template <typename T>
inline T load_relaxed(T &field) {
    return std::atomic_ref<T>(field).load(std::memory_order_relaxed);
}
template <typename T>
inline void store_relaxed(T &field, T value) {
    std::atomic_ref<T>(field).store(value, std::memory_order_relaxed);
}
template <typename T>
inline void add_relaxed(T &field, T n) {
    std::atomic_ref<T>(field).fetch_add(n, std::memory_order_relaxed);
}
// The acquire and release pairs by which one thread hands another what it wrote before.
template <typename T>
inline T load_acquire(T &field) {
    return std::atomic_ref<T>(field).load(std::memory_order_acquire);
}
template <typename T>
inline void store_release(T &field, std::type_identity_t<T> value) {
    std::atomic_ref<T>(field).store(value, std::memory_order_release);
}

// Byte-wise relaxed copies of a text field that another thread may be reading or writing. The
// field always keeps a NUL in its last byte, so a reader never runs past it, though it may see
// a mix of an old and a new text.
void shared_text_store(char *field, size_t cap, const char *text, size_t len);
void shared_text_load(const char *field, size_t cap, char *out);
