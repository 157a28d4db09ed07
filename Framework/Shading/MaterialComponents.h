#pragma once

#include "Shading/ShadingSystem.h"

#include <string>

// The material components: each computes a colour from the surface coordinate (or from a
// texture, another material or noise) and blends it into the selected material channels. Each
// is made by ShadingSystem::addComponent<T> with the material and the system; its node writes
// the fields below every frame.
namespace Shading
{
    // A constant colour. Parameter "Color".
    class ColorMaterialComponent : public MaterialComponentBase
    {
    public:
        ColorMaterialComponent(const ObjectRef<Material>& entity, ShadingSystem* system);
        ErrorCode compile(Scene& scene) override;

        glm::vec3 m_color{0.0f};
    };

    // A constant grey value. Parameter "Constant".
    class ConstantMaterialComponent : public MaterialComponentBase
    {
    public:
        ConstantMaterialComponent(const ObjectRef<Material>& entity, ShadingSystem* system);
        ErrorCode compile(Scene& scene) override;

        float m_constant = 1.0f;
    };

    // Fractal noise of the coordinate, through its colour ramp.
    class FractalNoiseMaterialComponent : public MaterialComponentBase
    {
    public:
        FractalNoiseMaterialComponent(const ObjectRef<Material>& entity, ShadingSystem* system);
        ErrorCode compile(Scene& scene) override;

        // 1 to 6; part of the change key only, the program sources decide the octaves summed.
        uint m_numOctaves = 3;
        uint64 m_compiledHash = 0;
        std::string m_shaderSource;
    };

    // The coordinate clamped, repeated or mirrored into [0, 1], shaped by power, multiply and
    // offset, through its colour ramp. Parameter "GradientParams".
    class GradientMaterialComponent : public MaterialComponentBase
    {
    public:
        enum GradientMode : uint
        {
            GRADIENT_MODE_CLAMP = 0,
            GRADIENT_MODE_REPEAT = 1,
            GRADIENT_MODE_MIRROR = 2,
        };

        GradientMaterialComponent(const ObjectRef<Material>& entity, ShadingSystem* system);
        ErrorCode compile(Scene& scene) override;

        bool m_grayscaleGradient = false;
        bool m_invertGradient = false;
        uint m_gradientMode = GRADIENT_MODE_CLAMP;
        float m_power = 1.0f;
        float m_multiply = 1.0f;
        float m_offset = 0.0f;
        uint64 m_compiledHash = 0;
        std::string m_shaderSource;
    };

    // User GLSL that edits the material directly: void main(Surface surface, inout Material
    // material). It has no base parameters: the node writes its own bindings into the table from
    // index 0 through m_parameters, and its text into m_shaderSource.
    class CodeMaterialComponent : public MaterialComponentBase
    {
    public:
        CodeMaterialComponent(const ObjectRef<Material>& entity, ShadingSystem* system);
        ErrorCode compile(Scene& scene) override;

        std::string m_shaderSource;
        Procedurals::Internal::Bindings* m_parameters;
    };

    // The coordinate displaced by nested fractal noise.
    class DomainWarpingMaterialComponent : public MaterialComponentBase
    {
    public:
        DomainWarpingMaterialComponent(const ObjectRef<Material>& entity, ShadingSystem* system);
        ErrorCode compile(Scene& scene) override;
    };

    // A texture sampled at the coordinate, shaped by power, multiply and offset, through its
    // generators. Parameter "ImageParams".
    class ImageMaterialComponent : public MaterialComponentBase
    {
    public:
        ImageMaterialComponent(const ObjectRef<Material>& entity, ShadingSystem* system);
        ErrorCode compile(Scene& scene) override;

        ObjectRef<Texture> m_texture;
        float m_power = 1.0f;
        float m_multiply = 1.0f;
        float m_offset = 0.0f;
        uint64 m_compiledHash = 0;
        std::string m_shaderSource;
    };

    // Slices of another material's channels: in every unit band of x + y + z of the coordinate
    // the share m_blendAmount comes from the other material. Parameter "MaterialId".
    class SliceCombinerMaterialComponent : public MaterialComponentBase
    {
    public:
        SliceCombinerMaterialComponent(const ObjectRef<Material>& entity, ShadingSystem* system);
        ErrorCode compile(Scene& scene) override;

        ObjectRef<Material> m_material;
    };

    // A texture tiled without visible repetition: three hashed offsets of a triangle grid,
    // blended. Parameter "Texture".
    class StochasticTilingMaterialComponent : public MaterialComponentBase
    {
    public:
        StochasticTilingMaterialComponent(const ObjectRef<Material>& entity, ShadingSystem* system);
        ErrorCode compile(Scene& scene) override;

        ObjectRef<Texture> m_texture;
    };

    // A texture projected along the three axes, weighted by the normal's components raised to
    // the sharpness. Parameters "Texture" and "Sharpness".
    class TriplanarMappingMaterialComponent : public MaterialComponentBase
    {
    public:
        TriplanarMappingMaterialComponent(const ObjectRef<Material>& entity, ShadingSystem* system);
        ErrorCode compile(Scene& scene) override;

        ObjectRef<Texture> m_texture;
        float m_sharpness = 3.0f;
    };

    // Cellular noise: the cell value or the distances to the nearest cell points, through its
    // colour ramp. Parameter "NoiseParams".
    class VoronoiCellsMaterialComponent : public MaterialComponentBase
    {
    public:
        enum NoiseMode : uint
        {
            NOISE_MODE_CELLS = 0,
            NOISE_MODE_F1 = 1,
            NOISE_MODE_F2_MINUS_F1 = 2,
            NOISE_MODE_F1_PLUS_F2 = 3,
        };

        VoronoiCellsMaterialComponent(const ObjectRef<Material>& entity, ShadingSystem* system);
        ErrorCode compile(Scene& scene) override;

        uint m_noiseMode = NOISE_MODE_CELLS;
        float m_noisePower = 1.0f;
        float m_noiseOffset = 0.0f;
        float m_noiseThreshold = 0.0f;
        uint64 m_compiledHash = 0;
        std::string m_shaderSource;
    };
}

REFLECT_TYPE(Shading::ColorMaterialComponent, "Shading::ColorMaterialComponent");
REFLECT_TYPE(Shading::ConstantMaterialComponent, "Shading::ConstantMaterialComponent");
REFLECT_TYPE(Shading::FractalNoiseMaterialComponent, "Shading::FractalNoiseMaterialComponent");
REFLECT_TYPE(Shading::GradientMaterialComponent, "Shading::GradientMaterialComponent");
REFLECT_TYPE(Shading::GradientMaterialComponent::GradientMode, "Shading::GradientMaterialComponent::GradientMode");
REFLECT_TYPE(Shading::CodeMaterialComponent, "Shading::CodeMaterialComponent");
REFLECT_TYPE(Shading::DomainWarpingMaterialComponent, "Shading::DomainWarpingMaterialComponent");
REFLECT_TYPE(Shading::ImageMaterialComponent, "Shading::ImageMaterialComponent");
REFLECT_TYPE(Shading::SliceCombinerMaterialComponent, "Shading::SliceCombinerMaterialComponent");
REFLECT_TYPE(Shading::StochasticTilingMaterialComponent, "Shading::StochasticTilingMaterialComponent");
REFLECT_TYPE(Shading::TriplanarMappingMaterialComponent, "Shading::TriplanarMappingMaterialComponent");
REFLECT_TYPE(Shading::VoronoiCellsMaterialComponent, "Shading::VoronoiCellsMaterialComponent");
REFLECT_TYPE(Shading::VoronoiCellsMaterialComponent::NoiseMode, "Shading::VoronoiCellsMaterialComponent::NoiseMode");
