#pragma once

// The whole message catalogue of the broker protocol.
#include "mox/daemon/msg_base64.hpp"
#include "mox/daemon/msg_builders.hpp"
#include "mox/daemon/msg_hub.hpp"
#include "mox/daemon/msg_kinds.hpp"
#include "mox/daemon/msg_net.hpp"
#include "mox/daemon/msg_output.hpp"
#include "mox/daemon/msg_session.hpp"
#include "mox/daemon/msg_stream.hpp"
#include "mox/daemon/msg_subscribe.hpp"
