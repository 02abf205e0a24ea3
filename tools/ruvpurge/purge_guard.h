// purge_guard - the one text RuvPurge must be given as its whole command line (after the
// program name) before it removes anything; the uninstaller passes it.
#pragma once

namespace ruvpurge {

inline constexpr char kPurgeGuard[] = "--purge-veltrane-mailvane-libraries";

} // namespace ruvpurge
