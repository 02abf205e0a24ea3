// run_opener - an opener of the library run under the harness, its dialog driven by a script.
#pragma once

#include <functional>

#include <gtest/gtest.h>
#include <wx/toplevel.h>

#include "support/gui/gui_harness.h"

namespace guitest {

// The opener's dialog, found once it is up (the opener owns it).
template <class T> T* openDialog() {
    for (wxWindow* w : wxTopLevelWindows)
        if (auto* d = dynamic_cast<T*>(w); d && d->IsModal())
            return d;
    ADD_FAILURE() << "no open dialog of the type asked for";
    return nullptr;
}

// Runs an opener with script driving its dialog of type T; the opener's code.
template <class T>
int runOpener(std::function<int()> opener, std::function<void(T&)> script, int watchdogMs = 10000) {
    expectNested<T>(script);
    int code = -99;
    runWithHook([&] { code = opener(); }, watchdogMs);
    EXPECT_EQ(nestedLeft(), 0u);
    return code;
}

} // namespace guitest
