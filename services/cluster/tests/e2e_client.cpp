// The end-to-end test's client of the virtual server (the client library
// against SERVER_NAME of its instance):
//   tvcl_e2e_client submit COMMAND PARAMETERS [QUEUE]   prints the job number
//   tvcl_e2e_client status JOBNO                prints status and exit code
//   tvcl_e2e_client envcsv PATH                 the settings program's document of
//                                               this node's groups, saved as CSV and read back
// Exit code 0 when the server accepted the request, else 1.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "env_document.h"
#include "libs/TAVO/tavo.h"

int main(int argc, char** argv) {
  if (argc >= 4 && std::strcmp(argv[1], "submit") == 0) {
    THROWINFOEX info;
    std::memset(&info, 0, sizeof info);
    info.dwSize = sizeof info;
    info.dwPriority = 2;
    std::snprintf(info.szCommand, sizeof info.szCommand, "%s", argv[2]);
    std::snprintf(info.szParameters, sizeof info.szParameters, "%s", argv[3]);
    if (argc >= 5) std::snprintf(info.szQueueName, sizeof info.szQueueName, "%s", argv[4]);
    std::snprintf(info.szWorkFolder, sizeof info.szWorkFolder, "/tmp/");
    std::snprintf(info.szJobName, sizeof info.szJobName, "cluster");
    TAVO_DWORD no = 0;
    TAVO_DWORD r = TavoThrowJobEx(nullptr, &info, &no);
    if (r != 0) {
      std::fprintf(stderr, "submit: %#x\n", r);
      return 1;
    }
    std::printf("%u\n", no);
    return 0;
  }
  if (argc >= 3 && std::strcmp(argv[1], "status") == 0) {
    JOBINFO ji;
    std::memset(&ji, 0, sizeof ji);
    ji.dwSize = sizeof ji;
    TAVO_DWORD r = TavoGetJobStatusEx(nullptr, std::atol(argv[2]), &ji);
    if (r != 0) return 1;
    std::printf("%u %d %s\n", ji.dwStatus, ji.lExitCode, ji.szExecMachine);
    return 0;
  }
  if (argc >= 3 && std::strcmp(argv[1], "envcsv") == 0) {
    if (TvclInitialize() != 0) return 1;
    tvclenv::EnvDocument doc;
    tvclenv::Message error;
    int rc = 1;
    if (doc.Load(&error)) {
      std::string csv = doc.SaveCsv();
      if (FILE* f = std::fopen(argv[2], "wbe")) {
        std::fwrite(csv.data(), 1, csv.size(), f);
        std::fclose(f);
        tvclenv::EnvDocument back;
        rc = back.LoadCsv(csv, &error) && back.SaveCsv() == csv ? 0 : 1;
      }
    }
    TvclUninitialize();
    return rc;
  }
  std::fprintf(stderr, "usage: tvcl_e2e_client submit COMMAND PARAMETERS | status JOBNO\n");
  return 2;
}
