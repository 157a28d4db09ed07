#pragma once

#include "Application.h"
#include "Lighting/LightingSystem.h"
#include "PlaybackTimeline.h"
#include "Rendering/GeometryBuffer.h"
#include "Scene.h"

// What the player needs of the runtime object to render a frame, until the runtime object
// exists and takes it over: the scene it owns, the choice of the active camera, its three
// callbacks of the deferred frame, its render steps and its playback fields, the present flags
// among them.
class RuntimeStandIn
{
public:
    // The renderer draws through the scene's active camera: the first camera in pool order that
    // is neither unclaimed nor ineligible. Its aspect decides the render size. Without one the
    // renderer keeps its camera.
    void selectActiveCamera(Application& application);

    // The frame's hooks for the lighting, particle and compositing systems and the project's
    // user hooks. Only the lighting system exists yet; the user data is the stand-in.
    static ErrorCode PreDrawCallback(Scene& scene, void* userData);
    static ErrorCode DrawDeferredCallback(Scene& scene, void* userData);
    static ErrorCode PostProcessCallback(Scene& scene, void* userData);

    // Fills the G-buffer with the scene through the three callbacks.
    ErrorCode renderGBuffers();
    ErrorCode renderGBuffers(const Rendering::GeometryBuffer::DrawCallbacks& renderCallbacks);
    // The compositing chain of the frame, which takes the image from the G-buffer to the screen.
    ErrorCode renderCompositing();
    // Shows the image in the window; the next turn's jitter when temporal reprojection is on.
    ErrorCode renderPresent();

    Scene m_scene;
    PlaybackTimeline m_timeline;
    Lighting::LightingSystem m_lightingSystem;

private:
    // Empty until the compositing system exists; its update then runs every camera's chain.
    static ErrorCode UpdateCompositingSystem(Scene& scene, float elapsedTime);
};

REFLECT_TYPE(RuntimeStandIn, "RuntimeStandIn");
