// The loopback fake of the cloud service as a process of its own, for tests that drive the real program.
//
// Its clock follows the wall clock of this machine (between input lines too, so a run that waits for the
// service's time to pass needs to send nothing). It prints one JSON line:
//   {"url": "https://127.0.0.1:PORT/", "anonKey": "...", "caFile": "/path/of/its/test-ca.pem"}
// then answers one JSON line for each line it reads on standard input:
//   code <email>                          -> {"code": "123456"} or {"code": null}
//   add-user <email> <username> <password> -> {"userId": "..."}
//   requests <path>                        -> {"count": N}: requests made to that path so far
//   bodies <path>                          -> {"bodies": [TEXT, ...]}: their bodies as received, oldest first
//   put <userId> <record JSON>             -> {"record": RECORD}: the record as the library stored it
//   load <userId> <file>                   -> {"put": N, "head": CURSOR}: one record JSON per line of the file
//   records <userId>                       -> {"records": [...]}: the library, in the order of last change
//   clock <ms>                             -> {"now": MS}: the service's clock runs MS ahead of (or behind) the
//                                             wall clock from now on (0 = the wall clock again)
//   fault <METHOD> <path> <status> [retry-after=N] [body]
//                                          -> {"ok": true}: the next request of that route gets this reply (with a
//                                             Retry-After header of N when given)
//   fail-op <match> <code> [sqlstate] [conflict]
//                                          -> {"ok": true}: the next pushed operation whose opId or entryId is
//                                             <match> ("*": any) is answered "error" (or "conflict") with that
//                                             code and sqlstate ("-": none) and not applied
//   lose-reply <METHOD> <path> [count]     -> {"ok": true}: the next count (1) requests of that route are applied
//                                             and then the connection closes without a reply
//   end-session <page> <code> [ok]         -> {"ok": true}: that page of the next pull ends the session, as an
//                                             error reply, or as a 200 body {"code": ...} with "ok"
//   expire-lease <userId> <deviceId>       -> {"ok": true}
//   put-blob <userId> <file>               -> {"blobId", "objectKey", "sha256", "sizeBytes"}: the file's bytes stored
//                                             and promoted in the account's storage (an upload by another device)
//   blobs <userId>                         -> {"objects": N, "blobs": M}: the account's stored objects and blobs
// and ends at end of input (or "quit"). Nothing it reads is written anywhere else. A line it cannot use answers
// {"error": "..."}.
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>

#include "support/cloud_fake.hpp"

namespace {

void answer(const tw::Json& value) { std::cout << value.dump() << std::endl; }
void refuse(const std::string& why) { answer(tw::Json{{"error", why}}); }

// What is left of the line after the words read so far, without leading blanks.
std::string rest_of(std::istringstream& words) {
  std::string rest;
  std::getline(words, rest);
  const auto start = rest.find_first_not_of(" \t");
  return start == std::string::npos ? std::string() : rest.substr(start);
}

tw::Json parse(const std::string& text) { return tw::Json::parse(text, nullptr, false); }

void load(tw::test::CloudFake& fake, const std::string& user, const std::string& file) {
  std::ifstream in(file);
  if (!in) return refuse("cannot read " + file);
  std::size_t count = 0;
  std::string line;
  while (std::getline(in, line)) {
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    if (!fake.put_record(user, parse(line))) return refuse("line " + std::to_string(count + 1) + " is no record");
    ++count;
  }
  answer(tw::Json{{"put", count}, {"head", *fake.head_cursor(user)}});
}

// A scripted reply; "retry-after=N" before the body adds that header.
void fault(tw::test::CloudFake& fake, const std::string& route, int status, std::string rest) {
  tw::test::ScriptedReply reply{status, {{"Content-Type", "application/json"}}, ""};
  if (rest.starts_with("retry-after=")) {
    const auto end = rest.find_first_of(" \t");
    reply.headers.emplace_back("Retry-After", rest.substr(12, end == std::string::npos ? end : end - 12));
    const auto body = end == std::string::npos ? end : rest.find_first_not_of(" \t", end);
    rest = body == std::string::npos ? std::string() : rest.substr(body);
  }
  reply.body = std::move(rest);
  fake.script(route, std::move(reply));
  answer(tw::Json{{"ok", true}});
}

}  // namespace

int main() {
  tw::test::CloudFake fake;
  fake.follow_wall_clock(0);
  answer(tw::Json{{"url", fake.url() + "/"}, {"anonKey", fake.anon_key()}, {"caFile", fake.ca_file().string()}});

  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream words(line);
    std::string verb;
    words >> verb;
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
    } else if (verb == "bodies") {
      std::string path;
      words >> path;
      tw::Json bodies = tw::Json::array();
      for (const auto& request : fake.requests_to(path)) bodies.push_back(request.body);
      answer(tw::Json{{"bodies", std::move(bodies)}});
    } else if (verb == "put") {
      std::string user;
      words >> user;
      auto stored = fake.put_record(user, parse(rest_of(words)));
      if (stored) answer(tw::Json{{"record", *stored}});
      else refuse("not a record");
    } else if (verb == "load") {
      std::string user;
      words >> user;
      load(fake, user, rest_of(words));
    } else if (verb == "put-blob") {
      std::string user;
      words >> user;
      std::ifstream in(rest_of(words), std::ios::binary);
      if (!in) {
        refuse("cannot read the file");
        continue;
      }
      const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      const auto blob = fake.blobs().put_blob(user, bytes);
      answer(tw::Json{{"blobId", blob.blob_id}, {"objectKey", blob.object_key}, {"sha256", blob.sha256},
                      {"sizeBytes", blob.size_bytes}});
    } else if (verb == "blobs") {
      std::string user;
      words >> user;
      answer(tw::Json{{"objects", fake.blobs().object_count(user)}, {"blobs", fake.blobs().blob_count(user)}});
    } else if (verb == "records") {
      std::string user;
      words >> user;
      answer(tw::Json{{"records", fake.records(user)}});
    } else if (verb == "clock") {
      std::int64_t offset = 0;
      if (!(words >> offset)) offset = 0;
      fake.follow_wall_clock(offset);
      answer(tw::Json{{"now", fake.now_ms()}});
    } else if (verb == "fault") {
      std::string method;
      std::string path;
      int status = 0;
      if (!(words >> method >> path >> status)) {
        refuse("fault <METHOD> <path> <status> [body]");
        continue;
      }
      fault(fake, method + " " + path, status, rest_of(words));
    } else if (verb == "fail-op") {
      tw::test::OpFault fault;
      std::string sqlstate;
      std::string status;
      if (!(words >> fault.match >> fault.code)) {
        refuse("fail-op <match> <code> [sqlstate] [conflict]");
        continue;
      }
      words >> sqlstate >> status;
      if (fault.match == "*") fault.match.clear();
      if (sqlstate != "-") fault.sqlstate = sqlstate;
      if (status == "conflict") fault.status = status;
      fake.fail_op(fault);
      answer(tw::Json{{"ok", true}});
    } else if (verb == "lose-reply") {
      std::string method;
      std::string path;
      int count = 1;
      if (!(words >> method >> path)) {
        refuse("lose-reply <METHOD> <path> [count]");
        continue;
      }
      words >> count;
      fake.lose_replies(method + " " + path, count);
      answer(tw::Json{{"ok", true}});
    } else if (verb == "end-session") {
      std::int64_t page = 0;
      std::string code;
      std::string form;
      if (!(words >> page >> code)) {
        refuse("end-session <page> <code> [ok]");
        continue;
      }
      words >> form;
      fake.end_pull_session_at_page(page, code, form == "ok");
      answer(tw::Json{{"ok", true}});
    } else if (verb == "expire-lease") {
      std::string user;
      std::string device;
      words >> user >> device;
      fake.expire_lease(user, device);
      answer(tw::Json{{"ok", true}});
    } else {
      refuse("unknown request");
    }
  }
  return 0;
}
