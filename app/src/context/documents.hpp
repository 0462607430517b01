// The permission documents of the context, compiled into the program by the build from the JSON
// files in permissions/ and capabilities/ beside this header.
#pragma once

#include <span>
#include <string_view>

namespace velquin {

struct EmbeddedDocument {
  std::string_view name;  // file name, e.g. "core-window.json"
  std::string_view text;
};

// One document per framework plugin in use, in file-name order.
std::span<const EmbeddedDocument> plugin_manifest_documents();
// One document per capability of the program, in file-name order.
std::span<const EmbeddedDocument> capability_documents();

}  // namespace velquin
