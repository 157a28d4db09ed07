#pragma once

#include "Error.h"
#include "OS.h"

#include <cstddef>

// File access of the shader pipeline: stage files, user shaders, the binary cache and the
// watcher threads.
namespace Rendering::Internal
{
    constexpr uint SHADER_PATH_CAPACITY = 2048;

    // Paths longer than the buffer are cut; opening a cut path fails like a missing file.
    void FormatPath(char (&path)[SHADER_PATH_CAPACITY], const char* format, ...) __attribute__((format(printf, 2, 3)));

    // True when the path opens for reading as a regular file.
    bool FileOpens(const char* path);

    // The whole file as a zero-terminated heap block of Memory::Allocate, its length in `size`;
    // null when it does not open, is no regular file or the block cannot be had (`opened` tells
    // which; `size` then holds the length that was asked for).
    char* ReadFileContents(const char* path, uint& size, bool& opened);

    // Writes the file under a temporary name and renames it into place, so that a reader never
    // meets a half-written file. False on any failure, leaving no temporary behind.
    bool WriteFileAtomically(const char* path, const void* data, size_t size);

    // The file's last-write time in milliseconds, 0 when unavailable.
    uint64 GetFileWriteTime(const char* path);

    // The stop flag and thread of a file watcher. The flag is 1 while no thread runs; a clear
    // flag also tells the watcher's users that watching is on.
    struct WatcherThread
    {
        uint8 m_stop = 1;
        Thread m_thread;

        bool isRunning() const;
        // A failure is reported with the given source text of the start call.
        ErrorCode start(const char* name, int (*function)(void*), void* userData, const char* startText);
        // Returns at once when no thread runs; otherwise stops it and passes on its exit code.
        ErrorCode join();
    };

    // HashString continued from a running value over more text.
    constexpr uint64 ContinueHashString(uint64 hash, const char* text)
    {
        for (; text && *text; ++text)
            hash = hash * 65599u + static_cast<uint64>(static_cast<int64>(static_cast<int8>(*text)));
        return hash;
    }
} // namespace Rendering::Internal
