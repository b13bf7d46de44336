#include "opcua/kept_session.hpp"

#include "host/kept_handles.hpp"
#include "opcua/connect.hpp"

#include <unistd.h>

#include <algorithm>
#include <memory>
#include <utility>

namespace velsarin {

namespace {

struct kept_session {
    std::string key;       // connection_settings::session_key()
    std::string endpoint;  // as the payload spells it
    client_ptr client;
    pid_t opened_by = getpid();
    bool lost = false;

    kept_session(const connection_settings &settings, client_ptr connected)
        : key(settings.session_key()), endpoint(settings.endpoint), client(std::move(connected)) {}
    kept_session(const kept_session &) = delete;
    kept_session &operator=(const kept_session &) = delete;
    // Closes the session and the channel politely, so that the server frees them at once
    // instead of when they time out. A lost session has no server to tell: the client, which
    // says goodbye even when deleted, is given a millisecond for it instead of the time-out.
    ~kept_session() {
        if (!client) {
            return;
        }
        if (lost) {
            UA_Client_getConfig(client.get())->timeout = 1;
        }
        disconnect(client.get());
    }
};

pipeline::kept_list<kept_session> &sessions() {
    static pipeline::kept_list<kept_session> open;
    return open;
}

// A session that came with fork() is the parent's: its connection is the parent's too, and a
// request or a goodbye sent on it here would break the parent's exchange with the server (or
// close its session). A session of this process's own is opened when the endpoint is sampled
// again.
void forget_inherited() {
    pipeline::forget_inherited(
        sessions(), [](kept_session &session) { static_cast<void>(session.client.release()); });
}

pipeline::kept_list<kept_session>::iterator find(const connection_settings &settings) {
    forget_inherited();
    return pipeline::find_kept(sessions(), settings.session_key());
}

}  // namespace

UA_Client *open_session(const std::string &op, const connection_settings &settings) {
    if (const auto found = find(settings); found != sessions().end()) {
        return (*found)->client.get();
    }
    sessions().push_back(std::make_unique<kept_session>(settings, connect(op, settings)));
    return sessions().back()->client.get();
}

bool session_active(UA_Client *client) {
    UA_SecureChannelState channel = UA_SECURECHANNELSTATE_CLOSED;
    UA_SessionState session = UA_SESSIONSTATE_CLOSED;
    UA_StatusCode status = UA_STATUSCODE_GOOD;
    UA_Client_getState(client, &channel, &session, &status);
    return status == UA_STATUSCODE_GOOD && channel == UA_SECURECHANNELSTATE_OPEN &&
           session == UA_SESSIONSTATE_ACTIVATED;
}

bool close_session(const std::string &endpoint) {
    forget_inherited();
    const std::size_t before = sessions().size();
    sessions().erase(std::remove_if(sessions().begin(), sessions().end(),
                                    [&endpoint](const auto &s) { return s->endpoint == endpoint; }),
                     sessions().end());
    return sessions().size() != before;
}

void drop_lost_session(const connection_settings &settings) {
    if (const auto found = find(settings); found != sessions().end()) {
        (*found)->lost = true;
        sessions().erase(found);
    }
}

std::size_t close_all_sessions() {
    forget_inherited();
    return pipeline::close_all_kept(sessions(), [](auto it) { sessions().erase(it); });
}

std::vector<std::string> open_session_endpoints() {
    forget_inherited();
    return pipeline::kept_names(sessions(), [](const kept_session &s) { return s.endpoint; });
}

}  // namespace velsarin
