/*
 * Wraps the system services the engine needs: paths, file opening, heap tuning, threads,
 * processors and clocks. A file lookup goes through the path table, which the first GetPaths call
 * fills, and probes folders with the same OpenRegularFile that OpenFileStream uses. The huge-page
 * setting reaches a restarted process through its environment. The post-mix callback and GetTime
 * share one AudioClock: the callback writes an offset, and GetTime adds it to steady elapsed time.
 * A Thread record runs its function through EntryPoint and can be started again after join.
 */
#include "OS.h"

#include <SDL2/SDL.h>
#include <SDL2/SDL_mixer.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <malloc.h>
#include <sched.h>
#include <sys/auxv.h>
#include <sys/stat.h>
#include <unistd.h>

namespace OS
{
    const char g_rootNotice[ROOT_NOTICE_SIZE + 1] =
        "Sarnu Engine media root\r\n"
        "This folder holds the run-time data of the engine and its player:\r\n"
        "shaders, scripts, fonts and textures. The engine looks for this file\r\n"
        "to find its media folder; keep its content exactly as it is.\r\n"
        "-- end -\r\n";
    static_assert(sizeof(g_rootNotice) == ROOT_NOTICE_SIZE + 1);

    namespace
    {
        // Plain data, zero before any static initialiser runs.
        PathTable s_paths;

        // Cuts a source longer than 4095 characters and still terminates it. Backslashes become
        // '/', because the folder walk below searches for that separator alone.
        void CopyPath(char (&target)[PATH_CAPACITY], const char* source)
        {
            std::snprintf(target, PATH_CAPACITY, "%s", source);
            for (char* c = target; *c; ++c)
                if (*c == '\\')
                    *c = '/';
        }

        bool HoldsRootNotice(const char* folder)
        {
            char path[PATH_CAPACITY];
            std::snprintf(path, sizeof(path), "%s/Media/Root.txt", folder);
            FILE* file = OpenRegularFile(path);
            if (!file)
                return false;
            bool matches = false;
            // The length is compared first, so a longer file that merely begins with the notice is
            // refused. The spare zero byte in the buffer ends the text for strcmp.
            if (std::fseek(file, 0, SEEK_END) == 0 && std::ftell(file) == long(ROOT_NOTICE_SIZE))
            {
                char content[ROOT_NOTICE_SIZE + 1] = {};
                std::rewind(file);
                matches = std::fread(content, 1, ROOT_NOTICE_SIZE, file) == ROOT_NOTICE_SIZE &&
                          std::strcmp(content, g_rootNotice) == 0;
            }
            std::fclose(file);
            return matches;
        }

        // A file of another kind than a regular one is found without being opened (a FIFO would
        // wait for a writer); the reader that opens it then refuses it with its code.
        bool Opens(const char* folder, const char* name)
        {
            // An empty folder would turn the name into a path from the file system's root, so an
            // unset media root must count as not found.
            if (!folder[0])
                return false;
            char path[2048];
            std::snprintf(path, sizeof(path), "%s/%s", folder, name);
            bool notRegular = false;
            FILE* file = OpenRegularFile(path, &notRegular);
            if (!file)
                return notRegular;
            std::fclose(file);
            return true;
        }

        // Only the presence of the variables counts: SARNU_HEADLESS set to an empty value still
        // suppresses the dialog.
        bool IsInteractive()
        {
            if (std::getenv("SARNU_HEADLESS"))
                return false;
            if (!std::getenv("DISPLAY") && !std::getenv("WAYLAND_DISPLAY"))
                return false;
            return isatty(STDIN_FILENO) != 0;
        }

        int64 SteadyNanoseconds()
        {
            timespec now{};
            clock_gettime(CLOCK_MONOTONIC, &now);
            return int64(now.tv_sec) * 1000000000 + now.tv_nsec;
        }
    }

    // Clearing the table first leaves mediaRoot empty when the search fails. For /opt/a/bin/player
    // the walk tests /opt/a/bin, then /opt/a, then /opt, cutting one name from the end each round.
    void LocateMediaPath(PathTable& paths, const char* workingDirectory, const char* executablePath)
    {
        std::memset(&paths, 0, sizeof(paths));
        CopyPath(paths.baseDirectory, workingDirectory);
        CopyPath(paths.executableDirectory, executablePath);
        if (char* slash = std::strrchr(paths.executableDirectory, '/'))
            *slash = 0;
        else
            CopyPath(paths.executableDirectory, paths.baseDirectory);

        char folder[PATH_CAPACITY];
        std::memcpy(folder, paths.executableDirectory, sizeof(folder));
        for (uint tries = 0; tries < 10; ++tries)
        {
            if (HoldsRootNotice(folder))
            {
                CopyPath(paths.mediaRoot, folder);
                return;
            }
            char* slash = std::strrchr(folder, '/');
            if (!slash)
                break;
            *slash = 0;
        }

        char message[128];
        std::snprintf(message, sizeof(message), "Unable to locate media path (0x%x: %s)", ERROR_CODE_FATAL_ERROR,
                      GetErrorString(ERROR_CODE_FATAL_ERROR));
        ShowErrorMessage("SarnuEngine", message);
    }

    void LocateMediaPath()
    {
        char workingDirectory[PATH_CAPACITY] = {};
        if (!getcwd(workingDirectory, sizeof(workingDirectory)))
            workingDirectory[0] = 0;
        char executablePath[PATH_CAPACITY] = {};
        // readlink writes no terminator, so one byte is held back and the zero is placed at the
        // returned length; a failure (-1) gives an empty path.
        const ssize_t length = readlink("/proc/self/exe", executablePath, sizeof(executablePath) - 1);
        executablePath[length > 0 ? length : 0] = 0;
        LocateMediaPath(s_paths, workingDirectory, executablePath);
    }

    PathTable& GetPaths()
    {
        // The local static runs the search once, and other threads arriving meanwhile wait for it.
        // A direct call of LocateMediaPath does not count as that first run, and it rebuilds the
        // table, dropping a base folder set since.
        static const bool s_located = (LocateMediaPath(), true);
        (void)s_located;
        return s_paths;
    }

    // The result points into the table itself, so it follows later changes of that folder and must
    // not be freed.
    const char* FindFileDirectory(const PathTable& paths, const char* name)
    {
        if (!name)
            return nullptr;
        if (Opens(paths.baseDirectory, name))
            return paths.baseDirectory;
        if (Opens(paths.mediaRoot, name))
            return paths.mediaRoot;
        return nullptr;
    }

    const char* FindFileDirectory(const char* name)
    {
        return FindFileDirectory(GetPaths(), name);
    }

    std::FILE* OpenRegularFile(const char* path, bool* notRegular)
    {
        bool otherKind = false;
        FILE* file = nullptr;
        struct stat status{};
        if (path && stat(path, &status) == 0)
        {
            otherKind = !S_ISREG(status.st_mode);
            // The open never waits, whatever sits under the name by then, and the kind is
            // checked again on the descriptor: the name may have been replaced meanwhile.
            const int descriptor = otherKind ? -1 : open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
            if (descriptor >= 0)
            {
                if (fstat(descriptor, &status) == 0)
                    otherKind = !S_ISREG(status.st_mode);
                // O_NONBLOCK was needed for the open alone and is cleared before reading. Once
                // fdopen succeeds the FILE owns the descriptor, and fclose closes both; until then
                // it has to be closed here.
                if (S_ISREG(status.st_mode) && fcntl(descriptor, F_SETFL, fcntl(descriptor, F_GETFL) & ~O_NONBLOCK) == 0)
                    file = fdopen(descriptor, "rb");
                if (!file)
                    close(descriptor);
            }
        }
        if (notRegular)
            *notRegular = otherKind;
        return file;
    }

    SDL_RWops* OpenFileStream(const char* path)
    {
        bool notRegular = false;
        FILE* file = OpenRegularFile(path, &notRegular);
        if (notRegular)
            REPORT_ERROR(ERROR_CODE_CANNOT_ACQUIRE, "Unable to read `%s': not a regular file", path);
        if (!file)
            return nullptr;
        // SDL_TRUE passes ownership of the file to the stream, so closing the stream closes it.
        // Without a stream the file is still ours to close.
        SDL_RWops* stream = SDL_RWFromFP(file, SDL_TRUE);
        if (!stream)
            std::fclose(file);
        return stream;
    }

    void ShowErrorMessage(const char* caption, const char* text)
    {
        // Written before the dialog, which blocks until it is answered.
        std::fprintf(stderr, "%s: %s\n", caption, text);
        if (IsInteractive())
            SDL_ShowSimpleMessageBox(SDL_MESSAGEBOX_ERROR, caption, text, nullptr);
    }

    void ReleaseFreeMemory()
    {
        malloc_trim(0);
    }

    void MapLargeBlocksApart()
    {
        // A fixed threshold also turns off the library's raising of it after each free.
        mallopt(M_MMAP_THRESHOLD, 1 << 20);
    }

    void KeepHeapTopForReuse()
    {
        // mallopt takes an int; 16 << 20 is 16777216 and fits.
        mallopt(M_TRIM_THRESHOLD, int(HEAP_TOP_KEPT));
    }

    std::string HugePageTunables(const char* tunables, const char* hugePageMode)
    {
        static constexpr char HUGE_PAGES[] = "glibc.malloc.hugetlb";
        // The mode file lists every mode and brackets the one in force.
        if (!hugePageMode || !std::strstr(hugePageMode, "[madvise]"))
            return {};
        if (!tunables || !*tunables)
            return std::string(HUGE_PAGES) + "=1";
        // An entry for this setting is left alone whatever its value. This also ends the restart:
        // the new process finds the entry added here and gets an empty result. Other settings are
        // kept, so "a=1" becomes "a=1:glibc.malloc.hugetlb=1".
        if (std::strstr(tunables, HUGE_PAGES))
            return {};
        return std::string(tunables) + ":" + HUGE_PAGES + "=1";
    }

    std::string ReadHugePageMode()
    {
        char mode[128] = {};
        if (FILE* file = std::fopen(HUGE_PAGE_MODE_FILE, "r"))
        {
            if (!std::fgets(mode, sizeof(mode), file))
                mode[0] = 0;
            std::fclose(file);
        }
        return mode;
    }

    void RestartWithHugePages(char** argv)
    {
        // A privileged start drops the library's settings from the environment, and would
        // restart for ever.
        if (getauxval(AT_SECURE))
            return;
        const std::string mode = ReadHugePageMode();
        const char* present = std::getenv("GLIBC_TUNABLES");
        // Copied because the setenv below may invalidate the pointer getenv returned.
        const std::string before = present ? present : "";
        const std::string tunables = HugePageTunables(present, mode.empty() ? nullptr : mode.c_str());
        if (tunables.empty() || setenv("GLIBC_TUNABLES", tunables.c_str(), 1) != 0)
            return;
        // The link names the running executable whatever argv[0] or the working folder say. On
        // success execv does not return, so the lines after it handle failure only.
        execv("/proc/self/exe", argv);
        // Not started again: this process goes on as it is, with the settings it was given.
        if (present)
            setenv("GLIBC_TUNABLES", before.c_str(), 1);
        else
            unsetenv("GLIBC_TUNABLES");
    }

    namespace
    {
        // Any other id could name a thread of another process, which the system would also
        // answer for.
        bool IsThreadOfThisProcess(int threadId)
        {
            if (threadId <= 0)
                return false;
            char path[64];
            std::snprintf(path, sizeof(path), "/proc/self/task/%d", threadId);
            struct stat status{};
            return stat(path, &status) == 0;
        }
    }

    std::vector<ThreadEntry> ListThreads()
    {
        std::vector<ThreadEntry> threads;
        DIR* folder = opendir("/proc/self/task");
        if (!folder)
            return threads;
        while (const dirent* entry = readdir(folder))
        {
            char* end = nullptr;
            const long id = std::strtol(entry->d_name, &end, 10);
            // Skips "." and "..", which do not parse as a whole positive number.
            if (end == entry->d_name || *end != '\0' || id <= 0)
                continue;
            char path[64];
            std::snprintf(path, sizeof(path), "/proc/self/task/%ld/comm", id);
            // A thread that ends while it is listed has no name to read: it is left out.
            FILE* file = std::fopen(path, "r");
            if (!file)
                continue;
            char name[64] = {};
            const bool named = std::fgets(name, sizeof(name), file) != nullptr;
            std::fclose(file);
            if (!named)
                continue;
            name[std::strcspn(name, "\n")] = '\0';
            threads.push_back({int(id), name});
        }
        closedir(folder);
        std::sort(threads.begin(), threads.end(),
                  [](const ThreadEntry& a, const ThreadEntry& b) { return a.id < b.id; });
        return threads;
    }

    int GetCurrentThreadId()
    {
        return int(gettid());
    }

    std::vector<uint> GetAllowedProcessors(int threadId)
    {
        std::vector<uint> processors;
        cpu_set_t set;
        CPU_ZERO(&set);
        // Id 0 means the calling thread to sched_getaffinity, so it bypasses the ownership check,
        // which would refuse it.
        if ((threadId != 0 && !IsThreadOfThisProcess(threadId)) ||
            sched_getaffinity(pid_t(threadId), sizeof(set), &set) != 0)
            return processors;
        for (uint processor = 0; processor < CPU_SETSIZE; ++processor)
            if (CPU_ISSET(processor, &set))
                processors.push_back(processor);
        return processors;
    }

    bool BindThreadToProcessor(int threadId, uint processor)
    {
        // The range check must come before CPU_SET, which has room for CPU_SETSIZE processors
        // only. The new set replaces the thread's previous one entirely.
        if (processor >= CPU_SETSIZE || !IsThreadOfThisProcess(threadId))
            return false;
        cpu_set_t set;
        CPU_ZERO(&set);
        CPU_SET(processor, &set);
        return sched_setaffinity(pid_t(threadId), sizeof(set), &set) == 0;
    }

    double GetElapsedTime()
    {
        static const int64 s_firstMicroseconds = SteadyNanoseconds() / 1000;
        // Subtracting as integers before converting keeps microsecond precision however large the
        // counter is: 1500000 gives 1.5.
        return double(SteadyNanoseconds() / 1000 - s_firstMicroseconds) / 1000000.0;
    }

    AudioClock& GetAudioClock()
    {
        static AudioClock s_clock;
        return s_clock;
    }

    void AudioPostMixCallback(void* userData, uint8*, int length)
    {
        AudioClock& clock = *static_cast<AudioClock*>(userData);
        // The low byte of an SDL audio format is the sample size in bits: 16 gives 2 bytes.
        const int bytesPerSample = (clock.format & 0xff) / 8;
        if (length <= 0 || bytesPerSample <= 0 || clock.channels <= 0 || clock.frequency <= 0)
            return;
        const int frames = length / bytesPerSample / clock.channels;
        const double now = GetElapsedTime();
        const double last = clock.lastCallbackTime.load(std::memory_order_relaxed);
        const double offset = clock.offset.load(std::memory_order_relaxed);
        // Makes offset plus elapsed time equal its value at the last callback plus the duration
        // mixed. At 48000 Hz in 16-bit stereo, 3840 bytes are 960 frames, or 0.020 s; with last
        // 1.000, now 1.030 and offset 0, the new offset is -0.010 and the clock reads 1.020.
        clock.offset.store(offset + double(frames) / clock.frequency + last - now, std::memory_order_relaxed);
        clock.lastCallbackTime.store(now, std::memory_order_relaxed);
    }

    double GetTime()
    {
        AudioClock& clock = GetAudioClock();
        // Tried once, on the first call, so the audio device must be open by then; otherwise
        // Mix_QuerySpec returns 0 and the clock stays on plain elapsed time. The format fields are
        // filled before the hook is set because the callback reads them without synchronisation.
        static const bool s_hookInstalled = [&clock] {
            clock.frequency = 0;
            clock.format = 0;
            clock.channels = 0;
            if (Mix_QuerySpec(&clock.frequency, &clock.format, &clock.channels) != 0)
                Mix_SetPostMix(AudioPostMixCallback, &clock);
            return true;
        }();
        (void)s_hookInstalled;

        // A correction of the audio stream may step the raw clock back; the application clock
        // holds still instead, so no turn ever sees a negative delta.
        static std::atomic<double> s_latest{0.0};
        const double raw = GetElapsedTime() + clock.offset.load(std::memory_order_relaxed);
        double latest = s_latest.load(std::memory_order_relaxed);
        // A failed exchange reloads latest, so the loop ends once raw is stored or another thread
        // has stored a time at least as late. With latest at 5.00 and raw at 4.98, the result is
        // 5.00.
        while (raw > latest && !s_latest.compare_exchange_weak(latest, raw, std::memory_order_relaxed))
        {
        }
        return std::max(raw, latest);
    }
}

// The new thread receives this record's address, so the record must neither move nor die before
// join. Function and data are stored first because the thread may run at once. A finished thread
// that was not joined still counts as started.
ErrorCode Thread::start(const char* name, int (*function)(void*), void* userData)
{
    if (m_thread)
        return ERROR_CODE_ALREADY_INITIALIZED;
    m_function = function;
    m_userData = userData;
    m_thread = SDL_CreateThread(EntryPoint, name, this);
    if (!m_thread)
        return REPORT_ERROR(ERROR_CODE_OUT_OF_MEMORY, "Failed to create thread");
    return ERROR_CODE_NONE;
}

ErrorCode Thread::join()
{
    if (!m_thread)
        return ERROR_CODE_NOT_INITIALIZED;
    int status = 0;
    SDL_WaitThread(m_thread, &status);
    // SDL_WaitThread has released the handle; clearing it permits another start and makes a second
    // join return an error instead of waiting on it again.
    m_thread = nullptr;
    return ErrorCode(status);
}

// Must not read m_thread, which start may not have stored yet when this runs.
int Thread::EntryPoint(void* record)
{
    Thread* thread = static_cast<Thread*>(record);
    return thread->m_function(thread->m_userData);
}
