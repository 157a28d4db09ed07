#pragma once

#include "OS.h"
#include "Rendering/Shader.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>
#include <unistd.h>

namespace TestSupport
{
    namespace fs = std::filesystem;

    inline void WriteText(const fs::path& path, const std::string& text)
    {
        fs::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << text;
    }

    inline std::string ReadText(const fs::path& path)
    {
        std::ifstream file(path, std::ios::binary);
        std::stringstream text;
        text << file.rdbuf();
        return text.str();
    }

    // Moves a file's last-write time by the given amount from what it is now.
    inline void ShiftWriteTime(const fs::path& path, std::chrono::milliseconds shift)
    {
        fs::last_write_time(path, fs::last_write_time(path) + shift);
    }

    // Polls until the condition holds or the timeout passes; the condition's last value.
    inline bool WaitFor(const std::function<bool()>& condition,
                        std::chrono::milliseconds timeout = std::chrono::milliseconds(3000))
    {
        const auto end = std::chrono::steady_clock::now() + timeout;
        while (!condition())
        {
            if (std::chrono::steady_clock::now() > end)
                return condition();
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return true;
    }

    // Runs the user shaders' reload thread for the scope; stops it even when a test fails half-way.
    struct ReloadThreadScope
    {
        ReloadThreadScope() { EXPECT_EQ(Rendering::Shader::StartReloadThread(), ERROR_CODE_NONE); }
        ~ReloadThreadScope() { EXPECT_EQ(Rendering::Shader::JoinReloadThread(), ERROR_CODE_NONE); }
        ReloadThreadScope(const ReloadThreadScope&) = delete;
        ReloadThreadScope& operator=(const ReloadThreadScope&) = delete;
    };

    // The folder of the test shader families in the source tree.
    inline fs::path ShaderSources()
    {
        return fs::path(SOURCE_ROOT) / "tests/Framework/Rendering/Shaders";
    }

    // A media root of the test's own in a temporary folder, with an empty base folder beside
    // it. While it lives it is the process's media root and base folder, so that nothing is
    // written into the repository's Media.
    class TemporaryMediaRoot
    {
    public:
        TemporaryMediaRoot()
            : m_saved(OS::GetPaths())
        {
            static std::atomic<int> s_count{0};
            m_root = fs::temp_directory_path() /
                     ("sarnu-shaders-" + std::to_string(getpid()) + "-" + std::to_string(s_count++));
            fs::remove_all(m_root);
            fs::create_directories(shaders());
            fs::create_directories(base());
            WriteText(m_root / "Media/Root.txt", OS::g_rootNotice);
            OS::PathTable& paths = OS::GetPaths();
            std::snprintf(paths.mediaRoot, sizeof(paths.mediaRoot), "%s", m_root.c_str());
            std::snprintf(paths.baseDirectory, sizeof(paths.baseDirectory), "%s", base().c_str());
            Live().push_back(m_root);
        }

        ~TemporaryMediaRoot()
        {
            OS::GetPaths() = m_saved;
            std::error_code error;
            fs::remove_all(m_root, error);
            std::erase(Live(), m_root);
        }

        // Removes the folders of the roots still alive, for a process that ends without
        // unwinding (a test's fresh process leaves by _Exit, past its suite's tear-down).
        static void RemoveLiveFolders()
        {
            for (const fs::path& root : Live())
            {
                std::error_code error;
                fs::remove_all(root, error);
            }
        }

        TemporaryMediaRoot(const TemporaryMediaRoot&) = delete;
        TemporaryMediaRoot& operator=(const TemporaryMediaRoot&) = delete;

        const fs::path& root() const { return m_root; }
        fs::path shaders() const { return m_root / "Media/Shaders"; }
        fs::path base() const { return m_root / "Base"; }
        fs::path cache() const { return m_root / "ShaderCache"; }

        // Copies a file of the test shader families into the media folder.
        void install(const std::string& fileName) const
        {
            fs::copy_file(ShaderSources() / fileName, shaders() / fileName, fs::copy_options::overwrite_existing);
        }

        // Copies a file of the engine's own shaders (Media/Shaders) into the media folder.
        void installEngineShader(const std::string& fileName) const
        {
            fs::copy_file(fs::path(SOURCE_ROOT) / "Media/Shaders" / fileName, shaders() / fileName,
                          fs::copy_options::overwrite_existing);
        }

    private:
        static std::vector<fs::path>& Live()
        {
            static std::vector<fs::path> s_live;
            return s_live;
        }

        OS::PathTable m_saved;
        fs::path m_root;
    };
} // namespace TestSupport
