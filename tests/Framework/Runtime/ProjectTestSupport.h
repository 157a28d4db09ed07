#pragma once

#include "../ContainerTestSupport.h"
#include "NodeTestSupport.h"

#include "OS.h"
#include "Runtime/Internal/ArchiveText.h"

#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <string>

#include <unistd.h>

namespace TestSupport
{
    // Decimal type ids of the test node types, as a project file holds them.
    inline const std::string PROPERTY_NODE_TYPE = std::to_string(HashString("TestSupport::PropertyNode"));
    inline const std::string SHADER_NODE_TYPE = std::to_string(HashString("TestSupport::ShaderNode"));
    inline const std::string ROOT_NODE_TYPE = std::to_string(HashString("TestSupport::RootNode"));

    // A scratch folder that is the working folder of file lookups while the test runs, and the
    // node types moved into the factory.
    class ProjectFolder : public ::testing::Test
    {
    protected:
        void SetUp() override
        {
            Runtime::FillNodeFactory();
            // ctest runs the tests of a suite in parallel processes.
            m_folder = std::filesystem::path(testing::TempDir()) /
                       (std::string(::testing::UnitTest::GetInstance()->current_test_suite()->name()) + "." +
                        std::to_string(getpid()));
            std::filesystem::remove_all(m_folder);
            std::filesystem::create_directories(m_folder);
            m_savedBase = OS::GetPaths().baseDirectory;
            setBase(m_folder.string());
        }

        void TearDown() override
        {
            setBase(m_savedBase);
            std::filesystem::remove_all(m_folder);
        }

        static void setBase(const std::string& folder)
        {
            std::snprintf(OS::GetPaths().baseDirectory, OS::PATH_CAPACITY, "%s", folder.c_str());
        }

        void write(const std::string& name, const std::string& content) const
        {
            std::filesystem::create_directories((m_folder / name).parent_path());
            std::ofstream(m_folder / name, std::ios::binary) << content;
        }

        static std::string read(const std::filesystem::path& path)
        {
            std::ifstream file(path, std::ios::binary);
            return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
        }

        // Reads the text as a project file into the object (with its remap when it is a
        // Runtime::API).
        ErrorCode load(Runtime::APIBase& api, const std::string& text) const
        {
            write("load.sarnu", text);
            char storage[4096];
            Archive archive(storage, sizeof(storage));
            const ErrorCode code = archive.createFromJSONFile("load.sarnu");
            EXPECT_EQ(code, ERROR_CODE_NONE) << text;
            return code != ERROR_CODE_NONE ? code : api.loadFromArchive(archive);
        }

        static std::string store(Runtime::APIBase& api)
        {
            Archive archive(nullptr, 0);
            EXPECT_EQ(api.storeToArchive(archive), ERROR_CODE_NONE);
            std::string text;
            EXPECT_EQ(archive.writeToJSONString(text), ERROR_CODE_NONE);
            return text;
        }

        std::filesystem::path m_folder;
        std::string m_savedBase;
    };

    // A scratch folder with a hand-built project of one layer (id 1), unloaded at the end.
    class LayerProjectFolder : public ProjectFolder
    {
    protected:
        void SetUp() override
        {
            ProjectFolder::SetUp();
            m_api.addLayer(1);
        }

        void TearDown() override
        {
            m_api.unload();
            ProjectFolder::TearDown();
        }

        TestApi m_api;
    };

    // The value at the path of member keys, or null.
    inline const Archive::Value* FindPath(const Archive::Value& root, std::initializer_list<const char*> path)
    {
        const Archive::Value* value = &root;
        for (const char* key : path)
            if (!(value = Runtime::Internal::FindMember(*value, key)))
                return nullptr;
        return value;
    }

    // The length of the dispenser's free chain; a loop shows as more entries than the capacity.
    inline uint FreeCount(const IdDispenser& dispenser)
    {
        uint count = 0;
        for (uint16 index = dispenser.m_head; index != IdDispenser::END && count <= dispenser.m_capacity;
             index = uint16(dispenser.m_entries[index] & 0xffff))
            ++count;
        return count;
    }
}
