/*
 * Reads, writes and dates files for the shader code and runs the threads that watch them. The file
 * functions hand failure back as false, null or 0 and log nothing, so the caller decides whether a
 * missing file matters. A watcher shares one byte, m_stop, with its owner: start clears it before
 * the launch, join sets it before waiting, and isRunning reads it, each time atomically.
 */
#include "Rendering/ShaderFiles.h"

#include "Memory.h"

#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <filesystem>

namespace Rendering::Internal
{
    void FormatPath(char (&path)[SHADER_PATH_CAPACITY], const char* format, ...)
    {
        va_list arguments;
        va_start(arguments, format);
        std::vsnprintf(path, sizeof(path), format, arguments);
        va_end(arguments);
    }

    bool FileOpens(const char* path)
    {
        // Only regular files are shader files: a folder opens for reading too.
        FILE* file = OS::OpenRegularFile(path);
        if (!file)
            return false;
        std::fclose(file);
        return true;
    }

    char* ReadFileContents(const char* path, uint& size, bool& opened)
    {
        size = 0;
        opened = false;
        FILE* file = OS::OpenRegularFile(path);
        if (!file)
            return nullptr;
        opened = true;
        // Stays -1 when the seek fails, so the one range check below covers a failed seek and a
        // failed ftell alike.
        long length = -1;
        if (std::fseek(file, 0, SEEK_END) == 0)
            length = std::ftell(file);
        // Texts are indexed with 32-bit positions.
        if (length < 0 || length >= long(0x7fffffff) || std::fseek(file, 0, SEEK_SET) != 0)
        {
            std::fclose(file);
            return nullptr;
        }
        char* text = static_cast<char*>(Memory::Allocate(size_t(length) + 1));
        if (!text)
        {
            std::fclose(file);
            size = uint(length);
            return nullptr;
        }
        // A file that shrank meanwhile gives what could be read.
        const size_t read = std::fread(text, 1, size_t(length), file);
        std::fclose(file);
        // The block has one byte more than the file, so the terminator fits even when everything
        // was read.
        text[read] = 0;
        size = uint(read);
        return text;
    }

    bool WriteFileAtomically(const char* path, const void* data, size_t size)
    {
        // The extra bytes leave room for the suffix even behind a path that fills its own buffer.
        char temporary[SHADER_PATH_CAPACITY + 8];
        std::snprintf(temporary, sizeof(temporary), "%s.tmp", path);
        FILE* file = std::fopen(temporary, "wb");
        if (!file)
            return false;
        const bool written = std::fwrite(data, 1, size, file) == size;
        // Closing flushes what is still buffered, so a full disk may show up only here.
        const bool closed = std::fclose(file) == 0;
        if (!written || !closed || std::rename(temporary, path) != 0)
        {
            std::remove(temporary);
            return false;
        }
        return true;
    }

    bool WatcherThread::isRunning() const
    {
        return std::atomic_ref<const uint8>(m_stop).load() == 0;
    }

    ErrorCode WatcherThread::start(const char* name, int (*function)(void*), void* userData, const char* startText)
    {
        // Cleared before the launch: a new thread that still saw 1 would take it as a request to
        // stop.
        std::atomic_ref<uint8>(m_stop).store(0);
        const ErrorCode code = m_thread.start(name, function, userData);
        if (code == ERROR_CODE_NONE)
            return ERROR_CODE_NONE;
        // A thread that never started watches nothing.
        if (code != ERROR_CODE_ALREADY_INITIALIZED)
            std::atomic_ref<uint8>(m_stop).store(1);
        return ReportError(code, __FILE__, __LINE__, "`%s' failed", startText);
    }

    ErrorCode WatcherThread::join()
    {
        if (!isRunning())
            return ERROR_CODE_NONE;
        std::atomic_ref<uint8>(m_stop).store(1);
        CHECK(m_thread.join());
        return ERROR_CODE_NONE;
    }

    uint64 GetFileWriteTime(const char* path)
    {
        std::error_code error;
        const std::filesystem::file_time_type time = std::filesystem::last_write_time(path, error);
        if (error)
            return 0;
        // The file clock may count from another epoch, so the time is first moved to the system
        // clock.
        const auto milliseconds = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::file_clock::to_sys(time).time_since_epoch());
        return milliseconds.count() > 0 ? uint64(milliseconds.count()) : 0;
    }
} // namespace Rendering::Internal
