// What the denoisers' kernels share.
uniform vec2 NearFar;

// Distance along the view axis of a depth-buffer value.
float ViewDistance(float depth)
{
    const float near = NearFar.x;
    const float far = NearFar.y;
    return near * far / max(far - depth * (far - near), 1e-6);
}
