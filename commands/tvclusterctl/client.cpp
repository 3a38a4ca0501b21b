/*
 * Sends the cluster service's operations over a named pipe and unpacks the replies. Each operation
 * builds a request of operation number, a zero word and its arguments in fixed order; Call writes
 * it as one message, reads one reply and splits off the result and the return code. Connect must
 * succeed first. All calls share the one pipe and pair a write with the next read, so they must
 * not overlap on an object. CreateEnum yields the id that Next, Skip, Reset and Clone take, and
 * ReleaseEnum ends its use.
 */
#include "commands/tvclusterctl/client.h"

#include "platform/pipe/pipe.h"

namespace tvclsvc {

namespace {

Writer Request(Op op) {
  Writer w;
  w.U32(op);
  w.U32(0);
  return w;
}

// Puts a system error into HRESULT form: 5 becomes 0x80070005, while 0 stays 0.
DWORD FromError(DWORD e) { return e == 0 ? 0 : (0x80070000u | (e & 0xFFFF)); }

}  // namespace

TvmCluster::TvmCluster() : pipe_(std::make_unique<platform::NamedPipe>()) {}
TvmCluster::~TvmCluster() = default;

// Unlike the other calls, this returns the plain error code, not the HRESULT form.
DWORD TvmCluster::Connect(const std::string& pipe) {
  DWORD r = platform::OpenNamedPipe(pipe, platform::kPipeAccessRead | platform::kPipeAccessWrite, 0, pipe_.get());
  if (r != 0) return r;
  // In message mode a read ends at the message boundary, which Call relies on to get just one
  // reply.
  return pipe_->SetReadMode(platform::PIPE_READMODE_MESSAGE);
}

// Returns the pipe's error or the service's own result. ret and out may be null, and both stay
// untouched if the exchange fails.
DWORD TvmCluster::Call(const Writer& request, DWORD* ret, std::string* out) {
  DWORD done = 0;
  DWORD r = pipe_->Write(request.data().data(), static_cast<DWORD>(request.data().size()), &done);
  if (r != 0) return FromError(r);
  std::string reply(kMaxMessage, '\0');
  r = pipe_->Read(reply.data(), static_cast<DWORD>(reply.size()), &done);
  if (r != 0) return FromError(r);
  Reader rd(reply.data(), done);
  DWORD hr = 0, code = 0;
  // A reply shorter than the two header words ends as 0x8007000D. This also keeps done - 8 below
  // from wrapping.
  if (!rd.U32(&hr) || !rd.U32(&code)) return FromError(13);
  if (ret != nullptr) *ret = code;
  if (out != nullptr) out->assign(reply.data() + 8, done - 8);
  return hr;
}

DWORD TvmCluster::GetTavoServerStatus(DWORD* status, DWORD* ret) {
  std::string out;
  DWORD hr = Call(Request(kGetTavoServerStatus), ret, &out);
  Reader r(out.data(), out.size());
  DWORD v;
  if (hr == S_OK && r.U32(&v)) *status = v;
  return hr;
}

DWORD TvmCluster::GetRealComputerName(const OptString& vname, OptString* rname, DWORD* ret) {
  Writer w = Request(kGetRealComputerName);
  w.Str(vname);
  std::string out;
  DWORD hr = Call(w, ret, &out);
  Reader r(out.data(), out.size());
  if (hr == S_OK) r.Str(rname);
  return hr;
}

// g goes both ways: its content is sent with the request and replaced from the reply on S_OK.
DWORD TvmCluster::GetGroupProperty(const OptString& group, TAVOCLUSTERGROUP* g, DWORD* ret) {
  Writer w = Request(kGetGroupProperty);
  w.Str(group);
  w.Group(*g);
  std::string out;
  DWORD hr = Call(w, ret, &out);
  Reader r(out.data(), out.size());
  if (hr == S_OK) r.Group(g);
  return hr;
}

// g is only sent here; the reply does not change it.
DWORD TvmCluster::SetGroupProperty(const OptString& group, TAVOCLUSTERGROUP* g, DWORD* ret) {
  Writer w = Request(kSetGroupProperty);
  w.Str(group);
  w.Group(*g);
  return Call(w, ret, nullptr);
}

DWORD TvmCluster::GetGroup(DWORD* count, std::vector<TAVOCLUSTERGROUP>* groups, DWORD* ret) {
  Writer w = Request(kGetGroup);
  // With a null groups the request carries 0xFFFFFFFF in place of the capacity, and only count is
  // filled.
  w.U32(groups == nullptr ? 0xFFFFFFFFu : (count ? *count : 0));
  std::string out;
  DWORD hr = Call(w, ret, &out);
  Reader r(out.data(), out.size());
  DWORD n = 0;
  // After a failed exchange out is empty, so n stays 0 and count is set to 0.
  r.U32(&n);
  if (count != nullptr) *count = n;
  if (groups != nullptr) {
    groups->clear();
    for (DWORD i = 0; hr == S_OK && i < n; ++i) {
      TAVOCLUSTERGROUP g;
      if (!r.Group(&g)) break;
      groups->push_back(g);
    }
  }
  return hr;
}

DWORD TvmCluster::GetVirtualServerStatus(const OptString& group, DWORD* status, DWORD* ret) {
  Writer w = Request(kGetVirtualServerStatus);
  w.Str(group);
  std::string out;
  DWORD hr = Call(w, ret, &out);
  Reader r(out.data(), out.size());
  DWORD v;
  // Taken whenever the reply carries a value, whatever the result; GetTavoServerStatus asks for
  // S_OK first.
  if (r.U32(&v)) *status = v;
  return hr;
}

DWORD TvmCluster::StopVirtualServer(const OptString& group, DWORD* ret) {
  Writer w = Request(kStopVirtualServer);
  w.Str(group);
  return Call(w, ret, nullptr);
}

DWORD TvmCluster::StopVirtualServer2(const OptString& group, DWORD mode, DWORD* ret) {
  Writer w = Request(kStopVirtualServer2);
  w.Str(group);
  w.U32(mode);
  return Call(w, ret, nullptr);
}

DWORD TvmCluster::CreateEnum(DWORD* id) {
  std::string out;
  DWORD hr = Call(Request(kEnumCreate), nullptr, &out);
  Reader r(out.data(), out.size());
  if (hr == S_OK) r.U32(id);
  return hr;
}

DWORD TvmCluster::Next(DWORD id, DWORD celt, std::vector<TAVOCLUSTERGROUP>* out_groups, DWORD* fetched) {
  Writer w = Request(kEnumNext);
  w.U32(id);
  w.U32(celt);
  std::string out;
  DWORD hr = Call(w, nullptr, &out);
  Reader r(out.data(), out.size());
  DWORD n = 0;
  r.U32(&n);
  if (fetched != nullptr) *fetched = n;
  out_groups->clear();
  // The result is not tested, so groups that arrive with a result other than S_OK are still handed
  // over. The list can be shorter than fetched if a group cannot be read.
  for (DWORD i = 0; i < n; ++i) {
    TAVOCLUSTERGROUP g;
    if (!r.Group(&g)) break;
    out_groups->push_back(g);
  }
  return hr;
}

DWORD TvmCluster::Skip(DWORD id, DWORD celt) {
  Writer w = Request(kEnumSkip);
  w.U32(id);
  w.U32(celt);
  return Call(w, nullptr, nullptr);
}

DWORD TvmCluster::Reset(DWORD id) {
  Writer w = Request(kEnumReset);
  w.U32(id);
  return Call(w, nullptr, nullptr);
}

DWORD TvmCluster::Clone(DWORD id, DWORD* clone) {
  Writer w = Request(kEnumClone);
  w.U32(id);
  std::string out;
  DWORD hr = Call(w, nullptr, &out);
  Reader r(out.data(), out.size());
  if (hr == S_OK && clone != nullptr) r.U32(clone);
  return hr;
}

DWORD TvmCluster::ReleaseEnum(DWORD id) {
  Writer w = Request(kEnumRelease);
  w.U32(id);
  return Call(w, nullptr, nullptr);
}

}  // namespace tvclsvc
