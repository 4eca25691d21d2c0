// Read-only access to the pixels of the caller's array, in place.
#pragma once

#include <cstdint>
#include <cstring>

namespace korvu {

// Pixels of type T starting at any address: NumPy arrays need not be
// aligned to their item size (a buffer at an odd offset, a field of a packed
// record), so every pixel is read as a copy of sizeof(T) bytes, which is
// defined for any address and compiles to a plain load.
template <class T>
class Pixels {
public:
    Pixels() = default;
    explicit Pixels(const void* first) : bytes(static_cast<const unsigned char*>(first)) {}
    // An aligned array of T converts implicitly.
    Pixels(const T* first) : bytes(reinterpret_cast<const unsigned char*>(first)) {}

    T operator[](int64_t i) const {
        T value;
        std::memcpy(&value, bytes + i * int64_t(sizeof(T)), sizeof(T));
        return value;
    }

    // The pixels from index i on.
    Pixels operator+(int64_t i) const { return Pixels(bytes + i * int64_t(sizeof(T))); }

    const void* data() const { return bytes; }

private:
    const unsigned char* bytes = nullptr;
};

}  // namespace korvu
