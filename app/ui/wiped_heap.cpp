// Every block the app frees is overwritten before it goes back to the heap.
// The pair secret and the SDK token pass through many short-lived buffers on
// their way to the helper (the link's text and its lower-cased copy, the URL
// parser's pieces, the UTF-8 and UTF-16 conversions, the socket a second launch
// hands the link through); none may stay readable in freed memory once the
// helper has them. These definitions replace free and realloc for the whole
// process, the libraries' calls included; allocating stays glibc's.
//
// Linked into the app's executable only. AddressSanitizer brings its own
// allocator, which keeps freed blocks on purpose; there this file is empty.
#include <malloc.h>
#include <string.h>

#include <cerrno>
#include <cstddef>

#if defined(__SANITIZE_ADDRESS__)
#define KIVO_OWN_ALLOCATOR 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KIVO_OWN_ALLOCATOR 1
#endif
#endif

#ifndef KIVO_OWN_ALLOCATOR

extern "C" {

// glibc's own entry points, exported for allocators that wrap it.
void __libc_free(void* block);  // NOLINT(bugprone-reserved-identifier)

void free(void* block) noexcept {
    if (block != nullptr) {
        explicit_bzero(block, malloc_usable_size(block));
    }
    __libc_free(block);
}

// glibc's realloc would free a moved block without overwriting it.
void* realloc(void* block, std::size_t size) noexcept {
    if (block == nullptr) {
        return malloc(size);
    }
    if (size == 0) {
        free(block);
        return nullptr;
    }
    const std::size_t usable = malloc_usable_size(block);
    // A block that still fits stays, unless most of a large one would lie idle.
    if (size <= usable && (usable <= 4096 || size >= usable / 2)) {
        return block;
    }
    void* moved = malloc(size);
    if (moved == nullptr) {
        return nullptr;
    }
    memcpy(moved, block, size < usable ? size : usable);
    free(block);
    return moved;
}

void* reallocarray(void* block, std::size_t count, std::size_t size) noexcept {
    std::size_t total = 0;
    if (__builtin_mul_overflow(count, size, &total)) {
        errno = ENOMEM;
        return nullptr;
    }
    return realloc(block, total);
}

}  // extern "C"

#endif
