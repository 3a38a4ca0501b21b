// Test helper: a scripted mail server on a loopback port. It serves one
// connection at a time: sends the greeting, then answers each line with
// what the responder returns (nothing for "", several writes for replies
// joined by '\f', a closed connection for kDrop). After a reply beginning
// with "354" it collects the mail up to the line ".", kept whole, and the
// responder then sees ".".
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tvmailtest {

inline constexpr char kDrop[] = "<drop>";

class ScriptedServer {
 public:
  using Responder = std::function<std::string(const std::string& line)>;
  ScriptedServer(std::string greeting, Responder responder);
  ~ScriptedServer();
  std::uint16_t port() const { return port_; }
  // Every line received (without CR LF), of every connection.
  std::vector<std::string> Lines();
  std::string Data();  // the last mail's DATA text
  int Connections();

 private:
  void Serve(std::stop_token stop);
  void Talk(int fd, std::stop_token stop);
  std::string greeting_;
  Responder responder_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::mutex mu_;
  std::vector<std::string> lines_;
  std::string data_;
  int connections_ = 0;
  std::jthread thread_;
};

// A plain SMTP responder: 250 for everything, 354 for DATA, 221 for QUIT;
// overrides give other replies for lines beginning with a prefix, each
// override used once (list a prefix again for a later use).
ScriptedServer::Responder SmtpResponder(std::vector<std::pair<std::string, std::string>> overrides = {});

}  // namespace tvmailtest
