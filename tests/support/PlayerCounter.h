#pragma once

// The test players' buffer counter: when QUON_PLAYER_COUNTER names a file, its first 8 bytes are
// mapped shared for the process's lifetime and count the buffers the sound server asked the first
// stream for, so that a test or the soak script sees from outside whether audio is still pulled
// from a player. Null without the variable or when the file cannot be mapped.

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

inline std::atomic<std::uint64_t>* mapPlayerCounter() {
    const char* path = std::getenv("QUON_PLAYER_COUNTER");
    if (path == nullptr) return nullptr;
    const int fd = ::open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return nullptr;
    if (::ftruncate(fd, sizeof(std::uint64_t)) != 0) {
        ::close(fd);
        return nullptr;
    }
    void* memory = ::mmap(nullptr, sizeof(std::uint64_t), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ::close(fd);
    return memory == MAP_FAILED ? nullptr : static_cast<std::atomic<std::uint64_t>*>(memory);
}
