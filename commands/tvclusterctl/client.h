// The client side of the cluster service's operations (ITvmCluster and
// IEnumTAVOCLUSTERGROUP over the service's pipe). Each method returns the
// HRESULT and puts the result code in *ret, as the COM methods do; a
// failure to reach the service is its HRESULT (0x80070000 | error).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "services/cluster/tvclustersvc/cluster_wire.h"

namespace platform {
class NamedPipe;
}

namespace tvclsvc {

class TvmCluster {
 public:
  TvmCluster();
  ~TvmCluster();
  // 0 or the pipe's error.
  DWORD Connect(const std::string& pipe = kPipeName);

  DWORD GetTavoServerStatus(DWORD* status, DWORD* ret);
  DWORD GetRealComputerName(const OptString& vname, OptString* rname, DWORD* ret);
  DWORD GetGroupProperty(const OptString& group, TAVOCLUSTERGROUP* g, DWORD* ret);
  DWORD SetGroupProperty(const OptString& group, TAVOCLUSTERGROUP* g, DWORD* ret);
  // groups null: E_POINTER.
  DWORD GetGroup(DWORD* count, std::vector<TAVOCLUSTERGROUP>* groups, DWORD* ret);
  DWORD GetVirtualServerStatus(const OptString& group, DWORD* status, DWORD* ret);
  DWORD StopVirtualServer(const OptString& group, DWORD* ret);
  DWORD StopVirtualServer2(const OptString& group, DWORD mode, DWORD* ret);

  // The enumerator: an id on this connection.
  DWORD CreateEnum(DWORD* id);
  DWORD Next(DWORD id, DWORD celt, std::vector<TAVOCLUSTERGROUP>* out, DWORD* fetched);
  DWORD Skip(DWORD id, DWORD celt);
  DWORD Reset(DWORD id);
  DWORD Clone(DWORD id, DWORD* clone);
  DWORD ReleaseEnum(DWORD id);

  // One request and its reply; the reply's bytes after HRESULT and result.
  DWORD Call(const Writer& request, DWORD* ret, std::string* out);

 private:
  std::unique_ptr<platform::NamedPipe> pipe_;
};

}  // namespace tvclsvc
