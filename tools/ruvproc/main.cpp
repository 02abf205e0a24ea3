// RuvProc - the engine program: one filtering run in its own process, started by the mail
// session's launcher with the run's mutexes, event and login handed over (run_launch.h).
// It draws nothing: its dialogs, progress and notices go to the tray program; its run's
// synchronisation (held sync mails, the purge, the schedule, the user's own computers) is
// the synchronisation library's.
#include "dialogs/client/client_door.h"
#include "engine/run/run_launch.h"
#include "sync/sync_door.h"

int main(int argc, char** argv) {
    ruvsync::installSyncDoor();
    ruvgui::client::installGuiClient();
    return engine::ruvProcMain(argc, argv);
}
