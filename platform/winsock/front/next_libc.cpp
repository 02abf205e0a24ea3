// next_libc - the C library's own definitions of every call the socket front interposes.
#include "platform/winsock/front/next_libc.h"

namespace front {
namespace detail {

constinit const NextLibc gNext;

} // namespace detail
} // namespace front
