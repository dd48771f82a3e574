/*
 * Builds the client's errors and their texts, and computes the authentication string. make_error()
 * looks up the fixed text of a kind and attaches the causes, api_error() replaces that text with
 * one naming the request status, and message() joins text and causes into one line.
 * auth_response() stands apart from these and hashes twice through sha256_base64(). Nothing here
 * keeps state between calls.
 */
#include <sodium.h>

#include <array>
#include <stdexcept>
#include <utility>

#include "base/log.hpp"
#include "obs/client.hpp"
#include "util/encoding.hpp"

namespace obs {

namespace {

struct KindText {
  ClientErrorKind kind;
  std::string_view text;
};

// One row per ClientErrorKind; a kind without a row would get an empty text. The size must equal
// the number of rows: surplus elements would be zeroed, match InvalidUri and blank its text,
// because make_error() lets the last match win. Kinds whose text carries values have a short form
// here, which identify() and api_error() overwrite.
constexpr std::array<KindText, 16> kKindTexts{{
    {ClientErrorKind::InvalidUri, "failed constructing a valid URI"},
    {ClientErrorKind::Connect, "failed to connect to the obs-websocket plugin"},
    {ClientErrorKind::ConnectTimeout, "timeout happened before the connection could be established"},
    {ClientErrorKind::Handshake, "failed to execute the handshake with obs-websocket"},
    {ClientErrorKind::SerializeMessage, "failed to serialize message"},
    {ClientErrorKind::Send, "failed to send message to the obs-websocket plugin"},
    {ClientErrorKind::ReceiveMessage, "send side is closed"},
    {ClientErrorKind::DeserializeResponse, "the response message could not be deserialized"},
    {ClientErrorKind::SerializeCustomData, "failed to serialize custom data"},
    {ClientErrorKind::InvalidCustomData, "custom data must serialize into a JSON object"},
    {ClientErrorKind::Api, "API error"},
    {ClientErrorKind::UnknownFlags, "value contains unknown flags"},
    {ClientErrorKind::Disconnected, "currently not connected to obs-websocket"},
    {ClientErrorKind::ObsStudioVersion, "obs studio version doesn't match"},
    {ClientErrorKind::ObsWebsocketVersion, "obs-websocket version doesn't match"},
    {ClientErrorKind::RpcVersion, "RPC version mismatch"},
}};

struct StatusName {
  int code;
  std::string_view name;
};

// Request statuses of the OBS WebSocket protocol, version 5.
constexpr std::array<StatusName, 34> kStatusNames{{
    {0, "Unknown"},
    {10, "NoError"},
    {100, "Success"},
    {203, "MissingRequestType"},
    {204, "UnknownRequestType"},
    {205, "GenericError"},
    {206, "UnsupportedRequestBatchExecutionType"},
    {207, "NotReady"},
    {300, "MissingRequestField"},
    {301, "MissingRequestData"},
    {400, "InvalidRequestField"},
    {401, "InvalidRequestFieldType"},
    {402, "RequestFieldOutOfRange"},
    {403, "RequestFieldEmpty"},
    {404, "TooManyRequestFields"},
    {500, "OutputRunning"},
    {501, "OutputNotRunning"},
    {502, "OutputPaused"},
    {503, "OutputNotPaused"},
    {504, "OutputDisabled"},
    {505, "StudioModeActive"},
    {506, "StudioModeNotActive"},
    {600, "ResourceNotFound"},
    {601, "ResourceAlreadyExists"},
    {602, "InvalidResourceType"},
    {603, "NotEnoughResources"},
    {604, "InvalidResourceState"},
    {605, "InvalidInputKind"},
    {606, "ResourceNotConfigurable"},
    {607, "InvalidFilterKind"},
    {700, "ResourceCreationFailed"},
    {701, "ResourceActionFailed"},
    {702, "RequestProcessingFailed"},
    {703, "CannotAct"},
}};

// Encodes the 32 raw digest bytes, not their hexadecimal form.
std::string sha256_base64(std::string_view input) {
  std::array<unsigned char, crypto_hash_sha256_BYTES> digest{};
  crypto_hash_sha256(digest.data(), reinterpret_cast<const unsigned char*>(input.data()), input.size());
  // The digest can contain zero bytes, so its length is passed explicitly.
  return util::to_base64(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

}  // namespace

// Without causes the result is the bare text, with no trailing colon.
std::string ClientError::message() const {
  std::string out = text;
  for (const auto& c : causes) {
    out += ": ";
    out += c;
  }
  return out;
}

void throw_exception_from_error(const ClientError& e, const boost::source_location&) {
  // Throws the full message, so the causes survive where the ClientError itself is lost.
  throw std::runtime_error(e.message());
}

ClientError make_error(ClientErrorKind kind, std::vector<std::string> causes) {
  ClientError e;
  e.kind = kind;
  for (const auto& k : kKindTexts)
    if (k.kind == kind) e.text = std::string(k.text);
  e.causes = std::move(causes);
  return e;
}

// Searches the table from the start; 600 gives "ResourceNotFound", and a code not listed, such as
// 999, gives "UnknownStatus999".
std::string request_status_name(int code) {
  for (const auto& s : kStatusNames)
    if (s.code == code) return std::string(s.name);
  return "UnknownStatus" + std::to_string(code);
}

// The kind Api marks a request that OBS answered and refused, as opposed to a broken connection;
// obs_live_state() depends on this difference.
ClientError api_error(int status_code, std::string_view comment) {
  ClientError e = make_error(ClientErrorKind::Api);
  e.text = "API error: " + request_status_name(status_code);
  // OBS's comment names user input (a scene, a source) and varies by version: not part of the error.
  if (!comment.empty())
    vlog::debug(
        vlog::kObsAction, "obs request refused",
        {vlog::field("status", request_status_name(status_code)), vlog::field("comment", vlog::debug(comment))});
  return e;
}

std::string auth_response(std::string_view password, std::string_view salt, std::string_view challenge) {
  // The password comes before the salt, and the second hash takes the base64 text of the first,
  // not its raw bytes. Changing either yields a string the server rejects.
  const std::string secret = sha256_base64(std::string(password) + std::string(salt));
  return sha256_base64(secret + std::string(challenge));
}

}  // namespace obs
