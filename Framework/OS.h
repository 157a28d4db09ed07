#pragma once

#include "Error.h"

#include <atomic>
#include <cstdio>
#include <string>
#include <vector>

struct SDL_RWops;
struct SDL_Thread;

namespace OS
{
    constexpr uint PATH_CAPACITY = 4096;

    // The three folders every file lookup uses; '/' separated, no trailing '/'.
    struct PathTable
    {
        char executableDirectory[PATH_CAPACITY];
        char baseDirectory[PATH_CAPACITY]; // the working folder, later the loaded project's folder
        char mediaRoot[PATH_CAPACITY];     // empty when no media root was found
    };

    // The exact content of "Media/Root.txt" that marks the media root.
    constexpr uint ROOT_NOTICE_SIZE = 234;
    extern const char g_rootNotice[ROOT_NOTICE_SIZE + 1];

    // The process's path table; the first call locates the media root.
    PathTable& GetPaths();
    void LocateMediaPath();
    // Fills a table from the given working folder and executable path; shows the error when
    // no folder from the executable's folder up to 9 parents holds the root notice.
    void LocateMediaPath(PathTable& paths, const char* workingDirectory, const char* executablePath);

    // The folder in which a relative file name opens: the base folder first, then the media root.
    const char* FindFileDirectory(const char* name);
    const char* FindFileDirectory(const PathTable& paths, const char* name);

    // Opens a file for reading only when it is a regular file. A folder, FIFO or device named
    // like a file is refused at once: opening a FIFO waits for a writer, and the others read as
    // nothing or as garbage. Null when the file cannot be opened; `notRegular`, when given,
    // tells that the file exists but is of another kind.
    std::FILE* OpenRegularFile(const char* path, bool* notRegular = nullptr);
    // The same as a stream; a file of another kind is reported with code 8.
    SDL_RWops* OpenFileStream(const char* path);

    // Writes the message to standard error, and shows a blocking dialog only when a person can
    // answer it (a terminal on stdin, a display, and SARNU_HEADLESS unset).
    void ShowErrorMessage(const char* caption, const char* text);

    // Hands the heap's free pages back to the system. Large GPU resources live in process memory
    // on a software driver, and the C library keeps what they leave behind otherwise.
    void ReleaseFreeMemory();
    // From now on every block of a mebibyte or more is mapped on its own, so that freeing it hands
    // it back to the system at once. The C library otherwise serves such blocks from the heap once
    // one of them was freed, and a freed render target amid the heap stays resident.
    void MapLargeBlocksApart();
    // From now on the heap keeps up to HEAP_TOP_KEPT bytes free at its top before it hands them
    // back. A software driver takes and frees its blocks of 64 KiB for every batch of draws; by
    // default each free at the heap's top went back to the system, with a flush of every core's
    // page tables, and the next batch faulted the pages in again: a section played up to twice as
    // slowly whenever the heap happened to end with such blocks. 16 MiB holds most of a frame's
    // churn at 1920x1080; more would keep more memory resident between sections.
    constexpr size_t HEAP_TOP_KEPT = size_t(16) << 20;
    void KeepHeapTopForReuse();
    // The C library's settings (GLIBC_TUNABLES, null when unset) with huge pages asked for the
    // heap and the large blocks, when the system's huge-page mode (the content of
    // HUGE_PAGE_MODE_FILE, null when unreadable) gives them only on request. Empty when that
    // changes nothing: the system gives them to every mapping or to none, or the settings
    // already choose.
    constexpr const char* HUGE_PAGE_MODE_FILE = "/sys/kernel/mm/transparent_hugepage/enabled";
    std::string HugePageTunables(const char* tunables, const char* hugePageMode);
    // The first line of HUGE_PAGE_MODE_FILE; empty when it cannot be read.
    std::string ReadHugePageMode();
    // Starts the executable again in this process with HugePageTunables' settings when they
    // change anything; returns only when it did not. A software driver's targets and buffers are
    // process memory that it zeroes when made, and faulting them in page by page took a third of
    // the player's start on a virtual machine. The library reads its settings only when a
    // process starts, so this is the first thing the process does: before main where its static
    // objects are costly to build.
    void RestartWithHugePages(char** argv);

    // A thread of this process as the system lists it. A thread that was never named carries
    // the name of the thread that started it; names are cut to 15 characters.
    struct ThreadEntry
    {
        int id = 0;
        std::string name;
    };
    // The threads of this process in ascending order of id; empty where the system does not
    // list them.
    std::vector<ThreadEntry> ListThreads();
    // The system's id of the calling thread, as ListThreads gives it.
    int GetCurrentThreadId();
    // The processors a thread of this process may run on, in ascending order; by default the
    // calling thread's. Empty when the system does not say.
    std::vector<uint> GetAllowedProcessors(int threadId = 0);
    // Keeps a thread of this process on one processor; false when the system refuses.
    bool BindThreadToProcessor(int threadId, uint processor);

    // Seconds since the first call, from the steady high-resolution counter.
    double GetElapsedTime();
    // The application clock: elapsed time corrected by the audio stream. Never runs backwards.
    double GetTime();

    struct AudioClock
    {
        std::atomic<double> lastCallbackTime{0.0};
        std::atomic<double> offset{0.0};
        int frequency = 0;
        uint16 format = 0;
        int channels = 0;
    };
    AudioClock& GetAudioClock();
    // Post-mix hook of the audio library: makes the clock advance by exactly the audio mixed.
    void AudioPostMixCallback(void* userData, uint8* stream, int length);
}

// The record behind every engine thread.
struct Thread
{
    int (*m_function)(void* userData) = nullptr;
    void* m_userData = nullptr;
    SDL_Thread* m_thread = nullptr;

    ErrorCode start(const char* name, int (*function)(void*), void* userData);
    // Waits for the thread and returns its function's status as the code.
    ErrorCode join();
    static int EntryPoint(void* record);
};
