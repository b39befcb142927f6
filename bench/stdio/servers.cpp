/*
 * Turns a server's command line into a running session and builds the LF-ended JSON-RPC lines sent
 * to it. Discover runs a session of its own to record which tools are listed, and AnswersHello
 * relies on that record, so it has to run before the measurements that ask.
 */
#include "servers.h"

#include <nlohmann/json.hpp>

#include "support/requests.h"

namespace bench {

using json = nlohmann::json;

Session Start(const Server& server) { return Session(server.argv, {.keepErrors = false}); }

std::string Initialize() {
  // Id 0 keeps this request apart from the measured ones, whose ids start at 1.
  return meshtest::request(0, "initialize",
                           {{"protocolVersion", "2025-03-26"},
                            {"capabilities", json::object()},
                            {"clientInfo", {{"name", "stdio-bench"}, {"version", "1"}}}}) +
         "\n";
}

std::string Ping(long id) { return meshtest::ping(id) + "\n"; }

std::string Call(long id, std::string_view tool) {
  return meshtest::toolCall(id, tool, json::object()) + "\n";
}

std::string List(long id) { return meshtest::request(id, "tools/list") + "\n"; }

void Handshake(Session& session, const Server& server) {
  session.send(Initialize());
  session.readLine();
  if (server.speaksProtocol) {
    session.send("{\"jsonrpc\":\"2.0\",\"method\":\"notifications/initialized\"}\n");
  }
}

void Discover(Server& server) {
  if (!server.speaksProtocol) return;
  Session session = Start(server);
  Handshake(session, server);
  session.send(List(1));
  // With exceptions off, a malformed line becomes a discarded value, which fails the is_object
  // check and so ends in ServerFailure.
  const json reply = json::parse(session.readLine(), nullptr, false);
  session.wait();
  if (!reply.is_object() || !reply.contains("result")) {
    throw meshtest::ServerFailure(server.label + " does not list its tools");
  }
  for (const auto& tool : reply["result"].value("tools", json::array())) {
    server.hasHello = server.hasHello || tool.value("name", "") == "hello";
    server.hasSleep = server.hasSleep || tool.value("name", "") == "sleep";
  }
}

}  // namespace bench
