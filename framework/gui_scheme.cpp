// The app's own pages on app://localhost/, served from the embedded files with their Content-Type
// and the content security policy. Only the app's own views, and requests of its own origin, get
// an answer.
#include <cstdio>

#include "framework/detail/gui.hpp"
#include "framework/trace.hpp"

namespace fw::detail {

namespace {

GQuark scheme_error_quark() { return g_quark_from_static_string("fw-app-scheme"); }

void refuse(WebKitURISchemeRequest* request, const char* why) {
  GError* error = g_error_new_literal(scheme_error_quark(), 1, why);
  webkit_uri_scheme_request_finish_error(request, error);
  g_error_free(error);
}

// Takes `bytes`: the content, shared with the cache of decompressed files, never copied.
void answer(WebKitURISchemeRequest* request, int status, const char* reason, GBytes* bytes, const char* mime,
            const std::string& csp) {
  const gsize size = g_bytes_get_size(bytes);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  g_bytes_unref(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
  g_object_unref(stream);
  webkit_uri_scheme_response_set_status(response, status, reason);
  webkit_uri_scheme_response_set_content_type(response, mime);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_replace(headers, "Content-Type", mime);
  if (!csp.empty()) soup_message_headers_replace(headers, "Content-Security-Policy", csp.c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
}

void on_app_request(WebKitURISchemeRequest* request, gpointer data) {
  auto& core = *static_cast<AppCore*>(data);
  Gui& gui = *core.gui;

  WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
  WindowState* w = view ? gui.find(view) : nullptr;
  if (!w || !w->app_page || w->options.refuse_app_scheme) return refuse(request, "not an app view");

  const std::string url = webkit_uri_scheme_request_get_uri(request);
  if (origin_of(url) != app_origin) return refuse(request, "not the app's origin");
  if (SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request)) {
    const char* origin = soup_message_headers_get_one(headers, "Origin");
    if (origin && std::string_view(origin) != app_origin) return refuse(request, "request from another origin");
  }
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  if (method && std::string_view(method) != "GET" && std::string_view(method) != "HEAD")
    return refuse(request, "method not allowed");

  const char* raw_path = webkit_uri_scheme_request_get_path(request);
  gchar* decoded = g_uri_unescape_string(raw_path ? raw_path : "/", nullptr);
  std::string path = decoded ? decoded : "";
  g_free(decoded);

  const std::string& csp = core.context.csp;
  const EmbeddedFile* file = core.context.assets.find(path);
  if (!file) return answer(request, 404, "Not Found", g_bytes_new(nullptr, 0), "text/plain; charset=utf-8", csp);
  GBytes* content = gui.files->get(*file);
  if (!content) {
    std::fprintf(stderr, "embedded file %s is corrupt\n", std::string(file->path).c_str());
    return answer(request, 500, "Internal Server Error", g_bytes_new(nullptr, 0), "text/plain; charset=utf-8", csp);
  }
  answer(request, 200, "OK", content, std::string(file->mime).c_str(), csp);
  if (startup_trace_on()) startup_mark("served " + std::string(file->path));
}

// WebKit waits for every request to be finished: after an exception it is refused.
void on_app_request_guarded(WebKitURISchemeRequest* request, gpointer data) {
  if (!guard("an app page request", false, [&] {
        on_app_request(request, data);
        return true;
      }))
    refuse(request, "the request failed");
}

}  // namespace

GBytes* DecompressedFiles::get(const EmbeddedFile& file) {
  Entry* entry;
  {
    std::lock_guard lock(mutex_);
    auto& slot = entries_[&file];
    if (!slot) slot = std::make_unique<Entry>();
    entry = slot.get();
  }
  // Entries are never removed: the pointer stays good outside the lock. A second caller waits for
  // the first one's decompression instead of doing it again.
  std::call_once(entry->once, [&] {
    if (auto content = decompress(file)) {
      auto* text = new std::string(std::move(*content));
      entry->bytes = g_bytes_new_with_free_func(text->data(), text->size(),
                                                [](gpointer p) { delete static_cast<std::string*>(p); }, text);
    }
  });
  return entry->bytes ? g_bytes_ref(entry->bytes) : nullptr;
}

DecompressedFiles::~DecompressedFiles() {
  for (auto& [file, entry] : entries_)
    if (entry->bytes) g_bytes_unref(entry->bytes);
}

void register_app_scheme(AppCore& core, WebKitWebContext* context) {
  webkit_web_context_register_uri_scheme(context, "app", on_app_request_guarded, &core, nullptr);
  // The page's documents, scripts and styles (the text files) are decompressed away from the main
  // thread while the first window and its page's process start, so that the first requests find
  // them ready; the rest (fonts, images) when first asked for.
  std::vector<const EmbeddedFile*> text_files;
  for (auto path : core.context.assets.paths()) {
    const EmbeddedFile* file = core.context.assets.find(path);
    if (file && file->mime.find("charset=") != std::string_view::npos) text_files.push_back(file);
  }
  if (text_files.empty()) return;
  core.runtime->spawn_blocking(
      [files = core.gui->files, text_files = std::move(text_files)] {
        for (const EmbeddedFile* file : text_files) {
          if (GBytes* bytes = files->get(*file)) g_bytes_unref(bytes);
        }
      },
      "embedded files warm-up");
}

}  // namespace fw::detail
