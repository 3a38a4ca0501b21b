// Small pieces the request handlers share: the rights tests against the
// authenticated caller, the body checks, the operation-log sink and the
// chunked sending of a list through the session's data buffer.
#pragma once

#include <cstring>
#include <functional>
#include <string>
#include <string_view>

#include "libs/common/records/api_headers.h"
#include "libs/common/records/fields.h"
#include "platform/text/text.h"
#include "services/tvopsvc/api/manager.h"

namespace opsvc::api {

// One operation-log entry: user, target, action, option.
using AuditSink = std::function<void(const std::string& user, const std::string& target, const std::string& action,
                                     const std::string& option)>;

namespace handler {

inline constexpr DWORD kRightStopBit = 0x40;
inline constexpr DWORD kRightControlBit = 0x100;

inline bool HasUse(const TvapiSessionSock& s) { return (s.rights & common::kRightUse) != 0; }

// Administration of the server (security settings, queues, machines, the
// service's settings): the service account, or a caller holding the
// Control right on the server. Other users' business-menu settings are
// not among them: those only the user itself or an administrator of this
// machine changes (rights_requests.cpp).
inline bool IsAdministrator(const TvapiSessionSock& s) {
  return s.acts_as_service_account() || (s.rights & kRightControlBit) != 0;
}

inline std::string User(const TvapiSessionSock& s) { return std::string(common::FieldText(s.user_name)); }

// Another user's job or record is shown only with the other-users right.
inline bool MaySeeOwner(const TvapiSessionSock& s, std::string_view owner) {
  if (s.rights & kRightStopBit) return true;
  return platform::EqualsNoCase(owner, common::FieldText(s.user_name));
}

// Reads the whole announced body; false when the read failed (the handler
// then sends nothing and the next header read ends the session).
inline bool ReadBody(TvapiSessionSock& s) { return s.RetrieveRequestData(s.request.DataSize) == 0; }

// Copies the body into a fixed record; false when the body is shorter.
template <class T>
bool TakeBody(const TvapiSessionSock& s, T* out) {
  if (s.request.DataSize < sizeof(T)) return false;
  std::memcpy(out, s.data, sizeof(T));
  return true;
}

inline void Answer(TvapiSessionSock& s, DWORD error, DWORD data_size = 0) {
  s.SetResponse(error, error == 0 ? data_size : 0);
  s.ReturnResponse();
}

// Answers with a fixed record from the data buffer.
template <class T>
void AnswerRecord(TvapiSessionSock& s, const T& record) {
  std::memcpy(s.data, &record, sizeof(T));
  s.SetResponse(0, sizeof(T));
  s.ReturnResponse();
}

// Fills the session's data buffer and sends it whenever the next piece
// would pass the limit. The response header is sent by the caller first.
class Chunker {
 public:
  Chunker(TvapiSessionSock& s, std::size_t limit) : s_(s), limit_(limit) {}
  // False once a send failed.
  bool Append(const void* p, std::size_t n) {
    if (failed_) return false;
    if (used_ + n > limit_ && !Flush()) return false;
    if (n > limit_) return !(failed_ = true);
    std::memcpy(s_.data + used_, p, n);
    used_ += n;
    return true;
  }
  bool AppendU32(DWORD v) { return Append(&v, 4); }
  // Appends the entry only when all of it fits in the current piece,
  // sending the piece first otherwise.
  bool Reserve(std::size_t n) {
    if (failed_) return false;
    if (used_ + n > limit_) return Flush();
    return true;
  }
  bool Flush() {
    if (failed_) return false;
    if (used_ > 0 && s_.ReturnResponseData(static_cast<DWORD>(used_)) != 0) failed_ = true;
    used_ = 0;
    return !failed_;
  }
  bool failed() const { return failed_; }

 private:
  TvapiSessionSock& s_;
  std::size_t limit_;
  std::size_t used_ = 0;
  bool failed_ = false;
};

// A text field of a record, only when its terminator lies inside it.
template <std::size_t N>
bool Terminated(const char (&field)[N]) {
  return common::FieldTerminated(field);
}

}  // namespace handler
}  // namespace opsvc::api
