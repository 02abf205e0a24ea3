// options - the choice tables of the quarantine window and the passcode page.
#include "ruvutils/options.h"

namespace ruvutils {

const QDBOptionsList g_HoldList[] = {
    {"1 Day", 1},    {"2 Days", 2},   {"3 Days", 3},   {"4 Days", 4},
    {"5 Days", 5},   {"6 Days", 6},   {"1 Week", 7},   {"10 Days", 10},
    {"2 Weeks", 14}, {"3 Weeks", 21}, {"30 Days", 30}, {nullptr, 0},
};

const QDBOptionsList g_ReminderList[] = {
    {"Once a Year", 0},    {"Every Day", 1},      {"Every 2 Days", 2},   {"Every 3 Days", 3},
    {"Every 4 Days", 4},   {"Every 5 Days", 5},   {"Every 6 Days", 6},   {"Every Week", 7},
    {"Every 10 Days", 10}, {"Every 2 Weeks", 14}, {"Every 3 Weeks", 21}, {"Every 30 Days", 30},
    {nullptr, 0},
};

const QDBOptionsList g_AttemptsList[] = {
    {"No Alerts", 0},  {"1 Attempt", 1},  {"2 Attempts", 2},   {"3 Attempts", 3},
    {"4 Attempts", 4}, {"5 Attempts", 5}, {"10 Attempts", 10}, {nullptr, 0},
};

} // namespace ruvutils
