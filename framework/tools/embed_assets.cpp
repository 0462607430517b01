// Build-time tool: compiles a folder into a C++ table of Brotli-compressed files.
//
//   embed_assets <folder> <out.cpp> <out.hpp> <qualified function name> <depfile>
//
// The table holds every regular file below the folder, sorted by path, with its Content-Type and,
// for each HTML page, the content-security-policy hashes of its inline scripts and styles. The
// depfile names every file and folder read, so the table is rebuilt when one changes, appears or
// goes away.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <brotli/encode.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

namespace fs = std::filesystem;

namespace {

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + p.string());
  return {std::istreambuf_iterator<char>(in), {}};
}

void write_if_changed(const fs::path& p, const std::string& text) {
  std::error_code ec;
  if (fs::exists(p, ec)) {
    try {
      if (read_file(p) == text) return;
    } catch (...) {
    }
  }
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
  if (!out) throw std::runtime_error("cannot write " + p.string());
}

std::string mime_of(const fs::path& p) {
  static const std::map<std::string, std::string> types = {
      {".html", "text/html; charset=utf-8"},       {".htm", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},   {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},         {".json", "application/json"},
      {".map", "application/json"},                {".svg", "image/svg+xml"},
      {".png", "image/png"},                       {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},                     {".gif", "image/gif"},
      {".webp", "image/webp"},                     {".ico", "image/vnd.microsoft.icon"},
      {".woff", "font/woff"},                      {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},                        {".otf", "font/otf"},
      {".txt", "text/plain; charset=utf-8"},       {".wasm", "application/wasm"},
      {".xml", "application/xml"},                 {".webmanifest", "application/manifest+json"},
  };
  std::string ext = p.extension().string();
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  auto it = types.find(ext);
  return it == types.end() ? "application/octet-stream" : it->second;
}

std::string compress(const std::string& data) {
  std::size_t size = BrotliEncoderMaxCompressedSize(data.size());
  if (size == 0) size = data.size() + 1024;
  std::string out(size, '\0');
  if (!BrotliEncoderCompress(9, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, data.size(),
                             reinterpret_cast<const std::uint8_t*>(data.data()), &size,
                             reinterpret_cast<std::uint8_t*>(out.data())))
    throw std::runtime_error("brotli compression failed");
  out.resize(size);
  return out;
}

std::string sha256_source(const std::string& text) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  unsigned char b64[64] = {};
  int n = EVP_EncodeBlock(b64, digest, SHA256_DIGEST_LENGTH);
  return "'sha256-" + std::string(reinterpret_cast<char*>(b64), n) + "'";
}

// Hashes of the inline scripts (those without src) and inline styles of an HTML page.
std::vector<std::string> inline_hashes(const std::string& html) {
  std::vector<std::string> out;
  static const std::regex script(R"(<script\b([^>]*)>([\s\S]*?)</script\s*>)", std::regex::icase);
  static const std::regex style(R"(<style\b[^>]*>([\s\S]*?)</style\s*>)", std::regex::icase);
  static const std::regex src(R"(\bsrc\s*=)", std::regex::icase);
  for (std::sregex_iterator it(html.begin(), html.end(), script), end; it != end; ++it) {
    if (std::regex_search((*it)[1].str(), src)) continue;
    if ((*it)[2].length() == 0) continue;
    out.push_back(sha256_source((*it)[2].str()));
  }
  for (std::sregex_iterator it(html.begin(), html.end(), style), end; it != end; ++it)
    out.push_back(sha256_source((*it)[1].str()));
  return out;
}

std::string literal(const std::string& bytes) {
  std::string out;
  out.reserve(bytes.size() * 4 + bytes.size() / 16 + 8);
  out += "\"";
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i && i % 40 == 0) out += "\"\n    \"";
    auto c = static_cast<unsigned char>(bytes[i]);
    char buf[5];
    std::snprintf(buf, sizeof buf, "\\%03o", c);
    out += buf;
  }
  out += "\"";
  return out;
}

std::string quoted(const std::string& text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c >= 0x7f) {
      char buf[5];
      std::snprintf(buf, sizeof buf, "\\%03o", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

std::string depfile_escape(const std::string& path) {
  std::string out;
  for (char c : path) {
    if (c == ' ' || c == '#' || c == '\\') out += '\\';
    if (c == '$') out += '$';
    out += c;
  }
  return out;
}

struct Entry {
  std::string path;  // "/..."
  std::string mime;
  std::string compressed;
  std::size_t size;
  std::vector<std::string> hashes;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) {
    std::cerr << "usage: embed_assets <folder> <out.cpp> <out.hpp> <function> <depfile>\n";
    return 2;
  }
  try {
    const fs::path root = fs::absolute(argv[1]);
    const fs::path out_cpp = argv[2], out_hpp = argv[3];
    const std::string function = argv[4];
    const fs::path depfile = argv[5];

    std::vector<Entry> entries;
    std::vector<std::string> deps;
    if (!fs::is_directory(root)) throw std::runtime_error("not a folder: " + root.string());
    deps.push_back(root.string());
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
      if (it->is_directory()) {
        deps.push_back(it->path().string());
        continue;
      }
      if (!it->is_regular_file()) continue;
      std::string rel = fs::relative(it->path(), root).generic_string();
      std::string data = read_file(it->path());
      Entry e{"/" + rel, mime_of(it->path()), compress(data), data.size(), {}};
      if (e.mime.starts_with("text/html")) e.hashes = inline_hashes(data);
      entries.push_back(std::move(e));
      deps.push_back(it->path().string());
    }
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.path < b.path; });

    // The function's namespace and name.
    std::string ns, name = function;
    if (auto pos = function.rfind("::"); pos != std::string::npos) {
      ns = function.substr(0, pos);
      name = function.substr(pos + 2);
    }
    const std::string header_name = out_hpp.filename().string();

    std::ostringstream hpp;
    hpp << "// Generated by embed_assets from " << root.generic_string() << "; do not edit.\n"
        << "#pragma once\n\n#include \"framework/assets.hpp\"\n\n";
    if (!ns.empty()) hpp << "namespace " << ns << " {\n";
    hpp << "fw::AssetTable " << name << "();\n";
    if (!ns.empty()) hpp << "}  // namespace " << ns << "\n";

    std::ostringstream cpp;
    cpp << "// Generated by embed_assets; do not edit.\n#include \"" << header_name << "\"\n\n#include <array>\n"
        << "#include <string_view>\n\nnamespace {\n\nusing namespace std::string_view_literals;\n\n";
    for (std::size_t i = 0; i < entries.size(); ++i)
      cpp << "constexpr std::string_view data_" << i << " = " << literal(entries[i].compressed) << "sv;\n";
    cpp << "\nconstexpr std::array<fw::EmbeddedFile, " << entries.size() << "> files = {{\n";
    for (std::size_t i = 0; i < entries.size(); ++i)
      cpp << "    {" << quoted(entries[i].path) << ", " << quoted(entries[i].mime) << ", data_" << i << ", "
          << entries[i].size << "u},\n";
    cpp << "}};\n\nconstexpr std::array<std::string_view, 0> global_hashes = {};\n\n";
    std::size_t pages = 0;
    for (std::size_t i = 0; i < entries.size(); ++i) {
      if (entries[i].hashes.empty()) continue;
      ++pages;
      cpp << "constexpr std::array<std::string_view, " << entries[i].hashes.size() << "> hashes_" << i << " = {{";
      for (const auto& h : entries[i].hashes) cpp << quoted(h) << ", ";
      cpp << "}};\n";
    }
    cpp << "constexpr std::array<fw::PageHashes, " << pages << "> page_hashes = {{\n";
    for (std::size_t i = 0; i < entries.size(); ++i)
      if (!entries[i].hashes.empty()) cpp << "    {" << quoted(entries[i].path) << ", hashes_" << i << "},\n";
    cpp << "}};\n\n}  // namespace\n\n";
    if (!ns.empty()) cpp << "namespace " << ns << " {\n";
    cpp << "fw::AssetTable " << name << "() { return fw::AssetTable(files, global_hashes, page_hashes); }\n";
    if (!ns.empty()) cpp << "}  // namespace " << ns << "\n";

    write_if_changed(out_hpp, hpp.str());
    write_if_changed(out_cpp, cpp.str());

    std::ostringstream dep;
    dep << depfile_escape(out_cpp.string()) << ":";
    for (const auto& d : deps) dep << " \\\n  " << depfile_escape(d);
    dep << "\n";
    std::ofstream(depfile, std::ios::trunc) << dep.str();
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "embed_assets: " << e.what() << "\n";
    return 1;
  }
}
