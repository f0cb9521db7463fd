#pragma once
// A loopback fake of the cloud service for the tests: HTTPS on 127.0.0.1 with an ephemeral port and a test CA
// made at start (the client trusts it through `ca_file()`, handed to its constructor). It keeps users, one-time
// codes, rotating refresh tokens, profiles, devices and leases on a settable server clock, checks the public
// key and bearer tokens, logs every request, and answers as the service's components do (the auth server's
// {code, error_code, msg}, the REST layer's {code, message, details, hint}).
//
// Replies can be scripted per route ("POST /auth/v1/otp", path without query): status, headers, raw body, a
// short delay, a body cut off mid-way; and the next TLS handshake can be stalled.
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/json.hpp"

namespace tw::test {

struct FakeRequest {
  std::string method;
  std::string target;  // path and query as sent
  std::vector<std::pair<std::string, std::string>> headers;  // in the order received
  std::string body;

  std::string path() const { return target.substr(0, target.find('?')); }
  std::optional<std::string> header(std::string_view name) const;  // case-insensitive
  Json json() const;
};

struct ScriptedReply {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  int delay_ms = 0;
  bool cut_body = false;  // announce the whole body, send half, close
};

class CloudFake {
 public:
  CloudFake();
  ~CloudFake();
  CloudFake(const CloudFake&) = delete;
  CloudFake& operator=(const CloudFake&) = delete;

  std::string url() const;  // "https://127.0.0.1:PORT"
  const std::filesystem::path& ca_file() const;
  std::string anon_key() const { return "test-anon-key"; }

  // The next reply of a route, once; later calls fall back to the model.
  void script(const std::string& route, ScriptedReply reply);
  // The next accepted connection gets no TLS handshake until the fake stops.
  void stall_next_handshake();

  std::vector<FakeRequest> requests() const;
  std::vector<FakeRequest> requests_to(std::string_view path) const;
  void clear_requests();

  // The server clock (Unix ms); tokens and leases are measured on it.
  void set_now_ms(std::int64_t ms);
  std::int64_t now_ms() const;

  // The last one-time code sent to an address.
  std::optional<std::string> code_for(const std::string& email) const;
  // A user with a profile and password, for identifier sign-in; answers the user id.
  std::string add_user(const std::string& email, const std::string& username, const std::string& password);
  void set_profile(const std::string& user_id, std::optional<std::pair<std::int64_t, std::string>> profile);
  std::optional<std::string> password_of(const std::string& user_id) const;
  // Devices of a user: revocation and the lease.
  void revoke_device(const std::string& user_id, const std::string& device_id);
  std::optional<std::int64_t> lease_until(const std::string& user_id, const std::string& device_id) const;
  void set_lease_duration_ms(std::int64_t ms);
  void set_content_mode(const std::string& mode);
  std::size_t registrations() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace tw::test
