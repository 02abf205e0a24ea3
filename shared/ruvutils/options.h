// options - the choice tables of the quarantine window and the passcode page.
//
// Each table is {label, value} entries ended by an entry with a null label;
// combo box item i shows entry i. Values:
//   g_HoldList      hold time in days: 1, 2, 3, 4, 5, 6, 7, 10, 14, 21, 30
//                   (0, "keep for ever", is not offered: the reminder may
//                   not exceed the hold time, which 0 would make impossible)
//   g_ReminderList  reminder interval in days: 0 (the tray program then
//                   reminds once a year) and every hold value, so that the
//                   quarantine window can always bring a reminder down to
//                   the hold time
//   g_AttemptsList  challenge attempts a sender gets: 0 (no challenge mails
//                   at all) to 5, then 10
#pragma once

namespace ruvutils {

struct QDBOptionsList {
    const char* label;
    int value;
};

extern const QDBOptionsList g_HoldList[];
extern const QDBOptionsList g_ReminderList[];
extern const QDBOptionsList g_AttemptsList[];

} // namespace ruvutils
