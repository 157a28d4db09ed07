#include "OS.h"

#include "ContainerTestSupport.h"
#include "FileTestSupport.h"

#include <SDL2/SDL_rwops.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;
using TestSupport::ResidentKiB;

namespace
{
    // A scratch folder tree that disappears with the test.
    struct TempTree
    {
        fs::path root;

        TempTree()
        {
            char pattern[] = "/tmp/sarnu-os-XXXXXX";
            root = mkdtemp(pattern);
        }
        ~TempTree() { fs::remove_all(root); }

        void write(const fs::path& relative, const std::string& content) const
        {
            fs::create_directories((root / relative).parent_path());
            std::ofstream(root / relative, std::ios::binary) << content;
        }
    };

    // The process's resident memory in KiB, from /proc.
    // Writes every page of the block, so that it is resident.
    void Touch(void* block, size_t bytes)
    {
        volatile unsigned char* bytesOf = static_cast<unsigned char*>(block);
        for (size_t i = 0; i < bytes; i += 4096)
            bytesOf[i] = 1;
    }

    // Runs the body in a process of its own, where the heap settings it makes reach no other
    // test, and expects it to return 0 (the exit code of that process).
    template <typename Body>
    void ExpectZeroExitAlone(Body body)
    {
        const std::string style = GTEST_FLAG_GET(death_test_style);
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        EXPECT_EXIT(std::_Exit(body()), ::testing::ExitedWithCode(0), "");
        GTEST_FLAG_SET(death_test_style, style);
    }

    std::string NestedFolder(int depth)
    {
        std::string folder;
        for (int i = 0; i < depth; ++i)
            folder += "/d" + std::to_string(i);
        return folder;
    }
}

TEST(OS, RootNoticeIsTheShippedFile)
{
    std::ifstream file(std::string(SOURCE_ROOT) + "/Media/Root.txt", std::ios::binary);
    const std::string content((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    EXPECT_EQ(content.size(), OS::ROOT_NOTICE_SIZE);
    EXPECT_EQ(content, OS::g_rootNotice);
}

TEST(OS, MediaRootIsFoundFromTheExecutableUpToNineParents)
{
    setenv("SARNU_HEADLESS", "1", 1);
    const struct
    {
        int depth;
        bool found;
    } cases[] = {{0, true}, {1, true}, {3, true}, {9, true}, {10, false}};
    for (const auto& c : cases)
    {
        TempTree tree;
        tree.write("Media/Root.txt", OS::g_rootNotice);
        const std::string executableFolder = tree.root.string() + NestedFolder(c.depth);
        fs::create_directories(executableFolder);
        OS::PathTable paths;
        OS::LocateMediaPath(paths, "/work/dir", (executableFolder + "/Tarnel").c_str());
        EXPECT_STREQ(paths.executableDirectory, executableFolder.c_str()) << "depth " << c.depth;
        EXPECT_STREQ(paths.baseDirectory, "/work/dir") << "depth " << c.depth;
        EXPECT_STREQ(paths.mediaRoot, c.found ? tree.root.c_str() : "") << "depth " << c.depth;
    }
}

TEST(OS, MediaRootNeedsTheExactNotice)
{
    setenv("SARNU_HEADLESS", "1", 1);
    std::string wrongContent = OS::g_rootNotice;
    wrongContent[0] = 'X';
    const struct
    {
        const char* name;
        std::string content;
    } cases[] = {
        {"trailing newline (235 bytes)", std::string(OS::g_rootNotice) + "\n"},
        {"same size, other text", wrongContent},
        {"empty", ""},
    };
    for (const auto& c : cases)
    {
        TempTree tree;
        tree.write("Media/Root.txt", c.content);
        OS::PathTable paths;
        testing::internal::CaptureStderr();
        OS::LocateMediaPath(paths, "/", (tree.root.string() + "/Tarnel").c_str());
        const std::string errors = testing::internal::GetCapturedStderr();
        EXPECT_STREQ(paths.mediaRoot, "") << c.name;
        EXPECT_NE(errors.find("Unable to locate media path (0x1: Fatal error)"), std::string::npos) << c.name;
    }
}

TEST(OS, ExecutablePathWithoutFolderUsesTheWorkingFolder)
{
    setenv("SARNU_HEADLESS", "1", 1);
    OS::PathTable paths;
    testing::internal::CaptureStderr();
    OS::LocateMediaPath(paths, "C:\\work\\dir", "Tarnel");
    testing::internal::GetCapturedStderr();
    EXPECT_STREQ(paths.baseDirectory, "C:/work/dir");
    EXPECT_STREQ(paths.executableDirectory, "C:/work/dir");
}

TEST(OS, FileLookupTriesTheBaseFolderFirst)
{
    TempTree tree;
    tree.write("base/both.txt", "b");
    tree.write("media/both.txt", "m");
    tree.write("media/Shaders/only-media.txt", "m");
    tree.write("base/only-base.txt", "b");
    OS::PathTable paths{};
    std::snprintf(paths.baseDirectory, sizeof(paths.baseDirectory), "%s/base", tree.root.c_str());
    std::snprintf(paths.mediaRoot, sizeof(paths.mediaRoot), "%s/media", tree.root.c_str());

    const struct
    {
        const char* name;
        const char* expected;
    } cases[] = {
        {"both.txt", paths.baseDirectory},
        {"only-base.txt", paths.baseDirectory},
        {"Shaders/only-media.txt", paths.mediaRoot},
        {"missing.txt", nullptr},
        {nullptr, nullptr},
    };
    for (const auto& c : cases)
        EXPECT_EQ(OS::FindFileDirectory(paths, c.name), c.expected) << (c.name ? c.name : "(null)");
}

// A folder, FIFO or device under a file's name is found, but never opened as a file: the open
// neither waits for a writer nor reads it, and the stream's refusal names the path.
TEST(OS, OnlyRegularFilesOpen)
{
    TempTree tree;
    tree.write("base/regular.txt", "content");
    OS::PathTable paths{};
    std::snprintf(paths.baseDirectory, sizeof(paths.baseDirectory), "%s/base", tree.root.c_str());
    const std::string regular = tree.root.string() + "/base/regular.txt";
    bool notRegular = true;
    FILE* file = OS::OpenRegularFile(regular.c_str(), &notRegular);
    ASSERT_NE(file, nullptr);
    EXPECT_FALSE(notRegular);
    char content[16] = {};
    EXPECT_EQ(std::fread(content, 1, sizeof(content), file), 7u);
    EXPECT_STREQ(content, "content");
    std::fclose(file);
    EXPECT_EQ(OS::OpenRegularFile((tree.root.string() + "/base/missing.txt").c_str(), &notRegular), nullptr);
    EXPECT_FALSE(notRegular);

    for (const auto& c : TestSupport::SPECIAL_FILE_CASES)
    {
        const std::string name = std::string(c.name) + ".txt";
        const fs::path path = tree.root / "base" / name;
        TestSupport::MakeSpecialFile(c.kind, path);
        TestSupport::LogCapture log;
        const char* directory = nullptr;
        FILE* special = nullptr;
        SDL_RWops* stream = nullptr;
        notRegular = false;
        EXPECT_FALSE(TestSupport::WaitsOnFifo(path, [&] {
            directory = OS::FindFileDirectory(paths, name.c_str());
            special = OS::OpenRegularFile(path.c_str(), &notRegular);
            stream = OS::OpenFileStream(path.c_str());
        })) << c.name;
        EXPECT_EQ(directory, paths.baseDirectory) << c.name;
        EXPECT_EQ(special, nullptr) << c.name;
        EXPECT_TRUE(notRegular) << c.name;
        EXPECT_EQ(stream, nullptr) << c.name;
        ASSERT_EQ(log.lines.size(), 1u) << c.name;
        EXPECT_NE(log.lines[0].find("Unable to read `" + path.string() + "': not a regular file (0x8: "),
                  std::string::npos)
            << log.lines[0];
        if (special)
            std::fclose(special);
        if (stream)
            SDL_RWclose(stream);
    }
}

// A FIFO in place of the root notice is no notice, and the search does not wait on it.
TEST(OS, MediaRootSearchSkipsARootNoticeOfAnotherKind)
{
    setenv("SARNU_HEADLESS", "1", 1);
    for (const auto& c : TestSupport::SPECIAL_FILE_CASES)
    {
        TempTree tree;
        fs::create_directories(tree.root / "Media");
        TestSupport::MakeSpecialFile(c.kind, tree.root / "Media/Root.txt");
        OS::PathTable paths;
        testing::internal::CaptureStderr();
        EXPECT_FALSE(TestSupport::WaitsOnFifo(tree.root / "Media/Root.txt", [&] {
            OS::LocateMediaPath(paths, "/", (tree.root.string() + "/Tarnel").c_str());
        })) << c.name;
        testing::internal::GetCapturedStderr();
        EXPECT_STREQ(paths.mediaRoot, "") << c.name;
    }
}

TEST(OS, ThreadJoinReturnsTheFunctionStatus)
{
    Thread never;
    EXPECT_EQ(never.join(), ERROR_CODE_NOT_INITIALIZED);

    Thread thread;
    int ran = 0;
    ASSERT_EQ(thread.start("TestThread", [](void* data) { *static_cast<int*>(data) = 1; return 3; }, &ran), 0u);
    EXPECT_EQ(thread.start("Again", [](void*) { return 0; }, nullptr), ERROR_CODE_ALREADY_INITIALIZED);
    EXPECT_EQ(thread.join(), 3u);
    EXPECT_EQ(ran, 1);
    EXPECT_EQ(thread.m_thread, nullptr);
    EXPECT_EQ(thread.join(), ERROR_CODE_NOT_INITIALIZED);
}

TEST(OS, AudioCallbackMakesTheClockFollowTheMixedAudio)
{
    OS::AudioClock clock;
    clock.frequency = 22050;
    clock.format = 0x8010;
    clock.channels = 2;
    // 4096 stereo frames of 16-bit samples.
    OS::AudioPostMixCallback(&clock, nullptr, 4096 * 2 * 2);
    const double firstBuffer = 4096.0 / 22050.0;
    EXPECT_NEAR(OS::GetElapsedTime() + clock.offset.load(), firstBuffer, 0.05);
    const double afterFirst = clock.lastCallbackTime.load();
    OS::AudioPostMixCallback(&clock, nullptr, 4096 * 2 * 2);
    // Whatever time passed between the callbacks, the clock advanced by one buffer.
    EXPECT_NEAR(clock.lastCallbackTime.load() + clock.offset.load(), 2 * firstBuffer, 1e-9);
    EXPECT_GE(clock.lastCallbackTime.load(), afterFirst);

    OS::AudioClock silent;
    OS::AudioPostMixCallback(&silent, nullptr, 1024);
    EXPECT_EQ(silent.offset.load(), 0.0);
}

TEST(OS, ApplicationClockNeverRunsBackwards)
{
    const double before = OS::GetTime();
    OS::AudioClock& clock = OS::GetAudioClock();
    const double savedOffset = clock.offset.load();
    clock.offset = savedOffset - 10.0;
    const double after = OS::GetTime();
    clock.offset = savedOffset;
    EXPECT_GE(after, before);
}

// A large block freed amid the heap goes back to the system at once. Without the fixed threshold
// the C library serves the second block from the heap (it raised its threshold when the first,
// larger one was freed), and freeing it below a live block leaves its pages resident.
TEST(OS, LargeBlocksGoBackToTheSystemWhenFreed)
{
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizer's allocator maps its blocks itself";
#endif
    ExpectZeroExitAlone(
        []
        {
            OS::MapLargeBlocksApart();
            constexpr size_t MIB = size_t(1) << 20;
            void* first = std::malloc(8 * MIB);
            Touch(first, 8 * MIB);
            std::free(first);
            void* block = std::malloc(4 * MIB);
            void* after = std::malloc(64);
            Touch(block, 4 * MIB);
            const long before = ResidentKiB();
            std::free(block);
            const long freed = before - ResidentKiB();
            std::free(after);
            return freed >= 3 * 1024 ? 0 : 1;
        });
}

// Small blocks freed at the heap's top stay with the process up to the kept size, so that the next
// frame's blocks of the same size reuse them instead of faulting in pages the system took back;
// a larger free top still goes back. The exit code tells which step failed.
TEST(OS, TheHeapKeepsFreedSmallBlocksAtItsTopUpToTheKeptSize)
{
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizer's allocator maps its blocks itself";
#endif
    ExpectZeroExitAlone(
        []
        {
            OS::MapLargeBlocksApart();
            OS::KeepHeapTopForReuse();
            constexpr size_t BLOCK = size_t(64) << 10;
            // Blocks and a top of the given size; returns whether freeing them moved the top down.
            const auto freeingGivesBack = [](size_t bytes) -> int
            {
                std::vector<void*> blocks(bytes / BLOCK);
                const void* start = sbrk(0);
                for (void*& block : blocks)
                {
                    block = std::malloc(BLOCK);
                    Touch(block, BLOCK);
                }
                const void* grown = sbrk(0);
                if (grown <= start)
                    return -1;
                for (auto block = blocks.rbegin(); block != blocks.rend(); ++block)
                    std::free(*block);
                return sbrk(0) < grown ? 1 : 0;
            };
            const int small = freeingGivesBack(OS::HEAP_TOP_KEPT / 4);
            if (small != 0)
                return small < 0 ? 2 : 3;
            const int large = freeingGivesBack(OS::HEAP_TOP_KEPT * 3 / 2);
            return large == 1 ? 0 : large < 0 ? 4 : 5;
        });
}

// Huge pages are asked of the C library only where the system gives them on request, and the
// settings the process was started with are kept, its own choice of huge pages included.
TEST(OS, HugePagesAreAskedForOnlyWhereTheSystemGivesThemOnRequest)
{
    const char* ON_REQUEST = "always [madvise] never\n";
    const struct
    {
        const char* name;
        const char* tunables;
        const char* mode;
        const char* expected;
    } cases[] = {
        {"no settings", nullptr, ON_REQUEST, "glibc.malloc.hugetlb=1"},
        {"empty settings", "", ON_REQUEST, "glibc.malloc.hugetlb=1"},
        {"other settings", "glibc.malloc.arena_max=2", ON_REQUEST, "glibc.malloc.arena_max=2:glibc.malloc.hugetlb=1"},
        {"huge pages chosen already", "glibc.malloc.hugetlb=0", ON_REQUEST, ""},
        {"chosen among others", "glibc.malloc.arena_max=2:glibc.malloc.hugetlb=2", ON_REQUEST, ""},
        {"given to every mapping", nullptr, "[always] madvise never\n", ""},
        {"given to none", nullptr, "always madvise [never]\n", ""},
        {"mode unknown", nullptr, nullptr, ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(OS::HugePageTunables(c.tunables, c.mode), c.expected) << c.name;
}

namespace
{
    // A thread of the test, named, that waits until it is let go.
    struct WaitingThread
    {
        std::atomic<int> id{0};
        std::atomic<bool> release{false};
        std::thread thread;

        explicit WaitingThread(const char* name)
            : thread([this, name] {
                  pthread_setname_np(pthread_self(), name);
                  id = OS::GetCurrentThreadId();
                  while (!release)
                      std::this_thread::yield();
              })
        {
            while (id == 0)
                std::this_thread::yield();
        }
        ~WaitingThread()
        {
            release = true;
            thread.join();
        }
    };

}

// The process's threads come by id with their names, the calling thread and a named one among
// them; a thread that has ended is gone from the list.
TEST(OS, ListsThisProcesssThreadsWithTheirNames)
{
    int endedId = 0;
    {
        const WaitingThread worker("sarnu-listed");
        endedId = worker.id;
        const std::vector<OS::ThreadEntry> threads = OS::ListThreads();
        ASSERT_TRUE(std::is_sorted(threads.begin(), threads.end(),
                                   [](const OS::ThreadEntry& a, const OS::ThreadEntry& b) { return a.id < b.id; }));
        const auto find = [&threads](int id) {
            return std::find_if(threads.begin(), threads.end(), [id](const OS::ThreadEntry& t) { return t.id == id; });
        };
        ASSERT_NE(find(OS::GetCurrentThreadId()), threads.end());
        EXPECT_EQ(find(OS::GetCurrentThreadId())->id, int(getpid())) << "the test body runs on the main thread";
        ASSERT_NE(find(worker.id), threads.end());
        EXPECT_EQ(find(worker.id)->name, "sarnu-listed");
    }
    const std::vector<OS::ThreadEntry> after = OS::ListThreads();
    EXPECT_TRUE(std::none_of(after.begin(), after.end(), [endedId](const OS::ThreadEntry& t) { return t.id == endedId; }));
}

// A thread of the process is kept on the one processor it is bound to; an id that names no
// thread of this process, and a processor past the system's range, are refused, and only this
// process's threads are asked which processors they may use.
TEST(OS, BindsAThreadOfThisProcessToOneProcessor)
{
    const std::vector<uint> allowed = OS::GetAllowedProcessors();
    ASSERT_FALSE(allowed.empty());
    const WaitingThread worker("sarnu-bound");
    const uint processor = allowed.back();
    ASSERT_TRUE(OS::BindThreadToProcessor(worker.id, processor));
    EXPECT_EQ(OS::GetAllowedProcessors(worker.id), std::vector<uint>{processor});
    EXPECT_EQ(OS::GetAllowedProcessors(OS::GetCurrentThreadId()), allowed) << "only the named thread is bound";

    EXPECT_FALSE(OS::BindThreadToProcessor(0, processor));
    EXPECT_FALSE(OS::BindThreadToProcessor(-1, processor));
    EXPECT_FALSE(OS::BindThreadToProcessor(1, processor)) << "the first process's thread is not ours";
    EXPECT_FALSE(OS::BindThreadToProcessor(worker.id, CPU_SETSIZE));
    EXPECT_TRUE(OS::GetAllowedProcessors(1).empty()) << "nor is it asked about";
    EXPECT_TRUE(OS::GetAllowedProcessors(-1).empty());
}
