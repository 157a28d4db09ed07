#pragma once

#include "Compositing/CompositingSystem.h"
#include "Rendering/Program.h"

#include <glm/vec4.hpp>

namespace Compositing
{
    class FilmGradingProgram : public Rendering::ProgramDeclaration<FilmGradingProgram>
    {
    public:
        static constexpr const char* s_name = "FilmGrading";

        FilmGradingProgram() { declare(); }
        void declareParameters();

        static const Rendering::Kernel& GetFilmGradingKernel();

        uint m_inputBuffer;
        uint m_blendAmount;
        uint m_blendChannels;
        uint m_params;
    };

    // Film grain: noise of a given mean and variance over the image, changing with the frames.
    class FilmGrading : public CameraComponentBase
    {
    public:
        FilmGrading(const ObjectRef<Camera>& camera, CompositingSystem* system);

        ErrorCode composite(Scene& scene, Rendering::Texture2D& input, Rendering::Texture2D& output,
                            float elapsedTime) override;

        // (speed, intensity as a fraction, mean, variance) as the program takes them.
        glm::vec4 getParams() const;

        float m_noiseSpeed = 0.5f;
        // In percent.
        float m_noiseIntensity = 2.5f;
        float m_noiseMean = 0.0f;
        float m_noiseVariance = 0.5f;

        static FilmGradingProgram s_program;
    };
} // namespace Compositing

REFLECT_TYPE(Compositing::FilmGradingProgram, "Compositing::FilmGradingProgram");
REFLECT_TYPE(Compositing::FilmGrading, "Compositing::FilmGrading");
