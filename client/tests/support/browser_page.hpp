#pragma once
// The page side of the browser tests: a page server on a loopback port of its own (another origin
// than the client's API), which serves a folder and keeps what the page posts, and headless Chromium
// opening one of its pages.
//
// The page reports through POST /<name> (the server writes the body to <name>.json in the folder)
// and waits for the test by fetching /<name>.json until the test has published it.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "child_process.hpp"
#include "testing/temp_env.hpp"

namespace talv::test {

// Serves `root` and takes the page's POSTs into `<name>.json` there; writes its port when bound.
// With a certificate and its key, it serves https.
inline const char* const kPageServerScript = R"(import http.server, os, re, ssl, sys
root = sys.argv[1]
def put(name, body):
    with open(os.path.join(root, name + '.tmp'), 'wb') as f:
        f.write(body)
    os.replace(os.path.join(root, name + '.tmp'), os.path.join(root, name))
class Handler(http.server.SimpleHTTPRequestHandler):
    def __init__(self, *a, **k):
        super().__init__(*a, directory=root, **k)
    def end_headers(self):
        self.send_header('Cache-Control', 'no-store')
        super().end_headers()
    def do_POST(self):
        name = self.path.lstrip('/')
        if not re.fullmatch(r'[a-z0-9_-]{1,40}', name):
            self.send_response(400)
            self.end_headers()
            return
        put(name + '.json', self.rfile.read(int(self.headers.get('Content-Length', 0))))
        self.send_response(204)
        self.end_headers()
    def log_message(self, *a):
        pass
server = http.server.ThreadingHTTPServer(('127.0.0.1', 0), Handler)
if len(sys.argv) > 3:
    tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    tls.load_cert_chain(sys.argv[2], sys.argv[3])
    server.socket = tls.wrap_socket(server.socket, server_side=True)
put('port', str(server.server_address[1]).encode())
server.serve_forever()
)";

// The page's side of that exchange, for a page's script: report(name, value) posts to /<name>,
// answer(name) waits for /<name>.json and gives what the test published there.
inline const char* const kPageExchangeScript = R"(
async function report(name, value) {
  await fetch('/' + name, {method: 'POST', body: JSON.stringify(value)});
}
async function answer(name) {
  for (;;) {
    const r = await fetch('/' + name + '.json', {cache: 'no-store'});
    if (r.ok) return await r.json();
    await new Promise(done => setTimeout(done, 100));
  }
}
)";

// The certificate (PEM) and its private key a page server serves https with.
struct PageCertificate {
    std::filesystem::path certificate;
    std::filesystem::path key;
};

class PageServer {
public:
    // Starts the server on `site` (created if missing), over https with `tls`; its output goes to `log`.
    PageServer(const std::filesystem::path& site, const std::filesystem::path& log, const std::optional<PageCertificate>& tls = std::nullopt)
        : m_site(site), m_log(log), m_script(prepare(site)), m_child(command(m_script, site, tls), {}, log) {
        using namespace std::chrono_literals;
        if (!wait_until([&] { return std::filesystem::exists(site / "port"); }, 20s)) {
            throw std::runtime_error("page server did not start: " + read_file(log));
        }
        m_origin = std::string(tls ? "https" : "http") + "://127.0.0.1:" + read_file(site / "port");
    }

    std::string url(const std::string& page) const { return m_origin + "/" + page; }
    const std::string& origin() const { return m_origin; }
    const std::filesystem::path& site() const { return m_site; }

    void add_page(const std::string& name, const std::string& html) const { write_whole(m_site / name, html); }

    // What the page posted to /<name>, once it has (nothing before: a discarded value).
    bool has(const std::string& name) const { return std::filesystem::exists(m_site / (name + ".json")); }
    nlohmann::json posted(const std::string& name) const {
        return nlohmann::json::parse(read_file(m_site / (name + ".json")), nullptr, false);
    }
    // Makes /<name>.json available to the page, whole or not at all.
    void publish(const std::string& name, const nlohmann::json& value) const {
        write_whole(m_site / (name + ".json.tmp"), value.dump());
        std::filesystem::rename(m_site / (name + ".json.tmp"), m_site / (name + ".json"));
    }

    void stop() { m_child.stop(); }

private:
    static std::vector<std::string> command(const std::filesystem::path& script, const std::filesystem::path& site,
                                            const std::optional<PageCertificate>& tls) {
        std::vector<std::string> argv = {"python3", script.string(), site.string()};
        if (tls) argv.insert(argv.end(), {tls->certificate.string(), tls->key.string()});
        return argv;
    }
    static std::filesystem::path prepare(const std::filesystem::path& site) {
        std::filesystem::create_directories(site);
        const auto script = site.parent_path() / "page_server.py";
        write_whole(script, kPageServerScript);
        return script;
    }
    static void write_whole(const std::filesystem::path& file, const std::string& text) {
        std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
    }

    std::filesystem::path m_site;
    std::filesystem::path m_log;
    std::filesystem::path m_script;
    Child m_child;
    std::string m_origin;
};

// Headless Chromium on `url`, with a profile of its own and nothing that phones home.
inline std::vector<std::string> chromium_command(const std::filesystem::path& profile, const std::string& url) {
    return {"chromium",
            "--headless",
            "--no-sandbox",
            "--disable-gpu",
            "--disable-background-networking",
            "--disable-component-update",
            "--disable-sync",
            "--no-first-run",
            "--user-data-dir=" + profile.string(),
            "--remote-debugging-port=0",
            url};
}

}  // namespace talv::test
