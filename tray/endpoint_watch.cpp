// endpoint_watch - a GLib file-descriptor source on the endpoint's socket.
#include "tray/endpoint_watch.h"

#include <glib-unix.h>
#include <glib.h>

namespace tray {
namespace {

gboolean onReadable(gint, GIOCondition, gpointer data) {
    static_cast<EndpointWatch*>(data)->pump();
    return G_SOURCE_CONTINUE;
}

} // namespace

EndpointWatch::EndpointWatch(platform::EndpointReceiver& receiver, Handler handler)
    : receiver_(receiver), handler_(std::move(handler)) {
    GSource* source = g_unix_fd_source_new(receiver_.fd(), G_IO_IN);
    // A handler's modal loop dispatches this source again: the endpoint is watched there too.
    g_source_set_can_recurse(source, TRUE);
    g_source_set_callback(source,
                          reinterpret_cast<GSourceFunc>(reinterpret_cast<void (*)()>(&onReadable)),
                          this, nullptr);
    source_ = g_source_attach(source, nullptr);
    g_source_unref(source);
}

EndpointWatch::~EndpointWatch() {
    if (source_)
        g_source_remove(source_);
}

void EndpointWatch::pump() {
    for (int i = 0; i < 64; ++i) {
        auto m = receiver_.receive(0);
        if (!m)
            return;
        handler_(*m);
    }
}

} // namespace tray
