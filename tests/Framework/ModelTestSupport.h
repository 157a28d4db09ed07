#pragma once

#include "OS.h"
#include "Scene.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <unistd.h>

namespace TestSupport
{
    // Model imports into a scene whose file lookup starts in a scratch folder of the test's own.
    // At the end the scene's objects go, with the images waiting for decoding, and no animation
    // node may outlive them. `Base` is testing::Test, or the GPU fixture for imports with uploads.
    template <typename Base>
    class ModelTest : public Base
    {
    protected:
        void SetUp() override
        {
            Base::SetUp();
            const std::string name = testing::UnitTest::GetInstance()->current_test_suite()->name();
            m_folder = std::filesystem::path(testing::TempDir()) / (name + "." + std::to_string(getpid()));
            std::filesystem::remove_all(m_folder);
            std::filesystem::create_directories(m_folder);
            m_savedBase = OS::GetPaths().baseDirectory;
            std::snprintf(OS::GetPaths().baseDirectory, OS::PATH_CAPACITY, "%s", m_folder.c_str());
            m_nodeCount = Scene::s_nodes.m_count;
            m_poseCount = Scene::s_nodePoses.m_count;
        }

        void TearDown() override
        {
            clearScene();
            EXPECT_EQ(Scene::s_nodes.m_count, m_nodeCount) << "node records outlive their animations";
            EXPECT_EQ(Scene::s_nodePoses.m_count, m_poseCount) << "poses outlive their animations";
            afterClear();
            std::snprintf(OS::GetPaths().baseDirectory, OS::PATH_CAPACITY, "%s", m_savedBase.c_str());
            std::filesystem::remove_all(m_folder);
            Base::TearDown();
        }

        // Checks of a derived fixture on the emptied scene, before the base fixture goes.
        virtual void afterClear() {}

        void clearScene()
        {
            m_scene.clear();
            for (Scene::PendingTexture& pending : Scene::s_pendingTextures)
                Memory::Free(pending.m_data);
            Scene::s_pendingTextures.clear();
        }

        void write(const std::string& name, const std::string& content)
        {
            std::filesystem::create_directories((m_folder / name).parent_path());
            std::ofstream(m_folder / name, std::ios::binary) << content;
        }

        template <typename T>
        uint count()
        {
            return m_scene.getPool<T>().m_count;
        }

        // The object at a dense position of its pool.
        template <typename T>
        ObjectRef<T> at(uint index)
        {
            PackedFreelist<T>& pool = m_scene.getPool<T>();
            return index < pool.m_count ? ObjectRef<T>(pool.m_ids[index], &pool) : ObjectRef<T>();
        }

        template <typename T>
        std::string nameOf(const ObjectRef<T>& handle)
        {
            const char* name = m_scene.getObjectName(handle);
            return name ? name : "(none)";
        }

        std::filesystem::path m_folder;
        std::string m_savedBase;
        uint m_nodeCount = 0;
        uint m_poseCount = 0;
        Scene m_scene;
    };

    // The real files of the test-model package: every glTF, GLB and OBJ file of its glTF, glTF2,
    // OBJ and malformed-file folders, relative to the package's folder, in name order.
    inline const char* TEST_MODEL_ROOT = "/usr/share/assimp/models";

    inline std::vector<std::string> TestModelFiles()
    {
        std::vector<std::string> files;
        for (const char* folder : {"glTF", "glTF2", "OBJ", "invalid"})
        {
            const std::filesystem::path path = std::filesystem::path(TEST_MODEL_ROOT) / folder;
            if (!std::filesystem::is_directory(path))
                continue;
            for (const auto& entry : std::filesystem::recursive_directory_iterator(path))
            {
                const std::string extension = entry.path().extension().string();
                if (extension == ".gltf" || extension == ".glb" || extension == ".obj")
                    files.push_back(std::filesystem::relative(entry.path(), TEST_MODEL_ROOT).string());
            }
        }
        std::sort(files.begin(), files.end());
        return files;
    }
} // namespace TestSupport
