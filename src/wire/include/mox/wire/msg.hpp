#pragma once

// The whole message catalogue of the broker protocol.
#include "mox/wire/msg_builders.hpp"
#include "mox/wire/msg_hub.hpp"
#include "mox/wire/msg_kinds.hpp"
#include "mox/wire/msg_net.hpp"
#include "mox/wire/msg_output.hpp"
#include "mox/wire/msg_session.hpp"
#include "mox/wire/msg_stream.hpp"
#include "mox/wire/msg_subscribe.hpp"
