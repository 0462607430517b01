// The fake's route table and request log, shared by the serving thread and the control API.
#pragma once

#include <mutex>
#include <string_view>
#include <vector>

#include "tests/fake_tessara/fake_tessara.hpp"

namespace velquin::fake {

inline constexpr std::string_view control_prefix = "/__fake/";

struct FakeTessara::Routes {
  struct Entry {
    std::string method;
    std::string pattern;
    Handler handler;
  };

  explicit Routes(bool control) : control_api(control) {}

  // Logs the request (control requests excepted) and gives the routed answer.
  Reply answer(const Request& request);
  void add(std::string method, std::string pattern, Handler handler);
  std::vector<Request> requests() const;
  void clear();

  const bool control_api;
  mutable std::mutex mutex;
  std::vector<Entry> entries;
  std::vector<Request> log;
};

// The control API of the program: scripting routes and reading the log over HTTP.
Reply answer_control(const Request& request, FakeTessara::Routes& routes);

}  // namespace velquin::fake
