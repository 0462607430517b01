// Files compiled into the program (stored Brotli-compressed) and served to its own pages, with the
// content-security-policy hashes the build computed for them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace fw {

struct EmbeddedFile {
  std::string_view path;       // "/index.html", "/assets/app.js", always with a leading "/"
  std::string_view mime;       // Content-Type, with "; charset=utf-8" for text
  std::string_view brotli;     // the compressed content, in the program's constant data
  std::size_t size;            // the content's size once decompressed
};

struct PageHashes {
  std::string_view page;                     // path of an HTML page
  std::span<const std::string_view> hashes;  // "'sha256-…'" of its inline scripts and styles
};

struct CspHashes {
  std::vector<std::string> global;
  std::vector<std::string> page;
};

// A table of embedded files. Cheap to copy: it only points into constant data.
class AssetTable {
 public:
  AssetTable() = default;
  AssetTable(std::span<const EmbeddedFile> files, std::span<const std::string_view> global_hashes,
             std::span<const PageHashes> page_hashes);

  // The file at `path` ("/x" or "x"; "" and "/" mean "/index.html"), or nothing.
  const EmbeddedFile* find(std::string_view path) const;
  // The decompressed content of the file at `path`, or nothing (also for a corrupt entry).
  std::optional<std::string> get(std::string_view path) const;
  // Every file's path, in the table's order (sorted by path).
  std::vector<std::string_view> paths() const;
  std::size_t size() const { return files_.size(); }
  // The hash lists for one HTML page: the global list and the page's own (empty when it has none).
  CspHashes csp_hashes(std::string_view html_path) const;

 private:
  std::span<const EmbeddedFile> files_;
  std::span<const std::string_view> global_;
  std::span<const PageHashes> pages_;
};

// Decompresses one entry; nothing when the data is corrupt or does not have the recorded size.
std::optional<std::string> decompress(const EmbeddedFile& file);

}  // namespace fw
