#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace TestSupport
{
    // Names that readers look up but that hold no regular file.
    enum SpecialFileKind
    {
        SPECIAL_FILE_FOLDER,
        SPECIAL_FILE_FIFO, // nobody writes to it: a plain open waits forever
        SPECIAL_FILE_DEVICE,
    };

    struct SpecialFileCase
    {
        const char* name;
        SpecialFileKind kind;
    };

    inline constexpr SpecialFileCase SPECIAL_FILE_CASES[] = {
        {"folder", SPECIAL_FILE_FOLDER},
        {"FIFO", SPECIAL_FILE_FIFO},
        {"device", SPECIAL_FILE_DEVICE},
    };

    inline void MakeSpecialFile(SpecialFileKind kind, const std::filesystem::path& path)
    {
        std::filesystem::remove_all(path);
        switch (kind)
        {
        case SPECIAL_FILE_FOLDER: ASSERT_TRUE(std::filesystem::create_directory(path)) << path; break;
        case SPECIAL_FILE_FIFO: ASSERT_EQ(mkfifo(path.c_str(), 0600), 0) << path; break;
        case SPECIAL_FILE_DEVICE: std::filesystem::create_symlink("/dev/zero", path); break;
        }
    }

    // Runs the call and tells whether it waited on the FIFO at the path. A reader stuck in its
    // open is let through after a few seconds by opening the FIFO for writing (and closing it,
    // so that the reader meets the end of the file), as often as needed; the test then fails
    // instead of hanging.
    template <typename Call>
    bool WaitsOnFifo(const std::filesystem::path& fifo, Call&& call)
    {
        std::atomic<bool> done{false};
        std::atomic<bool> released{false};
        std::thread watchdog([&] {
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
            while (!done && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            while (!done)
            {
                // Succeeds only while a reader waits on the other end.
                const int writer = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
                if (writer >= 0)
                {
                    released = true;
                    close(writer);
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        });
        call();
        done = true;
        watchdog.join();
        return released;
    }
}
