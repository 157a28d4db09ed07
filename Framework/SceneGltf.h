#pragma once

#include "Internal/TinyGltf.h"
#include "Types.h"

#include <glm/vec2.hpp>
#include <glm/vec3.hpp>
#include <glm/vec4.hpp>

#include <optional>

// How the glTF importer reads accessors and material parameters of a parsed model.
namespace Gltf
{
    // The elements of one accessor in its buffer. An empty view has count 0, and every read of
    // it gives zeros.
    struct AccessorView
    {
        // glTF type: 65 scalar, 2 to 4 vector, 34 to 36 matrix.
        int m_type = 0;
        uint m_count = 0;
        // Bytes between elements.
        uint m_stride = 0;
        uint8 m_normalized = 0;
        const unsigned char* m_data = nullptr;
        // glTF component type, 5120 to 5126 or 5130.
        int m_componentType = 0;
    };

    // The empty view unless the accessor exists, is not sparse, has a known type and component
    // type, and every element lies inside its buffer view and the view inside its buffer.
    AccessorView MakeAccessorView(const tinygltf::Model& model, int accessorIndex);

    // Element `index` converted to T (uint, float, glm::vec2, glm::vec3 or glm::vec4); normalised
    // integers map to [-1, 1] or [0, 1]. Components the element lacks stay 0; an index past the
    // count gives all zeros.
    template <typename T>
    T ReadAccessorElement(const AccessorView& view, uint index);

    // A factor of the material's metallic-roughness or additional parameters: the number array
    // with 1 for the missing components, or a single number in all four; nothing when absent.
    std::optional<glm::vec4> GetMaterialFactor(const tinygltf::Material& material, const char* name);
    // The texture index of a texture parameter, -1 when absent or when it uses a texture
    // coordinate set other than 0.
    int GetMaterialTextureIndex(const tinygltf::Material& material, const char* name);
} // namespace Gltf

// The image hook that the glTF reader calls for every image with its encoded bytes: the image
// becomes a Texture whose bytes wait for the texture commit. False fails the read.
bool LoadGltfImage(tinygltf::Image* image, const int imageIndex, std::string* error, std::string* warning,
                   int requestedWidth, int requestedHeight, const unsigned char* bytes, int size, void* userData);
