// Imports arbitrary bytes as a glTF file (a GLB when they start with its magic) without a GL
// context: every upload fails cleanly and everything before it runs. The animations are then
// evaluated, queried and copied, and the scene cleared. No input may crash, hang or leak, and
// no animation node may outlive the objects of the file.

#include "OS.h"
#include "Scene.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace
{
    std::string s_folder;

    void RemoveFolder()
    {
        std::error_code ignored;
        std::filesystem::remove_all(s_folder, ignored);
    }

    // The index is a position among the pool's m_count entries, not an id: the id found there is
    // what the reference is built from. Callers keep it below m_count.
    template <typename T>
    ObjectRef<T> At(Scene& scene, uint index)
    {
        PackedFreelist<T>& pool = scene.getPool<T>();
        return ObjectRef<T>(pool.m_ids[index], &pool);
    }
}

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    s_folder = (std::filesystem::temp_directory_path() / ("GltfFuzzer." + std::to_string(getpid()))).string();
    std::filesystem::create_directories(s_folder);
    // Handlers run on a normal exit only. An abort skips them, so the folder and the input file in
    // it stay behind after a failure.
    std::atexit(RemoveFolder);
    // The import is given a bare file name, so the base directory must be the folder that the
    // inputs are written to.
    std::snprintf(OS::GetPaths().baseDirectory, OS::PATH_CAPACITY, "%s", s_folder.c_str());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // The size test comes first so that memcmp stays inside the input: three bytes "glT" go to
    // a.gltf.
    const char* name = size >= 4 && std::memcmp(data, "glTF", 4) == 0 ? "a.glb" : "a.gltf";
    FILE* file = std::fopen((s_folder + "/" + name).c_str(), "wb");
    if (!file || (size != 0 && std::fwrite(data, 1, size, file) != size) || std::fclose(file) != 0)
        std::abort();

    static Scene s_scene;
    // The scene and the node pool are static and outlast a call, so the check at the end compares
    // against this count rather than zero.
    const uint nodes = Scene::s_nodes.m_count;
    Scene::ImportAssetFile(s_scene, name);

    const uint animations = s_scene.getPool<Animation>().m_count;
    const ObjectRef<Camera> target = s_scene.createObject<Camera>();
    const ObjectRef<Mesh> targetMesh = s_scene.createObject<Mesh>();
    for (uint i = 0; i < animations; ++i)
    {
        const ObjectRef<Animation> animation = At<Animation>(s_scene, i);
        const Animation& record = *animation.resolve();
        // Times before, at and past the ends: a range of 0 to 2 is evaluated at -1, 0.25, 2 and 3.
        for (float time : {record.getStartTime() - 1.0f, 0.25f, record.getEndTime(), record.getEndTime() + 1.0f})
            Scene::EvaluateAnimation(record.m_id, time);
        Scene::AnimationHasCamera(record.m_id);
        // The target camera is already in the pool, so only a count above 1 means that the file
        // brought one to copy from.
        if (s_scene.getPool<Camera>().m_count > 1)
        {
            const ObjectRef<Camera> source = At<Camera>(s_scene, 0);
            Scene::AnimationDrivesCamera(record.m_id, source.resolve()->m_id);
            const ObjectRef<Animation> copy = Scene::CreateRetargetedCameraAnimation(s_scene, animation, source, target);
            if (const Animation* copied = copy.resolve())
                Scene::EvaluateAnimation(copied->m_id, 0.5f);
            s_scene.destroyObject(copy);
        }
        const ObjectRef<Animation> copy = Scene::CreateRetargetedAnimation(s_scene, animation, &targetMesh, &targetMesh, 1);
        if (const Animation* copied = copy.resolve())
            Scene::EvaluateAnimation(copied->m_id, 0.5f);
        s_scene.destroyObject(copy);
    }

    // The queued textures are not decoded here, so their data is freed before clearing the list
    // drops the pointers.
    for (Scene::PendingTexture& pending : Scene::s_pendingTextures)
        Memory::Free(pending.m_data);
    Scene::s_pendingTextures.clear();
    s_scene.clear();
    if (Scene::s_nodes.m_count != nodes || Scene::s_nodePoses.m_count > Scene::s_nodes.m_count)
    {
        std::printf("GltfFuzzer: %u animation nodes outlive the file's objects\n", Scene::s_nodes.m_count - nodes);
        std::fflush(stdout);
        std::abort();
    }
    std::remove((s_folder + "/" + name).c_str());
    return 0;
}
