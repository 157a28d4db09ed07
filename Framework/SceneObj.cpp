/*
 * Turns a Wavefront OBJ file and the materials and images it refers to into Texture, Material and
 * Mesh objects of a Scene. parseObjStream resolves the path, has ObjLoader parse the stream, then
 * runs three passes in a fixed order: textures, materials, meshes. Each pass hands its handles to
 * the next, through a map keyed by path hash and then a vector indexed like the loader's
 * materials. Image bytes are only queued here for later decoding, while geometry is uploaded
 * straight away into blocks of the shared vertex data store. Once parsing has succeeded, a failed
 * object is reported and left out, and the import still returns ERROR_CODE_NONE.
 */
#include "SceneImporters.h"

#include "Internal/ObjLoader.h"
#include "OS.h"
#include "Rendering/VertexDataStore.h"
#include "Scene.h"

#include <SDL2/SDL_rwops.h>

#include <climits>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace
{
    using SceneImport::EqualsIgnoringCase;
    using SceneImport::NamedAttributes;
    using SceneImport::StreamCloser;

    // The folder of the resolved path with a trailing '/', where the MTL and image files are looked
    // up; "./" when the path names no folder.
    std::string MaterialPrefix(const std::string& path)
    {
        // Either slash counts as a separator, and the result is rejoined with '/': both
        // "models/car.obj" and "models\car.obj" give "models/".
        const size_t separator = path.find_last_of("/\\");
        if (separator == std::string::npos || separator == 0)
            return "./";
        return path.substr(0, separator) + "/";
    }

    // Opens prefix + path, a path that does not fit the reader's buffer counting as missing.
    SDL_RWops* OpenImage(const std::string& prefix, const std::string& path)
    {
        char fullPath[Internal::ObjLoader::Lexer::TEXT_CAPACITY];
        const int written = std::snprintf(fullPath, sizeof(fullPath), "%s%s", prefix.c_str(), path.c_str());
        // snprintf returns the length the whole text needs, so a result equal to the buffer size
        // already means that the last character was cut off for the terminator.
        if (written < 0 || size_t(written) >= sizeof(fullPath))
            return nullptr;
        return OS::OpenFileStream(fullPath);
    }

    // One Texture per distinct path of the materials, with the image's bytes queued for decoding.
    void CreateTextures(Scene& scene, const Internal::ObjLoader& loader, const std::string& prefix,
                        const Scene::AttributeMap& attributes, std::map<uint64, ObjectRef<Texture>>& textures)
    {
        for (const Internal::ObjLoader::Material& material : loader.m_materials)
            for (const std::string& path : material.m_texturePaths)
            {
                const uint64 hash = HashString(path.c_str());
                // Only textures that were queued successfully enter the map, so a path that failed
                // is tried and reported again for the next material slot that names it.
                if (path.empty() || textures.count(hash))
                    continue;
                const StreamCloser stream{OpenImage(prefix, path)};
                if (!stream.m_stream)
                {
                    REPORT_ERROR(ERROR_CODE_CANNOT_ACQUIRE, "Unable to open image file `%s'", path.c_str());
                    continue;
                }
                const ObjectRef<Texture> texture = scene.createObject<Texture>(nullptr, Scene::ReleaseTextureImage);
                if (!texture.isValid())
                {
                    REPORT_ERROR(ERROR_CODE_OUT_OF_MEMORY, "Unable to create texture object `%s'", path.c_str());
                    continue;
                }
                scene.setObjectAttributes(texture, NamedAttributes(attributes, path));
                // The decoder counts the bytes in an int, as the image importer does.
                const Sint64 size = SDL_RWsize(stream.m_stream);
                // SDL_RWsize gives a negative value when the size cannot be determined. Passing
                // this check also makes the later casts to size_t and uint lossless.
                if (size < 0 || size > INT_MAX)
                {
                    scene.destroyObject(texture);
                    REPORT_ERROR(ERROR_CODE_INVALID_DATA, "Unable to load image file `%s'", path.c_str());
                    continue;
                }
                // The extra byte keeps the request above zero for an empty file, so a null result
                // can only mean that the allocation failed.
                void* data = Memory::Allocate(size_t(size) + 1);
                if (!data)
                {
                    scene.destroyObject(texture);
                    REPORT_ERROR(ERROR_CODE_OUT_OF_MEMORY, "Unable to load image file `%s'", path.c_str());
                    continue;
                }
                // A short read counts as a failure. The buffer has not been queued yet, so it must
                // be freed here along with the texture object.
                if (size != 0 && SDL_RWread(stream.m_stream, data, 1, size_t(size)) != size_t(size))
                {
                    Memory::Free(data);
                    scene.destroyObject(texture);
                    REPORT_ERROR(ERROR_CODE_INVALID_DATA, "Unable to load image file `%s'", path.c_str());
                    continue;
                }
                // From here the queue entry holds the buffer, and this function no longer frees
                // it. The bytes are a copy in memory, so the entry does not depend on the stream,
                // which lasts only for this iteration.
                Scene::s_pendingTextures.push_back(Scene::PendingTexture{texture, data, uint(size), 1});
                textures[hash] = texture;
            }
    }

    // Gives an invalid handle both for an empty path and for an image that could not be loaded;
    // CreateMaterials treats the two alike and keeps the material's own factor.
    ObjectRef<Texture> FindTexture(const std::map<uint64, ObjectRef<Texture>>& textures, const std::string& path)
    {
        if (path.empty())
            return {};
        const auto found = textures.find(HashString(path.c_str()));
        return found != textures.end() ? found->second : ObjectRef<Texture>();
    }

    // Appends one handle per loader material in the same order, so that a mesh's material index
    // can be used directly on the vector. For that reason a failure ends the loop instead of
    // skipping an entry: skipping material 1 of 3 would put material 2 at index 1. The shorter
    // vector left behind is covered by the range check in CreateMeshes.
    void CreateMaterials(Scene& scene, const Internal::ObjLoader& loader, const Scene::AttributeMap& attributes,
                         const std::map<uint64, ObjectRef<Texture>>& textures,
                         std::vector<ObjectRef<Material>>& materials)
    {
        using Loader = Internal::ObjLoader;
        for (const Loader::Material& source : loader.m_materials)
        {
            const ObjectRef<Material> handle = scene.createObject<Material>(nullptr);
            Material* material = handle.resolve();
            if (!material)
            {
                REPORT_ERROR(ERROR_CODE_OUT_OF_MEMORY, "Unable to create material object");
                return;
            }
            const std::string* paths = source.m_texturePaths;
            material->m_albedoMap = FindTexture(textures, paths[Loader::TEXTURE_SLOT_KD]);
            material->m_emissivityMap = FindTexture(textures, paths[Loader::TEXTURE_SLOT_KE]);
            material->m_metallicityMap = FindTexture(textures, paths[Loader::TEXTURE_SLOT_PM]);
            material->m_roughnessMap = FindTexture(textures, paths[Loader::TEXTURE_SLOT_PR]);
            material->m_normalMap = FindTexture(textures, paths[Loader::TEXTURE_SLOT_NORM]);
            material->m_aoMap = FindTexture(textures, paths[Loader::TEXTURE_SLOT_AO]);
            // A live map stands for its factor.
            material->m_albedo = material->m_albedoMap.isValid() ? glm::vec3(1.0f) : source.m_kd;
            material->m_emissivity = material->m_emissivityMap.isValid() ? glm::vec3(1.0f) : source.m_ke;
            material->m_metallicity = material->m_metallicityMap.isValid() ? 1.0f : source.m_pm;
            material->m_roughness = material->m_roughnessMap.isValid() ? 1.0f : source.m_pr;
            // Like every object of the file, so that the asset that owns the file releases it.
            scene.setObjectAttributes(handle, NamedAttributes(attributes, source.m_name));
            materials.push_back(handle);
        }
    }

    // Builds one Mesh for each loader mesh that has both indices and vertices. Ownership of the
    // store blocks moves in steps: until the Mesh object exists, each error path has to give back
    // what was allocated so far; afterwards destroying the object is what releases them, through
    // the ReleaseMeshBlocks callback.
    void CreateMeshes(Scene& scene, const Internal::ObjLoader& loader, const Scene::AttributeMap& attributes,
                      const std::vector<ObjectRef<Material>>& materials)
    {
        Rendering::VertexDataStore* store = Rendering::VertexDataStore::GetInstance();
        for (const Internal::ObjLoader::Mesh* source = loader.m_meshes; source; source = source->m_next)
        {
            const uint indexCount = uint(source->m_indexCount);
            const uint vertexCount = source->m_vertexCount;
            if (indexCount == 0 || vertexCount == 0)
                continue;
            const char* name = source->m_name.c_str();
            uint firstIndex = 0;
            uint baseVertex = 0;
            // A missing store is reported as a failed allocation too, and the short circuit means
            // that store is non-null in everything below.
            if (!store || !store->allocateIndexBlock(indexCount, firstIndex))
            {
                REPORT_ERROR(ERROR_CODE_OUT_OF_MEMORY, "Unable to allocate index block of size %u for mesh `%s'",
                             indexCount, name);
                continue;
            }
            if (!store->allocateVertexBlock(vertexCount, baseVertex))
            {
                REPORT_ERROR(ERROR_CODE_OUT_OF_MEMORY, "Unable to allocate vertex block of size %u for mesh `%s'",
                             vertexCount, name);
                // No mesh refers to the index block yet, so it would stay allocated if it were not
                // freed here.
                store->freeIndexBlock(firstIndex);
                continue;
            }
            const ObjectRef<Mesh> handle = scene.createObject<Mesh>(nullptr, Scene::ReleaseMeshBlocks, nullptr);
            Mesh* mesh = handle.resolve();
            if (!mesh)
            {
                Scene::FreeMeshBlocks(firstIndex, baseVertex);
                REPORT_ERROR(ERROR_CODE_OUT_OF_MEMORY, "Unable to allocate mesh object `%s'", name);
                return;
            }
            // The block offsets are recorded before the upload, because the failure path below
            // only destroys the handle and frees neither block itself.
            mesh->m_firstIndex = firstIndex;
            mesh->m_baseVertex = baseVertex;
            mesh->m_indexCount = indexCount;
            // The default render pass is the first to register.
            mesh->m_renderPass = 0;
            mesh->m_boundsMin = source->m_boundsMin;
            mesh->m_boundsMax = source->m_boundsMax;
            // A negative index means no material. An index past the end can occur when
            // CreateMaterials stopped early; in both cases m_material keeps its initial value.
            if (source->m_material >= 0 && size_t(source->m_material) < materials.size())
                mesh->m_material = materials[source->m_material];
            // The loader keeps the geometry of its meshes in shared arrays, so each mesh is a
            // slice: m_firstIndex 300 with 36 indices reads elements 300 to 335. The last two
            // arguments are the destination offsets in the store, unrelated to the source offsets.
            if (!SceneImport::UploadGeometry(loader.m_indices.data() + source->m_firstIndex, indexCount,
                                             loader.m_vertices.data() + source->m_firstVertex, vertexCount,
                                             firstIndex, baseVertex))
            {
                REPORT_ERROR(ERROR_CODE_OUT_OF_MEMORY,
                             "Unable to allocate %u indices and/or %u vertices for obj mesh upload", indexCount,
                             vertexCount);
                scene.destroyObject(handle);
                continue;
            }
            scene.setObjectAttributes(handle, NamedAttributes(attributes, source->m_name));
        }
    }
} // namespace

ErrorCode parseObjStream(Scene& scene, const char* filename)
{
    if (!filename)
        return ERROR_CODE_INVALID_ARGUMENT;
    const Scene::AttributeMap attributes = Scene::BuildAssetAttributes(filename);
    // This refers to the string inside attributes, which therefore has to outlive every use of
    // path.
    const std::string& path = attributes.at(Scene::ATTRIBUTE_RESOLVED_PATH);
    const StreamCloser stream{OS::OpenFileStream(path.c_str())};
    if (!stream.m_stream)
        return REPORT_ERROR(ERROR_CODE_CANNOT_ACQUIRE, "Unable to open file stream for `%s'", filename);

    const std::string prefix = MaterialPrefix(path);
    Internal::ObjLoader loader;
    // The prefix lets the loader look up material files in the OBJ file's own folder, the same one
    // CreateTextures uses for images. No scene object has been created yet, so a parse failure
    // needs no cleanup in the scene.
    const ErrorCode code = loader.load(stream.m_stream, prefix.c_str());
    if (code != ERROR_CODE_NONE)
        return REPORT_ERROR(code, "Unable to parse `%s'", filename);

    std::map<uint64, ObjectRef<Texture>> textures;
    CreateTextures(scene, loader, prefix, attributes, textures);
    std::vector<ObjectRef<Material>> materials;
    CreateMaterials(scene, loader, attributes, textures, materials);
    CreateMeshes(scene, loader, attributes, materials);
    return ERROR_CODE_NONE;
}
