// Test helper: a plain user's program on a TCP port where a client expects
// one of the suite's servers (the port of a stopped service, or any port a
// client is pointed at). It speaks the credential handshake through the
// same steps as the real servers (platform/auth), as its own user, and
// records the client's frame and everything the client sends after it, so
// a test can check that the client refused it, that no request reached
// it, and that what it captured is refused by the real server.
//
//   tvtest::Squatter squat;
//   ASSERT_EQ(squat.Start("tavouser", Squatter::Mode::kCapture, port), "");
//   ... the real client's call, which must fail ...
//   tvtest::SquatCapture got;
//   ASSERT_TRUE(squat.Next(&got));
//   EXPECT_EQ(got.after, "");
//   EXPECT_FALSE(tvtest::Accepted(tvtest::Replay(real_port, got.frame)));
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>

namespace tvtest {

// What a squatter saw of one client.
struct SquatCapture {
  std::string frame;    // the client's credential frame, byte for byte ("" when none came)
  std::string after;    // what the client sent after its frame, until it closed
  std::string relayed;  // kRelay: what the real server sent back to the frame
  std::string note;     // how the connection went, for test messages
};

class Squatter {
 public:
  enum class Mode {
    // Opens the handshake with a nonce of its own, keeps the frame without
    // decoding it (so that it could still be replayed) and ends its side.
    kCapture,
    // Decodes the frame and answers as an honest server would, with a proof
    // of its own user over the client's nonce.
    kImpersonate,
    // Connects to the real server on relay_port, passes its opening to the
    // client and the client's frame to it, and the server's reply back.
    kRelay,
  };

  Squatter() = default;
  ~Squatter();
  Squatter(const Squatter&) = delete;
  Squatter& operator=(const Squatter&) = delete;

  // Starts the child as user, listening on port of every address (0: a
  // free one). It takes any purpose: its proofs echo the client's. "" or
  // what failed.
  std::string Start(const char* user, Mode mode, std::uint16_t port = 0, std::uint16_t relay_port = 0);
  std::uint16_t port() const { return port_; }
  // The next client's capture, within timeout_ms; false when none came.
  bool Next(SquatCapture* out, int timeout_ms = 30000);
  // Ends the child; its port is free afterwards.
  void Stop();

 private:
  pid_t pid_ = -1;
  int report_fd_ = -1;
  std::uint16_t port_ = 0;
};

// Sends bytes (a captured frame and what followed it) at once to
// 127.0.0.1:port, as a raw client that replays them would, and returns
// all the server sent back until it closed (at most 15 s).
std::string Replay(std::uint16_t port, const std::string& bytes);

// True when a server's bytes hold its "TVOK": it took the frame.
bool Accepted(const std::string& reply);

// The checks of a client against a squatter of each mode, in one: for each
// mode a squatter of user on a free port (relaying to real_port), call(port)
// makes the real client's call against it (and checks the call's result),
// then the client must have sent its frame and nothing after it, and the
// real server on real_port must take neither the frame replayed nor the
// frame relayed.
void ExpectSquattersLearnNothing(const char* user, std::uint16_t real_port,
                                 const std::function<void(std::uint16_t port)>& call);

}  // namespace tvtest
