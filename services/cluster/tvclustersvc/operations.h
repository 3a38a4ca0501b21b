// The cluster service's operations (ITvmCluster, IEnumTAVOCLUSTERGROUP)
// over the cluster library: one request in, one reply out. Enumerators
// live in the connection's state.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "cluster_wire.h"
#include "libs/tvcluster/tvcluster.h"

namespace tvclsvc {

struct Enumerator {
  std::vector<CClusterGroup*> snapshot;
  std::size_t position = 0;
};

struct Connection {
  std::map<DWORD, Enumerator> enumerators;
  DWORD next_id = 1;
};

std::string Dispatch(const std::string& request, Connection* connection);

// A group object's record (members 0 to 36).
TAVOCLUSTERGROUP RecordOf(const CClusterGroup& g);

}  // namespace tvclsvc
