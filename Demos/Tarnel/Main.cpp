#include "OS.h"
#include "Tarnel.h"

// The one application object of the process, built before main.
static TarnelApplication s_application;

// Runs before the static objects are built (the systems' pools and the programs' sources take
// tens of milliseconds), so that a process started again with huge pages builds them only once.
// The C library gives the executable's initialisers the arguments main gets.
__attribute__((constructor(101))) static void RestartBeforeStaticObjects(int, char** argv, char**)
{
    OS::RestartWithHugePages(argv);
}

int main(int argc, char** argv)
{
    return int(Application::GetInstance()->run(argc, argv));
}
