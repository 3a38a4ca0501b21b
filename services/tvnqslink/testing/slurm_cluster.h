// Test helper: a single-node Slurm cluster of the test's own, slurmctld and
// slurmd with their configuration, state and logs in a folder of the test
// and ports nobody else uses, authenticated through the machine's munged.
// The daemons end with the helper (and with the test process, should it
// die first).
#pragma once

#include <sys/types.h>

#include <sys/stat.h>

#include <cstdint>
#include <memory>
#include <string>

#include "tests/support/machine_root.h"

namespace tvtest {

class SlurmCluster {
 public:
  SlurmCluster() = default;
  ~SlurmCluster() { Stop(); }
  SlurmCluster(const SlurmCluster&) = delete;
  SlurmCluster& operator=(const SlurmCluster&) = delete;

  // True when slurmd, slurmctld and scontrol are installed.
  static bool Installed();
  // Writes <folder>/slurm.conf and starts both daemons; true once the node
  // takes jobs. Partitions: "tvq" (up, the default) and "tvdown" (down).
  bool Start(const std::string& folder, std::string* error);
  // Stops the controller only: the cluster's controller is down.
  void StopController();
  // Cancels what still runs and stops both daemons.
  void Stop();

  const std::string& conf() const { return conf_; }
  // The output of a Slurm command (scontrol, squeue, ...) run against this
  // cluster.
  std::string Run(const std::string& command_line) const;
  // "JobState" of a Slurm job ("RUNNING", "COMPLETED", "CANCELLED", ...),
  // "" when the controller does not know it.
  std::string JobState(std::uint32_t slurm_id) const;
  // The first Slurm job whose comment is "tavo job <job_no>"; 0 when none.
  std::uint32_t FindJob(std::uint32_t job_no) const;
  // Waits until the job's state is one of `states` ("|"-separated); the
  // last state seen.
  std::string WaitJobState(std::uint32_t slurm_id, const std::string& states, int timeout_ms) const;

 private:
  bool StartOnce(const std::string& folder, std::string* error, bool* again);
  pid_t Spawn(const char* program, const char* const* args, const std::string& log);
  static void End(pid_t* pid);
  std::string folder_, conf_;
  pid_t ctld_ = -1, slurmd_ = -1;
};

// The cluster the tests of one suite share: started in SetUpTestSuite (when
// Slurm is installed) and stopped in TearDownTestSuite; each test's SetUp
// requires `started` and reports `error`.
struct SharedSlurmCluster {
  std::unique_ptr<TempDir> dir;
  std::unique_ptr<SlurmCluster> cluster;
  bool started = false;
  std::string error;

  void Start() {
    if (!SlurmCluster::Installed()) return;
    dir = std::make_unique<TempDir>();
    ::chmod(dir->path().c_str(), 0755);
    cluster = std::make_unique<SlurmCluster>();
    started = cluster->Start(dir->path(), &error);
  }
  void Stop() {
    cluster.reset();
    dir.reset();
    started = false;
  }
};

}  // namespace tvtest
