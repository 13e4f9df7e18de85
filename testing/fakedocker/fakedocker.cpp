/*
 * Sets up and drives a fake docker for tests: a scratch directory whose bin/ holds a symlink named
 * docker to the client program, with PATH and three FAKE_DOCKER_* variables pointing the client at
 * the call log, the scenario file and the answer-counter state. The test side writes the scenario
 * as JSON after every SetScenario or On, the client appends one JSON line per call to the log, and
 * Calls parses those lines back. Container records live in containers.json, shared with
 * fake_docker.py under a flock on a sibling .lock file, and each read or change of them goes
 * through lockedUpdate. The destructor kills detached containers and call servers before it
 * removes the directory.
 */
#include "testing/fakedocker/fakedocker.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "internal/base/crypto.h"
#include "internal/base/error.h"
#include "internal/base/files.h"
#include "internal/base/jsonrec.h"
#include "internal/base/strings.h"
#include "internal/base/time.h"

#ifndef TAVRIN_FAKEDOCKER_SCRIPT
#error "TAVRIN_FAKEDOCKER_SCRIPT must name fake_docker.py"
#endif
#ifndef TAVRIN_FAKEDOCKER_CLIENT
#error "TAVRIN_FAKEDOCKER_CLIENT must name the client program"
#endif

namespace tavrin::fakedocker {

using nlohmann::json;

Answer Out(std::string out) { return Answer{.out = std::move(out)}; }

Answer Fail(int exit_code, std::string err) { return Answer{.err = std::move(err), .exit_code = exit_code}; }

// Exact, Prefix and Regex each set one criterion and a single answer; Sequence can replace that
// answer list afterwards.
Rule Exact(std::vector<std::string> args, Answer a) {
  Rule r;
  r.args = std::move(args);
  r.answers = {std::move(a)};
  return r;
}

Rule Prefix(std::vector<std::string> prefix, Answer a) {
  Rule r;
  r.prefix = std::move(prefix);
  r.answers = {std::move(a)};
  return r;
}

Rule Regex(std::string regex, Answer a) {
  Rule r;
  r.regex = std::move(regex);
  r.answers = {std::move(a)};
  return r;
}

// Each pair becomes one line: {"db", "healthy"} gives
// {"Service":"db","State":"running","Health":"healthy","ExitCode":0} followed by a newline, and an
// empty list gives an empty string.
std::string ComposePsRunning(const std::vector<std::pair<std::string, std::string>>& services) {
  std::string out;
  for (const auto& [service, health] : services) {
    out += R"({"Service":")" + service + R"(","State":"running","Health":")" + health + R"(","ExitCode":0})" + "\n";
  }
  return out;
}

// Runs `docker run` on this machine inside a bind-mount namespace, puts the restic program in
// front of the command for the restic/restic image, and removes --retry-lock together with the one
// value after it.
Scenario ResticExec() {
  Scenario s;
  s.exec_run = true;
  s.exec_bind_mounts = true;
  s.exec_entrypoints = {{"restic/restic", "restic"}};
  s.exec_drop_options = {{"--retry-lock", 1}};
  s.exec_pass_env = {"XDG_CACHE_HOME"};
  return s;
}

// The rule is taken by value, so the criteria of an Exact, Prefix or Regex result are kept and
// only its answers are replaced.
Rule Sequence(Rule match, std::vector<Answer> answers) {
  match.answers = std::move(answers);
  return match;
}

// With {"-v", "/h/a:/work"} and container "/work", side is ":/work", and its 6 characters are cut
// from the end to give "/h/a". The match is on the whole suffix, so "/keys" does not match
// "vol:/keys:ro".
std::string MountSource(const std::vector<std::string>& args, std::string_view container) {
  const std::string side = ":" + std::string(container);
  // The bound i + 1 < size leaves out a trailing "-v" that has no value after it.
  for (size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == "-v" && args[i + 1].ends_with(side)) return args[i + 1].substr(0, args[i + 1].size() - side.size());
  }
  return "";
}

std::string Call::Line() const { return Join(args, " "); }

bool Call::HasArg(std::string_view arg) const {
  for (const auto& a : args) {
    if (a == arg) return true;
  }
  return false;
}

// The old value is saved before any change so that the destructor can put it back; when the
// variable was unset (getenv gives null), old_ stays empty and the destructor unsets it again.
ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
  if (const char* old = ::getenv(name_.c_str())) old_ = old;
  if (value) {
    ::setenv(name_.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

ScopedEnv::~ScopedEnv() {
  if (old_) {
    ::setenv(name_.c_str(), old_->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

std::string ScopedPath::Prepended(const std::string& dir) {
  const char* cur = ::getenv("PATH");
  // With no PATH or an empty one, the result is the directory alone: a trailing colon would add an
  // empty entry, which POSIX sh takes for the current directory.
  if (cur == nullptr || *cur == '\0') return dir;
  return dir + ":" + cur;
}

namespace {

// Optional keys are written only when set, so a plain answer is just stdout, stderr and exit;
// writes becomes an ordered array of {stream: "out" or "err", text}.
json answerJSON(const Answer& a) {
  json j = json::object();
  j["stdout"] = a.out;
  j["stderr"] = a.err;
  j["exit"] = a.exit_code;
  if (!a.writes.empty()) {
    json w = json::array();
    for (const auto& x : a.writes) w.push_back({{"stream", x.to_stderr ? "err" : "out"}, {"text", x.text}});
    j["writes"] = w;
  }
  if (a.echo_stdin) j["echo_stdin"] = true;
  if (a.sleep_seconds > 0) j["sleep"] = a.sleep_seconds;
  return j;
}

// Single-quoted for POSIX sh.
std::string shQuote(std::string_view s) {
  // Each quote closes the quoted string, adds an escaped quote and reopens it: it's becomes
  // 'it'\''s'.
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

bool writeExecutable(const std::string& path, const std::string& content) {
  if (!fs::WriteFile(path, content, 0755)) return false;
  // The chmod sets 0755 on the path whatever mode the write left, so the tool can be run.
  return ::chmod(path.c_str(), 0755) == 0;
}

// Only string members are kept: a non-object gives an empty map, and members that are not strings
// are skipped.
std::map<std::string, std::string> stringMap(const json& j) {
  std::map<std::string, std::string> m;
  if (!j.is_object()) return m;
  for (auto it = j.begin(); it != j.end(); ++it) {
    if (it.value().is_string()) m[it.key()] = it.value().get<std::string>();
  }
  return m;
}

// A random container id: 64 hexadecimal digits, as docker gives.
std::string randomHexID() {
  // Each byte gives two digits, high nibble first: 0xa7 gives "a7", so 32 bytes make 64 digits. No
  // randomness means a throw, not a weaker id.
  auto bytes = crypto::RandomBytes(32);
  if (!bytes) throw std::runtime_error("fake docker: " + bytes.error().Text());
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : *bytes) {
    out += kHex[b >> 4];
    out += kHex[b & 0xf];
  }
  return out;
}

// Whether a process still runs and is the one started then: its start time
// in clock ticks (field 22 of /proc/<pid>/stat) is `ticks`.
bool processAlive(int pid, const std::string& ticks) {
  // A missing /proc entry means the process is gone.
  auto stat = fs::ReadFile("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return false;
  // The command name in field 2 sits in parentheses and may itself hold spaces or ')', so
  // splitting starts after the last ')'. Field 3 (the state) is then index 0 and field 22 is index
  // 22 - 3 = 19. A zombie (state Z) counts as gone, and the start-time match rules out a new
  // process that took over the same pid.
  const size_t close = stat->rfind(')');
  if (close == std::string::npos) return false;
  std::vector<std::string> fields = Fields(std::string_view(*stat).substr(close + 1));
  return fields.size() > 19 && fields[0] != "Z" && fields[19] == ticks;
}

// The lock of a state file, held while it lives: a file of its own beside
// the state ("<path>.lock"), since a write puts a new file in the state's
// place. fake_docker.py takes the same flock.
class StateLock {
 public:
  explicit StateLock(const std::string& path)
      : fd_(::open((path + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)) {
    if (fd_ < 0) throw std::runtime_error("fake docker: cannot open " + path + ".lock");
    while (::flock(fd_, LOCK_EX) != 0) {
      if (errno == EINTR) continue;
      ::close(fd_);
      throw std::runtime_error("fake docker: cannot lock " + path + ".lock");
    }
  }
  ~StateLock() { ::close(fd_); }  // releases the lock
  StateLock(const StateLock&) = delete;
  StateLock& operator=(const StateLock&) = delete;

 private:
  int fd_;
};

// The JSON object in a state file; an empty one when there is no file yet.
// An empty or garbled file is an error: taken for a fresh start, it would
// make the fake forget what it runs.
json readState(const std::string& path) {
  auto raw = fs::ReadFile(path);
  if (!raw) {
    // Only a missing file is taken as an empty state; any other read error throws.
    if (Is(raw.error(), ErrNotExist)) return json::object();
    throw std::runtime_error("fake docker: " + raw.error().Text());
  }
  if (TrimSpace(*raw).empty()) throw std::runtime_error("fake docker: state file " + path + " is empty");
  auto doc = jsonrec::TryParse(*raw);
  if (!doc) {
    throw std::runtime_error("fake docker: state file " + path + " is not a JSON object: " + doc.error().Text());
  }
  // Valid JSON that is not an object, such as [], is refused the same way.
  if (!doc->is_object()) throw std::runtime_error("fake docker: state file " + path + " is not a JSON object");
  return *std::move(doc);
}

// fn(doc) on the JSON document of `path` under the lock that the fake client
// takes too; the document is put back whole (a rename) when fn changed it.
void lockedUpdate(const std::string& path, const std::function<void(json&)>& fn) {
  StateLock lock(path);
  json doc = readState(path);
  // Both maps are added before the copy is taken, so a caller that only reads (as Containers does)
  // leaves doc equal to before. Nothing is then written, and the file keeps its inode and mtime.
  if (!doc.contains("containers")) doc["containers"] = json::object();
  if (!doc.contains("volumes")) doc["volumes"] = json::object();
  const json before = doc;
  fn(doc);
  if (doc == before) return;
  // The temporary name is the one the fake client uses: hidden, and never
  // taken for a state file.
  const std::string tmp = fs::Dir(path) + "/." + fs::Base(path) + ".tmp";
  // The document is written to tmp and renamed onto path, so a reader under the lock, or a writer
  // killed halfway, never leaves half a document in path.
  if (auto st = fs::WriteFileAtomic(path, doc.dump(), 0600, tmp); !st) {
    throw std::runtime_error("fake docker: cannot write " + path + ": " + st.error().Text());
  }
}

// Ends the call server listening on `sock`: the socket names its process.
void stopServer(const std::string& sock) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // sun_path must keep room for the terminating NUL of the zeroed address, so a path of sizeof
  // sun_path bytes or more is given up rather than cut short.
  if (sock.size() >= sizeof addr.sun_path) return;
  std::copy(sock.begin(), sock.end(), addr.sun_path);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  ucred peer{};
  socklen_t len = sizeof peer;
  // SO_PEERCRED gives the pid of the process listening on the socket; pid 0 and pid 1 are never
  // signalled.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &len) == 0 && peer.pid > 1) {
    ::kill(peer.pid, SIGTERM);
  }
  ::close(fd);
}

}  // namespace

FakeDocker::FakeDocker() : FakeDocker(Options{}) {}

FakeDocker::FakeDocker(Options opts) {
  auto d = fs::MakeTempDir("tavrin-fakedocker-");
  // Each failed step returns with ok_ false. The variables are set only after the symlink exists,
  // so a failed setup leaves the environment as it was.
  if (!d) return;
  dir_ = *d;
  if (!fs::MkdirAll(bin_dir(), 0755)) return;
  // The small client that hands each call to one long-lived server of the
  // script (see client.cpp): a fresh interpreter per call would cost far
  // more than the call.
  if (::symlink(TAVRIN_FAKEDOCKER_CLIENT, (bin_dir() + "/docker").c_str()) != 0) return;
  // isolated_path puts the bin directory alone on PATH; otherwise it goes first, so this docker
  // shadows any real one.
  path_.emplace("PATH", opts.isolated_path ? bin_dir() : ScopedPath::Prepended(bin_dir()));
  log_env_.emplace("FAKE_DOCKER_LOG", log_path());
  scenario_env_.emplace("FAKE_DOCKER_SCENARIO", scenario_path());
  state_env_.emplace("FAKE_DOCKER_STATE", dir_ + "/state.json");
  // A scenario file exists before the first call, even when the test sets no rule.
  writeScenario();
  ok_ = true;
}

FakeDocker::~FakeDocker() {
  // Detached containers run in sessions of their own; end them with the test.
  try {
    for (const Container& c : Containers()) {
      // A negative pid signals the whole process group with that id, so the children of the
      // container's command die with it. pid > 1 keeps out -0 and -1, which would signal this
      // process's own group or every process.
      if (c.running && c.pid > 1) ::kill(-c.pid, SIGKILL);
    }
  } catch (const std::exception&) {
    // Nothing was started when the list cannot be read.
  }
  // The call servers would end by themselves once the directory is gone;
  // ending them now leaves nothing of the test running after it.
  for (const std::string& name : fs::ReadDir(dir_).value_or(std::vector<std::string>{})) {
    if (name.starts_with("server-") && name.ends_with(".sock")) stopServer(dir_ + "/" + name);
  }
  // The variables are put back before the directory goes.
  state_env_.reset();
  scenario_env_.reset();
  log_env_.reset();
  path_.reset();
  if (!dir_.empty()) (void)fs::RemoveAll(dir_);
}

void FakeDocker::SetScenario(const Scenario& s) {
  scenario_ = s;
  {
    // Under the lock: a call still under way must not put old counters back.
    StateLock lock(dir_ + "/state.json");
    // Counters left behind would answer the new scenario's rules.
    if (auto st = fs::Remove(dir_ + "/state.json"); !st && !Is(st.error(), ErrNotExist)) {
      throw std::runtime_error("fake docker: " + st.error().Text());
    }
  }
  // The new scenario is written only after the old counters are gone.
  writeScenario();
}

void FakeDocker::On(Rule r) {
  scenario_.rules.push_back(std::move(r));
  writeScenario();
}

void FakeDocker::writeScenario() {
  json rules = json::array();
  // Criteria a rule leaves unset are left out of its JSON, so the client sees only what the rule
  // sets.
  for (const Rule& r : scenario_.rules) {
    json j = json::object();
    if (r.args) j["args"] = *r.args;
    if (r.prefix) j["prefix"] = *r.prefix;
    if (!r.regex.empty()) j["regex"] = r.regex;
    json answers = json::array();
    for (const Answer& a : r.answers) answers.push_back(answerJSON(a));
    j["answers"] = answers;
    if (r.exec) j["exec"] = true;
    rules.push_back(j);
  }
  json doc = {
      {"rules", rules},
      {"default", answerJSON(scenario_.fallback)},
      {"exec_run", scenario_.exec_run},
      {"capture_env", scenario_.capture_env},
      {"exec_pass_env", scenario_.exec_pass_env},
      {"exec_rewrite_mounts", scenario_.exec_rewrite_mounts},
      {"exec_bind_mounts", scenario_.exec_bind_mounts},
      {"exec_entrypoints", scenario_.exec_entrypoints},
      {"exec_drop_options", scenario_.exec_drop_options},
      {"track_containers", scenario_.track_containers},
  };
  // The file is replaced atomically, so a call reading it during an update sees either the old
  // scenario or the new one.
  if (!fs::WriteFileAtomic(scenario_path(), doc.dump(2), 0644)) {
    throw std::runtime_error("fake docker: cannot write " + scenario_path());
  }
}

std::vector<Call> FakeDocker::Calls() const {
  std::vector<Call> calls;
  // A missing log means no calls yet. Each non-blank line is one call: args is required, env and
  // captured default to empty maps, and stdin is kept only when it is a string.
  auto data = fs::ReadFile(log_path());
  if (!data) return calls;
  std::istringstream in(*data);
  std::string line;
  while (std::getline(in, line)) {
    if (TrimSpace(line).empty()) continue;
    json j = jsonrec::Parse(line);  // the fake writes whole lines under a lock
    Call c;
    for (const auto& a : j.at("args")) c.args.push_back(a.get<std::string>());
    c.env = stringMap(j.value("env", json::object()));
    c.captured = stringMap(j.value("captured", json::object()));
    if (j.contains("stdin") && j["stdin"].is_string()) c.stdin_data = j["stdin"].get<std::string>();
    calls.push_back(std::move(c));
  }
  return calls;
}

// An absent log is no error, so clearing twice is harmless.
void FakeDocker::ClearCalls() { (void)fs::Remove(log_path()); }

void FakeDocker::WriteTool(const std::string& name, const std::string& sh_body) {
  if (!writeExecutable(bin_dir() + "/" + name, "#!/bin/sh\n" + sh_body)) {
    throw std::runtime_error("fake docker: cannot write tool " + name);
  }
}

void FakeDocker::FakeTool(const std::string& name, const Answer& a) {
  std::string body;
  // printf '%s' prints the quoted text as it is, so % and backslashes in it are not read as
  // formats. Empty text writes no line. With out "it's yes\n", err "warn" and exit 4, the body is
  // a printf of 'it'\''s yes<newline>', a printf of 'warn' to >&2, and exit 4.
  auto emit = [&body](bool to_stderr, const std::string& text) {
    if (text.empty()) return;
    body += "printf '%s' " + shQuote(text) + (to_stderr ? " >&2\n" : "\n");
  };
  if (!a.writes.empty()) {
    for (const Write& w : a.writes) emit(w.to_stderr, w.text);
  } else {
    emit(false, a.out);
    emit(true, a.err);
  }
  // sleep is run by its absolute path, so a tool still works when PATH holds only the bin
  // directory.
  if (a.sleep_seconds > 0) body += "/bin/sleep " + std::to_string(a.sleep_seconds) + "\n";
  body += "exit " + std::to_string(a.exit_code) + "\n";
  WriteTool(name, body);
}

void FakeDocker::RemoveTool(const std::string& name) { (void)fs::Remove(bin_dir() + "/" + name); }

std::string FakeDocker::ScriptPath() { return TAVRIN_FAKEDOCKER_SCRIPT; }

std::string FakeDocker::containersPath() const { return dir_ + "/containers.json"; }

std::string FakeDocker::AddContainer(Container c) {
  // A container with no id gets a fresh 64-digit one, and its creation and start times are both
  // the present moment.
  if (c.id.empty()) c.id = randomHexID();
  const std::string now = FormatRFC3339Nano(SystemNow());
  // A null pid marks a container with no process of this fake, so Containers reports its running
  // flag as recorded. The log name takes the first 12 characters of the id.
  json rec = {{"id", c.id},
              {"name", c.name},
              {"image", c.image},
              {"cmd", c.cmd},
              {"labels", c.labels},
              {"network", c.network},
              {"restart", ""},
              {"created_at", now},
              {"started_at", now},
              {"running", true},
              {"pid", nullptr},
              {"exit_code", 0},
              {"log", log_path() + ".detached-" + c.id.substr(0, 12) + ".log"}};
  if (!c.env.empty()) rec["env"] = c.env;
  if (!c.mounts.empty()) {
    json mounts = json::array();
    for (const auto& [host, path] : c.mounts) mounts.push_back(json::array({host, path, false}));
    rec["mounts"] = mounts;
  }
  lockedUpdate(containersPath(), [&](json& doc) { doc["containers"][c.id] = rec; });
  return c.id;
}

std::vector<Container> FakeDocker::Containers() const {
  std::vector<Container> out;
  json doc = json::object();
  // Reading through lockedUpdate waits for any writer that holds the lock; since the function
  // changes nothing, nothing is written.
  lockedUpdate(containersPath(), [&](json& d) { doc = d; });
  if (!doc.contains("containers") || !doc["containers"].is_object()) return out;
  for (const auto& [id, rec] : doc["containers"].items()) {
    if (!rec.is_object()) continue;
    Container c;
    c.id = id;
    c.name = rec.value("name", "");
    c.image = rec.value("image", "");
    if (rec.contains("cmd") && rec["cmd"].is_array()) {
      for (const auto& a : rec["cmd"]) {
        if (a.is_string()) c.cmd.push_back(a.get<std::string>());
      }
    }
    c.labels = stringMap(rec.value("labels", json::object()));
    c.network = rec.value("network", "");
    c.started_at = rec.value("started_at", "");
    c.running = rec.value("running", false);
    if (rec.contains("env") && rec["env"].is_array()) {
      for (const auto& e : rec["env"]) {
        if (e.is_string()) c.env.push_back(e.get<std::string>());
      }
    }
    // Only a record with a pid is checked against /proc, and its stored start ticks must match as
    // well, so a pid taken over by another process does not count as running.
    if (rec.contains("pid") && rec["pid"].is_number_integer()) {
      c.pid = rec["pid"].get<int>();
      // The record says how it was when a docker call last looked.
      c.running = c.running && processAlive(c.pid, rec.value("ticks", ""));
    }
    out.push_back(std::move(c));
  }
  return out;
}

std::vector<std::string> FakeDocker::Volumes() const {
  // Each subdirectory of volumes/ is one volume; a missing directory gives an empty list.
  return fs::ReadSubdirs(dir_ + "/volumes").value_or(std::vector<std::string>{});
}

dockercli::Func FakeDocker::Func(std::map<std::string, std::string> env) const {
  return [client = bin_dir() + "/docker", env = std::move(env)](const Context& ctx, const dockercli::Call& call) {
    dockercli::Call c = call;
    // std::map::insert keeps keys that already exist, so a variable the call sets wins over the
    // seam's: with the seam's FD_BOTH=seam and the call's FD_BOTH=call, the client sees call.
    c.Env.insert(env.begin(), env.end());
    return dockercli::ExecClient(ctx, client, c);
  };
}

std::vector<std::string> FakeDocker::Environment() const {
  // PATH here is fixed to the bin directory, then /usr/bin and /bin; it is not built from the
  // current PATH, so a child with an environment of its own finds the same tools however the
  // fixture was made.
  return {"PATH=" + bin_dir() + ":/usr/bin:/bin", "FAKE_DOCKER_LOG=" + log_path(),
          "FAKE_DOCKER_SCENARIO=" + scenario_path(), "FAKE_DOCKER_STATE=" + dir_ + "/state.json"};
}

}  // namespace tavrin::fakedocker
