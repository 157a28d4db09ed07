/*
 * Holds what the model importers share: a case-blind text comparison, per-object names, a stream
 * that closes by scope, and an upload that goes through mapped temporary buffers into vertex data
 * store positions the caller has chosen.
 */
#include "SceneImporters.h"

#include "Rendering/Buffer.h"
#include "Rendering/Draw.h"
#include "Rendering/VertexDataStore.h"

#include <SDL2/SDL_rwops.h>

#include <cctype>
#include <cstring>

namespace
{
    // Raw bytes the size of one store vertex, so that buffer counts and offsets are in vertices.
    struct VertexBytes
    {
        unsigned char m_bytes[Rendering::VertexDataStore::VERTEX_SIZE];
    };
}

bool SceneImport::UploadGeometry(const uint* indices, uint indexCount, const void* vertices, uint vertexCount,
                                 uint firstIndex, uint baseVertex)
{
    Rendering::VertexDataStore* store = Rendering::VertexDataStore::GetInstance();
    Rendering::StorageBuffer<uint> indexSource;
    Rendering::StorageBuffer<VertexBytes> vertexSource;
    if (!store || indexSource.create(indexCount, Rendering::CPU_ACCESS_MODE_WRITE) != ERROR_CODE_NONE ||
        vertexSource.create(vertexCount, Rendering::CPU_ACCESS_MODE_WRITE) != ERROR_CODE_NONE)
        return false;
    std::memcpy(indexSource.getMappedData(), indices, size_t(indexCount) * sizeof(uint));
    std::memcpy(vertexSource.getMappedData(), vertices, size_t(vertexCount) * sizeof(VertexBytes));
    Rendering::RenderInterface::Copy(*store->m_indexBuffer, firstIndex, indexSource, 0, indexCount);
    Rendering::RenderInterface::Copy(*store->m_vertexBuffer, baseVertex, vertexSource, 0, vertexCount);
    indexSource.destroy();
    vertexSource.destroy();
    return true;
}

SceneImport::StreamCloser::~StreamCloser()
{
    if (m_stream)
        SDL_RWclose(m_stream);
}

bool SceneImport::EqualsIgnoringCase(const char* text, const char* lowerCase)
{
    // The cast matters because tolower is undefined for a negative char.
    for (; *text && *lowerCase; ++text, ++lowerCase)
        if (std::tolower(static_cast<unsigned char>(*text)) != *lowerCase)
            return false;
    // Equal only when both have ended: "OB" against "obj" compares 0 with 'j' here and fails.
    return *text == *lowerCase;
}

Scene::AttributeMap SceneImport::NamedAttributes(const Scene::AttributeMap& attributes, const std::string& name)
{
    // Works on a copy, so the file's shared attributes stay unchanged for its next object.
    Scene::AttributeMap named = attributes;
    named[Scene::ATTRIBUTE_NAME] = name;
    return named;
}
