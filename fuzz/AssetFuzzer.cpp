// Imports arbitrary bytes as an asset file and decodes what the image importer queued, as the
// texture commit does before it uploads. The first byte picks the file's extension, the image
// ones mostly, so that the dispatch, the importers and the decoder all see the input. No input
// may crash, hang or leak.

#include "OS.h"
#include "Scene.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace
{
    std::string s_folder;

    void RemoveFolder()
    {
        std::error_code ignored;
        std::filesystem::remove_all(s_folder, ignored);
    }

    const char* const NAMES[] = {"a.png", "a.JPG", "a.jpeg", "a.bmp", "a.tga", "a.hdr", "a.dds",
                                 "a.mp4", "a.PNG", ".hdr",   "noext", "a.png~", "a.gif"};
}

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    s_folder = (std::filesystem::temp_directory_path() / ("AssetFuzzer." + std::to_string(getpid()))).string();
    std::filesystem::create_directories(s_folder);
    std::atexit(RemoveFolder);
    std::snprintf(OS::GetPaths().baseDirectory, OS::PATH_CAPACITY, "%s", s_folder.c_str());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    const char* name = NAMES[data[0] % (sizeof(NAMES) / sizeof(NAMES[0]))];
    FILE* file = std::fopen((s_folder + "/" + name).c_str(), "wb");
    if (!file || (size > 1 && std::fwrite(data + 1, 1, size - 1, file) != size - 1) || std::fclose(file) != 0)
        std::abort();

    static Scene s_scene;
    Scene::ImportAssetFile(s_scene, name);
    for (uint i = 0; i < Scene::s_pendingTextures.size(); ++i)
    {
        Scene::s_pendingTextures[i].m_flipVertically = data[0] & 0x80 ? 1 : 0;
        Scene::DecodePendingTexture(i);
    }
    for (Scene::PendingTexture& pending : Scene::s_pendingTextures)
        Memory::Free(pending.m_data);
    Scene::s_pendingTextures.clear();
    s_scene.clear();
    std::filesystem::remove(s_folder + "/" + name);
    return 0;
}
