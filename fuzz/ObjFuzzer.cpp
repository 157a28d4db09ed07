// Reads arbitrary bytes as an OBJ text from memory. What follows a line "@mtl" is written as the
// library "m.mtl" into a scratch folder first, so that "mtllib m.mtl" reads it; a text without
// that line finds its libraries in an empty folder. No input may
// crash, hang or leak, and a text that loads must describe meshes that stay inside the arrays.

#include "Internal/ObjLoader.h"

#include <SDL2/SDL_rwops.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

namespace
{
    std::filesystem::path s_folder;
    std::string s_prefix;
    std::string s_emptyPrefix;
    const char MARKER[] = "\n@mtl\n";

    void RemoveFolder()
    {
        std::error_code ignored;
        std::filesystem::remove_all(s_folder, ignored);
    }

    [[noreturn]] void Fail(const char* what)
    {
        std::printf("ObjFuzzer: %s\n", what);
        std::fflush(stdout);
        std::abort();
    }

    void CheckMeshes(const Internal::ObjLoader& loader)
    {
        uint count = 0;
        for (const Internal::ObjLoader::Mesh* mesh = loader.m_meshes; mesh; mesh = mesh->m_next, ++count)
        {
            if (mesh->m_firstIndex < 0 || mesh->m_indexCount < 0 || mesh->m_indexCount % 3 != 0)
                Fail("a mesh's index range is not whole triangles");
            if (size_t(mesh->m_firstIndex) + size_t(mesh->m_indexCount) > loader.m_indices.size() ||
                size_t(mesh->m_firstVertex) + mesh->m_vertexCount > loader.m_vertices.size())
                Fail("a mesh reaches past the arrays");
            for (int i = 0; i < mesh->m_indexCount; ++i)
                if (loader.m_indices[size_t(mesh->m_firstIndex + i)] >= mesh->m_vertexCount)
                    Fail("an index reaches past its mesh's vertices");
            if (mesh->m_material < -1 || mesh->m_material >= int(loader.m_materials.size()))
                Fail("a mesh names a material that does not exist");
        }
        if (count != loader.m_meshCount)
            Fail("the mesh count differs from the list");
    }
}

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    s_folder = std::filesystem::temp_directory_path() / ("ObjFuzzer." + std::to_string(getpid()));
    std::filesystem::create_directories(s_folder / "libraries");
    std::filesystem::create_directories(s_folder / "empty");
    s_prefix = (s_folder / "libraries").string() + "/";
    s_emptyPrefix = (s_folder / "empty").string() + "/";
    std::atexit(RemoveFolder);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 0x7fffffff)
        return 0;
    const char* text = reinterpret_cast<const char*>(data);
    const char* marker = static_cast<const char*>(memmem(text, size, MARKER, sizeof(MARKER) - 1));
    const size_t objSize = marker ? size_t(marker - text) + 1 : size;
    if (marker)
    {
        FILE* library = std::fopen((s_prefix + "m.mtl").c_str(), "wb");
        const char* mtl = marker + sizeof(MARKER) - 1;
        const size_t mtlSize = size - size_t(mtl - text);
        if (!library || (mtlSize != 0 && std::fwrite(mtl, 1, mtlSize, library) != mtlSize) || std::fclose(library) != 0)
            Fail("cannot write the library");
    }

    SDL_RWops* stream = SDL_RWFromConstMem(data, int(objSize));
    if (!stream)
        return 0;
    Internal::ObjLoader loader;
    const ErrorCode code = loader.load(stream, marker ? s_prefix.c_str() : s_emptyPrefix.c_str());
    SDL_RWclose(stream);
    if (code == ERROR_CODE_NONE)
        CheckMeshes(loader);
    return 0;
}
