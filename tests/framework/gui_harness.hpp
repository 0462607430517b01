// One application for the whole GUI test program, run by pumping the GTK loop from the tests, with
// helpers to find its windows and to run scripts in their pages.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <expected>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "framework/app.hpp"

namespace fwtest {

using namespace std::chrono_literals;

fw::App& app();
// What the program's commands saw.
struct Seen {
  std::atomic<int> counted{0};
  std::mutex mutex;
  std::condition_variable cv;
  bool release = false;  // lets the "block" command end
  std::atomic<int> blocks_waiting{0};   // "block" commands now waiting for the release
  std::atomic<int> blocks_answered{0};  // "block" commands that have given their answer
  std::vector<std::string> menu_ids;
  std::vector<std::string> opened;  // what the shell plugin's launcher was given
};
Seen& seen();
// The "block" command waits from hold_blocking() until release_blocking().
void hold_blocking();
void release_blocking();
std::string temp_dir();
std::string remote_base();  // "http://127.0.0.1:<port>" of the test's own web server

// Runs the loop until `done` holds or the time is up.
bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds timeout = 60s);
// Runs the loop for a short while (lets queued work happen).
void pump_for(std::chrono::milliseconds d);

GtkWindow* window_titled(const std::string& title);
WebKitWebView* view_of(GtkWindow* window);
WebKitWebView* view_titled(const std::string& title);

// Runs an async function body in the page (main world unless `world`) and gives its result as JSON.
std::expected<fw::Json, std::string> run_js(WebKitWebView* view, const std::string& body, const char* world = nullptr);

// Creates a window on `url` and waits until its page has loaded (document complete).
WebKitWebView* open_window(const std::string& label, const std::string& title, const std::string& url);
void close_window(const std::string& label);

// Runs a program to its end while the loop goes on; true when it exits with 0.
bool run_command(std::vector<std::string> args);

// Invokes a command from the page of `view`: {"ok": bool, "value": answer}.
fw::Json page_invoke(WebKitWebView* view, const std::string& command, const fw::Json& args);

}  // namespace fwtest
