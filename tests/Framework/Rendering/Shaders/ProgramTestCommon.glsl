#define OFFSET_BASE 1000u

uint Square(uint x)
{
    return x * x;
}
