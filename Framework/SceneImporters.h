#pragma once

#include "Scene.h"

#include <string>

struct SDL_RWops;

// The model importers that Scene::ImportAssetFile picks by extension. Each creates its file's
// objects with the file's attributes, so that the asset layer finds them by their asset key.
ErrorCode parseGltfStream(Scene& scene, const char* filename);
ErrorCode parseObjStream(Scene& scene, const char* filename);

namespace SceneImport
{
    // Closes the stream on every way out of an importer.
    struct StreamCloser
    {
        SDL_RWops* m_stream;
        ~StreamCloser();
    };

    bool EqualsIgnoringCase(const char* text, const char* lowerCase);

    // The file's attributes with the object's own name.
    Scene::AttributeMap NamedAttributes(const Scene::AttributeMap& attributes, const std::string& name);

    // Writes a mesh's indices and 48-byte vertices into two write-mapped temporary buffers and
    // copies them on the GPU into the vertex data store's blocks. False, with nothing written,
    // when a temporary buffer cannot be made.
    bool UploadGeometry(const uint* indices, uint indexCount, const void* vertices, uint vertexCount,
                        uint firstIndex, uint baseVertex);
}
