#include "framework/assets.hpp"

#include <algorithm>

#include <brotli/decode.h>

namespace fw {

AssetTable::AssetTable(std::span<const EmbeddedFile> files, std::span<const std::string_view> global_hashes,
                       std::span<const PageHashes> page_hashes)
    : files_(files), global_(global_hashes), pages_(page_hashes) {}

namespace {
std::string normalise(std::string_view path) {
  if (path.empty() || path == "/") return "/index.html";
  if (path.front() != '/') return "/" + std::string(path);
  return std::string(path);
}
}  // namespace

const EmbeddedFile* AssetTable::find(std::string_view path) const {
  const std::string key = normalise(path);
  auto it = std::lower_bound(files_.begin(), files_.end(), key,
                             [](const EmbeddedFile& f, const std::string& k) { return f.path < k; });
  if (it == files_.end() || it->path != key) return nullptr;
  return &*it;
}

std::optional<std::string> AssetTable::get(std::string_view path) const {
  const EmbeddedFile* f = find(path);
  if (!f) return std::nullopt;
  return decompress(*f);
}

std::vector<std::string_view> AssetTable::paths() const {
  std::vector<std::string_view> out;
  out.reserve(files_.size());
  for (const auto& f : files_) out.push_back(f.path);
  return out;
}

CspHashes AssetTable::csp_hashes(std::string_view html_path) const {
  CspHashes out;
  for (auto h : global_) out.global.emplace_back(h);
  const std::string key = normalise(html_path);
  for (const auto& p : pages_)
    if (p.page == key)
      for (auto h : p.hashes) out.page.emplace_back(h);
  return out;
}

std::optional<std::string> decompress(const EmbeddedFile& file) {
  std::string out(file.size, '\0');
  std::size_t size = out.size();
  auto result = BrotliDecoderDecompress(file.brotli.size(), reinterpret_cast<const std::uint8_t*>(file.brotli.data()),
                                        &size, reinterpret_cast<std::uint8_t*>(out.data()));
  if (result != BROTLI_DECODER_RESULT_SUCCESS || size != file.size) return std::nullopt;
  return out;
}

}  // namespace fw
