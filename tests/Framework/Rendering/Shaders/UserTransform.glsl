// A user shader: its entry function is spliced in under the name the program declares.
uint main(uint x)
{
    return x * 3u + 7u;
}
