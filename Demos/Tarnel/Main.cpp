#include "OS.h"
#include "Tarnel.h"

// The one application object of the process, built before main.
static TarnelApplication s_application;

int main(int argc, char** argv)
{
    OS::RestartWithHugePages(argv);
    return int(Application::GetInstance()->run(argc, argv));
}
