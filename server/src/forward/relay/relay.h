// One relayed connection, on the relay threads' event loop: Linux drives its own epoll set
// (relay_linux.h), other systems run asio (relay_asio.h).
#pragma once

#ifdef __linux__
#include "forward/relay/relay_linux.h"
#else
#include "forward/relay/relay_asio.h"
#endif
