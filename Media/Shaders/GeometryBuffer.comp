// The compute kernels of the deferred frame: light culling into screen tiles and depth bins,
// and the shadow matrices of the shadow views.
#include "LightCulling.glsl"
#include "ShadowMaps.glsl"
