#pragma once

// A real distributed S3 engine for tests: a Ceph cluster (one monitor, one
// manager, memstore OSDs) and its RADOS Gateway, from Debian's packages, all
// on 127.0.0.1 on free ports, everything under one data folder in the
// scratch directory. Each daemon runs in the foreground as a child process
// whose PID is held here; the destructor ends them by PID (radosgw first)
// and removes the folder. Bring-up takes about 13 s, so a test program
// starts one and shares it between its tests.
//
// S3 users sign with kAccessKey / kSecretKey. Without a DNS name radosgw
// understands path-style addressing only (the bucket is the path's first
// segment whatever the Host header says).

#include <sys/types.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "support/process.h"

namespace qel::testing {

struct RadosGatewayOptions {
  int osds = 1;
  int pool_size = 1;      // replicas of each object
  int pool_min_size = 1;  // replicas a write needs to be acknowledged
};

class RadosGateway {
 public:
  static constexpr const char* kAccessKey = "QELRGWTESTACCESSKEY0";
  static constexpr const char* kSecretKey = "qel-rgw-test-secret-key";
  static constexpr const char* kRegion = "us-east-1";

  // The programs a cluster needs that are not on PATH, separated by spaces;
  // "" when every one is there.
  static std::string MissingPrograms();

  // Brings the cluster up, or says why not (ok(), error()).
  explicit RadosGateway(RadosGatewayOptions options = {});
  ~RadosGateway();
  RadosGateway(const RadosGateway&) = delete;
  RadosGateway& operator=(const RadosGateway&) = delete;

  bool ok() const { return error_.empty(); }
  // What failed during bring-up, with the last lines of the daemons' logs.
  const std::string& error() const { return error_; }
  std::chrono::milliseconds bring_up_time() const { return bring_up_time_; }

  int port() const { return gateway_port_; }
  // "http://127.0.0.1:PORT".
  std::string endpoint() const;
  // The variables a process needs to use this gateway: endpoint, region, keys.
  std::map<std::string, std::string> ClientEnv() const;

  // Ends radosgw (SIGKILL when `hard`, else SIGTERM) and waits for it.
  void StopGateway(bool hard);
  // Starts radosgw again on the same port; true once it answers.
  bool StartGateway();
  // Kills OSD `index` (0-based) with SIGKILL and waits until the monitor
  // counts it down, so writes go on with the replicas left.
  bool KillOsd(int index, std::chrono::milliseconds timeout = std::chrono::seconds(60));
  // Starts a second radosgw on the same cluster (same users and buckets)
  // with "rgw dns name" set: it reads the bucket from a Host header
  // BUCKET.dns_name, and takes any other host name but dns_name for a
  // bucket. Its port once it answers, 0 when it did not start.
  int StartNamedGateway(const std::string& dns_name);
  // OSDs the monitor counts up; -1 when it could not be asked.
  int UpOsds();

  // S3 calls made by botocore (an independent signer) in path style.
  bool CreateBucket(const std::string& bucket);
  // Multipart uploads still open in `bucket`; -1 when it could not be listed.
  int OpenMultipartUploads(const std::string& bucket);

  // The largest resident set each daemon has had so far, added up (KiB).
  long PeakResidentKiB() const;

 private:
  struct Daemon {
    std::string name;
    std::unique_ptr<ChildProcess> process;
    long peak_kib = 0;  // of runs that ended
  };

  bool BringUp();
  // Ends every daemon (by PID) and removes the data folder.
  void TearDown();
  bool StartMonitor();
  bool StartManager();
  bool StartOsd(int index);
  bool WaitForUpOsds(int count, std::chrono::milliseconds timeout);
  bool WaitForGateway(const Daemon& gateway, int port);
  bool CreateUser();

  // Runs a Ceph tool to its end (killed after `timeout`); its exit status
  // (-1 when it did not end) and standard output.
  struct Ran {
    int status = -1;
    std::string out, err;
  };
  Ran Run(std::vector<std::string> argv,
          std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;
  Ran RunS3(const std::vector<std::string>& args) const;
  std::unique_ptr<ChildProcess> StartDaemon(std::vector<std::string> argv) const;
  void Fail(const std::string& what);
  static void NotePeak(Daemon& daemon);

  RadosGatewayOptions options_;
  std::string dir_;
  std::string conf_;
  std::string fsid_;
  std::map<std::string, std::string> env_;
  int mon_v2_port_ = 0, mon_v1_port_ = 0, gateway_port_ = 0;
  Daemon monitor_, manager_, gateway_, named_gateway_;
  std::vector<Daemon> osds_;
  std::string error_;
  std::chrono::milliseconds bring_up_time_{0};
};

}  // namespace qel::testing
