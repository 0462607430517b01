// The generated application context: everything fixed when the program was built, assembled once
// at start-up on a thread of its own and handed whole to the framework.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "context/acl.hpp"
#include "context/config.hpp"
#include "context/icon.hpp"
#include "context/package.hpp"
#include "framework/app.hpp"

namespace velquin {

struct AppContext {
  AppConfig configuration;
  fw::AssetTable asset_table;  // the table the entry passed in, unchanged
  std::optional<WindowIcon> window_icon;
  std::optional<std::vector<std::uint8_t>> application_icon;
  PackageRecord package_record;
  std::shared_ptr<AccessAuthority> access_authority;
  std::optional<std::vector<std::string_view>> page_scripts;
};

// The compiled-in texts that must parse; replaceable so that each failing step can be shown.
struct ContextTexts {
  std::string_view dev_url;
  std::string_view version;
};
ContextTexts compiled_in_context_texts();

// Builds the context in one pass: configuration, asset table, package record, the twelve plugin
// manifests, the grant table, the access authority. The error names the step whose compiled-in
// input did not parse; the program treats it as fatal.
std::expected<AppContext, std::string> build_app_context(fw::AssetTable assets);
std::expected<AppContext, std::string> build_app_context(fw::AssetTable assets, const ContextTexts& texts);

// What the framework takes of the context.
fw::Context to_framework_context(AppContext context);

// Runs `build` on a thread with an 8,388,608-byte stack and waits for it. A thread that cannot be
// started, a failed build or an exception ends the process with exit status 101 after one line on
// standard error; exhausted memory aborts at once.
AppContext run_on_context_thread(std::function<std::expected<AppContext, std::string>()> build);

// The entry's one call: the program's context for the framework builder, built on the context
// thread from the front end's asset table. Does not return when the build fails (exit status 101).
fw::Context generate_app_context(fw::AssetTable assets);

}  // namespace velquin
