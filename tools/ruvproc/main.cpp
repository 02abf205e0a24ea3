// RuvProc - the engine program: one filtering run in its own process, started by the mail
// session's launcher with the run's mutexes, event and login handed over (run_launch.h).
// It draws nothing: its dialogs, progress and notices go to the tray program.
#include "dialogs/client/client_door.h"
#include "engine/run/run_launch.h"

int main(int argc, char** argv) {
    ruvgui::client::installGuiClient();
    return engine::ruvProcMain(argc, argv);
}
