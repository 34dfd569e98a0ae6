// A minimal loopback server for the command benchmarks: answers every GET
// with a small JSON object. Prints its port on the first line.
#include <httplib.h>

#include <cstdio>
#include <string>

int main(int argc, char** argv) {
  std::string body = argc > 1 ? argv[1] : R"({"secrets":[{"id":"s1","name":"API_KEY"}]})";
  httplib::Server server;
  server.Get(".*", [&](const httplib::Request&, httplib::Response& res) { res.set_content(body, "application/json"); });
  int port = server.bind_to_any_port("127.0.0.1");
  std::printf("%d\n", port);
  std::fflush(stdout);
  server.listen_after_bind();
}
