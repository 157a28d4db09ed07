// The screen-space GI step has nothing bound: its one kernel only has to build and run.
#ifdef FW_KERNEL_Test
_kernel void Test()
{
}
#endif
