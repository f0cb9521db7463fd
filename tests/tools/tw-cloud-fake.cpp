// The loopback fake of the cloud service as a process of its own, for tests that drive the real program.
//
// It starts the fake on the wall clock of this machine and prints one JSON line:
//   {"url": "https://127.0.0.1:PORT/", "anonKey": "...", "caFile": "/path/of/its/test-ca.pem"}
// then answers one JSON line for each line it reads on standard input:
//   code <email>                          -> {"code": "123456"} or {"code": null}
//   add-user <email> <username> <password> -> {"userId": "..."}
//   requests <path>                        -> {"count": N}: requests made to that path so far
// and ends at end of input (or "quit"). Nothing it reads is written anywhere else.
#include <chrono>
#include <iostream>
#include <sstream>
#include <string>

#include "support/cloud_fake.hpp"

namespace {

std::int64_t wall_clock_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

void answer(const tw::Json& value) { std::cout << value.dump() << std::endl; }

}  // namespace

int main() {
  tw::test::CloudFake fake;
  fake.set_now_ms(wall_clock_ms());
  answer(tw::Json{{"url", fake.url() + "/"}, {"anonKey", fake.anon_key()}, {"caFile", fake.ca_file().string()}});

  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream words(line);
    std::string verb;
    words >> verb;
    fake.set_now_ms(wall_clock_ms());
    if (verb == "quit") break;
    if (verb == "code") {
      std::string email;
      words >> email;
      auto code = fake.code_for(email);
      answer(tw::Json{{"code", code ? tw::Json(*code) : tw::Json(nullptr)}});
    } else if (verb == "add-user") {
      std::string email;
      std::string username;
      std::string password;
      words >> email >> username >> password;
      answer(tw::Json{{"userId", fake.add_user(email, username, password)}});
    } else if (verb == "requests") {
      std::string path;
      words >> path;
      answer(tw::Json{{"count", fake.requests_to(path).size()}});
    } else {
      answer(tw::Json{{"error", "unknown request"}});
    }
  }
  return 0;
}
