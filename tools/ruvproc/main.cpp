// RuvProc - the engine program: one filtering run in its own process, started by the mail
// session's launcher with the run's mutexes, event and login handed over (run_launch.h).
#include "engine/run/run_launch.h"

int main(int argc, char** argv) {
    return engine::ruvProcMain(argc, argv);
}
