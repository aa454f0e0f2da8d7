// Owning pointers for library objects, released with the library's own function.
#pragma once

#include <memory>

/// Calls `Release` on the pointer; the deleter of Owned.
template <auto Release>
struct ReleaseWith {
    template <typename T>
    void operator()(T* object) const {
        Release(object);
    }
};

/// A std::unique_ptr to T that is released by the library function `Release` on every path.
template <typename T, auto Release>
using Owned = std::unique_ptr<T, ReleaseWith<Release>>;
