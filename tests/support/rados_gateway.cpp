/*
 * Runs a small Ceph cluster with an S3 gateway as child processes in one scratch folder, and lets
 * tests stop, kill, restart and query its parts. The constructor drives BringUp, which writes
 * ceph.conf and then starts the monitor, the manager, the OSDs and radosgw in that order, because
 * the later ones need the earlier ones. Short-lived Ceph tools go through Run and daemons through
 * StartDaemon; both pass env_, whose CEPH_CONF leads them to the same configuration. A failed
 * bring-up step leaves its reason in error_, which is what ok() tests. TearDown serves both the
 * destructor and a retry.
 */
#include "support/rados_gateway.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/redis_server.h"  // FindProgram

namespace qel::testing {
namespace {

using namespace std::chrono_literals;

constexpr const char* kPython = "/usr/bin/python3";  // Debian's, with python3-botocore
// Serves as the cephx identity, the section title in ceph.conf, the `-n` argument and the stem of
// the keyring and log names, which have to agree.
constexpr const char* kGatewayName = "client.rgw.qel";

// Holds each Ceph program that Run and StartDaemon are given. A tool used by a new step belongs
// here too, or its absence shows up only as a run with status -1.
const char* const kPrograms[] = {"ceph-mon", "ceph-mgr",   "ceph-osd",      "radosgw",
                                 "ceph",     "monmaptool", "ceph-authtool", "radosgw-admin"};

// The kernel makes a new random UUID for each read, so the cluster and each OSD get their own.
std::string Uuid() {
  std::ifstream in("/proc/sys/kernel/random/uuid");
  std::string uuid;
  std::getline(in, uuid);
  return uuid;
}

// A file that cannot be opened gives "", so Fail also works for a daemon that has not written a
// log yet.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Walks back over `count` newlines and cuts there. "a\nb\nc\n" with count 2 stops at index 5, then
// 3, and gives "\nc\n": the closing newline counts as one. A text with fewer newlines comes back
// whole.
std::string LastLines(const std::string& text, int count) {
  size_t at = text.size();
  while (count-- > 0 && at > 0) {
    // Searching from `at - 1` steps over the newline found last time; the loop's `at > 0` keeps
    // that from wrapping around.
    size_t newline = text.rfind('\n', at - 1);
    if (newline == std::string::npos) return text;
    at = newline;
  }
  return text.substr(at);
}

// VmHWM of a live process, in KiB; 0 when it cannot be read.
long PeakOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    // atol skips the blanks and stops at the unit: "VmHWM:   5120 kB" gives 5120.
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return 0;
}

// The number after `"name":` in a line of JSON; -1 when absent.
int JsonNumber(const std::string& json, const std::string& name) {
  // The opening quote keeps a name from matching the tail of a longer one: "up_osds" is not found
  // in "num_up_osds".
  const std::string key = "\"" + name + "\":";
  size_t at = json.find(key);
  if (at == std::string::npos) return -1;
  at += key.size();
  while (at < json.size() && json[at] == ' ') ++at;
  return std::atoi(json.c_str() + at);
}

}  // namespace

std::string RadosGateway::MissingPrograms() {
  std::string missing;
  for (const char* program : kPrograms) {
    if (!FindProgram(program).empty()) continue;
    if (!missing.empty()) missing += ' ';
    missing += program;
  }
  return missing;
}

// Makes at most three attempts (0, 1, 2) and repeats only a failure whose text mentions the taken
// address; that text reaches error_ through the daemon output Fail appends. What the last failed
// attempt started stays until the destructor.
RadosGateway::RadosGateway(RadosGatewayOptions options) : options_(std::move(options)) {
  const auto start = std::chrono::steady_clock::now();
  // Between choosing a port and binding it another process may take it:
  // then all again on new ones.
  for (int attempt = 0;; ++attempt) {
    if (BringUp()) break;
    // ok() looks at error_ alone, so a failure must never leave it empty.
    if (error_.empty()) error_ = "bring-up failed";
    if (attempt == 2 || error_.find("Address already in use") == std::string::npos) break;
    // Has to come before the next BringUp, which overwrites dir_ and would lose track of the old
    // folder.
    TearDown();
    error_.clear();
  }
  bring_up_time_ = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - start);
}

RadosGateway::~RadosGateway() {
  TearDown();
}

// Also works on a half-built cluster: NotePeak skips a null process, resetting one does nothing,
// and an empty dir_ removes nothing.
void RadosGateway::TearDown() {
  // The gateway first (it holds the cluster's clients), then the OSDs, the
  // manager and the monitor; each by its own PID.
  for (Daemon* gateway : {&named_gateway_, &gateway_}) {
    // Read before the reset, since the /proc entry goes away with the process.
    NotePeak(*gateway);
    gateway->process.reset();
  }
  for (auto& osd : osds_) {
    NotePeak(osd);
    osd.process.reset();
  }
  NotePeak(manager_);
  manager_.process.reset();
  NotePeak(monitor_);
  monitor_.process.reset();
  osds_.clear();
  // An empty name makes StartGateway request a key again; a new cluster does not know the keys of
  // the old one.
  gateway_.name.clear();
  named_gateway_.name.clear();
  if (!dir_.empty()) {
    std::error_code ignored;
    // The folder goes last because the daemons keep their files in it. The error_code overload
    // reports a failed removal without throwing, which matters in a destructor.
    std::filesystem::remove_all(dir_, ignored);
    dir_.clear();
  }
}

std::string RadosGateway::endpoint() const {
  return "http://127.0.0.1:" + std::to_string(gateway_port_);
}

std::map<std::string, std::string> RadosGateway::ClientEnv() const {
  return {{"AWS_ENDPOINT_URL_S3", endpoint()},
          {"AWS_REGION_NAME", kRegion},
          {"AWS_ACCESS_KEY_ID", kAccessKey},
          {"AWS_SECRET_ACCESS_KEY", kSecretKey},
          {"AWS_EC2_METADATA_DISABLED", "true"}};
}

void RadosGateway::Fail(const std::string& what) {
  error_ = what;
  for (const Daemon* daemon : {&monitor_, &manager_, &gateway_}) {
    if (!daemon->process) continue;
    // The name must be the full Ceph name, such as "mon.a", to match "$name.log" in ceph.conf.
    const std::string log = ReadFile(dir_ + "/" + daemon->name + ".log");
    // The log follows standard error, so a long log fills the kept lines. Fail must run before
    // TearDown, which deletes both sources.
    error_ += "\n--- " + daemon->name + ": " + LastLines(daemon->process->Stderr() + log, 8);
  }
}

// Saves the high-water mark of the current run so that it outlives the process; call it before
// stopping one.
void RadosGateway::NotePeak(Daemon& daemon) {
  if (daemon.process && daemon.process->Running())
    daemon.peak_kib = std::max(daemon.peak_kib, PeakOf(daemon.process->pid()));
}

// Adds up peaks that need not have occurred at the same moment. A daemon with 300000 KiB saved
// from an earlier run and 120000 in the present one counts as 300000.
long RadosGateway::PeakResidentKiB() const {
  long total = 0;
  auto add = [&](const Daemon& daemon) {
    long peak = daemon.peak_kib;
    if (daemon.process && daemon.process->started())
      peak = std::max(peak, PeakOf(daemon.process->pid()));
    total += peak;
  };
  add(monitor_);
  add(manager_);
  add(gateway_);
  add(named_gateway_);
  for (const auto& osd : osds_) add(osd);
  return total;
}

RadosGateway::Ran RadosGateway::Run(std::vector<std::string> argv,
                                    std::chrono::milliseconds timeout) const {
  Ran ran;
  // execve does no PATH search, so the name is turned into a path; an unknown program returns the
  // default status -1 with no output.
  argv[0] = FindProgram(argv[0]);
  if (argv[0].empty()) return ran;
  ChildProcess tool(std::move(argv), env_, dir_);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (tool.Running() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(20ms);
  // Collects the status of a tool that has ended and kills one that is past its deadline.
  const int status = tool.Stop(SIGKILL, 5s);
  // Exit code 1 arrives as wait status 256 and becomes 1. A tool killed by a signal did not exit
  // by itself, so it gives -1.
  ran.status = status >= 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  ran.out = tool.Stdout();
  ran.err = tool.Stderr();
  return ran;
}

RadosGateway::Ran RadosGateway::RunS3(const std::vector<std::string>& args) const {
  std::vector<std::string> argv = {kPython,
                                   std::string(QEL_SOURCE_DIR) + "/tests/support/rgw_s3.py"};
  argv.insert(argv.end(), args.begin(), args.end());
  // Built from scratch and not from env_, so the script learns of the gateway only through its
  // endpoint and keys.
  std::map<std::string, std::string> env = {
      {"PATH", "/usr/bin:/bin"},          {"HOME", dir_},
      {"PYTHONDONTWRITEBYTECODE", "1"},   {"QEL_RGW_ENDPOINT", endpoint()},
      {"QEL_RGW_ACCESS_KEY", kAccessKey}, {"QEL_RGW_SECRET_KEY", kSecretKey},
      {"QEL_RGW_REGION", kRegion}};
  ChildProcess call(std::move(argv), env, dir_);
  Ran ran;
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (call.Running() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  const int status = call.Stop(SIGKILL, 5s);
  ran.status = status >= 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  ran.out = call.Stdout();
  ran.err = call.Stderr();
  return ran;
}

// Callers pass `-f`, which keeps a Ceph daemon in the foreground; otherwise it would fork away
// from the PID held here.
std::unique_ptr<ChildProcess> RadosGateway::StartDaemon(std::vector<std::string> argv) const {
  argv[0] = FindProgram(argv[0]);
  return std::make_unique<ChildProcess>(std::move(argv), env_, dir_);
}

bool RadosGateway::BringUp() {
  if (const std::string missing = MissingPrograms(); !missing.empty()) {
    error_ = "missing programs: " + missing;
    return false;
  }
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/qel-ceph-XXXXXX";
  // mkdtemp replaces the X's in place, so `pattern` holds the real folder name afterwards.
  if (::mkdtemp(pattern.data()) == nullptr) {
    error_ = "cannot make the data folder";
    return false;
  }
  dir_ = pattern;
  conf_ = dir_ + "/ceph.conf";
  std::filesystem::create_directories(dir_ + "/run");
  env_ = {{"PATH", "/usr/sbin:/usr/bin:/sbin:/bin"}, {"HOME", dir_}, {"CEPH_CONF", conf_}};
  // These ports are free but not reserved; the daemons bind them later, which is why the
  // constructor may have to start over.
  mon_v2_port_ = FreeLoopbackPort();
  mon_v1_port_ = FreeLoopbackPort();
  gateway_port_ = FreeLoopbackPort();
  const std::string mon_addr = "[v2:127.0.0.1:" + std::to_string(mon_v2_port_) +
                               ",v1:127.0.0.1:" + std::to_string(mon_v1_port_) + "]";
  fsid_ = Uuid();
  // The OSD loads the object classes radosgw calls (versions, logs, bucket
  // indexes) from its class folder. Some builds (Debian 13's Ceph 18) name
  // that folder relative to the install prefix, which the OSD then looks for
  // under its working folder and finds nothing: every class call fails with
  // EOPNOTSUPP and radosgw stops at start-up. Such a path is made absolute.
  std::string class_dir;
  {
    // CEPH_CONF already names a file that is not written yet, so the tool is given an empty
    // configuration instead.
    Ran shown = Run({"ceph-osd", "--show-config-value", "osd_class_dir", "-c", "/dev/null"});
    class_dir = shown.out.substr(0, shown.out.find('\n'));
    if (shown.status != 0 || class_dir.empty()) {
      Fail("ceph-osd does not name its class folder: " + shown.err);
      return false;
    }
    if (class_dir.front() != '/') {
      // Two parent steps lead from the program to the prefix: /usr/bin/ceph-osd gives /usr, and a
      // relative "lib/x" becomes "/usr/lib/x".
      const auto prefix =
          std::filesystem::path(FindProgram("ceph-osd")).parent_path().parent_path();
      class_dir = (prefix / class_dir).string();
    }
  }

  // Ceph expands $name and $id in each daemon, so osd.0 uses osd.0.keyring and osd-0. The start
  // functions create files and folders under exactly these names; change both together.
  std::ofstream conf(conf_);
  // memstore keeps objects in memory, so they are gone when an OSD ends. Chooseleaf type 0 spreads
  // replicas over OSDs and not over hosts; with all OSDs on one host, a pool size above 1 could
  // not be met otherwise.
  conf << "[global]\n"
       << "fsid = " << fsid_ << "\n"
       << "mon host = " << mon_addr << "\n"
       << "public addr = 127.0.0.1\n"
       << "ms bind ipv4 = true\nms bind ipv6 = false\n"
       << "auth cluster required = cephx\nauth service required = cephx\n"
       << "auth client required = cephx\n"
       << "run dir = " << dir_ << "/run\n"
       << "admin socket = " << dir_ << "/run/$name.asok\n"
       << "log file = " << dir_ << "/$name.log\n"
       << "keyring = " << dir_ << "/$name.keyring\n"
       << "mon data = " << dir_ << "/mon-$id\n"
       << "mgr data = " << dir_ << "/mgr-$id\n"
       << "osd data = " << dir_ << "/osd-$id\n"
       << "osd objectstore = memstore\n"
       << "osd class dir = " << class_dir << "\n"
       << "memstore device bytes = 8589934592\n"
       << "osd memory target = 536870912\n"
       << "osd pool default size = " << options_.pool_size << "\n"
       << "osd pool default min size = " << options_.pool_min_size << "\n"
       << "osd pool default pg num = 8\nosd pool default pgp num = 8\n"
       << "osd pool default pg autoscale mode = off\n"
       << "osd crush chooseleaf type = 0\n"
       << "mon allow pool delete = true\n"
       << "mon warn on pool no redundancy = false\n"
       // A killed OSD is counted down within seconds, not the default 20 s,
       // so writes to its placement groups resume while a test waits.
       << "osd heartbeat interval = 1\nosd heartbeat grace = 4\n"
       << "mon osd min down reporters = 1\n"
       << "[" << kGatewayName << "]\n"
       << "rgw frontends = beast endpoint=127.0.0.1:" << gateway_port_ << "\n";
  // Closing flushes the buffer, so the check below also sees a failed last write, and the daemons
  // find a complete file.
  conf.close();
  if (!conf) {
    error_ = "cannot write " + conf_;
    return false;
  }
  if (!StartMonitor() || !StartManager()) return false;
  for (int i = 0; i < options_.osds; ++i)
    if (!StartOsd(i)) return false;
  // The order matters: radosgw creates its pools at its first start, which needs OSDs that are up.
  return WaitForUpOsds(options_.osds, 60s) && StartGateway() && CreateUser();
}

bool RadosGateway::StartMonitor() {
  const std::string mon_keyring = dir_ + "/mon.a.keyring";
  const std::string admin_keyring = dir_ + "/client.admin.keyring";
  const std::string monmap = dir_ + "/monmap";
  // Must equal the `mon host` address in ceph.conf: the monitor takes its address from the monmap,
  // its clients from the configuration.
  const std::string addr = "[v2:127.0.0.1:" + std::to_string(mon_v2_port_) +
                           ",v1:127.0.0.1:" + std::to_string(mon_v1_port_) + "]";
  // Each step uses files of earlier ones. The admin key is imported into the monitor's keyring
  // before --mkfs, which seeds the monitor's store from it; without that the later `ceph` calls
  // could not log in.
  const std::vector<std::vector<std::string>> steps = {
      {"ceph-authtool", "--create-keyring", mon_keyring, "--gen-key", "-n", "mon.", "--cap", "mon",
       "allow *"},
      {"ceph-authtool", "--create-keyring", admin_keyring, "--gen-key", "-n", "client.admin",
       "--cap", "mon", "allow *", "--cap", "osd", "allow *", "--cap", "mds", "allow *", "--cap",
       "mgr", "allow *"},
      {"ceph-authtool", mon_keyring, "--import-keyring", admin_keyring},
      {"monmaptool", "--create", "--fsid", fsid_, "--addv", "a", addr, monmap},
      {"ceph-mon", "--mkfs", "-i", "a", "--monmap", monmap, "--keyring", mon_keyring},
  };
  for (const auto& step : steps) {
    Ran ran = Run(step);
    if (ran.status != 0) {
      Fail(step[0] + " " + step[1] + " failed: " + ran.err);
      return false;
    }
  }
  monitor_.name = "mon.a";
  monitor_.process = StartDaemon({"ceph-mon", "-i", "a", "-f"});
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < deadline) {
    // A monitor that has ended will not answer any more, so the wait stops early and Fail shows
    // its log.
    if (!monitor_.process->Running()) break;
    if (Run({"ceph", "--connect-timeout", "5", "mon", "stat"}, 10s).status == 0) return true;
    std::this_thread::sleep_for(100ms);
  }
  Fail("the monitor did not answer");
  return false;
}

// Only starts the process; it does not wait until the manager is active.
bool RadosGateway::StartManager() {
  std::filesystem::create_directories(dir_ + "/mgr-x");
  Ran ran = Run({"ceph", "auth", "get-or-create", "mgr.x", "mon", "allow profile mgr", "osd",
                 "allow *", "mds", "allow *", "-o", dir_ + "/mgr.x.keyring"});
  if (ran.status != 0) {
    Fail("no key for the manager: " + ran.err);
    return false;
  }
  manager_.name = "mgr.x";
  manager_.process = StartDaemon({"ceph-mgr", "-i", "x", "-f"});
  return true;
}

bool RadosGateway::StartOsd(int index) {
  // The same UUID goes to `osd new` and to --mkfs, which ties the id given by the monitor to this
  // OSD's store.
  const std::string uuid = Uuid();
  Ran key = Run({"ceph-authtool", "--gen-print-key"});
  std::string secret = key.out.substr(0, key.out.find('\n'));
  const std::string secret_file = dir_ + "/osd-new-" + std::to_string(index) + ".json";
  // The temporary stream closes at the end of this statement, so the file is complete before
  // `ceph` reads it.
  std::ofstream(secret_file) << "{\"cephx_secret\": \"" << secret << "\"}";
  Ran created = Run({"ceph", "osd", "new", uuid, "-i", secret_file});
  if (key.status != 0 || created.status != 0) {
    Fail("ceph osd new failed: " + created.err);
    return false;
  }
  // The monitor chooses the id and prints it; the number round trip drops the line end, so "0\n"
  // becomes "0". `index` only names the secret file.
  const std::string id = std::to_string(std::atoi(created.out.c_str()));
  std::filesystem::create_directories(dir_ + "/osd-" + id);
  // The keyring needs the very secret registered above, or the monitor would refuse the OSD.
  Ran keyring = Run({"ceph-authtool", "--create-keyring", dir_ + "/osd." + id + ".keyring",
                     "--name", "osd." + id, "--add-key", secret});
  Ran mkfs = Run({"ceph-osd", "-i", id, "--mkfs", "--osd-uuid", uuid}, 60s);
  if (keyring.status != 0 || mkfs.status != 0) {
    Fail("osd." + id + " mkfs failed: " + mkfs.err);
    return false;
  }
  Daemon osd;
  osd.name = "osd." + id;
  osd.process = StartDaemon({"ceph-osd", "-i", id, "-f"});
  osds_.push_back(std::move(osd));
  return true;
}

int RadosGateway::UpOsds() {
  Ran ran = Run({"ceph", "--connect-timeout", "5", "osd", "stat", "-f", "json"}, 15s);
  if (ran.status != 0) return -1;
  return JsonNumber(ran.out, "num_up_osds");
}

bool RadosGateway::WaitForUpOsds(int count, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    // A failed query gives -1, which cannot equal a count of zero or more, so it just leads to
    // another try.
    if (UpOsds() == count) return true;
    std::this_thread::sleep_for(200ms);
  }
  Fail(std::to_string(count) + " OSDs did not come up");
  return false;
}

bool RadosGateway::StartGateway() {
  if (gateway_.process && gateway_.process->Running()) return true;
  // An empty name means that this cluster has not issued the key yet; a restart after StopGateway
  // skips the request and uses the keyring on disk.
  if (gateway_.name.empty()) {
    Ran ran =
        Run({"ceph", "auth", "get-or-create", kGatewayName, "mon", "allow rw", "osd", "allow rwx",
             "mgr", "allow rw", "-o", dir_ + "/" + std::string(kGatewayName) + ".keyring"});
    if (ran.status != 0) {
      Fail("no key for radosgw: " + ran.err);
      return false;
    }
  }
  NotePeak(gateway_);
  gateway_.name = kGatewayName;
  gateway_.process = StartDaemon({"radosgw", "-n", kGatewayName, "-f"});
  if (WaitForGateway(gateway_, gateway_port_)) return true;
  Fail("radosgw did not listen on " + std::to_string(gateway_port_));
  return false;
}

bool RadosGateway::WaitForGateway(const Daemon& gateway, int port) {
  // The first start creates the gateway's pools, which takes most of the time.
  const auto deadline = std::chrono::steady_clock::now() + 90s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (!gateway.process->Running()) return false;
    // ListensOn shows that the listener is our own process, and WaitForPort that it accepts
    // connections. The connect alone would also succeed on a stranger's port.
    if (ListensOn(gateway.process->pid(), port) && WaitForPort(port, 1s)) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

// Failures return 0 without touching error_, so ok() still speaks for the cluster itself.
int RadosGateway::StartNamedGateway(const std::string& dns_name) {
  if (named_gateway_.process && named_gateway_.process->Running()) return 0;
  const std::string name = std::string(kGatewayName) + "-named";
  Ran key = Run({"ceph", "auth", "get-or-create", name, "mon", "allow rw", "osd", "allow rwx",
                 "mgr", "allow rw", "-o", dir_ + "/" + name + ".keyring"});
  if (key.status != 0) return 0;
  const int port = FreeLoopbackPort();
  named_gateway_.name = name;
  // This name has no section of its own in ceph.conf, so the port and the DNS name are passed as
  // arguments.
  named_gateway_.process =
      StartDaemon({"radosgw", "-n", name, "-f",
                   "--rgw_frontends=beast endpoint=127.0.0.1:" + std::to_string(port),
                   "--rgw_dns_name=" + dns_name});
  return WaitForGateway(named_gateway_, port) ? port : 0;
}

void RadosGateway::StopGateway(bool hard) {
  if (!gateway_.process) return;
  NotePeak(gateway_);
  // -1 means that radosgw outlasted the wait, so it is killed. The process object stays, and
  // StartGateway sees that it no longer runs.
  if (gateway_.process->Stop(hard ? SIGKILL : SIGTERM, 30s) == -1)
    gateway_.process->Stop(SIGKILL, 30s);
}

bool RadosGateway::KillOsd(int index, std::chrono::milliseconds timeout) {
  if (index < 0 || index >= static_cast<int>(osds_.size()) || !osds_[index].process) return false;
  // Taken before the kill as the mark to fall below: from 3, the wait ends at 2. If this query
  // fails with -1, no later count is lower and the result is false after `timeout`.
  const int before = UpOsds();
  NotePeak(osds_[index]);
  // The entry stays in osds_, so the indexes of the other OSDs do not shift.
  osds_[index].process->Stop(SIGKILL, 30s);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    const int up = UpOsds();
    if (up >= 0 && up < before) return true;
    std::this_thread::sleep_for(200ms);
  }
  return false;
}

// Registers the fixed keys that ClientEnv and RunS3 hand out; without this user, requests signed
// with them would be refused.
bool RadosGateway::CreateUser() {
  Ran ran = Run({"radosgw-admin", "user", "create", "--uid=qel", "--display-name=qel tests",
                 std::string("--access-key=") + kAccessKey, std::string("--secret=") + kSecretKey},
                60s);
  if (ran.status != 0) {
    Fail("radosgw-admin user create failed: " + ran.err);
    return false;
  }
  return true;
}

bool RadosGateway::CreateBucket(const std::string& bucket) {
  return RunS3({"create-bucket", bucket}).status == 0;
}

int RadosGateway::OpenMultipartUploads(const std::string& bucket) {
  Ran ran = RunS3({"open-uploads", bucket});
  if (ran.status != 0) return -1;
  return std::atoi(ran.out.c_str());
}

}  // namespace qel::testing
