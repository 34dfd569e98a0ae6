// A minimal loopback server for the command benchmarks: answers every GET
// with a small JSON object. Prints its port on the first line.
//
// Usage: bench_fake_server [BODY|@FILE [CONTENT-TYPE]]. A body of "@FILE"
// is read from that file (for large downloads).
#include <httplib.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

int main(int argc, char** argv) {
  std::string body = argc > 1 ? argv[1] : R"({"secrets":[{"id":"s1","name":"API_KEY"}]})";
  if (body.starts_with("@")) {
    std::ifstream file(body.substr(1), std::ios::binary);
    std::ostringstream content;
    content << file.rdbuf();
    body = content.str();
  }
  std::string type = argc > 2 ? argv[2] : "application/json";
  httplib::Server server;
  server.Get(".*", [&](const httplib::Request&, httplib::Response& res) { res.set_content(body, type); });
  int port = server.bind_to_any_port("127.0.0.1");
  std::printf("%d\n", port);
  std::fflush(stdout);
  server.listen_after_bind();
}
