// One phone connection from its first message to its end: pairing (`pair.request`), the PIN proof
// (`auth.handshake`) or a paired phone's return (`auth.reconnect`), the Noise handshake, then the
// connected loop that serves the phone's encrypted requests and pushes layout changes, toasts,
// popovers and the OBS state to it. Speaks to the socket only through WsConnection.
#pragma once
#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string>

#include "link/noise_session.hpp"
#include "link/state.hpp"
#include "link/ws_connection.hpp"

namespace phone_link {

// Runs the whole session; an error is what ended it (the server task logs it).
boost::asio::awaitable<WsResult<void>> run_session(std::shared_ptr<WsConnection> conn,
                                                   std::shared_ptr<const WsServerState> state);

// The desktop's side of the Noise handshake on an authenticated connection.
boost::asio::awaitable<WsResult<NoiseTransport>> phase2_noise(WsConnection& conn, const std::string& peer_pubkey,
                                                              const WsServerState& state);

}  // namespace phone_link
