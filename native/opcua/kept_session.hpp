// OPC UA sessions kept open for the process: one connected client per endpoint (as the payload
// spells it) and way of connecting (security, login), reused by every later sample of that
// meter until closed or lost. A session is only
// ever used by the process that opened it: a forked child opens its own.
#pragma once

#include "opcua/connection_settings.hpp"

#include <open62541/client.h>

#include <cstddef>
#include <string>
#include <vector>

namespace velsarin {

// The connected client for the settings, connecting on first use. Throws as connect() does
// when it cannot connect; nothing is kept then.
UA_Client *open_session(const std::string &op, const connection_settings &settings);

// Whether the client still has an activated session on a connected channel, as far as it
// knows without asking the server.
bool session_active(UA_Client *client);

// Closes the sessions for endpoint (however connected), if open; true when one was.
bool close_session(const std::string &endpoint);

// Forgets the session for the settings, if open, without telling the server, which is lost.
void drop_lost_session(const connection_settings &settings);

// Closes every open session; returns how many were open.
std::size_t close_all_sessions();

// The endpoints of the open sessions, in the order they were opened.
std::vector<std::string> open_session_endpoints();

}  // namespace velsarin
