// wx_leak_suppressions - for the sanitizer build of a program that runs wxWidgets: what the
// toolkit's own libraries (GTK, GLib, fontconfig, X11, ...) leave allocated at exit is
// theirs, not ours. Included by exactly one source file of each such program (it defines
// the function the leak checker asks for).
#pragma once

extern "C" const char* __lsan_default_suppressions() {
    return "leak:libfontconfig.so\n"
           "leak:libglib-2.0.so\n"
           "leak:libgobject-2.0.so\n"
           "leak:libgtk-3.so\n"
           "leak:libgdk-3.so\n"
           "leak:libdbus-1.so\n"
           "leak:libpango\n"
           "leak:libcairo\n"
           "leak:libharfbuzz\n"
           "leak:libgio-2.0.so\n"
           "leak:libatk\n"
           "leak:libX11.so\n"
           "leak:libxkbcommon\n"
           "leak:libepoxy\n"
           "leak:libgdk_pixbuf\n";
}
