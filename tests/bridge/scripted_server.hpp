// A loopback HTTP server that answers requests with a script of raw replies, one per request in
// arrival order, and records every request it reads.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace velquin::bridge::testing {

struct Step {
  enum class After {
    keep_open,         // the connection stays for the next request
    close_connection,  // the server closes the connection after the reply
    go_away,           // the server stops listening, then closes the connection
  };
  std::string reply;  // raw bytes; empty sends nothing
  After after = After::keep_open;
};

// An event-stream reply of status 200 with a content length and, when given, a session header.
Step sse(const std::string& body, const std::string& session_header = {}, Step::After after = Step::After::keep_open);
// An event-stream reply whose body ends when the server goes away.
Step sse_then_go_away(const std::string& body);
// A reply with the given status line, plain-text body and, when given, session header.
Step plain(const std::string& status, const std::string& body, const std::string& session_header = {});
// The connection is closed without an answer.
Step drop();

struct RecordedRequest {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;  // in the order sent
  std::string body;
};

class ScriptedServer {
 public:
  explicit ScriptedServer(std::vector<Step> script);
  ~ScriptedServer();
  ScriptedServer(const ScriptedServer&) = delete;
  ScriptedServer& operator=(const ScriptedServer&) = delete;

  unsigned short port() const;
  std::vector<RecordedRequest> requests() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace velquin::bridge::testing
