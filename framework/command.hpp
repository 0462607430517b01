// Page-to-core command calls: what a call is, who made it, how it is answered, and the hook that
// authorises it before anything runs.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace fw {

using Json = nlohmann::ordered_json;

// Who made a call, as the core learns it from the web view that delivered it. Nothing here is taken
// from what the page says about itself.
struct Caller {
  std::string window;   // label of the calling window
  std::string webview;  // label of the calling web view (the window's own here)
  std::string url;      // the view's committed address
  std::string origin;   // scheme "://" host [":" port] of `url`
  bool local = false;   // `origin` is the app's own origin (app://localhost)
};

// Answers one call exactly once; further answers are ignored. May be moved to and used from any
// thread; the answer reaches the page on the main loop, and is dropped if the page is gone.
class Responder {
 public:
  using Sink = std::function<void(bool resolved, Json value)>;

  Responder() = default;
  explicit Responder(Sink sink);

  void resolve(Json value);
  void reject(Json value);
  bool answered() const;

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

struct CommandCall {
  std::string command;
  Json args = Json::object();  // always a JSON object
  Caller caller;
  Responder responder;
};

// Asked for every call a page makes, before any plugin or handler sees it.
// Returns nothing to let the call through, or the text the call is rejected with.
class CommandAuthority {
 public:
  virtual ~CommandAuthority() = default;
  virtual std::optional<std::string> authorize(std::string_view command, const Caller& caller) const = 0;
};

}  // namespace fw
